# Variant cost against the length of the region a variant falls in: 10^3
# SNVs inside one 10^6-base G-rich region, against 10^3 SNVs in random
# sequence outside any region (median of paired ratios); and 10^6 variants
# on one 10^8-base record against one tarn_hits() of it, sorted and not.
#
#   Rscript inst/bench/bench-variants-regions.R
suppressPackageStartupMessages(library(Tarnwell))
set.seed(2)
random_bases <- function(n) rawToChar(as.raw(c(65, 67, 71, 84))[sample.int(4, n, replace = TRUE)])
long <- strrep("GGGTTA", 1e6 / 6)
genome <- c(chr = paste0(random_bases(1e5), long, random_bases(1e5)))
snvs <- function(pos) {
  ref <- substring(genome[[1]], pos, pos)
  data.frame(seqname = "chr", pos = pos, ref = ref, alt = ifelse(ref == "A", "C", "A"), stringsAsFactors = FALSE)
}
inside <- snvs(1e5 + sample.int(1e6 - 100, 1e3) + 50)
outside <- snvs(sample.int(9e4, 1e3))
time_of <- function(v) system.time(tarn_variants(genome, v))[["elapsed"]]
r <- replicate(7, {
  a <- time_of(inside)
  b <- time_of(outside)
  c(a, b, a / b)
})
cat(sprintf("1e3 SNVs inside one 1e6-base region: %.3f s; outside any region: %.3f s; median ratio %.1f\n",
            median(r[1, ]), median(r[2, ]), median(r[3, ])))

n <- 1e8
big <- c(chr = random_bases(n))
pos <- sample.int(n - 10, 1e6)
ref <- substring(big[[1]], pos, pos)
v <- data.frame(seqname = "chr", pos = pos, ref = ref, alt = ifelse(ref == "A", "G", "A"), stringsAsFactors = FALSE)
sorted <- v[order(v$pos), ]
gc()
th <- system.time(tarn_hits(big, progress = FALSE))[["elapsed"]]
tu <- system.time(tarn_variants(big, v))[["elapsed"]]
ts <- system.time(tarn_variants(big, sorted))[["elapsed"]]
cat(sprintf("1e6 SNVs on one 1e8-base record: tarn_hits %.2f s; tarn_variants %.2f s unsorted (%.1fx), %.2f s sorted (%.1fx)\n",
            th, tu, tu / th, ts, ts / th))

# resident memory of the unsorted call above the session's (VmHWM after
# resetting it with /proc/self/clear_refs), its result included
vm <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1]) / 1024
}
if (file.exists("/proc/self/clear_refs")) {
  gc()
  cat("5", file = "/proc/self/clear_refs")
  before <- vm("VmRSS")
  res <- tarn_variants(big, v)
  cat(sprintf("memory above the session: %.0f MB, the result (%.0f MB as object.size() counts it) included (target <= 64 MB plus the result)\n",
              vm("VmHWM") - before, as.numeric(utils::object.size(res)) / 2^20))
}
