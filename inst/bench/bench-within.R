# G4s within promoters: 2e5 ranges of 2 kb on a synthetic genome of 1e9
# bases in 20 records (G4 motifs planted every 2 kb on average), read from
# a plain FASTA file (tarn_fasta()), the same file indexed (Rsamtools
# FaFile) and a 2bit file (rtracklayer TwoBitFile). Each is timed against
# tarn_hits() of the ranges' bases already in memory as strings (extracted
# beforehand, not timed), and against scanning the whole genome (median of
# 3 calls).
#
#   Rscript inst/bench/bench-within.R [total bases] [ranges] [folder]
#
# With a folder, the genome files are kept there and made only once.
suppressPackageStartupMessages({
  library(Tarnwell)
  library(GenomicRanges)
  library(Rsamtools)
  library(rtracklayer)
})
args <- commandArgs(trailingOnly = TRUE)
total <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e9
n_ranges <- if (length(args) >= 2) as.numeric(args[[2]]) else 2e5
records <- 20
len <- total / records
set.seed(19)
dir <- if (length(args) >= 3) args[[3]] else tempfile("bench-within-")
dir.create(dir, showWarnings = FALSE)
if (length(args) < 3) on.exit(unlink(dir, recursive = TRUE))
fa <- file.path(dir, "genome.fa")
twobit <- file.path(dir, "genome.2bit")
# 20 records of random bases with a G4 motif every 2 kb on average, in
# lines of 60 bases; its faidx index and a 2bit copy
make_genome <- function() {
  con <- file(fa, "wb")
  motif <- charToRaw("GGGTTAGGGTTAGGGTTAGGG")
  for (k in seq_len(records)) {
    bases <- as.raw(c(65, 67, 71, 84))[sample.int(4, len, replace = TRUE)]
    at <- sample.int(len - 30, len / 2000)
    for (j in 0:20) bases[at + j] <- motif[[j + 1]]
    writeBin(charToRaw(sprintf(">chr%d\n", k)), con)
    # lines of 60 bases
    lines <- matrix(c(bases, raw((60 - len %% 60) %% 60)), nrow = 60)
    text <- rbind(lines, as.raw(10))
    out <- as.vector(text)
    writeBin(out[out != as.raw(0)], con)
    rm(bases, lines, text, out)
  }
  close(con)
  invisible(indexFa(fa))
  genome <- readDNAStringSet(fa)
  export.2bit(genome, twobit)
  rm(genome)
  invisible(gc())
}
if (!file.exists(twobit)) make_genome()

set.seed(20)
chrom <- sample(sprintf("chr%d", seq_len(records)), n_ranges, replace = TRUE)
start <- sample.int(len - 2000, n_ranges, replace = TRUE)
ranges <- GRanges(chrom, IRanges(start, width = 2000), strand = sample(c("+", "-"), n_ranges, replace = TRUE),
                  seqinfo = seqinfo(FaFile(fa)))
names(ranges) <- sprintf("promoter%d", seq_len(n_ranges))

seqs <- as.character(getSeq(FaFile(fa), granges(unstrand(ranges))))
names(seqs) <- NULL
inputs <- list(`tarn_fasta()` = tarn_fasta(fa), FaFile = FaFile(fa), TwoBitFile = TwoBitFile(twobit))
invisible(tarn_hits(inputs[[1]], within = ranges[1:10]))  # lists the records once
time_of <- function(expr) system.time(expr)[["elapsed"]]
baseline <- median(replicate(3, time_of(tarn_hits(seqs))))
cat(sprintf("%g ranges of 2 kb on %g bases in %d records\n", n_ranges, total, records))
cat(sprintf("tarn_hits() of the extracted bases in memory: %.2f s\n", baseline))
clipped <- list()
for (name in names(inputs)) {
  clipped[[name]] <- median(replicate(3, time_of(tarn_hits(inputs[[name]], within = ranges))))
  whole <- median(replicate(3, time_of(tarn_hits(inputs[[name]], within = ranges, whole = TRUE))))
  cat(sprintf("within = ranges, %-12s clipped %.2f s (%.2fx), whole %.2f s (%.2fx)\n", name, clipped[[name]],
              clipped[[name]] / baseline, whole, whole / baseline))
}
genome <- median(replicate(3, time_of(tarn_hits(inputs[[1]]))))
cat(sprintf("the whole genome, tarn_fasta(): %.2f s; clipped within takes %s of it\n", genome,
            paste(sprintf("%.2f", unlist(clipped) / genome), collapse = " / ")))
# The bases each way scans: the ranges' own (each clipped range alone), and
# the part of the genome they cover
scanned <- sum(as.numeric(width(ranges)))
covered <- sum(as.numeric(width(reduce(unstrand(ranges)))))
cat(sprintf("bases scanned: the ranges %.3g (they cover %.0f%% of the genome), the whole genome %.3g\n",
            scanned, 100 * covered / total, total))
cat(sprintf("time per base scanned: clipped within %s ns, the whole genome %.2f ns\n",
            paste(sprintf("%.2f", unlist(clipped) / scanned * 1e9), collapse = " / "), genome / total * 1e9))
same <- identical(tarn_hits(inputs[[1]], within = ranges[1:2000]), tarn_hits(inputs[[3]], within = ranges[1:2000]))
cat("FASTA and 2bit agree on the first 2000 ranges:", same, "\n")
