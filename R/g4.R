#' Mean run score of whole sequences
#'
#' The mean per-base run score (see [TarnTranslate()]) of each sequence: a
#' quick summary of how G-rich (positive) or C-rich (negative) it is.
#'
#' @param x Sequences: a character vector, or a Biostrings `XString` or
#'   `XStringSet`. Character input must be plain ASCII text.
#' @param ignore_case If `TRUE` (the default), lower-case `g` and `c` score
#'   like `G` and `C` (genomes are often soft-masked in lower case). If
#'   `FALSE`, the bytes are scored exactly as [TarnTranslate()] does. Other
#'   letters, `N` and IUPAC codes score 0 either way.
#' @return A numeric vector along `x`, with the names of `x`; `NA` for a
#'   missing or empty sequence.
#' @family G4 analysis
#' @examples
#' tarn_score(c(promoter = "GGGTTAGGGTTAGGGTTAGGG", other = "ACGT", empty = ""))
#' tarn_score("gggaccc", ignore_case = FALSE)
#' @export
tarn_score <- function(x, ignore_case = TRUE) {
  seqs <- as_sequences(x)
  ignore_case <- check_flag(ignore_case, "ignore_case")
  out <- vapply(seqs, function(s) {
    n <- if (is.na(s)) 0 else nchar(s, type = "bytes")
    if (n == 0) return(NA_real_)
    chunks <- chunk_ranges(n, 1e7)
    total <- 0
    for (k in seq_len(nrow(chunks))) {
      total <- total + sum(base_scores(s, chunks[k, 1], chunks[k, 2], ignore_case))
    }
    total / n
  }, numeric(1), USE.NAMES = FALSE)
  names(out) <- names(seqs)
  out
}

#' Window scores along a sequence
#'
#' The mean per-base run score of every window of `window` consecutive bases:
#' `W[i] = mean(p[i:(i + window - 1)])` for `i = 1, ..., n - window + 1`, where
#' `p` holds the per-base scores of the whole sequence (runs are never cut at
#' a window edge).
#'
#' @inheritParams tarn_score
#' @param x One sequence: a string, or a Biostrings `XString` (or an
#'   `XStringSet` of one sequence).
#' @param window The window length in bases, a whole number of at least 1.
#' @return A numeric vector of length `n - window + 1`; empty when the
#'   sequence is shorter than the window, empty or missing.
#' @family G4 analysis
#' @examples
#' tarn_windows("AAGGGTGGGTGGGTGGGAA", window = 5)
#' @export
tarn_windows <- function(x, window = 25L, ignore_case = TRUE) {
  s <- one_sequence(x)
  window <- check_window(window)
  ignore_case <- check_flag(ignore_case, "ignore_case")
  n <- if (is.na(s)) 0 else nchar(s, type = "bytes")
  if (n < window) return(numeric(0))
  window_means(base_scores(s, 1, n, ignore_case), window)
}

# W[i] = mean(p[i:(i + w - 1)]) from a running sum. The scores are small
# integers, so the sums are exact and W is the correctly rounded mean.
window_means <- function(p, w) window_sums(p, w) / w

window_sums <- function(p, w) {
  m <- length(p) - w + 1
  if (m < 1) return(numeric(0))
  cs <- cumsum(p)
  cs[w:length(p)] - c(0, cs[seq_len(m - 1)])
}

# The smallest whole window sum S with S / w >= threshold. Division is
# correctly rounded and so monotone in S: comparing sums with this bound
# keeps exactly the windows whose mean reaches the threshold, without
# dividing every sum.
sum_bound <- function(threshold, w) {
  k <- floor(threshold * w) + (-2):2
  min(k[k / w >= threshold])
}

#' Call G-quadruplex regions on both strands
#'
#' Finds G4-prone regions with the run-score window-mean method. For a
#' sequence with per-base scores `p` (see [TarnTranslate()]) and window length
#' `w`, every window whose mean score `W[i]` has `abs(W[i]) >= threshold` is
#' kept, and:
#'
#' 1. kept windows of the same sign whose spans overlap or touch fuse into one
#'    region; windows of opposite sign never fuse, so a `"+"` and a `"-"`
#'    region may overlap;
#' 2. `max_score` is the kept window mean of largest magnitude in the region,
#'    with its sign;
#' 3. with `refine = TRUE`, bases whose score lacks the region's sign are
#'    dropped from each end, each end is then extended over adjacent bases
#'    that have it (a G run cut by a window edge is taken whole), and
#'    same-sign regions that now overlap or touch fuse again, keeping the
#'    larger `max_score`;
#' 4. `score` is the mean of `p` over the final region.
#'
#' A `"+"` region is G-rich on the given strand; a `"-"` region is C-rich,
#' so its G4 lies on the reverse strand. Coordinates are 1-based and
#' inclusive.
#'
#' Usual settings are `window = 25` with `threshold` 1.2 (sensitive), 1.5 (the
#' default, high confidence) or 2.0.
#'
#' Sequences longer than `chunk_size` are read in pieces that overlap by
#' enough bases for every window to be scored as in the whole sequence, so the
#' result does not depend on `chunk_size` while memory stays bounded by the
#' piece, not the chromosome.
#'
#' @inheritParams tarn_score
#' @param window The window length in bases, a whole number of at least 1.
#' @param threshold The smallest absolute window mean that is kept, a
#'   positive number.
#' @param refine Whether to trim and extend region ends to whole runs (see
#'   above); `FALSE` reports the fused window spans.
#' @param chunk_size The most window positions scored at a time; it bounds
#'   the memory used for a long sequence. Below about 250,000 it also sets
#'   the size of the pieces, which are otherwise that size for speed.
#' @param progress Whether to show a progress bar while long sequences are
#'   scored.
#' @return A data frame with one row per region and columns `seqname` (the
#'   name of the input sequence, or `seq1`, `seq2`, ... by position when it
#'   has none), `start`, `end`, `width`, `strand` (`"+"` or `"-"`), `score`,
#'   `max_score` and `sequence` (the region's bases as given, case kept),
#'   ordered by input sequence, `start` and `strand`. It has zero rows when
#'   nothing is found; missing, empty and shorter-than-window sequences give
#'   no rows.
#'
#'   Bad arguments are errors of class `tarnwell_bad_argument` (and
#'   `tarnwell_error`).
#' @family G4 analysis
#' @examples
#' # a G4 motif on the given strand, and its reverse complement
#' x <- c(fwd = "ATATGGGTTAGGGTTAGGGTTAGGGATATATATAT",
#'        rev = "ATATCCCTAACCCTAACCCTAACCCATATATATAT")
#' tarn_hits(x, window = 15)
#'
#' fasta <- system.file("extdata", "dm3_upstream.fa", package = "Tarnwell")
#' if (requireNamespace("Biostrings", quietly = TRUE)) {
#'   promoters <- Biostrings::readDNAStringSet(fasta)
#'   head(tarn_hits(promoters))
#' }
#' @export
tarn_hits <- function(x, window = 25L, threshold = 1.5, refine = TRUE, ignore_case = TRUE,
                      chunk_size = 1e7, progress = interactive()) {
  seqs <- as_sequences(x)
  window <- check_window(window)
  threshold <- check_threshold(threshold)
  refine <- check_flag(refine, "refine")
  ignore_case <- check_flag(ignore_case, "ignore_case")
  chunk_size <- check_chunk_size(chunk_size)
  progress <- check_flag(progress, "progress")

  lengths <- ifelse(is.na(seqs), 0, nchar(seqs, type = "bytes"))
  names <- seq_names(seqs)
  positions <- pmax(lengths - window + 1, 0)
  chunks_total <- sum(ceiling(positions / chunk_size))
  bar <- NULL
  if (progress && chunks_total > 1) {
    bar <- cli::cli_progress_bar("Scoring windows", total = chunks_total, clear = TRUE,
                                 .envir = environment())
  }
  tick <- function() if (!is.null(bar)) cli::cli_progress_update(id = bar, .envir = environment())

  rows <- vector("list", length(seqs))
  for (k in seq_along(seqs)) {
    if (positions[[k]] < 1) next
    rows[[k]] <- hits_one(seqs[[k]], names[[k]], lengths[[k]], window, threshold, refine,
                          ignore_case, chunk_size, tick)
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar, .envir = environment())
  out <- do.call(rbind, c(list(empty_hits()), rows))
  rownames(out) <- NULL
  out
}

# Window positions scored at a time when `chunk_size` allows more.
piece_size <- 2^18

empty_hits <- function() {
  data.frame(seqname = character(0), start = integer(0), end = integer(0), width = integer(0),
             strand = character(0), score = numeric(0), max_score = numeric(0),
             sequence = character(0), stringsAsFactors = FALSE)
}

hits_one <- function(s, name, n, window, threshold, refine, ignore_case, chunk_size, tick) {
  # Kept windows, chunk by chunk over window starts; each chunk reads the
  # bases its windows cover (and three on each side for the run scores).
  # Pieces of a few MB are faster than larger ones: the allocator reuses
  # their memory, where each larger vector pays for fresh pages.
  chunks <- chunk_ranges(n - window + 1, min(chunk_size, piece_size))
  kept <- list(pos = list(), neg = list())
  bound <- sum_bound(threshold, window)
  for (k in seq_len(nrow(chunks))) {
    a <- chunks[k, 1]
    b <- chunks[k, 2]
    sums <- window_sums(base_scores(s, a, b + window - 1, ignore_case), window)
    up <- which(sums >= bound)
    down <- which(sums <= -bound)
    kept$pos[[k]] <- list(a - 1 + up, sums[up] / window)
    kept$neg[[k]] <- list(a - 1 + down, sums[down] / window)
    rm(sums)
    tick()
  }
  regions <- list()
  for (strand in c("+", "-")) {
    parts <- kept[[if (strand == "+") "pos" else "neg"]]
    starts <- unlist(lapply(parts, `[[`, 1L))
    scores <- unlist(lapply(parts, `[[`, 2L))
    if (!length(starts)) next
    r <- fuse_windows(starts, scores, window)
    if (refine) {
      letters <- if (strand == "+") "G" else "C"
      if (ignore_case) letters <- paste0(letters, tolower(letters))
      r <- refine_regions(s, n, r, letters)
    }
    r$strand <- rep(strand, nrow(r))
    regions[[strand]] <- r
  }
  if (!length(regions)) return(NULL)
  r <- do.call(rbind, regions)
  r <- r[order(r$start, r$strand), , drop = FALSE]
  width <- r$end - r$start + 1
  sums <- vapply(seq_len(nrow(r)), function(i) sum(base_scores(s, r$start[i], r$end[i], ignore_case)),
                 numeric(1))
  data.frame(seqname = rep(name, nrow(r)), start = as.integer(r$start), end = as.integer(r$end),
             width = as.integer(width), strand = r$strand, score = sums / width,
             max_score = r$max_score, sequence = substring(s, r$start, r$end),
             stringsAsFactors = FALSE)
}

# Windows of one sign, sorted by start: those whose spans overlap or touch
# (next start <= current end + 1) form one region.
fuse_windows <- function(starts, scores, window) {
  new_region <- c(TRUE, diff(starts) > window)
  last <- c(new_region[-1L], TRUE)
  group <- cumsum(new_region)
  data.frame(start = starts[new_region], end = starts[last] + window - 1,
             max_score = largest_by_group(scores, group))
}

# The value of largest magnitude in each group (groups numbered 1, 2, ...).
largest_by_group <- function(values, group) {
  o <- order(group, -abs(values))
  values[o][!duplicated(group[o])]
}

# Trims each region's ends to bases that carry its sign (`letters`), extends
# them over adjacent such bases, and fuses regions that now overlap or touch.
refine_regions <- function(s, n, r, letters) {
  cls <- paste0("[", letters, "]")
  inner <- substring(s, r$start, r$end)
  first <- regexpr(cls, inner)
  last <- regexpr(paste0(cls, "[^", letters, "]*$"), inner)
  start <- r$start + first - 1
  end <- r$start + last - 1
  start <- extend_over(s, n, start, cls, left = TRUE)
  end <- extend_over(s, n, end, cls, left = FALSE)

  o <- order(start, end)
  start <- start[o]
  end <- end[o]
  max_score <- r$max_score[o]
  reach <- cummax(end)
  new_region <- c(TRUE, start[-1L] > reach[-length(reach)] + 1)
  group <- cumsum(new_region)
  data.frame(start = start[new_region], end = as.numeric(tapply(end, group, max)),
             max_score = largest_by_group(max_score, group))
}

# Moves each position outward (left or right) over the bases matching `cls`
# that adjoin it, reading the sequence a block at a time.
extend_over <- function(s, n, pos, cls, left, block = 64) {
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
