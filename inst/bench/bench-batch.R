# Many short sequences against one long one: tarn_hits() on 2e7 random
# bases cut into 1e5 sequences of 200 bases and 1e6 of 20 (with names and
# without; the 20-base ones also with a window of 15, shorter than they
# are), and as Biostrings sets (BStringSet, DNAStringSet) against the same
# character vector. Figures are medians of paired ratios, the order
# alternated within each pair.
#
#   Rscript inst/bench/bench-batch.R [pairs]   # the set lines need Biostrings
suppressPackageStartupMessages(library(Tarnwell))
pairs <- as.integer(commandArgs(TRUE)[1])
if (is.na(pairs)) pairs <- 9L
set.seed(1)

elapsed <- function(f) {
  start <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - start
}

paired <- function(f, g) {
  tf <- tg <- numeric(pairs)
  for (i in seq_len(pairs)) {
    if (i %% 2) {
      tf[i] <- elapsed(f)
      tg[i] <- elapsed(g)
    } else {
      tg[i] <- elapsed(g)
      tf[i] <- elapsed(f)
    }
  }
  c(ratio = median(tf / tg), f = median(tf), g = median(tg))
}

report <- function(what, r) {
  cat(sprintf("%-52s %7.1f ms against %7.1f ms, ratio %.2f\n", what, 1e3 * r[["f"]], 1e3 * r[["g"]],
              r[["ratio"]]))
}

total <- 2e7
one <- rawToChar(as.raw(c(65, 67, 71, 84))[sample.int(4, total, replace = TRUE)])
whole <- function() tarn_hits(one, progress = FALSE)
for (width in c(200, 20)) {
  pieces <- substring(one, seq(1, total, by = width), seq(width, total, by = width))
  label <- sprintf("%g x %d bases", total / width, width)
  report(paste(label, "unnamed / one sequence"), paired(function() tarn_hits(pieces, progress = FALSE), whole))
  named <- stats::setNames(pieces, sprintf("read%d", seq_along(pieces)))
  report(paste(label, "named / one sequence"), paired(function() tarn_hits(named, progress = FALSE), whole))
  if (width < 25) {
    # a window shorter than the sequences, so that every one is scanned
    report(paste(label, "named, window 15 / one"),
           paired(function() tarn_hits(named, window = 15, progress = FALSE),
                  function() tarn_hits(one, window = 15, progress = FALSE)))
  }
  if (requireNamespace("Biostrings", quietly = TRUE)) {
    for (class in c("BStringSet", "DNAStringSet")) {
      set <- methods::as(pieces, class)
      report(paste(label, class, "/ character"),
             paired(function() tarn_hits(set, progress = FALSE), function() tarn_hits(pieces, progress = FALSE)))
    }
  }
}
