# Reading genomes from files: the native FASTA reader against the same bases
# already in memory and against the system's own tools, on a synthetic
# genome of 20 records of 5e7 bases (random bases, a G4 motif every 3 kb,
# 60-base lines), as plain, gzip and bgzip files made here and deleted
# after. Figures are medians of paired ratios, the order alternated within
# each pair.
#
#   Rscript inst/bench/bench-fasta.R [reps]     # needs gzip, BiocParallel; bgzip or Rsamtools
suppressPackageStartupMessages(library(Tarnwell))
reps <- as.integer(commandArgs(TRUE)[1])
if (is.na(reps)) reps <- 3L
dir <- tempfile("tarnwell-bench-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

write_genome <- function(path, records, len) {
  set.seed(1)
  con <- file(path, "wb")
  on.exit(close(con))
  alphabet <- charToRaw("ACGT")
  motif <- charToRaw("GGGTTAGGGTTAGGGTTAGGG")
  for (k in seq_len(records)) {
    writeBin(charToRaw(sprintf(">chr%d synthetic\n", k)), con)
    for (left in seq(len, 1, by = -6e6)) {
      m <- min(left, 6e6)  # 6e6 is a multiple of 60
      s <- alphabet[sample.int(4, m, TRUE)]
      at <- seq(1000, m - 30, by = 3000)
      for (j in 0:20) s[at + j] <- motif[j + 1]
      full <- m %/% 60
      writeBin(as.vector(rbind(matrix(s[seq_len(full * 60)], 60), as.raw(10))), con)
      if (m %% 60) writeBin(c(s[(full * 60 + 1):m], as.raw(10)), con)
    }
  }
}
elapsed <- function(f) {
  gc()
  t <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t
}
# median of paired ratios a / b, order alternated
paired <- function(a, b, n = reps) {
  r <- vapply(seq_len(n), function(i) {
    if (i %% 2) { ta <- elapsed(a); tb <- elapsed(b) } else { tb <- elapsed(b); ta <- elapsed(a) }
    c(ta, tb)
  }, numeric(2))
  c(a = stats::median(r[1, ]), b = stats::median(r[2, ]), ratio = stats::median(r[1, ] / r[2, ]))
}
report <- function(what, p, target) {
  cat(sprintf("%-62s %7.2f s / %7.2f s = %.2f  (target %s)\n", what, p[["a"]], p[["b"]], p[["ratio"]], target))
}
shell <- function(cmd) function() system(cmd)

big <- file.path(dir, "g1e9.fa")
small <- file.path(dir, "g1e8.fa")
write_genome(big, 20, 5e7)
write_genome(small, 2, 5e7)
system(sprintf("gzip -c %s > %s.gz && gzip -c %s > %s.gz", big, big, small, small))
# bgzip from htslib's tool, else through Rsamtools (slower), else none
bgz <- paste0(big, ".bgz")
if (nzchar(Sys.which("bgzip"))) {
  system(sprintf("bgzip -@ 4 -c %s > %s", big, bgz))
} else if (requireNamespace("Rsamtools", quietly = TRUE)) {
  invisible(Rsamtools::bgzip(big, bgz))
} else {
  cat("no bgzip tool and no Rsamtools: the bgzip figure is left out\n")
}
cat(sprintf("files: plain %.2f GB, gzip %.2f GB, bgzip %.2f GB\n", file.size(big) / 1e9,
            file.size(paste0(big, ".gz")) / 1e9, if (file.exists(bgz)) file.size(bgz) / 1e9 else 0))

# plain, one worker, against the same bases in memory
memory <- Tarnwell:::fasta_source(tarn_fasta(big))$get(1:20)
names(memory) <- paste0("chr", 1:20)
hits <- NULL
report("plain, 1 worker: tarn_hits(tarn_fasta(f)) / in memory",
       paired(function() hits <<- tarn_hits(tarn_fasta(big)), function() tarn_hits(memory)), "<= 1.5")
stopifnot(identical(hits, tarn_hits(memory)))
rm(memory)
invisible(gc())

# gzip, one worker, against gzip -dc
gz <- paste0(big, ".gz")
report("gzip, 1 worker: tarn_hits(tarn_fasta(f.gz)) / gzip -dc f.gz > /dev/null",
       paired(function() stopifnot(identical(tarn_hits(tarn_fasta(gz)), hits)),
              shell(sprintf("gzip -dc %s > /dev/null", gz))), "<= 1.3")
for (kind in c("", ".gz")) {
  p <- paired(function() tarn_hits(tarn_fasta(paste0(big, kind))), function() tarn_hits(tarn_fasta(paste0(small, kind))))
  report(sprintf("growth 1e8 -> 1e9 bases, %s", if (nzchar(kind)) "gzip" else "plain"), p, "<= 11")
}

# 8 workers against 1
if (requireNamespace("BiocParallel", quietly = TRUE)) {
  for (kind in c("", if (file.exists(bgz)) ".bgz")) {
    f <- paste0(big, kind)
    one <- NULL
    eight <- NULL
    p <- paired(function() eight <<- tarn_hits(tarn_fasta(f), BPPARAM = BiocParallel::MulticoreParam(8)),
                function() one <<- tarn_hits(tarn_fasta(f)))
    report(sprintf("%s, 8 workers / 1 worker (identical: %s)", if (nzchar(kind)) "bgzip" else "plain",
                   identical(one, eight) && identical(one, hits)), p, "<= 0.3")
  }
}

# resident memory of one 2e8-base record read from a file, in a fresh R
one <- file.path(dir, "one.fa")
write_genome(one, 1, 2e8)
probe <- sprintf('suppressPackageStartupMessages(library(Tarnwell)); x <- tarn_fasta("%s"); invisible(gc());
  vm <- function(f) as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep(paste0("^", f), readLines("/proc/self/status"), value = TRUE))) / 1024
  before <- vm("VmRSS"); writeLines("5", "/proc/self/clear_refs"); h <- tarn_hits(x)
  cat(sprintf("one 2e8-base record from a file, 1 worker: %%.1f MB resident above the session (%%d regions; target <= 64 MB)\\n", vm("VmHWM") - before, nrow(h)))', one)
system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(probe)))

# the command line on the 1e9-base plain file
script <- system.file("exec", "tarnwell", package = "Tarnwell")
rscript <- file.path(R.home("bin"), "Rscript")
startup <- stats::median(replicate(3, elapsed(shell(sprintf("%s -e 'suppressPackageStartupMessages(library(Tarnwell))'", rscript)))))
p <- paired(shell(sprintf("%s %s %s --quiet --bed %s", rscript, script, big, file.path(dir, "g4.bed"))),
            function() tarn_write_bed(tarn_hits(tarn_fasta(big)), file.path(dir, "g4-r.bed")))
cat(sprintf("%-62s %7.2f s / (%5.2f s + %.2f s start-up) = %.2f  (target <= 1.5)\n",
            "command line, 1e9 plain bases: tarnwell f --bed / R call + R start-up",
            p[["a"]], p[["b"]], startup, p[["a"]] / (p[["b"]] + startup)))
