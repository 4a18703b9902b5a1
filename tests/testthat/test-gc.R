test_that("good and bad calls survive garbage-collection torture", {
  skip_on_cran()
  inputs <- list("GGGACCC", "", NA_character_, "ATGCGGGGCCCCAT", NULL, c("G", "C"), 1, list("G"))
  expected <- lapply(inputs, function(x) tryCatch(TarnTranslate(x), error = conditionMessage))
  gctorture(TRUE)
  got <- lapply(inputs, function(x) tryCatch(TarnTranslate(x), error = conditionMessage))
  gctorture(FALSE)
  expect_identical(got, expected)
})
