# The slow way to a variant's effect: splice the allele into the sequence,
# then read the windows and regions of the whole alternate sequence (and of
# the reference) with tarn_windows() and tarn_hits().
slow_variant <- function(s, pos, ref, alt, window, threshold, ignore_case = TRUE) {
  n <- nchar(s)
  stopifnot(toupper(substr(s, pos, pos + nchar(ref) - 1)) == toupper(ref))
  s_alt <- paste0(substr(s, 1, pos - 1), alt, substr(s, pos + nchar(ref), n))
  best <- function(seq, from, to) {
    w <- tarn_windows(seq, window, ignore_case)
    if (!length(w)) return(NA_real_)
    i <- seq_along(w)
    w <- w[i <= to & i + window - 1 >= from]
    top <- max(abs(w))
    if (any(w == top)) top else -top
  }
  region <- function(seq, from, to) {
    h <- tarn_hits(seq, window, threshold, ignore_case = ignore_case, progress = FALSE)
    h <- h[h$start <= to & h$end >= from, ]
    if (!nrow(h)) return(list(FALSE, NA_real_))
    m <- h$max_score
    top <- max(abs(m))
    list(TRUE, if (any(m == top)) top else -top)
  }
  before <- region(s, pos, pos + nchar(ref) - 1)
  after <- region(s_alt, pos, pos + nchar(alt) - 1)
  score_before <- best(s, pos - 3, pos + nchar(ref) + 2)
  score_after <- best(s_alt, pos - 3, pos + nchar(alt) + 2)
  data.frame(score_before = score_before, score_after = score_after, delta = score_after - score_before,
             region_before = before[[1]], region_after = after[[1]], max_before = before[[2]],
             max_after = after[[2]],
             effect = if (before[[1]]) if (after[[1]]) "kept" else "lost" else if (after[[1]]) "gained" else "none",
             stringsAsFactors = FALSE)
}
