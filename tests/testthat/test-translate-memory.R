# A leak of the result vector, of a preserve token or of the copy of a failed
# call would show as growth of R's cells or of the process's memory over many
# calls; after the first few calls both stay flat.
cells_in_use <- function() {
  g <- gc(full = TRUE)
  c(ncells = g["Ncells", "used"], vcells = g["Vcells", "used"])
}

resident_bytes <- function() {
  statm <- "/proc/self/statm"
  if (!file.exists(statm)) return(NA_real_)
  as.numeric(strsplit(readLines(statm), " ")[[1]][2]) * 4096
}

test_that("a long loop of good and bad calls leaves memory flat", {
  skip_on_cran()
  skip_if(identical(Sys.getenv("TARNWELL_SKIP_GCTORTURE"), "true"), "too slow here")
  good <- strrep("ACGGGGTTCC", 1000)   # 10 kB, an 80 kB result
  bad <- list(NULL, c("G", "C"), 1, list("G"), character(0))
  loop <- function(times) {
    for (i in seq_len(times)) {
      TarnTranslate(good)
      try(TarnTranslate(bad[[i %% length(bad) + 1L]]), silent = TRUE)
    }
  }
  loop(500)
  before <- cells_in_use()
  rss_before <- resident_bytes()
  loop(20000)
  after <- cells_in_use()
  rss_after <- resident_bytes()
  # 20000 leaked tokens or results would be 20000 cells or 1.6 GB; the
  # process's memory moves by a few tens of MB as freed vectors return to
  # the allocator, so its bound is wide
  expect_lt(after[["ncells"]] - before[["ncells"]], 2000)
  expect_lt(after[["vcells"]] - before[["vcells"]], 20000)
  # AddressSanitizer holds freed memory in quarantine by design, so the
  # process's size says nothing there
  if (!is.na(rss_before) && !sanitizer_run()) {
    expect_lt(rss_after - rss_before, 128 * 2^20)
  }
})
