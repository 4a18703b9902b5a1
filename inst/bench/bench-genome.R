# Genome-scale runs from a FASTA file, simulated: 8 records, 2 * 10^8 bases
# (records of 10 to 40 Mb, random mixed case with G4 motifs), written to a
# temporary gzip-free FASTA. Reports the wall time of tarn_hits() with 1, 2
# and 4 workers (BiocParallel MulticoreParam) and the peak resident memory
# of the serial run above what R held before it, against the largest
# record; then checks a 4.6 Mb bacterial-size genome in 3 records against
# the same sequences in memory, and across 1, 2 and 4 workers (multicore
# and socket).
#
#   Rscript inst/bench/bench-genome.R      # needs Biostrings, BiocParallel
suppressPackageStartupMessages({
  library(Tarnwell)
  library(BiocParallel)
})
set.seed(1)
random_record <- function(n) {
  s <- as.raw(c(65, 67, 71, 84, 97, 99, 103, 116))[sample.int(8, n, replace = TRUE)]
  motif <- charToRaw("GGGTTAGGGTTAGGGTTAGGG")
  for (at in seq(5000, n - 100, by = 20000)) s[at:(at + length(motif) - 1)] <- motif
  s
}
write_fasta <- function(path, sizes) {
  con <- file(path, "wb")
  on.exit(close(con))
  for (k in seq_along(sizes)) {
    writeLines(sprintf(">chr%d simulated", k), con)
    s <- random_record(sizes[[k]])
    starts <- seq(1, length(s), by = 60)
    lines <- vapply(starts, function(a) rawToChar(s[a:min(length(s), a + 59)]), "")
    writeLines(lines, con)
  }
}
vm <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field), status, value = TRUE))) / 1024
}
elapsed <- function(f) {
  start <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - start
}

sizes <- c(40, 35, 30, 25, 25, 20, 15, 10) * 1e6
path <- tempfile(fileext = ".fa")
write_fasta(path, sizes)
fa <- tarn_fasta(path)
invisible(gc())
before <- vm("VmRSS")
if (file.exists("/proc/self/clear_refs")) writeLines("5", "/proc/self/clear_refs")
t1 <- elapsed(function() serial <<- tarn_hits(fa, progress = FALSE))
peak <- vm("VmHWM") - before
cat(sprintf("8 records, 2e8 bases: 1 worker %.1f s, %d regions; peak resident memory %.0f MB above the %.0f MB before (largest record %.0f Mb)\n",
            t1, nrow(serial), peak, before, max(sizes) / 1e6))
for (workers in c(2, 4)) {
  t <- elapsed(function() in_parallel <<- tarn_hits(fa, progress = FALSE, BPPARAM = MulticoreParam(workers)))
  cat(sprintf("8 records, 2e8 bases: %d workers %.1f s, identical to serial: %s\n", workers, t,
              identical(in_parallel, serial)))
}
unlink(path)

sizes <- c(4.2e6, 3e5, 1e5)
path <- tempfile(fileext = ".fa")
write_fasta(path, sizes)
fa <- tarn_fasta(path)
mem <- as.character(Biostrings::readBStringSet(path))
names(mem) <- sub(" .*", "", names(mem))
want <- tarn_hits(mem, threshold = 1.2)
same <- identical(tarn_hits(fa, threshold = 1.2), want)
for (param in list(MulticoreParam(2), MulticoreParam(4), SnowParam(2), SnowParam(4))) {
  same <- same && identical(tarn_hits(fa, threshold = 1.2, BPPARAM = param), want)
}
cat(sprintf("4.6 Mb in 3 records: %d regions; FASTA = memory = 2 and 4 workers (multicore, socket): %s\n",
            nrow(want), same))
unlink(path)
