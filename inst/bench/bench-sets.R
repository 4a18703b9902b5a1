# Chromosome-length Biostrings sets against the same sequences as a
# character vector: 24 random sequences of 1e7 bases, tarn_hits() of the
# DNAStringSet and of the strings, then each with one worker and with
# MulticoreParam(workers) (threads of this process); then all those bases as
# one sequence, which the threads cut between them. Pairs taken in turn,
# order alternated; the medians of the ratios.
#
#   Rscript inst/bench/bench-sets.R [bases per sequence] [workers] [pairs]
suppressPackageStartupMessages({
  library(Tarnwell)
  library(Biostrings)
  library(BiocParallel)
})
args <- commandArgs(trailingOnly = TRUE)
len <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e7
workers <- if (length(args) >= 2) as.integer(args[[2]]) else 8L
pairs <- if (length(args) >= 3) as.integer(args[[3]]) else 5L
set.seed(4)
text <- vapply(1:24, function(k) rawToChar(as.raw(c(65, 67, 71, 84))[sample.int(4, len, replace = TRUE)]), "")
names(text) <- paste0("chr", 1:24)
dna <- DNAStringSet(text)
invisible(gc())
param <- MulticoreParam(workers)
paired <- function(label, f, g) {
  r <- numeric(pairs)
  for (i in seq_len(pairs)) {
    if (i %% 2 == 1) {
      a <- f()
      b <- g()
    } else {
      b <- g()
      a <- f()
    }
    r[[i]] <- b / a
  }
  cat(sprintf("%s: %s (median %.2f)\n", label, paste(sprintf("%.2f", r), collapse = " "), stats::median(r)))
}
timed <- function(x, BPPARAM = NULL) function() system.time(tarn_hits(x, BPPARAM = BPPARAM))[["elapsed"]]
stopifnot(identical(tarn_hits(dna), tarn_hits(text)), identical(tarn_hits(dna, BPPARAM = param), tarn_hits(text)))
paired("DNAStringSet / character vector, one worker (target <= 1.1)", timed(text), timed(dna))
paired(sprintf("character vector, %d workers / one (target <= 0.25)", workers), timed(text), timed(text, param))
paired(sprintf("DNAStringSet, %d workers / one (target <= 0.25)", workers), timed(dna), timed(dna, param))
rm(dna)
one <- paste(text, collapse = "")
rm(text)
one_dna <- DNAStringSet(c(chr = one))
invisible(gc())
stopifnot(identical(tarn_hits(one, BPPARAM = param), tarn_hits(one)),
          identical(tarn_hits(one_dna, BPPARAM = param), tarn_hits(one_dna)))
paired(sprintf("one sequence of all the bases, character, %d workers / one (target <= 0.25)", workers), timed(one),
       timed(one, param))
paired(sprintf("one sequence of all the bases, DNAStringSet, %d workers / one (target <= 0.25)", workers),
       timed(one_dna), timed(one_dna, param))
