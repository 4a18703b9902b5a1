# Tarnwell's main job on its shipped example: G4 regions in six Drosophila
# promoter sequences, printed, written as BED and plotted.
#
#   Rscript inst/scripts/demo.R       # writes tarnwell-demo.png and .bed here
library(Tarnwell)
fasta <- system.file("extdata", "dm3_upstream.fa", package = "Tarnwell")
if (requireNamespace("Biostrings", quietly = TRUE)) {
  promoters <- Biostrings::readDNAStringSet(fasta)
} else {
  # the same FASTA read with base R, for machines without Biostrings
  lines <- readLines(fasta)
  header <- startsWith(lines, ">")
  promoters <- vapply(split(lines[!header], cumsum(header)[!header]), paste, "", collapse = "")
  names(promoters) <- sub("^>", "", lines[header])
}
hits <- tarn_hits(promoters)
hits$seqname <- sub(" .*", "", hits$seqname)
print(hits[, c("seqname", "start", "end", "strand", "score", "max_score")], digits = 3)
tarn_write_bed(hits, "tarnwell-demo.bed")
grDevices::png("tarnwell-demo.png", width = 1000, height = 450,
               type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
tarn_plot(promoters[1], main = sub(" .*", "", names(promoters)[1]))
invisible(grDevices::dev.off())
cat("wrote tarnwell-demo.png and tarnwell-demo.bed\n")
