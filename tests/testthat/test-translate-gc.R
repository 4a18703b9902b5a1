test_that("good and bad calls survive garbage-collection torture", {
  skip_on_cran()
  skip_if(identical(Sys.getenv("TARNWELL_SKIP_GCTORTURE"), "true"), "torture is too slow here")
  # a long input too, whose result lives outside R's small-vector pages
  inputs <- list("GGGACCC", "", NA_character_, strrep("ATGCGGGGCCCCAT", 20), NULL, c("G", "C"), 1, list("G"))
  expected <- lapply(inputs, function(x) tryCatch(TarnTranslate(x), error = conditionMessage))
  gctorture(TRUE)
  got <- lapply(inputs, function(x) tryCatch(TarnTranslate(x), error = conditionMessage))
  gctorture(FALSE)
  expect_identical(got, expected)
})
