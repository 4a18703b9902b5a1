# The slow way to a variant's effect: splice the allele into the sequence,
# then read the windows and regions of the whole reference and alternate
# sequences with tarn_windows() and tarn_hits(), and apply the rule of
# ?tarn_variants to them directly.
slow_variant <- function(s, pos, ref, alt, window, threshold, ignore_case = TRUE) {
  n <- nchar(s)
  stopifnot(toupper(substr(s, pos, pos + nchar(ref) - 1)) == toupper(ref))
  s_alt <- paste0(substr(s, 1, pos - 1), alt, substr(s, pos + nchar(ref), n))
  rl <- nchar(ref)
  al <- nchar(alt)
  best <- function(seq, from, to) {
    w <- tarn_windows(seq, window, ignore_case)
    if (!length(w)) return(NA_real_)
    i <- seq_along(w)
    w <- w[i <= to & i + window - 1 >= from]
    top <- max(abs(w))
    if (any(w == top)) top else -top
  }
  largest <- function(m) {
    if (!length(m)) return(NA_real_)
    top <- max(abs(m))
    if (any(m == top)) top else -top
  }
  # positions between the sequences; an end inside the allele goes to the
  # other allele's first (start) or last (end) base
  to_alt <- function(x, end) ifelse(x < pos, x, ifelse(x >= pos + rl, x + al - rl, if (end) pos + al - 1 else pos))
  to_ref <- function(x, end) ifelse(x < pos, x, ifelse(x >= pos + al, x - al + rl, if (end) pos + rl - 1 else pos))
  hits <- function(seq) tarn_hits(seq, window, threshold, ignore_case = ignore_case, progress = FALSE)
  hb <- hits(s)
  ha <- hits(s_alt)
  over <- function(h, from, to) which(h$start <= to & h$end >= from)
  rb <- ra <- integer(0)
  outcome <- character(0)
  for (strand in c("+", "-")) {
    b <- which(hb$strand == strand)
    a <- which(ha$strand == strand)
    b1 <- b[over(hb[b, ], pos, pos + rl - 1)]
    a1 <- a[over(ha[a, ], pos, pos + al - 1)]
    b2 <- unlist(lapply(a1, function(i) b[over(hb[b, ], to_ref(ha$start[i], FALSE), to_ref(ha$end[i], TRUE))]))
    a2 <- unlist(lapply(b1, function(i) a[over(ha[a, ], to_alt(hb$start[i], FALSE), to_alt(hb$end[i], TRUE))]))
    sb <- unique(c(b1, b2))
    sa <- unique(c(a1, a2))
    rb <- c(rb, sb)
    ra <- c(ra, sa)
    mb <- max(abs(hb$max_score[sb]), -1)
    ma <- max(abs(ha$max_score[sa]), -1)
    # on a tie, the bases covered, then the total run score in magnitude
    extent <- function(h, i) c(sum(h$width[i]), abs(sum(round(h$score[i] * h$width[i]))))
    tie <- sign(extent(ha, sa) - extent(hb, sb))
    tie <- if (any(tie != 0)) tie[tie != 0][[1L]] else 0
    outcome <- c(outcome, if (!length(sb) && !length(sa)) "none" else if (!length(sa)) "lost"
                 else if (!length(sb)) "gained" else if (ma < mb) "weakened" else if (ma > mb) "strengthened"
                 else if (tie < 0) "weakened" else if (tie > 0) "strengthened" else "unchanged")
  }
  text <- function(h, i) {
    if (!length(i)) return("")
    h <- h[i, ]
    h <- h[order(h$start, h$strand == "-"), ]
    paste(sprintf("%d-%d:%s", h$start, h$end, h$strand), collapse = ",")
  }
  labels <- c("lost", "gained", "weakened", "strengthened", "unchanged", "none")
  score_before <- best(s, pos - 3, pos + rl + 2)
  score_after <- best(s_alt, pos - 3, pos + al + 2)
  # a change in magnitude, on the strand of the stronger window
  stronger <- if (anyNA(c(score_before, score_after))) NA else largest(c(score_before, score_after))
  strand <- if (isTRUE(stronger < 0)) -1 else 1
  data.frame(score_before = score_before, score_after = score_after, delta = strand * (score_after - score_before),
             max_before = largest(hb$max_score[rb]), max_after = largest(ha$max_score[ra]),
             effect = labels[min(match(outcome, labels))], regions_before = text(hb, rb),
             regions_after = text(ha, ra), stringsAsFactors = FALSE)
}
