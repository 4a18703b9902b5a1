# Writing tracks and BED files natively, against data.table's fwrite() and
# rtracklayer's export.bw() writing the same lines from tables built
# beforehand (not timed), and a bigWig against the bedGraph of one track. One 5e7-base record of random bases with a G4
# motif every 3 kb. Figures are medians of paired ratios, the order
# alternated within each pair.
#
#   Rscript inst/bench/bench-write.R [reps]   # needs data.table, rtracklayer
suppressPackageStartupMessages({
  library(Tarnwell)
  library(data.table)
})
reps <- as.integer(commandArgs(TRUE)[1])
if (is.na(reps)) reps <- 3L
dir <- tempfile("tarnwell-bench-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
set.seed(1)
n <- 5e7
s <- charToRaw("ACGT")[sample.int(4, n, TRUE)]
at <- seq(1000, n - 30, by = 3000)
for (j in 0:20) s[at + j] <- charToRaw("GGGTTAGGGTTAGGGTTAGGG")[j + 1]
x <- c(chr1 = rawToChar(s))
rm(s)

elapsed <- function(f) {
  gc()
  t <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t
}
paired <- function(a, b, n = reps) {
  r <- vapply(seq_len(n), function(i) {
    if (i %% 2) { ta <- elapsed(a); tb <- elapsed(b) } else { tb <- elapsed(b); ta <- elapsed(a) }
    c(ta, tb)
  }, numeric(2))
  c(a = stats::median(r[1, ]), b = stats::median(r[2, ]), ratio = stats::median(r[1, ] / r[2, ]))
}
report <- function(what, p, target) {
  cat(sprintf("%-58s %7.2f s / %7.2f s = %.3f  (target %s)\n", what, p[["a"]], p[["b"]], p[["ratio"]], target))
}

bg <- file.path(dir, "t.bedGraph")
tarn_write_track(x, bg)
table <- fread(bg, skip = 1, header = FALSE)
cat(sprintf("bedGraph of 5e7 bases: %d lines, %.0f MB\n", nrow(table), file.size(bg) / 1e6))
other <- file.path(dir, "o.bedGraph")
report("bedGraph: tarn_write_track() / fwrite(nThread = 1)",
       paired(function() tarn_write_track(x, bg), function() fwrite(table, other, sep = "\t", col.names = FALSE, nThread = 1)),
       "<= 0.1")
# What the file system alone costs: the same bytes copied to a new file.
# And the lines alone, written to a link to /dev/null (a device is written
# in place), on 1, 2 (the default) and 4 threads.
copies <- vapply(seq_len(reps), function(i) elapsed(function() file.copy(bg, other, overwrite = TRUE)), 0)
cat(sprintf("%-58s %7.2f s\n", "the bedGraph's bytes copied to a new file (file.copy)", stats::median(copies)))
if (.Platform$OS.type == "unix" && file.exists("/dev/null")) {
  null <- file.path(dir, "null.bedGraph")
  file.symlink("/dev/null", null)
  for (threads in list(FALSE, TRUE, 4)) {
    old <- options(tarnwell.track_threads = threads)
    t <- vapply(seq_len(reps), function(i) elapsed(function() tarn_write_track(x, null)), 0)
    options(old)
    cat(sprintf("%-58s %7.2f s\n", sprintf("bedGraph lines alone (to /dev/null), %d thread(s)",
                                            if (isTRUE(threads)) 2L else if (isFALSE(threads)) 1L else threads),
                stats::median(t)))
  }
}
report("bedGraph: tarn_write_track() / tarn_windows()",
       paired(function() tarn_write_track(x, bg), function() tarn_windows(x)), "<= 10")

vm <- function(f) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", f), readLines("/proc/self/status"), value = TRUE))) / 1024
if (file.exists("/proc/self/clear_refs")) {
  invisible(gc())
  before <- vm("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  tarn_write_track(x, bg)
  cat(sprintf("memory above the session while writing the bedGraph: %.1f MB (target <= 64 MB)\n", vm("VmHWM") - before))
}

bw <- file.path(dir, "t.bw")
report("bigWig / bedGraph: tarn_write_track() of each",
       paired(function() tarn_write_track(x, bw), function() tarn_write_track(x, bg)), "<= 3")
cat(sprintf("%-58s %7.0f MB / %7.0f MB\n", "the bigWig's size / the bedGraph's", file.size(bw) / 1e6, file.size(bg) / 1e6))
if (requireNamespace("rtracklayer", quietly = TRUE)) {
  gr <- GenomicRanges::GRanges(table$V1, IRanges::IRanges(table$V2 + 1, table$V3), score = table$V4,
                               seqinfo = GenomeInfoDb::Seqinfo("chr1", n))
  report("bigWig: tarn_write_track() / rtracklayer::export.bw()",
         paired(function() tarn_write_track(x, bw), function() rtracklayer::export.bw(gr, file.path(dir, "o.bw"))),
         "<= 0.5")
}

# 1e6 regions: one motif every 50 bases
motifs <- strrep("GGGTTAGGGTTAGGGTTAGGGAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 1e6)
hits <- tarn_hits(c(chr1 = motifs), window = 21)
bed <- file.path(dir, "t.bed")
tarn_write_bed(hits, bed)
bed_table <- fread(bed, header = FALSE)
cat(sprintf("BED: %d regions\n", nrow(hits)))
report("BED: tarn_write_bed() / fwrite(nThread = 1)",
       paired(function() tarn_write_bed(hits, bed), function() fwrite(bed_table, file.path(dir, "o.bed"), sep = "\t",
                                                                      col.names = FALSE, nThread = 1)),
       "<= 0.5")
