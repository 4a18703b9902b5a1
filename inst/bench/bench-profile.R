# Profiles and genome overviews on a synthetic genome (random bases, a G4
# motif every 2 kb on average, in 20 records, lines of 60 bases) in a plain
# FASTA file with its faidx index:
#   - tarn_profile() of 2e4 anchors +-1 kb against tarn_hits(within =) of the
#     same 2 kb ranges (paired, order alternated, medians of the ratios), and
#     with 10 shuffles;
#   - tarn_density() of the whole genome against one genome-wide tarn_hits();
#   - the resident memory above the session while a profile runs.
#
#   Rscript inst/bench/bench-profile.R [total bases] [anchors] [pairs] [folder]
#
# 1e9 bases by default (a 1 GB file, made in a temporary folder and removed;
# with a folder, kept there and made only once).
suppressPackageStartupMessages(library(Tarnwell))
args <- commandArgs(trailingOnly = TRUE)
total <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e9
n_anchors <- if (length(args) >= 2) as.numeric(args[[2]]) else 2e4
pairs <- if (length(args) >= 3) as.integer(args[[3]]) else 3L
dir <- if (length(args) >= 4) args[[4]] else tempfile("bench-profile-")
dir.create(dir, showWarnings = FALSE)
if (length(args) < 4) on.exit(unlink(dir, recursive = TRUE))
records <- 20
len <- total / records
fa <- file.path(dir, "genome.fa")
if (!file.exists(paste0(fa, ".fai"))) {
  set.seed(19)
  con <- file(fa, "wb")
  motif <- charToRaw("GGGTTAGGGTTAGGGTTAGGG")
  fai <- character(records)
  offset <- 0
  for (k in seq_len(records)) {
    bases <- as.raw(c(65, 67, 71, 84))[sample.int(4, len, replace = TRUE)]
    at <- sample.int(len - 30, len / 2000)
    for (j in 0:20) bases[at + j] <- motif[[j + 1]]
    header <- charToRaw(sprintf(">chr%d\n", k))
    writeBin(header, con)
    lines <- matrix(c(bases, raw((60 - len %% 60) %% 60)), nrow = 60)
    out <- as.vector(rbind(lines, as.raw(10)))
    out <- out[out != as.raw(0)]
    writeBin(out, con)
    fai[[k]] <- sprintf("chr%d\t%.0f\t%.0f\t60\t61", k, len, offset + length(header))
    offset <- offset + length(header) + length(out)
    rm(bases, lines, out)
  }
  close(con)
  writeLines(fai, paste0(fa, ".fai"))
  invisible(gc())
}
x <- tarn_fasta(fa)
set.seed(20)
tss <- data.frame(seqname = sprintf("chr%d", sample.int(records, n_anchors, replace = TRUE)),
                  start = sample.int(len - 4000, n_anchors, replace = TRUE) + 2000,
                  strand = sample(c("+", "-"), n_anchors, replace = TRUE))
tss$end <- tss$start
ranges <- transform(tss, start = start - 1000, end = start + 999)
time_of <- function(expr) system.time(expr)[["elapsed"]]
paired <- function(a, b) {
  r <- vapply(seq_len(pairs), function(i) {
    if (i %% 2) {
      ta <- time_of(a())
      tb <- time_of(b())
    } else {
      tb <- time_of(b())
      ta <- time_of(a())
    }
    c(ta, tb, ta / tb)
  }, numeric(3))
  apply(r, 1L, stats::median)
}
invisible(tarn_profile(x, tss[1:10, ], flank = 1000, bin = 10))  # warm the file's pages
within <- function() tarn_hits(x, within = ranges)
p <- paired(function() tarn_profile(x, tss, flank = 1000, bin = 10), within)
s <- paired(function() tarn_profile(x, tss, flank = 1000, bin = 10, background = "shuffle", shuffles = 10), within)
d <- paired(function() tarn_density(x, bin = 1e6, progress = FALSE), function() tarn_hits(x, progress = FALSE))
cat(sprintf("%g anchors +-1 kb on %g bases in %d records (indexed plain FASTA), %d pairs each\n", n_anchors, total,
            records, pairs))
cat(sprintf("tarn_profile() / tarn_hits(within =): %.2f s / %.2f s = %.2f (target <= 2)\n", p[[1]], p[[2]], p[[3]]))
cat(sprintf("with 10 shuffles / tarn_hits(within =): %.2f s / %.2f s = %.2f (target <= 15)\n", s[[1]], s[[2]], s[[3]]))
cat(sprintf("tarn_density() / tarn_hits() of the genome: %.2f s / %.2f s = %.2f (target <= 1.2)\n", d[[1]], d[[2]], d[[3]]))
# the resident memory above the session while the profile runs (its high
# water mark, reset first, where Linux can)
if (file.exists("/proc/self/clear_refs")) {
  hwm <- function() as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)))
  rss <- function() as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^VmRSS", readLines("/proc/self/status"), value = TRUE)))
  invisible(gc())
  before <- rss()
  writeLines("5", "/proc/self/clear_refs")
  res <- tarn_profile(x, tss, flank = 1000, bin = 10)
  cat(sprintf("memory above the session during tarn_profile(): %.1f MB (the result: %.2f MB; target <= 64 MB more)\n",
              (hwm() - before) / 1024, as.numeric(utils::object.size(res)) / 2^20))
}
