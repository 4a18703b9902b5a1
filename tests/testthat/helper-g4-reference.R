# A direct, loop-by-loop reading of the window-mean method, for comparison
# with tarn_hits(): per-base scores by the reference scan, each window's mean
# with mean(), fusion, refinement and re-fusion one region at a time.
reference_hits <- function(s, window = 25, threshold = 1.5, refine = TRUE, ignore_case = TRUE) {
  folded <- if (ignore_case) chartr("gc", "GC", s) else s
  p <- reference_scores(charToRaw(folded))
  n <- length(p)
  out <- list()
  if (n < window) return(out)
  w <- vapply(seq_len(n - window + 1), function(i) mean(p[i:(i + window - 1)]), 0)
  for (sign in c(1, -1)) {
    regions <- list()
    for (i in which(sign * w >= threshold)) {
      last <- length(regions)
      if (last && i <= regions[[last]]$end + 1) {
        regions[[last]]$end <- i + window - 1
        if (abs(w[i]) > abs(regions[[last]]$max)) regions[[last]]$max <- w[i]
      } else {
        regions[[last + 1]] <- list(start = i, end = i + window - 1, max = w[i])
      }
    }
    if (refine && length(regions)) {
      for (k in seq_along(regions)) {
        r <- regions[[k]]
        while (sign * p[r$start] <= 0) r$start <- r$start + 1
        while (sign * p[r$end] <= 0) r$end <- r$end - 1
        while (r$start > 1 && sign * p[r$start - 1] > 0) r$start <- r$start - 1
        while (r$end < n && sign * p[r$end + 1] > 0) r$end <- r$end + 1
        regions[[k]] <- r
      }
      fused <- list(regions[[1]])
      for (r in regions[-1]) {
        last <- length(fused)
        if (r$start <= fused[[last]]$end + 1) {
          fused[[last]]$end <- max(fused[[last]]$end, r$end)
          if (abs(r$max) > abs(fused[[last]]$max)) fused[[last]]$max <- r$max
        } else {
          fused[[last + 1]] <- r
        }
      }
      regions <- fused
    }
    for (r in regions) {
      out[[length(out) + 1]] <- data.frame(
        start = r$start, end = r$end, strand = if (sign > 0) "+" else "-",
        score = mean(p[r$start:r$end]), max_score = r$max, stringsAsFactors = FALSE)
    }
  }
  out <- do.call(rbind, out)
  if (is.null(out)) return(NULL)
  out[order(out$start, out$strand), ]
}

# Random sequence with G4-like stretches planted in it, some soft-masked.
random_g4_sequence <- function(n, motifs = 4) {
  s <- sample(c("A", "C", "G", "T"), n, replace = TRUE, prob = c(0.3, 0.2, 0.2, 0.3))
  for (k in seq_len(motifs)) {
    letter <- sample(c("G", "C", "g", "c"), 1)
    motif <- strsplit(paste(rep(strrep(letter, sample(3:6, 1)), 4), collapse = "TA"), "")[[1]]
    at <- sample.int(max(1, n - length(motif)), 1)
    s[at:(at + length(motif) - 1)] <- motif
  }
  paste(s[seq_len(n)], collapse = "")
}
