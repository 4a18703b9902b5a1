# Threads on a genome shaped like a human one: 24 records in hg38's
# proportions (chr1 8% of the bases), random bases at 45% GC with a G4 motif
# every 2 kb on average, lines of 60, as a plain FASTA file (and, with
# Rsamtools, a bgzip copy; with gzip on the PATH, a gzip -6 copy). Times
# tarn_hits() with one worker and with MulticoreParam(workers) (threads of
# this process), in pairs, the order alternated; checks that both give the
# same regions; prints the ratios and their median; the same for the plain
# file with a faidx index beside it (the threads then cut long records
# between them). Then times one worker
# on each compressed copy against the tool that decompresses it
# (`bgzip -dc -@1`, `gzip -dc`, output to /dev/null) where it is on the
# PATH, in pairs as well. Deletes the files.
#
#   Rscript inst/bench/bench-human.R [total bases] [workers] [pairs]
suppressPackageStartupMessages({
  library(Tarnwell)
  library(BiocParallel)
})
args <- commandArgs(trailingOnly = TRUE)
total <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e9
workers <- if (length(args) >= 2) as.integer(args[[2]]) else 8L
pairs <- if (length(args) >= 3) as.integer(args[[3]]) else 3L
# hg38's chromosome lengths in Mb, 1 to 22, X and Y
mb <- c(248.96, 242.19, 198.30, 190.21, 181.54, 170.81, 159.35, 145.14, 138.39, 133.80, 135.09, 133.28,
        114.36, 107.04, 101.99, 90.34, 83.26, 80.37, 58.62, 64.44, 46.71, 50.82, 156.04, 57.23)
sizes <- 60 * round(total * mb / sum(mb) / 60)
dir <- tempfile("bench-human-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
fa <- file.path(dir, "genome.fa")
set.seed(38)
con <- file(fa, "wb")
motif <- charToRaw("GGGTTAGGGTTAGGGTTAGGG")
for (k in seq_along(sizes)) {
  bases <- as.raw(c(65, 67, 71, 84))[sample.int(4, sizes[[k]], replace = TRUE, prob = c(0.275, 0.225, 0.225, 0.275))]
  at <- sample.int(sizes[[k]] - 30, sizes[[k]] / 2000)
  for (j in 0:20) bases[at + j] <- motif[[j + 1]]
  writeBin(charToRaw(sprintf(">chr%s\n", c(1:22, "X", "Y")[[k]])), con)
  writeBin(as.vector(rbind(matrix(bases, nrow = 60), as.raw(10))), con)
  rm(bases)
}
close(con)
files <- list(plain = fa)
if (requireNamespace("Rsamtools", quietly = TRUE)) {
  files$bgzip <- as.character(Rsamtools::bgzip(fa, file.path(dir, "genome.fa.bgz")))
}
invisible(gc())
cat(sprintf("%.3g bases in 24 records, the largest %.1f%% of them; %d workers\n", sum(sizes), 100 * max(sizes) / sum(sizes),
            workers))
# the times of x() and y() in pair i, the one that goes first alternated
paired <- function(i, x, y) {
  if (i %% 2 == 1) {
    tx <- x()
    ty <- y()
  } else {
    ty <- y()
    tx <- x()
  }
  c(tx, ty)
}
param <- MulticoreParam(workers)
# the plain file again with a faidx index beside it, where the threads cut
# the long records between them
indexed <- c(names(files), "plain, indexed")
files[["plain, indexed"]] <- fa
for (kind in indexed) {
  f <- files[[kind]]
  if (kind == "plain, indexed") {
    offsets <- cumsum(nchar(sprintf(">chr%s\n", c(1:22, "X", "Y")))) + c(0, cumsum(sizes / 60 * 61)[-length(sizes)])
    writeLines(sprintf("chr%s\t%.0f\t%.0f\t60\t61", c(1:22, "X", "Y"), sizes, offsets), paste0(fa, ".fai"))
  }
  one <- function() system.time(a <<- tarn_hits(tarn_fasta(f)))[["elapsed"]]
  many <- function() system.time(b <<- tarn_hits(tarn_fasta(f), BPPARAM = param))[["elapsed"]]
  ratios <- numeric(pairs)
  for (i in seq_len(pairs)) {
    t <- paired(i, one, many)
    t1 <- t[[1]]
    t8 <- t[[2]]
    stopifnot(identical(a, b))
    ratios[[i]] <- t8 / t1
    cat(sprintf("%s pair %d: %d workers %.2f s, one %.2f s, ratio %.2f\n", kind, i, workers, t8, t1, t8 / t1))
  }
  cat(sprintf("%s: %d workers / one, median of %d pairs: %.2f (target <= 0.2)\n", kind, workers, pairs,
              stats::median(ratios)))
}
unlink(paste0(fa, ".fai"))
files[["plain, indexed"]] <- NULL

# one worker on a compressed copy against decompressing it with the tool
if (nzchar(Sys.which("gzip"))) {
  files$gzip <- paste0(fa, ".gz")
  system2("gzip", c("-6", "-c", shQuote(fa)), stdout = files$gzip)
}
tools <- list(bgzip = c("bgzip", "-dc", "-@1"), gzip = c("gzip", "-dc"))
targets <- c(bgzip = 1.2, gzip = 0.8)
for (kind in intersect(c("bgzip", "gzip"), names(files))) {
  tool <- tools[[kind]]
  if (!nzchar(Sys.which(tool[[1]]))) {
    cat(sprintf("%s: %s is not on the PATH, no comparison\n", kind, tool[[1]]))
    next
  }
  f <- files[[kind]]
  one <- function() system.time(tarn_hits(tarn_fasta(f)))[["elapsed"]]
  cmd <- function() system.time(system2(tool[[1]], c(tool[-1], shQuote(f)), stdout = FALSE))[["elapsed"]]
  ratios <- numeric(pairs)
  for (i in seq_len(pairs)) {
    t <- paired(i, one, cmd)
    t1 <- t[[1]]
    tt <- t[[2]]
    ratios[[i]] <- t1 / tt
    cat(sprintf("%s pair %d: one worker %.2f s, %s %.2f s, ratio %.2f\n", kind, i, t1,
                paste(tool, collapse = " "), tt, t1 / tt))
  }
  cat(sprintf("%s: one worker / %s, median of %d pairs: %.2f (target <= %.1f)\n", kind, paste(tool, collapse = " "),
              pairs, stats::median(ratios), targets[[kind]]))
}
