# Time of tarn_plot() on a 10^7-base sequence drawn on a PNG device, as a
# ratio to tarn_windows() on the same sequence (median of paired ratios).
#
#   Rscript inst/bench/bench-plot.R
suppressPackageStartupMessages(library(Tarnwell))
set.seed(1)
s <- c(chrSim = rawToChar(as.raw(c(65, 67, 71, 84))[sample.int(4, 1e7, TRUE)]))
file <- tempfile(fileext = ".png")
elapsed <- function(f) {
  start <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - start
}
plot_once <- function() {
  grDevices::png(file, width = 1200, height = 500)
  tarn_plot(s)
  grDevices::dev.off()
}
tp <- tw <- numeric(7)
for (i in seq_along(tp)) {
  if (i %% 2) {
    tp[i] <- elapsed(plot_once)
    tw[i] <- elapsed(function() tarn_windows(s))
  } else {
    tw[i] <- elapsed(function() tarn_windows(s))
    tp[i] <- elapsed(plot_once)
  }
}
cat(sprintf("10^7 bases: tarn_plot to PNG %.0f ms, tarn_windows %.0f ms, median ratio %.1f\n",
            1e3 * median(tp), 1e3 * median(tw), median(tp / tw)))
unlink(file)
