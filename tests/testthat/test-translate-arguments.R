argument_error_cases <- list(
  list(NULL, "NULL", 0L),
  list(character(0), "character", 0L),
  list(c("G", "C"), "character", 2L),
  list(factor(c("G", "C", "G")), "integer", 3L),
  list(1, "double", 1L),
  list(1L, "integer", 1L),
  list(TRUE, "logical", 1L),
  list(NA, "logical", 1L),
  list(as.raw(0x47), "raw", 1L),
  list(1i, "complex", 1L),
  list(list("GGG"), "list", 1L),
  list(quote(GGG), "symbol", 1L),
  list(identity, "closure", 1L)
)

test_that("anything but a single string is the argument error", {
  for (case in argument_error_cases) {
    cnd <- tryCatch(TarnTranslate(case[[1]]), error = identity)
    label <- paste(deparse(case[[1]]), collapse = " ")
    expect_identical(
      conditionMessage(cnd),
      sprintf("Expecting a single string value: [type=%s; extent=%i].", case[[2]], case[[3]]),
      label = label
    )
    expect_identical(class(cnd), c("Rcpp::not_compatible", "C++Error", "error", "condition"),
                     label = label)
    expect_identical(names(cnd), c("message", "call", "cppstack"), label = label)
    expect_null(cnd$cppstack, label = label)
  }
})

test_that("the argument error is raised as it is, with no warning", {
  expect_error(TarnTranslate(NULL), class = "Rcpp::not_compatible")
  expect_no_warning(try(TarnTranslate(1:2), silent = TRUE))
})

test_that("a valid call after a failed one is unaffected", {
  want <- TarnTranslate("ACGGGTCCG")
  for (case in argument_error_cases) {
    try(TarnTranslate(case[[1]]), silent = TRUE)
    expect_identical(TarnTranslate("ACGGGTCCG"), want)
  }
})

test_that("many alternating good and bad calls raise no warning", {
  good <- c("GGGACCC", "", NA_character_, strrep("GC", 100))
  expect_no_warning(
    for (i in 1:2000) {
      TarnTranslate(good[i %% length(good) + 1L])
      try(TarnTranslate(argument_error_cases[[i %% length(argument_error_cases) + 1L]][[1]]),
          silent = TRUE)
    }
  )
})

test_that("a character vector of length 1 with attributes is accepted", {
  expect_identical(TarnTranslate(c(seq = "GGC")), scores(2, 2, -1))
  expect_identical(TarnTranslate(matrix("CG")), scores(-1, 1))
})
