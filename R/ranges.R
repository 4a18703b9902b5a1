# Ranges of a genome as the package reads them (promoters, peaks, gene
# bodies): a GRanges, a data frame or a BED file, as plain columns, checked
# against the genome's sequences.

# The ranges of `within` as plain columns: the sequence each lies on (its
# position among `names`), start and end (1-based, inclusive), strand
# ("+", "-" or "*") and id.
within_ranges <- function(within, range_id, names, lengths, call, arg = "within") {
  r <- ranges_columns(within, range_id, call, arg)
  sn <- r$seqname
  k <- if (is.factor(sn)) match(levels(sn), names)[as.integer(sn)] else match(sn, names)
  if (anyNA(k)) abort_unknown_sequences(arg, "range", as.character(sn[is.na(k)]), names, call)
  if (min(r$start, Inf) < 1 || any(r$end - r$start < -1) || any(r$end > lengths[k])) {
    outside <- which(r$start < 1 | r$end > lengths[k] | r$end < r$start - 1)
    i <- outside[[1L]]
    abort_argument(arg, "ranges inside their sequences",
                   sprintf("%s outside (the first: row %d, %s:%s-%s on a sequence of %s bases)",
                           count_of(length(outside), "range"), i, as.character(sn[[i]]), whole_text(r$start[[i]]),
                           whole_text(r$end[[i]]), whole_text(lengths[[k[[i]]]])), call)
  }
  r$seqname <- NULL
  r$seq <- k
  r
}

# A GRanges' factor-Rle column (seqnames, strand) as a factor, without
# making a string per range.
rle_factor <- function(x) {
  v <- S4Vectors::runValue(x)
  structure(rep.int(as.integer(v), S4Vectors::runLength(x)), levels = levels(v), class = "factor")
}

# Strands as the ranges' columns hold them: "+" and "-" as they are,
# anything else ("*", ".", NA) as "*".
strand_values <- function(s) c("+", "-", "*")[match(s, c("+", "-"), nomatch = 3L)]

ranges_columns <- function(within, range_id, call, arg = "within") {
  if (!is.null(range_id) && !(is.character(range_id) && length(range_id) == 1L && !is.na(range_id))) {
    abort_argument("range_id", "NULL or the name of a column of the ranges", describe(range_id), call)
  }
  if (is.character(within) && length(within) == 1L && !is.na(within)) {
    within <- read_bed_ranges(within, call, arg)
  }
  if (methods::is(within, "GRanges")) {
    # a DataFrame: read one column, not converted whole (which makes row
    # names from the ranges' names)
    meta <- S4Vectors::mcols(within)
    strand <- rle_factor(GenomicRanges::strand(within))
    # named by a `name` column (as rtracklayer::import() reads BED), else
    # by the ranges' names
    name <- if ("name" %in% names(meta)) meta$name else names(within)
    cols <- list(seqname = rle_factor(GenomicRanges::seqnames(within)),
                 start = GenomicRanges::start(within), end = GenomicRanges::end(within),
                 strand = strand_values(levels(strand))[as.integer(strand)],
                 name = if (methods::is(name, "Rle")) as.vector(name) else name)
  } else if (is.data.frame(within)) {
    meta <- within
    seqcol <- intersect(c("seqname", "seqnames", "chrom"), names(within))[1L]
    if (is.na(seqcol) || !all(c("start", "end") %in% names(within))) {
      abort_argument(arg, "ranges with columns seqname, start and end",
                     sprintf("a data frame with columns %s", paste(names(within), collapse = ", ")), call)
    }
    seqname <- within[[seqcol]]
    strand <- if (is.null(within$strand)) rep("*", nrow(within)) else strand_values(as.character(within$strand))
    cols <- list(seqname = if (is.factor(seqname)) seqname else as.character(seqname),
                 start = within$start, end = within$end, strand = strand, name = within$name)
  } else {
    abort_argument(arg, "a GRanges, a data frame of ranges or the path of a BED file", describe(within), call)
  }
  n <- length(cols$seqname)
  whole <- function(v) is.integer(v) && !anyNA(v) || is.double(v) && !anyNA(v) && all(v == trunc(v))
  if (!whole(cols$start) || !whole(cols$end)) {
    abort_argument(arg, "ranges with whole-number start and end positions", "missing or fractional positions", call)
  }
  id <- if (!is.null(range_id)) {
    if (!range_id %in% names(meta)) {
      abort_argument("range_id", "the name of a column of the ranges",
                     sprintf("%s, which they lack", encodeString(range_id, quote = '"')), call)
    }
    v <- meta[[range_id]]
    if (methods::is(v, "Rle")) as.vector(v) else v
  } else if (!is.null(cols$name)) {
    cols$name
  } else {
    seq_len(n)
  }
  list(seqname = cols$seqname, start = as.numeric(cols$start), end = as.numeric(cols$end),
       strand = cols$strand, id = id)
}
