# Input sequences: a character vector, or a Biostrings XString or XStringSet.
# Returned as a character vector with names (NULL when the input has none).
as_sequences <- function(x, call = sys.call(-1L)) {
  if (methods::is(x, "XStringSet") || methods::is(x, "XString")) {
    out <- as.character(x)
    names(out) <- names(x)
    return(out)
  }
  if (!is.character(x)) {
    abort_argument("x", "a character vector or a Biostrings XString or XStringSet",
                   describe(x), call)
  }
  ascii <- is.na(x) | !grepl("[^\001-\177]", x, useBytes = TRUE, perl = TRUE)
  if (!all(ascii)) {
    abort_argument("x", "plain ASCII sequence text",
                   sprintf("non-ASCII text in sequence %d", which(!ascii)[[1L]]), call)
  }
  x
}

one_sequence <- function(x, call = sys.call(-1L)) {
  seqs <- as_sequences(x, call)
  if (length(seqs) != 1L) {
    abort_argument("x", "a single sequence", sprintf("%d sequences", length(seqs)), call)
  }
  seqs
}

seq_names <- function(seqs) {
  nm <- names(seqs)
  fallback <- paste0("seq", seq_along(seqs))
  if (is.null(nm)) return(fallback)
  ifelse(is.na(nm) | !nzchar(nm), fallback, nm)
}

# Per-base scores of bases [from, to] of `s` (1-based, inclusive). Runs are
# taken over the whole sequence: a score depends on at most three bases on
# each side, so those are read too and dropped from the result.
base_scores <- function(s, from, to, ignore_case) {
  n <- nchar(s, type = "bytes")
  lo <- max(1, from - 3)
  hi <- min(n, to + 3)
  piece <- substr(s, lo, hi)
  # toupper() is the fastest case fold in base R; on ASCII text it changes
  # no byte but lower-case letters, and only g and c score
  if (ignore_case) piece <- toupper(piece)
  p <- TarnTranslate(piece)
  if (lo == from && hi == to) return(p)
  p[(from - lo + 1):(to - lo + 1)]
}

# Splits 1..n into consecutive pieces of at most `size`: a two-column matrix
# of first and last positions.
chunk_ranges <- function(n, size) {
  if (n < 1) return(cbind(from = numeric(0), to = numeric(0)))
  from <- seq(1, n, by = size)
  cbind(from = from, to = pmin(from + size - 1, n))
}
