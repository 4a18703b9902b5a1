# Speed of TarnTranslate() against the cost of allocating its result.
#
#   Rscript inst/bench/bench-translate.R            # from the package root
#   Rscript inst/bench/bench-translate.R 1e6 1e7    # chosen sizes only
#
# For each sequence length n (random A/C/G/T bytes) it times, back to back in
# alternating order, TarnTranslate(x), numeric(n) (allocate and zero-fill n
# doubles: the floor for any function that returns n doubles) and a vectorised
# base-R scorer (rle of the bytes, pmin, rep). The ratios are medians of the
# pairwise ratios, which machine drift affects far less than a ratio of
# medians. mem_alloc is bench's count of R heap allocation for one call.
# Needs the bench package.

suppressPackageStartupMessages({
  library(Tarnwell)
  library(bench)
})

base_r_translate <- function(x) {
  runs <- rle(as.integer(charToRaw(x)))
  sign <- (runs$values == 71L) - (runs$values == 67L)
  rep(sign * pmin(runs$lengths, 4), runs$lengths)
}

random_sequence <- function(n) {
  rawToChar(as.raw(c(65L, 67L, 71L, 84L))[sample.int(4L, n, replace = TRUE)])
}

# Seconds per call of f, timed over `inner` calls in a row.
time_calls <- function(f, inner) {
  start <- bench::hires_time()
  for (i in seq_len(inner)) f()
  (bench::hires_time() - start) / inner
}

# Times f and g in `pairs` back-to-back pairs, alternating which goes first.
paired <- function(f, g, inner, pairs) {
  tf <- tg <- numeric(pairs)
  for (p in seq_len(pairs)) {
    if (p %% 2L) {
      tf[p] <- time_calls(f, inner)
      tg[p] <- time_calls(g, inner)
    } else {
      tg[p] <- time_calls(g, inner)
      tf[p] <- time_calls(f, inner)
    }
  }
  list(f = median(tf), g = median(tg), ratio = median(tf / tg))
}

fmt_time <- function(s) format(bench::as_bench_time(s))

args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.numeric(args) else c(1e2, 1e4, 1e6, 1e7, 1e8)

set.seed(1)
rows <- list()
for (n in sizes) {
  x <- random_sequence(n)
  stopifnot(identical(TarnTranslate(x), base_r_translate(x)))
  inner <- max(1L, as.integer(2e6 / n))          # about 2 ms or more per timing
  pairs <- if (n >= 1e8) 7L else if (n >= 1e7) 25L else 51L
  tt <- function() TarnTranslate(x)
  alloc <- paired(tt, function() numeric(n), inner, pairs)
  base_pairs <- if (n >= 1e7) 3L else 11L
  base <- paired(tt, function() base_r_translate(x), max(1L, inner %/% 10L), base_pairs)
  mem <- bench::mark(TarnTranslate(x), iterations = 1, check = FALSE)$mem_alloc
  rows[[length(rows) + 1L]] <- data.frame(
    n = format(n, scientific = TRUE),
    TarnTranslate = fmt_time(alloc$f),
    `numeric(n)` = fmt_time(alloc$g),
    `x numeric` = sprintf("%.2f", alloc$ratio),
    base_R = fmt_time(base$g),
    `base_R / Tarn` = sprintf("%.0f", 1 / base$ratio),
    mem_alloc = format(mem),
    `8n bytes` = format(bench::as_bench_bytes(8 * n)),
    check.names = FALSE
  )
  cat(sprintf("n = %g done\n", n), file = stderr())
}
table <- do.call(rbind, rows)
cat(sprintf("R %s, %s\n", getRversion(), utils::sessionInfo()$running))
print(table, row.names = FALSE, right = TRUE)
