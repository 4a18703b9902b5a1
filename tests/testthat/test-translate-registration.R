test_that("the library registers one .Call routine and no dynamic lookup", {
  routines <- getDLLRegisteredRoutines("Tarnwell")
  expect_identical(names(routines$.Call), "_Tarnwell_TarnTranslate")
  expect_identical(routines$.Call[[1]]$numParameters, 1L)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  expect_false(getLoadedDLLs()[["Tarnwell"]][["dynamicLookup"]])
})

test_that(".Call reaches only the registered routine", {
  expect_identical(.Call("_Tarnwell_TarnTranslate", "GGC", PACKAGE = "Tarnwell"), scores(2, 2, -1))
  # the scorer's own symbols are exported but not resolvable by R
  expect_error(.Call("TarnTranslate", "G", PACKAGE = "Tarnwell"))
  expect_error(.Call("R_init_Tarnwell", NULL, PACKAGE = "Tarnwell"))
  # the routine table fixes the argument count
  expect_error(.Call("_Tarnwell_TarnTranslate", "G", "C", PACKAGE = "Tarnwell"),
               "Incorrect number of arguments")
})
