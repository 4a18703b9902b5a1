# Tarnwell's main job on its shipped example: G4 regions in six Drosophila
# promoter sequences, printed, written as BED and plotted.
#
#   Rscript inst/scripts/demo.R [folder]   # writes into tarnwell-demo/ by default
library(Tarnwell)
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else "tarnwell-demo"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
promoters <- tarn_fasta(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
hits <- tarn_hits(promoters)
print(hits[, c("seqname", "start", "end", "strand", "score", "max_score")], digits = 3)
bed <- file.path(out, "g4.bed")
png <- file.path(out, "first-promoter.png")
tarn_write_bed(hits, bed)
# the first record, read with base R: tarn_plot() draws one sequence
lines <- readLines(promoters$path)
starts <- which(startsWith(lines, ">"))
first <- paste(lines[(starts[[1]] + 1):(starts[[2]] - 1)], collapse = "")
grDevices::png(png, width = 7, height = 3, units = "in", res = 150,
               type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
tarn_plot(stats::setNames(first, promoters$names[[1]]))
invisible(grDevices::dev.off())
cat(sprintf("wrote %s and %s\n", bed, png))
