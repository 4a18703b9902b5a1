# tarn_variants() on a FASTA file against one tarn_hits() of the file: a
# genome of random bases (5 records, a G4 motif every 2 kb on average,
# lines of 60), 2e5 SNVs and 2e4 short indels at random places (VCF style,
# the anchor base first). Each call is on a new tarn_fasta(); pairs taken
# in turn, order alternated. Prints the ratios and their median, then
# deletes the file.
#
#   Rscript inst/bench/bench-variants-fasta.R [total bases] [pairs]
suppressPackageStartupMessages(library(Tarnwell))
args <- commandArgs(trailingOnly = TRUE)
total <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e8
pairs <- if (length(args) >= 2) as.integer(args[[2]]) else 5L
records <- 5
len <- 60 * round(total / records / 60)
fa <- tempfile("bench-variants-", fileext = ".fa")
on.exit(unlink(fa))
set.seed(5)
con <- file(fa, "wb")
motif <- charToRaw("GGGTTAGGGTTAGGGTTAGGG")
genome <- character(records)
for (k in seq_len(records)) {
  bases <- as.raw(c(65, 67, 71, 84))[sample.int(4, len, replace = TRUE)]
  at <- sample.int(len - 30, len / 2000)
  for (j in 0:20) bases[at + j] <- motif[[j + 1]]
  writeBin(charToRaw(sprintf(">chr%d\n", k)), con)
  writeBin(as.vector(rbind(matrix(bases, nrow = 60), as.raw(10))), con)
  genome[[k]] <- rawToChar(bases)
}
close(con)
rm(bases)
variants <- function(n, indels) {
  seq <- sample.int(records, n, replace = TRUE)
  pos <- sample.int(len - 10, n, replace = TRUE)
  ref <- substring(genome[seq], pos, pos)
  alt <- ifelse(ref == "A", "C", "A")
  kind <- sample(c("snv", "ins", "del"), n, replace = TRUE, prob = c(1 - indels, indels / 2, indels / 2))
  ins <- kind == "ins"
  alt[ins] <- paste0(ref[ins], "GGG")
  del <- kind == "del"
  ref[del] <- substring(genome[seq[del]], pos[del], pos[del] + 3)
  alt[del] <- substring(ref[del], 1, 1)
  data.frame(seqname = sprintf("chr%d", seq), pos = pos, ref = ref, alt = alt)
}
v <- variants(2.2e5, 2e4 / 2.2e5)
rm(genome)
invisible(gc())
cat(sprintf("%.3g bases in %d records; %d variants (%d indels)\n", len * records, records, nrow(v),
            sum(nchar(v$ref) != nchar(v$alt))))
hits <- function() system.time(tarn_hits(tarn_fasta(fa)))[["elapsed"]]
effects <- function() system.time(tarn_variants(tarn_fasta(fa), v))[["elapsed"]]
ratios <- numeric(pairs)
for (i in seq_len(pairs)) {
  if (i %% 2 == 1) {
    a <- hits()
    b <- effects()
  } else {
    b <- effects()
    a <- hits()
  }
  ratios[[i]] <- b / a
  cat(sprintf("pair %d: tarn_variants() %.3f s, tarn_hits() %.3f s, ratio %.2f\n", i, b, a, b / a))
}
cat(sprintf("tarn_variants() / tarn_hits() of the file, median of %d pairs: %.2f (target <= 1.5)\n", pairs,
            stats::median(ratios)))
