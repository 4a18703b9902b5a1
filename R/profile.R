#' G4 propensity profiles around features
#'
#' The average G4 signal around anchors (transcription start sites, peak
#' summits, splice sites), in bins of positions taken in each anchor's
#' direction (upstream negative), on the anchor's own strand and on the
#' other, with the level shuffled sequence would give beside it: what G4
#' papers plot around TSSs, in one call and without a round trip through a
#' bigWig, which would lose the strand.
#'
#' For each anchor on strand `d` (`+1` for `"+"` and `"*"`, `-1` for `"-"`)
#' and each base near it, let `w` be the mean of the window centred at the
#' base (window `i` of [tarn_windows()] is centred at base `i + (window - 1)
#' %/% 2`) and `v = d * w`. A bin's `score` is the mean of `max(v, 0)` (the
#' `"same"` strand: G-rich on the anchor's own strand) or of `max(-v, 0)`
#' (`"opposite"`) over the bin's bases and all the anchors, its `coverage`
#' the share of those (anchor, base) pairs inside a [tarn_hits()] region on
#' that strand relative to the anchor (a `"+"` region is on the same strand
#' as a `"+"` anchor, a `"-"` one on the same strand as a `"-"` anchor).
#' Bases without a centred window (too near a record's end) are left out: an
#' anchor near an end counts only where it has bases, and `n` says how many
#' anchors a bin holds. Nothing is dropped silently.
#'
#' Only the bases around the anchors are read (and a margin, widened where a
#' region reaches past it, so that coverage is by the whole sequence's
#' regions): from a FASTA file with a faidx index, a 2bit file, an FaFile or
#' a BSgenome, those bases alone. The anchors are shared out between 2
#' threads (`options(tarnwell.profile_threads)` sets how many).
#'
#' @inheritParams tarn_hits
#' @param x The genome: any input [tarn_hits()] takes (a FASTA file named by
#'   [tarn_fasta()], plain, gzip or bgzip, a 2bit file, an FaFile, a
#'   BSgenome, an XStringSet or a named character vector).
#' @param around The anchors: a GRanges, a data frame of ranges (as
#'   `within` of [tarn_hits()] takes them) or the path of a BED file. A range
#'   wider than one base is anchored as `anchor` says; ranges are named by
#'   `range_id`, as in [tarn_hits()].
#' @param flank The bases on each side of the anchor, a whole number of
#'   bins.
#' @param bin The bases in a bin.
#' @param anchor Where on a range the anchor lies: `"start"` (the default,
#'   its 5' end: `start` on `"+"` and `"*"`, `end` on `"-"`: a TSS for a
#'   gene), `"end"` (its 3' end), `"center"`, or `"body"`: `flank` bases
#'   before the 5' end, the range itself scaled to `body` bases (each base
#'   in the bin of its share of the range) and `flank` bases after the 3'
#'   end, as profile tools' scale-regions mode does.
#' @param body With `anchor = "body"`, the scaled length of the range, a
#'   whole number of bins.
#' @param background `"none"` (the default), or `"shuffle"`: the same profile
#'   on `shuffles` dinucleotide-preserving shuffles of the stretch read
#'   around each anchor (Altschul and Erickson's shuffle: every pair of
#'   neighbouring bases kept as often, and the first and last base), from
#'   `seed`, reproducibly on any machine and number of threads. The data
#'   frame then has `background` (the mean over the shuffles) and
#'   `background_lower` and `background_upper` (the quantiles of the
#'   shuffles' scores that hold `level` of them).
#' @param shuffles The number of shuffles, 1 to 1000.
#' @param seed The shuffles' seed, a whole number.
#' @param level The confidence of the band: `lower` and `upper` hold the
#'   `level` normal-approximation interval of the mean over anchors of each
#'   anchor's mean over the bin.
#' @param as `"data.frame"` (the default), or `"matrix"`: the anchors'
#'   means, one row per anchor, for heatmaps (see Value).
#' @return With `as = "data.frame"`, a data frame of class `tarnwell_profile`
#'   with one row per bin and relative strand: `position` (the bin's centre,
#'   in bases from the anchor; with `anchor = "body"`, upstream bins before
#'   0, the range's scaled bases from 0 to `body`, and downstream bins from
#'   `body` on), `relative_strand` (`"same"` or `"opposite"`), `score`,
#'   `coverage`, `n`, `lower`, `upper`, and with a background, `background`,
#'   `background_lower` and `background_upper`. `plot()` draws it (both
#'   strands, the band, the background, the anchor marked) and
#'   `ggplot2::autoplot()` makes the same figure as a ggplot.
#'
#'   With `as = "matrix"`, a plain numeric matrix of the anchors' bin means,
#'   one row per anchor (named by its id, in the order given) and one column
#'   per bin of each relative strand: the `"same"` bins, then the
#'   `"opposite"` ones (`NA` where an anchor has no base). Its attributes
#'   say what is where: `position` and `relative_strand`, one value per
#'   column, and `anchors`, a data frame of the anchors (`id`, `seqname`,
#'   `position`, the anchor's base, and `strand`). Heatmap packages take it
#'   as it is (`ComplexHeatmap::Heatmap(m[, attr(m, "relative_strand") ==
#'   "same"])`); [tarn_heatmap()] draws one, anchors sorted by signal.
#' @family G4 analysis
#' @examples
#' # the fly promoters shipped with the package end at their TSS: anchor
#' # each at its last base, on its own strand
#' fa <- tarn_fasta(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
#' tss <- data.frame(seqname = fa$names, start = fa$lengths - 500, end = fa$lengths - 500,
#'                   strand = "+")
#' p <- tarn_profile(fa, tss, flank = 400, bin = 20, threshold = 1.2)
#' head(p)
#' plot(p)
#' @export
tarn_profile <- function(x, around, flank = 1000, bin = 10, anchor = c("start", "end", "center", "body"),
                         body = flank, window = 25L, threshold = 1.5, ignore_case = TRUE,
                         background = c("none", "shuffle"), shuffles = 10L, seed = 1L, level = 0.95,
                         range_id = NULL, as = c("data.frame", "matrix")) {
  call <- sys.call()
  check_input(x, call)
  anchor <- check_choice(anchor, c("start", "end", "center", "body"), "anchor", call)
  background <- check_choice(background, c("none", "shuffle"), "background", call)
  as <- check_choice(as, c("data.frame", "matrix"), "as", call)
  window <- check_window(window, call)
  threshold <- check_threshold(threshold, call)
  ignore_case <- check_flag(ignore_case, "ignore_case", call)
  bin <- check_count(bin, "bin", call)
  flank <- check_bins(flank, "flank", bin, call)
  body <- if (anchor == "body") check_bins(body, "body", bin, call) else 0
  shuffles <- if (background == "shuffle") check_count_in(shuffles, "shuffles", 1000, call) else 0L
  seed <- check_seed(seed, call)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    abort_argument("level", "a number between 0 and 1", describe(level), call)
  }
  genome <- genome_stretches(x, call)
  names <- unique_seq_names(genome$names, length(genome$lengths), call)
  ranges <- within_ranges(around, range_id, names, genome$lengths, call, arg = "around")
  n <- length(ranges$start)
  dir <- ifelse(ranges$strand == "-", -1L, 1L)
  at <- switch(anchor,
               start = ifelse(dir > 0, ranges$start, ranges$end),
               end = ifelse(dir > 0, ranges$end, ranges$start),
               center = floor((ranges$start + ranges$end) / 2),
               body = ifelse(dir > 0, ranges$start, ranges$end))
  if (anchor == "body" && any(ranges$end < ranges$start)) {
    abort_argument("around", "ranges of at least one base for anchor = \"body\"", "an empty range", call)
  }
  layout <- c(flank, bin, body)
  opts <- scan_options(window, sum_bound(threshold, window), TRUE, ignore_case)
  opts$threads <- thread_option("tarnwell.profile_threads", call)
  len <- genome$lengths[ranges$seq]
  lo <- if (anchor == "body") ranges$start else at
  hi <- if (anchor == "body") ranges$end else at
  # the stretch read around each anchor: its bins, and a margin for the
  # windows and regions at their ends, widened for anchors whose regions
  # reach past it (profile_stretches())
  res <- profile_stretches(genome, ranges$seq, lo, hi, len, dir, at, ranges, layout, opts, shuffles, seed,
                           as == "matrix", as.numeric(within_pad(window)) + flank, call)
  bins <- layout_positions(flank, bin, body)
  if (as == "matrix") return(profile_matrix(res, bins, ranges, names, at))
  profile_frame(res, bins, level, shuffles, n, list(flank = flank, bin = bin, body = body, window = window,
                                                     threshold = threshold, anchor = anchor, anchors = n))
}

# A count of bases that is a whole number of bins (flank, body).
check_bins <- function(x, arg, bin, call) {
  x <- check_count(x, arg, call)
  if (x %% bin != 0) abort_argument(arg, sprintf("a whole number of bins of %d bases", bin), describe(x), call)
  x
}

check_count_in <- function(x, arg, most, call) {
  x <- check_count(x, arg, call)
  if (x > most) abort_argument(arg, sprintf("a whole number from 1 to %d", most), describe(x), call)
  x
}

check_seed <- function(seed, call) {
  ok <- is.numeric(seed) && length(seed) == 1L && !is.na(seed) && seed == trunc(seed) && abs(seed) < 2^53
  if (!ok) abort_argument("seed", "a whole number", describe(seed), call)
  abs(as.numeric(seed))
}

# The bins' centres, in bases from the anchor (with a body, in its scaled
# bases from its 5' end).
layout_positions <- function(flank, bin, body) {
  side <- seq(0, by = bin, length.out = flank / bin) + (bin - 1) / 2
  c(side - flank, if (body > 0) seq(0, by = bin, length.out = body / bin) + (bin - 1) / 2, side + body)
}

# The native profile of the anchors, each read with `pad` bases around its
# bins; anchors whose regions reach too near a cut end of what was read are
# read again with four times as much around them, until none is (at worst
# their whole records).
profile_stretches <- function(genome, seq, lo, hi, len, dir, at, ranges, layout, opts, shuffles, seed, per_anchor,
                              pad, call) {
  todo <- seq_along(lo)
  total <- NULL
  # an indexed FASTA file is read by the native threads themselves
  indexed <- genome$indexed
  file <- if (!is.null(indexed)) list(indexed$path, indexed$stamp, indexed$index[, c(2L, 3L, 4L, 1L), drop = FALSE])
  first <- TRUE
  repeat {
    a <- pmax(1, lo[todo] - pad)
    b <- pmin(len[todo], hi[todo] + pad)
    if (!is.null(indexed)) {
      bytes <- list()
      where <- c(seq[todo] - 1, a - 1, b - a + 1)
    } else {
      bases <- stretch_bytes(genome, seq[todo], a, b)
      bytes <- bases$bytes
      where <- c(bases$chunk, bases$at, bases$len)
    }
    geometry <- c(a, len[todo], at[todo], ranges$start[todo], ranges$end[todo])
    res <- native("profile", bytes, file, as.numeric(where), as.numeric(geometry), as.integer(dir[todo]),
                  as.numeric(layout), opts, as.integer(if (first) shuffles else 0L), seed, per_anchor,
                  path = indexed$path, call = call)
    if (is.null(total)) {
      total <- res
      if (per_anchor && length(todo) < length(lo)) stop("internal: the first pass covers every anchor")
    } else {
      total$totals <- total$totals + res$totals
      total$moments <- total$moments + res$moments
      if (per_anchor) {
        total$same[todo[res$settled], ] <- res$same[res$settled, , drop = FALSE]
        total$opposite[todo[res$settled], ] <- res$opposite[res$settled, , drop = FALSE]
      }
    }
    first <- FALSE
    todo <- todo[!res$settled]
    if (!length(todo)) break
    pad <- pad * 4
  }
  total
}

profile_frame <- function(res, positions, level, shuffles, n, info) {
  bins <- length(positions)
  t <- res$totals
  m <- res$moments
  z <- stats::qnorm((1 + level) / 2)
  strand <- function(k, sums, mean, square) {
    count <- t[, 3]
    anchors <- m[, 1]
    mu <- mean / anchors
    se <- sqrt(pmax(0, square / anchors - mu^2) * anchors / pmax(anchors - 1, 1)) / sqrt(anchors)
    data.frame(position = positions, relative_strand = rep(k, bins),
               score = ifelse(count > 0, sums / count, NA_real_),
               coverage = ifelse(count > 0, t[, if (k == "same") 4 else 5] / count, NA_real_),
               n = as.integer(anchors), lower = ifelse(anchors > 1, mu - z * se, NA_real_),
               upper = ifelse(anchors > 1, mu + z * se, NA_real_), stringsAsFactors = FALSE)
  }
  out <- rbind(strand("same", t[, 1], m[, 2], m[, 3]), strand("opposite", t[, 2], m[, 4], m[, 5]))
  if (shuffles > 0) {
    sh <- res$shuffled
    each <- function(sums) matrix(ifelse(sh[[3]] > 0, sums / sh[[3]], NA_real_), nrow = bins)  # bins x shuffles
    quantiles <- function(v) stats::quantile(v, c((1 - level) / 2, (1 + level) / 2), na.rm = TRUE, names = FALSE)
    bg <- rbind(each(sh[[1]]), each(sh[[2]]))
    q <- t(apply(bg, 1L, quantiles))
    out$background <- rowMeans(bg, na.rm = TRUE)
    out$background_lower <- q[, 1]
    out$background_upper <- q[, 2]
  }
  rownames(out) <- NULL
  info$shuffles <- shuffles
  info$level <- level
  structure(out, class = c("tarnwell_profile", "data.frame"), profile = info)
}

profile_matrix <- function(res, positions, ranges, names, at) {
  out <- cbind(res$same, res$opposite)
  rownames(out) <- as.character(ranges$id)
  colnames(out) <- c(paste0("same:", positions), paste0("opposite:", positions))
  attr(out, "position") <- rep(positions, 2L)
  attr(out, "relative_strand") <- rep(c("same", "opposite"), each = length(positions))
  attr(out, "anchors") <- data.frame(id = ranges$id, seqname = names[ranges$seq], position = at,
                                     strand = ranges$strand, stringsAsFactors = FALSE)
  out
}

#' @export
`[.tarnwell_profile` <- function(x, ...) {
  out <- NextMethod()
  keep_result(out, x, "profile")
}

#' @export
print.tarnwell_profile <- function(x, ...) {
  info <- attr(x, "profile")
  cat(sprintf("<tarnwell_profile> %s anchors, %s bases on each side in bins of %d (window %d, threshold %g)%s\n",
              format(info$anchors, big.mark = ","), format(info$flank, big.mark = ","), info$bin, info$window,
              info$threshold, if (info$shuffles) sprintf(", %d shuffles", info$shuffles) else ""))
  print_head(x, ...)
}
