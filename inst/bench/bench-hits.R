# Speed and memory of tarn_hits(): paired timings against reference costs.
#
#   Rscript inst/bench/bench-hits.R          # from the package root
#
# Each ratio is the median of pairwise ratios of back-to-back runs whose
# order alternates within the pair, which machine drift affects far less
# than a ratio of medians. Prints one line per measure:
#   1. tarn_hits() / TarnTranslate() on 10^7 random mixed-case bases;
#   2. tarn_hits() / a fixed-string regexpr() that finds nothing in the same
#      bytes (reading every byte once from R);
#   3. tarn_hits(threshold = 1.2) against a G3+N1-7 gregexpr(perl = TRUE)
#      on both strands, on the 26,454 fly promoters that Biostrings ships
#      (dm3_upstream2000.fa.gz, 53 Mb), or on the shipped ones without it;
#   4. the same promoters against one sequence of the same total length;
#   5. resident memory above the input for one 10^8-base sequence: the
#      high-water mark is reset once the input is built (5 written to
#      /proc/self/clear_refs) and read from VmHWM after the call (Linux);
#   6. tarn_hits() on 10^8 genome-like bases against one pass over the same
#      bytes by R's own C code (a byte search, an encoding check).
suppressPackageStartupMessages(library(Tarnwell))
set.seed(1)

elapsed <- function(f) {
  start <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - start
}

# median pairwise ratio of f over g, order alternated within pairs
paired <- function(f, g, pairs = 15) {
  tf <- tg <- numeric(pairs)
  for (i in seq_len(pairs)) {
    if (i %% 2) {
      tf[i] <- elapsed(f)
      tg[i] <- elapsed(g)
    } else {
      tg[i] <- elapsed(g)
      tf[i] <- elapsed(f)
    }
  }
  c(ratio = median(tf / tg), f = median(tf), g = median(tg))
}

report <- function(what, r, f_name, g_name) {
  cat(sprintf("%-62s %s %8.1f ms, %s %8.1f ms, ratio %.3f\n", what, f_name, 1e3 * r[["f"]],
              g_name, 1e3 * r[["g"]], r[["ratio"]]))
}

random_mixed_case <- function(n) {
  rawToChar(as.raw(c(65, 67, 71, 84, 97, 99, 103, 116))[sample.int(8, n, replace = TRUE)])
}

x <- random_mixed_case(1e7)
report("1. 10^7 random mixed-case bases", paired(function() tarn_hits(x, progress = FALSE),
                                                 function() TarnTranslate(x)),
       "tarn_hits", "TarnTranslate")
report("2. same bytes", paired(function() tarn_hits(x, progress = FALSE),
                               function() regexpr("QQQQ", x, fixed = TRUE)),
       "tarn_hits", "regexpr miss")
rm(x)

fly <- file.path(system.file("extdata", package = "Biostrings"), "dm3_upstream2000.fa.gz")
if (requireNamespace("Biostrings", quietly = TRUE) && file.exists(fly)) {
  promoters <- as.character(Biostrings::readDNAStringSet(fly))
  label <- sprintf("%d fly promoters (%.0f Mb)", length(promoters), sum(nchar(promoters)) / 1e6)
} else {
  lines <- readLines(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
  header <- startsWith(lines, ">")
  promoters <- vapply(split(lines[!header], cumsum(header)[!header]), paste, "", collapse = "")
  label <- sprintf("%d shipped promoters", length(promoters))
}
g4_regex <- function(s) {
  list(gregexpr("(G{3,}[ACGTN]{1,7}){3,}G{3,}", s, perl = TRUE),
       gregexpr("(C{3,}[ACGTN]{1,7}){3,}C{3,}", s, perl = TRUE))
}
report(paste("3.", label, "(regex / tarn_hits)"),
       paired(function() g4_regex(promoters), function() tarn_hits(promoters, threshold = 1.2),
              pairs = 5),
       "G3+N1-7 regex", "tarn_hits")
one <- paste(promoters, collapse = "")
report(paste("4.", label, "against one sequence of the same length"),
       paired(function() tarn_hits(promoters), function() tarn_hits(one, progress = FALSE), pairs = 9),
       "promoters", "one sequence")
rm(one, promoters)

if (file.exists("/proc/self/clear_refs")) {
  vm_hwm <- function() {
    status <- readLines("/proc/self/status")
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
  }
  vm_rss <- function() {
    status <- readLines("/proc/self/status")
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
  }
  big <- random_mixed_case(1e8)
  invisible(gc())
  before <- vm_rss()
  writeLines("5", "/proc/self/clear_refs")
  t_big <- elapsed(function() hits <<- tarn_hits(big, progress = FALSE))
  cat(sprintf("5. one 10^8-base sequence: %d regions in %.2f s; resident memory %.0f MB above the %.0f MB before the call\n",
              nrow(hits), t_big, vm_hwm() - before, before))
}

# 6. A genome-like 10^8 bases (45% GC, half of them soft-masked in blocks of
# about 3 kb, 1% in blocks of N) against one pass over the same bytes by R's
# own C code: a search for a byte that is not there (grepl(fixed = TRUE,
# useBytes = TRUE), a memchr() loop) and a check of the text's encoding
# (validUTF8(), a loop over every byte).
genome_like <- function(n) {
  b <- as.raw(c(65, 67, 71, 84))[sample.int(4, n, replace = TRUE, prob = c(0.275, 0.225, 0.225, 0.275))]
  blocks <- cumsum(rexp(ceiling(n / 1500), 1 / 3000))
  blocks <- blocks[blocks < n]
  masked <- findInterval(seq_len(n), blocks) %% 2 == 1
  b[masked] <- b[masked] | as.raw(0x20)
  for (at in sample.int(n - 1e4, ceiling(n / 1e6))) b[at:(at + 9999)] <- as.raw(78)
  rawToChar(b)
}
g <- genome_like(1e8)
report("6. 10^8 genome-like bases, tarn_hits / a byte search",
       paired(function() tarn_hits(g, progress = FALSE), function() grepl("Q", g, fixed = TRUE, useBytes = TRUE),
              pairs = 9),
       "tarn_hits", "grepl miss")
report("   the same, tarn_hits / an encoding check",
       paired(function() tarn_hits(g, progress = FALSE), function() validUTF8(g), pairs = 9),
       "tarn_hits", "validUTF8")
