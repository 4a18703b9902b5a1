# Speed of tarn_variants(): 10^5 random SNVs and 10^4 short indels on a
# 4.6 Mb random genome with G4 motifs, against one tarn_hits() on that
# genome (median of paired ratios, order alternated within pairs).
#
#   Rscript inst/bench/bench-variants.R
suppressPackageStartupMessages(library(Tarnwell))
set.seed(1)
n <- 4.6e6
bases <- as.raw(c(65, 67, 71, 84))[sample.int(4, n, replace = TRUE)]
motif <- charToRaw("GGGTTAGGGTTAGGGTTAGGG")
for (at in seq(2000, n - 100, by = 5000)) bases[at:(at + length(motif) - 1)] <- motif
genome <- c(chr = rawToChar(bases))
snv_pos <- sample.int(n - 10, 1e5)
snv_ref <- vapply(snv_pos, function(p) rawToChar(bases[p]), "")
snv_alt <- vapply(snv_ref, function(b) sample(setdiff(c("A", "C", "G", "T"), b), 1), "")
indel_pos <- sample.int(n - 10, 1e4)
len <- sample(1:5, 1e4, TRUE)
insertion <- runif(1e4) < 0.5
indel_ref <- ifelse(insertion, vapply(indel_pos, function(p) rawToChar(bases[p]), ""),
                    substring(genome, indel_pos, indel_pos + len))
indel_alt <- ifelse(insertion, paste0(indel_ref, vapply(len, function(k) strrep("G", k), "")),
                    substr(indel_ref, 1, 1))
variants <- data.frame(seqname = "chr", pos = c(snv_pos, indel_pos), ref = c(snv_ref, indel_ref),
                       alt = c(snv_alt, indel_alt), stringsAsFactors = FALSE)
# seconds per call, over `times` calls in a row (the clock counts whole
# milliseconds, so one 5 ms call alone would be measured to 20%)
per_call <- function(f, times) {
  start <- proc.time()[["elapsed"]]
  for (i in seq_len(times)) f()
  (proc.time()[["elapsed"]] - start) / times
}
run_variants <- function() res <<- tarn_variants(genome, variants)
run_hits <- function() tarn_hits(genome, progress = FALSE)
tv <- th <- numeric(15)
for (i in seq_along(tv)) {
  if (i %% 2) {
    tv[i] <- per_call(run_variants, 2)
    th[i] <- per_call(run_hits, 8)
  } else {
    th[i] <- per_call(run_hits, 8)
    tv[i] <- per_call(run_variants, 2)
  }
}
cat(sprintf("1.1e5 variants on 4.6 Mb: tarn_variants %.0f ms, tarn_hits %.1f ms, median ratio %.1f; effects: %s\n",
            1e3 * median(tv), 1e3 * median(th), median(tv / th),
            paste(names(table(res$effect)), table(res$effect), sep = " ", collapse = ", ")))
