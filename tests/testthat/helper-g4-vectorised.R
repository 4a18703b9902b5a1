# The package's first, vectorised R implementation of tarn_hits(),
# tarn_windows() and tarn_score(), kept as a second reference for the native
# scanner: per-base scores from TarnTranslate() piece by piece, window sums
# by cumsum(), kept windows against the exact integer bound, fusion by diff(),
# and refinement by regular expressions over the string. It takes one
# sequence and returns what tarn_hits() returns for it.
vec_sum_bound <- function(threshold, w) {
  k <- floor(threshold * w) + (-2):2
  min(k[k / w >= threshold])
}

# Per-base scores of bases [from, to] of `s`, with three bases of context on
# each side so that runs are taken over the whole sequence.
vec_base_scores <- function(s, from, to, ignore_case) {
  n <- nchar(s, type = "bytes")
  lo <- max(1, from - 3)
  hi <- min(n, to + 3)
  piece <- substr(s, lo, hi)
  if (ignore_case) piece <- toupper(piece)
  p <- TarnTranslate(piece)
  p[(from - lo + 1):(to - lo + 1)]
}

vec_window_sums <- function(p, w) {
  m <- length(p) - w + 1
  if (m < 1) return(numeric(0))
  cs <- cumsum(p)
  cs[w:length(p)] - c(0, cs[seq_len(m - 1)])
}

vec_windows <- function(s, window = 25, ignore_case = TRUE) {
  n <- if (is.na(s)) 0 else nchar(s, type = "bytes")
  if (n < window) return(numeric(0))
  vec_window_sums(vec_base_scores(s, 1, n, ignore_case), window) / window
}

vec_score <- function(s, ignore_case = TRUE) {
  n <- if (is.na(s)) 0 else nchar(s, type = "bytes")
  if (n == 0) return(NA_real_)
  sum(vec_base_scores(s, 1, n, ignore_case)) / n
}

vec_largest_by_group <- function(values, group) {
  o <- order(group, -abs(values))
  values[o][!duplicated(group[o])]
}

vec_fuse_windows <- function(starts, scores, window) {
  new_region <- c(TRUE, diff(starts) > window)
  last <- c(new_region[-1L], TRUE)
  group <- cumsum(new_region)
  data.frame(start = starts[new_region], end = starts[last] + window - 1,
             max_score = vec_largest_by_group(scores, group))
}

vec_extend_over <- function(s, n, pos, cls, left, block = 64) {
  active <- rep(TRUE, length(pos))
  while (any(active)) {
    i <- which(active)
    if (left) {
      lo <- pmax(1, pos[i] - block)
      piece <- substring(s, lo, pos[i] - 1)
      m <- attr(regexpr(paste0(cls, "+$"), piece), "match.length")
    } else {
      hi <- pmin(n, pos[i] + block)
      piece <- substring(s, pos[i] + 1, hi)
      m <- attr(regexpr(paste0("^", cls, "+"), piece), "match.length")
    }
    m[m < 0] <- 0
    full <- m == nchar(piece, type = "bytes") & m > 0
    pos[i] <- if (left) pos[i] - m else pos[i] + m
    edge <- if (left) pos[i] <= 1 else pos[i] >= n
    active[i] <- full & !edge
  }
  pos
}

vec_refine_regions <- function(s, n, r, sign_letters) {
  cls <- paste0("[", sign_letters, "]")
  inner <- substring(s, r$start, r$end)
  first <- regexpr(cls, inner)
  last <- regexpr(paste0(cls, "[^", sign_letters, "]*$"), inner)
  start <- vec_extend_over(s, n, r$start + first - 1, cls, left = TRUE)
  end <- vec_extend_over(s, n, r$start + last - 1, cls, left = FALSE)
  o <- order(start, end)
  start <- start[o]
  end <- end[o]
  max_score <- r$max_score[o]
  reach <- cummax(end)
  new_region <- c(TRUE, start[-1L] > reach[-length(reach)] + 1)
  group <- cumsum(new_region)
  data.frame(start = start[new_region], end = as.numeric(tapply(end, group, max)),
             max_score = vec_largest_by_group(max_score, group))
}

vec_hits <- function(s, name = "seq1", window = 25, threshold = 1.5, refine = TRUE,
                     ignore_case = TRUE, piece = 2^18) {
  empty <- data.frame(seqname = character(0), start = integer(0), end = integer(0),
                      width = integer(0), strand = character(0), score = numeric(0),
                      max_score = numeric(0), sequence = character(0), stringsAsFactors = FALSE)
  n <- if (is.na(s)) 0 else nchar(s, type = "bytes")
  if (n < window) return(empty)
  m <- n - window + 1
  from <- seq(1, m, by = piece)
  to <- pmin(from + piece - 1, m)
  bound <- vec_sum_bound(threshold, window)
  kept <- list(pos = list(), neg = list())
  for (k in seq_along(from)) {
    sums <- vec_window_sums(vec_base_scores(s, from[k], to[k] + window - 1, ignore_case), window)
    up <- which(sums >= bound)
    down <- which(sums <= -bound)
    kept$pos[[k]] <- list(from[k] - 1 + up, sums[up] / window)
    kept$neg[[k]] <- list(from[k] - 1 + down, sums[down] / window)
  }
  regions <- list()
  for (strand in c("+", "-")) {
    parts <- kept[[if (strand == "+") "pos" else "neg"]]
    starts <- unlist(lapply(parts, `[[`, 1L))
    scores <- unlist(lapply(parts, `[[`, 2L))
    if (!length(starts)) next
    r <- vec_fuse_windows(starts, scores, window)
    if (refine) {
      sign_letters <- if (strand == "+") "G" else "C"
      if (ignore_case) sign_letters <- paste0(sign_letters, tolower(sign_letters))
      r <- vec_refine_regions(s, n, r, sign_letters)
    }
    r$strand <- rep(strand, nrow(r))
    regions[[strand]] <- r
  }
  if (!length(regions)) return(empty)
  r <- do.call(rbind, regions)
  r <- r[order(r$start), , drop = FALSE]
  width <- r$end - r$start + 1
  sums <- vapply(seq_len(nrow(r)), function(i) sum(vec_base_scores(s, r$start[i], r$end[i], ignore_case)),
                 numeric(1))
  data.frame(seqname = rep(name, nrow(r)), start = as.integer(r$start), end = as.integer(r$end),
             width = as.integer(width), strand = r$strand, score = sums / width,
             max_score = r$max_score, sequence = substring(s, r$start, r$end),
             stringsAsFactors = FALSE)
}
