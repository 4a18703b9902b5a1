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

test_that("variant effects, and a refused variant's message, survive garbage-collection torture", {
  skip_on_cran()
  skip_if(identical(Sys.getenv("TARNWELL_SKIP_GCTORTURE"), "true"), "torture is too slow here")
  # G4s on both strands, so that the regions' strings are made; the last
  # row's alt is refused by the analyser and then named by the checks
  s <- c(chr1 = "ATATATGGGTTAGGGTTAGGGTTAGGGATATATATATATCCCTACCCTACCCTACCCAT")
  v <- data.frame(seqname = "chr1", pos = c(8, 17, 30, 45, 2), ref = c("G", "T", "A", "C", "T"),
                  alt = c("A", "TGGG", "G", "CA", "X"))
  effects <- function(v) tryCatch(tarn_variants(s, v, window = 15), error = conditionMessage)
  expected <- list(effects(v[1:4, ]), effects(v))
  gctorture(TRUE)
  got <- list(effects(v[1:4, ]), effects(v))
  gctorture(FALSE)
  expect_identical(got, expected)
  expect_match(expected[[2]], "not \"X\" in row 5")
})
