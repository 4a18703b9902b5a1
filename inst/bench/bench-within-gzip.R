# G4s within ranges of a gzip-compressed FASTA file: 2e4 ranges of 2 kb on a
# synthetic genome (random bases, 24 records, lines of 60 bases) written
# with gzip level 1, against one whole-genome tarn_hits() of the same file.
# Each call is on a new tarn_fasta() (its records not yet listed), so both
# read the whole stream once. Prints the paired ratios (order alternated
# within pairs) and their median, then deletes the file.
#
#   Rscript inst/bench/bench-within-gzip.R [total bases] [ranges] [pairs]
suppressPackageStartupMessages(library(Tarnwell))
args <- commandArgs(trailingOnly = TRUE)
total <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e9
n_ranges <- if (length(args) >= 2) as.numeric(args[[2]]) else 2e4
pairs <- if (length(args) >= 3) as.integer(args[[3]]) else 3L
records <- 24
len <- 60 * round(total / records / 60)
gz <- tempfile("bench-within-", fileext = ".fa.gz")
on.exit(unlink(gz))
set.seed(1)
con <- gzfile(gz, "wb", compression = 1)
for (k in seq_len(records)) {
  bases <- as.raw(c(65, 67, 71, 84))[sample.int(4, len, replace = TRUE)]
  writeBin(charToRaw(sprintf(">chr%d\n", k)), con)
  writeBin(as.vector(rbind(matrix(bases, nrow = 60), as.raw(10))), con)
  rm(bases)
}
close(con)
invisible(gc())
ranges <- data.frame(seqname = sprintf("chr%d", sample.int(records, n_ranges, replace = TRUE)),
                     start = sample.int(len - 2000, n_ranges, replace = TRUE))
ranges$end <- ranges$start + 1999
cat(sprintf("%.3g bases in %d records, %.1f MB gzip; %d ranges of 2 kb\n", len * records, records,
            file.size(gz) / 2^20, n_ranges))
whole <- function() system.time(tarn_hits(tarn_fasta(gz)))[["elapsed"]]
within <- function() system.time(tarn_hits(tarn_fasta(gz), within = ranges))[["elapsed"]]
ratios <- numeric(pairs)
for (i in seq_len(pairs)) {
  if (i %% 2 == 1) {
    a <- whole()
    b <- within()
  } else {
    b <- within()
    a <- whole()
  }
  ratios[[i]] <- b / a
  cat(sprintf("pair %d: within %.2f s, whole genome %.2f s, ratio %.2f\n", i, b, a, b / a))
}
cat(sprintf("within / whole genome, median of %d pairs: %.2f (target <= 1.1)\n", pairs, stats::median(ratios)))
