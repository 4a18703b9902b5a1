# Speed and memory of tarn_hits() against TarnTranslate() on the same bytes.
#
#   Rscript inst/bench/bench-hits.R          # from the package root
#
# Times tarn_hits() and TarnTranslate() back to back on 10^7 random
# mixed-case bases (median of pairwise ratios), then reports the peak memory
# of tarn_hits() on one 10^8-base sequence with the default chunk size, as
# the growth of R's "max used" vector memory above the input string.
suppressPackageStartupMessages(library(Tarnwell))
set.seed(1)
n <- 1e7
x <- rawToChar(as.raw(c(65, 67, 71, 84, 97, 99, 103, 116))[sample.int(8, n, replace = TRUE)])
ratios <- t_hits <- t_tt <- numeric(5)
for (i in 1:5) {
  t_tt[i] <- system.time(TarnTranslate(x))[["elapsed"]]
  t_hits[i] <- system.time(tarn_hits(x, progress = FALSE))[["elapsed"]]
  ratios[i] <- t_hits[i] / t_tt[i]
}
cat(sprintf("n = 1e7 mixed case: tarn_hits %.3fs, TarnTranslate %.3fs, ratio %.1f (median of pairs)\n",
            median(t_hits), median(t_tt), median(ratios)))
rm(x)
big <- strrep(paste0(strrep("ACGTacgt", 12), "GGGTTAGGGTTAGGGTTAGGG"), ceiling(1e8 / 117))
big <- substr(big, 1, 1e8)
invisible(gc(reset = TRUE))
base <- sum(gc()[, "max used"] * c(56, 8)) / 2^20
hits <- tarn_hits(big, progress = FALSE)
peak <- sum(gc()[, "max used"] * c(56, 8)) / 2^20
cat(sprintf("n = 1e8, default chunk: %d hits, peak R memory %.0f MB above the %.0f MB before the call (input string 95 MB)\n",
            nrow(hits), peak - base, base))
