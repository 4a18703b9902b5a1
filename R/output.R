#' Write G4 regions as a BED file
#'
#' Writes the regions found by [tarn_hits()] in BED6 format, which genome
#' browsers load as a track: tab-separated, no header, 0-based start and
#' exclusive end.
#'
#' The columns are: `chrom`, the `seqname` up to its first white space (FASTA
#' names often carry a description after it); `chromStart`, `start - 1`;
#' `chromEnd`, `end`; `name`, `G4` followed by the strand and the row number,
#' for instance `G4+3`; `score`, the region's `abs(max_score)` scaled from 0 to
#' 4 onto 0 to 1000 and rounded, as BED asks for an integer score; `strand`.
#'
#' @param hits A data frame as returned by [tarn_hits()].
#' @param file A file path or a connection.
#' @return `file`, invisibly.
#' @family G4 analysis
#' @examples
#' hits <- tarn_hits(c(chr1 = "ATATGGGTTAGGGTTAGGGTTAGGGATATATATAT"), window = 15)
#' bed <- tempfile(fileext = ".bed")
#' tarn_write_bed(hits, bed)
#' readLines(bed)
#' @export
tarn_write_bed <- function(hits, file) {
  needed <- c("seqname", "start", "end", "strand", "max_score")
  if (!is.data.frame(hits) || !all(needed %in% names(hits))) {
    abort_argument("hits", "a data frame from tarn_hits()", describe(hits))
  }
  if (!inherits(file, "connection") &&
      (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))) {
    abort_argument("file", "a file path or a connection", describe(file))
  }
  bed <- data.frame(
    chrom = sub("[[:space:]].*$", "", hits$seqname),
    chromStart = format(hits$start - 1, scientific = FALSE, trim = TRUE),
    chromEnd = format(hits$end, scientific = FALSE, trim = TRUE),
    name = paste0("G4", hits$strand, seq_len(nrow(hits))),
    score = as.integer(round(pmin(abs(hits$max_score), 4) / 4 * 1000)),
    strand = hits$strand,
    stringsAsFactors = FALSE
  )
  utils::write.table(bed, file, sep = "\t", quote = FALSE, row.names = FALSE, col.names = FALSE)
  invisible(file)
}

#' Plot window scores along a sequence
#'
#' Draws the window score ([tarn_windows()]) of one sequence against the
#' position of each window's centre, with dashed lines at `+threshold` and
#' `-threshold`, and shades the regions that [tarn_hits()] finds: red for
#' `"+"` (G-rich) and blue for `"-"` (C-rich, a G4 on the reverse strand).
#' Base graphics.
#'
#' @inheritParams tarn_windows
#' @inheritParams tarn_hits
#' @param ... Further arguments to [graphics::plot()], such as `main`.
#' @return Invisibly, a list with `position` (window centres), `score` (the
#'   window scores) and `hits` (the data frame of regions).
#' @family G4 analysis
#' @examples
#' x <- paste0(strrep("AT", 40), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 40),
#'             "CCCTAACCCTAACCCTAACCC", strrep("AT", 40))
#' tarn_plot(x, window = 15)
#' @export
tarn_plot <- function(x, window = 25L, threshold = 1.5, ignore_case = TRUE, ...) {
  s <- one_sequence(x)
  window <- check_window(window)
  threshold <- check_threshold(threshold)
  score <- tarn_windows(s, window, ignore_case)
  position <- seq_along(score) + (window - 1) / 2
  hits <- tarn_hits(s, window, threshold, ignore_case = ignore_case, progress = FALSE)
  limit <- max(4, threshold)
  args <- utils::modifyList(
    list(x = position, y = score, type = "n", ylim = c(-limit, limit),
         xlab = "position (window centre)", ylab = sprintf("mean run score, window %d", window)),
    list(...)
  )
  do.call(graphics::plot, args)
  if (nrow(hits)) {
    fill <- ifelse(hits$strand == "+", grDevices::adjustcolor("firebrick", 0.25),
                   grDevices::adjustcolor("steelblue", 0.25))
    graphics::rect(hits$start - 0.5, -limit, hits$end + 0.5, limit, col = fill, border = NA)
  }
  graphics::lines(position, score)
  graphics::abline(h = c(-threshold, threshold), lty = 2, col = "grey40")
  graphics::abline(h = 0, col = "grey80")
  invisible(list(position = position, score = score, hits = hits))
}
