# tarn_summary(): one row per range, from the regions found within the
# ranges (within.R).

#' G4 regions counted per range
#'
#' Scans ranges of a genome as [tarn_hits()] does with `within` and
#' summarises each range: how many regions it holds on each strand, the
#' strongest of them and the share of its bases they cover. One row per
#' range, in the order given, ready to join with expression or peak tables
#' by `range`.
#'
#' @inheritParams tarn_hits
#' @param within The ranges, as for [tarn_hits()]: a GRanges, a data frame
#'   or the path of a BED file.
#' @param as `"data.frame"` (the default), or `"GRanges"`: the ranges (the
#'   GRanges given, with its own columns, or one made from the data frame or
#'   BED file) with the summary columns added to their `mcols`.
#' @return A data frame with columns `range` (the range's id, see
#'   `range_id`), `seqname`, `start`, `end`, `width`, `strand`; `regions`,
#'   the number of regions; `regions_same` and `regions_opposite`, those on
#'   the range's strand and on the other (`NA` for an unstranded range);
#'   `regions_plus` and `regions_minus`, those on the genome's `"+"` and
#'   `"-"` strands; `max_abs_score`, the largest `abs(max_score)` of its
#'   regions (`NA` when it has none); and `fraction`, the share of the
#'   range's bases in a region of either strand (`NA` for a range of width
#'   0). With `whole = TRUE` regions may reach beyond the range; only the
#'   bases inside it count towards `fraction`.
#' @family G4 analysis
#' @examples
#' genome <- c(chr1 = paste0(strrep("AT", 20), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 40),
#'                           "CCCTAACCCTAACCCTAACCC", strrep("AT", 20)))
#' promoters <- data.frame(seqname = "chr1", start = c(1, 100), end = c(80, 190),
#'                         strand = c("+", "-"), name = c("geneA", "geneB"))
#' tarn_summary(genome, promoters, window = 15)
#' @export
tarn_summary <- function(x, within, range_id = NULL, whole = FALSE, window = 25L, threshold = 1.5,
                         refine = TRUE, ignore_case = TRUE, chunk_size = 4e6, progress = interactive(),
                         as = c("data.frame", "GRanges"), BPPARAM = NULL) {
  call <- sys.call()
  check_input(x, call)
  as <- check_choice(as, c("data.frame", "GRanges"), "as", call)
  if (as == "GRanges") check_installed("GenomicRanges", call)
  res <- scan_within(x, within, range_id, whole, window, threshold, refine, ignore_case, chunk_size, progress,
                     BPPARAM, call)
  out <- res$summary
  if (as == "data.frame") return(out)
  gr <- if (methods::is(within, "GRanges")) {
    within
  } else {
    GenomicRanges::GRanges(out$seqname, IRanges::IRanges(out$start, out$end), strand = out$strand,
                           seqinfo = res$seqinfo %||% GenomeInfoDb::Seqinfo(res$names, res$lengths))
  }
  meta <- S4Vectors::mcols(gr)
  add <- setdiff(names(out), c("seqname", "start", "end", "width", "strand", if (!is.null(meta$range)) "range"))
  S4Vectors::mcols(gr) <- cbind(meta, S4Vectors::DataFrame(out[add], check.names = FALSE))
  gr
}

# The regions within ranges and their summary, arguments checked as
# tarn_hits() does (the command line's --within and --summary take both).
scan_within <- function(x, within, range_id = NULL, whole = FALSE, window = 25L, threshold = 1.5, refine = TRUE,
                        ignore_case = TRUE, chunk_size = default_chunk_size, progress = FALSE, BPPARAM = NULL,
                        call = sys.call(-1L), summary = TRUE) {
  check_input(x, call)
  a <- check_scan_arguments(window, threshold, refine, ignore_case, chunk_size, progress, whole, BPPARAM, call)
  res <- hits_within(x, within, range_id, a$whole, a$opts, a$chunk_size, a$progress, a$BPPARAM, call)
  if (summary) res$summary <- summarise_ranges(res$ranges, res$hits, res$rows, res$names)
  res
}

# One row per range: the counts, the strongest region and the share of
# bases covered, from the regions (hits) and the range each came from (rows).
summarise_ranges <- function(ranges, hits, rows, names) {
  n <- length(ranges$start)
  count <- function(keep) tabulate(rows[keep], nbins = n)
  stranded <- ranges$strand != "*"
  same <- count(hits$relative_strand %in% "same")
  opposite <- count(hits$relative_strand %in% "opposite")
  best <- rep(NA_real_, n)
  if (length(rows)) {
    top <- tapply(abs(hits$max_score), rows, max)
    best[as.integer(names(top))] <- as.numeric(top)
  }
  width <- ranges$end - ranges$start + 1
  covered <- covered_bases(rows, pmax(hits$start, ranges$start[rows]), pmin(hits$end, ranges$end[rows]), n)
  # positions as integers where they fit, as tarn_hits() gives them
  position <- function(v) if (!length(v) || max(v) <= .Machine$integer.max) as.integer(v) else v
  data.frame(range = ranges$id, seqname = names[ranges$seq], start = position(ranges$start),
             end = position(ranges$end), width = position(width), strand = ranges$strand,
             regions = tabulate(rows, nbins = n),
             regions_same = ifelse(stranded, same, NA_integer_),
             regions_opposite = ifelse(stranded, opposite, NA_integer_),
             regions_plus = count(hits$strand == "+"), regions_minus = count(hits$strand == "-"),
             max_abs_score = best, fraction = ifelse(width > 0, covered / width, NA_real_),
             stringsAsFactors = FALSE)
}

# The number of bases in the union of intervals from-to of each group (1 to
# n): intervals in order within each group, merged where they overlap.
covered_bases <- function(group, from, to, n) {
  out <- numeric(n)
  if (!length(group)) return(out)
  o <- order(group, from)
  group <- group[o]
  from <- from[o]
  to <- to[o]
  # the furthest end so far within each group: one running maximum over
  # ends lifted by group, so that no group sees the ends of the one before
  lift <- (group - 1) * (max(to) + 1)
  reach <- cummax(to + lift) - lift
  prev <- c(-Inf, reach[-length(reach)])
  prev[c(TRUE, group[-1L] != group[-length(group)])] <- -Inf
  # each interval adds the bases past what the earlier ones of its group reached
  gain <- pmax(0, to - pmax(from - 1, prev))
  sums <- rowsum(gain, group)
  out[as.integer(rownames(sums))] <- sums[, 1L]
  out
}
