# Speed and memory of tarn_hits() against TarnTranslate() on the same bytes.
#
#   Rscript inst/bench/bench-hits.R          # from the package root
#
# Times tarn_hits() and TarnTranslate() back to back, in alternating order,
# on 10^7 random mixed-case bases and reports the median of the pairwise
# ratios; then the peak memory of tarn_hits() on one 10^8-base sequence with
# the default chunk size, as the growth of R's "max used" memory (cons cells
# and vectors) above what was in use before the call.
suppressPackageStartupMessages(library(Tarnwell))
set.seed(1)

elapsed <- function(f) {
  start <- bench::hires_time()
  f()
  bench::hires_time() - start
}

n <- 1e7
x <- rawToChar(as.raw(c(65, 67, 71, 84, 97, 99, 103, 116))[sample.int(8, n, replace = TRUE)])
pairs <- 15
t_hits <- t_tt <- numeric(pairs)
for (i in seq_len(pairs)) {
  if (i %% 2) {
    t_tt[i] <- elapsed(function() TarnTranslate(x))
    t_hits[i] <- elapsed(function() tarn_hits(x, progress = FALSE))
  } else {
    t_hits[i] <- elapsed(function() tarn_hits(x, progress = FALSE))
    t_tt[i] <- elapsed(function() TarnTranslate(x))
  }
}
cat(sprintf(paste("n = 1e7 random mixed case: tarn_hits %.0f ms, TarnTranslate %.0f ms (medians);",
                  "median pairwise ratio %.1f\n"),
            1e3 * median(t_hits), 1e3 * median(t_tt), median(t_hits / t_tt)))
rm(x)

# 10^8 bases: random sequence with a G4 motif every 10 kb
big <- rawToChar(as.raw(c(65, 67, 71, 84, 97, 99, 103, 116))[sample.int(8, 1e8, replace = TRUE)])
motif <- "GGGTTAGGGTTAGGGTTAGGG"
at <- seq(5000, 1e8 - 100, by = 10000)
pieces <- substring(big, c(1, at + nchar(motif)), c(at - 1, 1e8))
big <- paste0(pieces, c(rep(motif, length(at)), ""), collapse = "")
stopifnot(nchar(big) == 1e8)
rm(pieces)
used <- function() sum(gc()[, "max used"] * c(56, 8)) / 2^20
invisible(gc(reset = TRUE))
before <- used()
t_big <- elapsed(function() hits <<- tarn_hits(big, progress = FALSE))
peak <- used()
cat(sprintf("n = 1e8, default chunk_size: %d hits in %.1f s; peak R memory %.0f MB above the %.0f MB in use before (the input string is 95 MB)\n",
            nrow(hits), t_big, peak - before, before))
