#' Plot window scores along a sequence
#'
#' Draws the window score ([tarn_windows()]) of one sequence against the
#' position of each window's centre, with dashed lines at `+threshold` and
#' `-threshold`, and shades the regions that [tarn_hits()] finds: red for
#' `"+"` (G-rich) and blue for `"-"` (C-rich, a G4 on the reverse strand),
#' with a legend. Base graphics.
#'
#' Long stretches are drawn from a thinned series: the smallest and largest
#' window score in each of about two thousand columns, so that no peak is
#' lost and a chromosome draws in well under a second.
#'
#' @inheritParams tarn_windows
#' @inheritParams tarn_hits
#' @param from,to The first and last base to show (1-based), to zoom in.
#' @param ... Graphical parameters: `col`, `lwd` and `lty` style the score
#'   line; the others (such as `main`, `xlab`, `ylab`, `ylim`, `cex.axis`) go
#'   to the frame. The title defaults to the sequence's name.
#' @return Invisibly, a list with `position` (the centres of the windows
#'   shown), `score` (their window scores) and `hits` (the regions, as from
#'   [tarn_hits()], that overlap the bases shown).
#' @family G4 analysis
#' @examples
#' x <- paste0(strrep("AT", 40), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 40),
#'             "CCCTAACCCTAACCCTAACCC", strrep("AT", 40))
#' tarn_plot(c(example = x), window = 15)
#' tarn_plot(c(example = x), window = 15, from = 60, to = 140, col = "grey30", lwd = 2)
#' @export
tarn_plot <- function(x, window = 25L, threshold = 1.5, ignore_case = TRUE, from = 1, to = NULL, ...) {
  s <- one_sequence(x)
  window <- check_window(window)
  threshold <- check_threshold(threshold)
  n <- if (is.na(s)) 0 else nchar(s, type = "bytes")
  if (n < window) {
    abort_argument("x", sprintf("a sequence of at least `window` (%d) bases", window),
                   sprintf("%g bases", n))
  }
  ignore_case <- check_flag(ignore_case, "ignore_case")
  range <- check_range(from, to, n, window)
  # one scan gives both the window scores and the regions
  opts <- scan_options(window, sum_bound(threshold, window), TRUE, ignore_case)
  res <- scan_long(s, n, opts, piece = piece_size(), windows = TRUE)
  if (!res$ascii) abort_not_ascii(1L)
  score <- res$windows
  # windows whose centre i + (window - 1) / 2 lies in the range
  half <- (window - 1) / 2
  first <- max(1, ceiling(range[[1]] - half))
  last <- min(length(score), floor(range[[2]] - half))
  if (first > 1 || last < length(score)) score <- score[first:last]
  position <- seq(first + half, by = 1, length.out = length(score))
  r <- res$regions
  r$seq <- rep(1L, length(r$start))
  r$sequence <- substring(s[r$seq], r$start, r$end)
  hits <- hits_frame(r, seq_names(names(s), 1L))
  hits <- hits[hits$end >= range[[1]] & hits$start <= range[[2]], , drop = FALSE]
  rownames(hits) <- NULL

  dots <- list(...)
  line_args <- dots[intersect(names(dots), c("col", "lwd", "lty"))]
  frame_args <- dots[setdiff(names(dots), c("col", "lwd", "lty"))]
  name <- sequence_title(x)
  limit <- max(4, threshold)
  frame <- utils::modifyList(
    list(xlim = c(position[[1L]], position[[length(position)]]), ylim = c(-limit, limit), main = name,
         xlab = "position (window centre)", ylab = sprintf("mean run score, window of %d", window)),
    frame_args
  )
  draw_frame(frame)
  if (nrow(hits)) {
    fill <- ifelse(hits$strand == "+", grDevices::adjustcolor("firebrick", 0.25),
                   grDevices::adjustcolor("steelblue", 0.25))
    graphics::rect(hits$start - 0.5, frame$ylim[[1]], hits$end + 0.5, frame$ylim[[2]], col = fill, border = NA)
  }
  if (nrow(hits)) {
    # ticks at the edge, so that regions narrower than a pixel still show
    tick <- diff(frame$ylim) * 0.04
    at <- (hits$start + hits$end) / 2
    y <- ifelse(hits$strand == "+", frame$ylim[[2]], frame$ylim[[1]])
    graphics::segments(at, y, at, y - sign(y) * tick, lwd = 2,
                       col = ifelse(hits$strand == "+", "firebrick", "steelblue"))
  }
  graphics::abline(h = 0, col = "grey80")
  graphics::abline(h = c(-threshold, threshold), lty = 2, col = "grey40")
  draw_scores(position, score, line_args)
  graphics::legend("top", horiz = TRUE, bty = "n", cex = 0.8, inset = c(0, -0.08), xpd = NA,
                   legend = c("G-rich region (+)", "C-rich region (-)", sprintf("threshold \u00b1%g", threshold)),
                   fill = c(grDevices::adjustcolor("firebrick", 0.25), grDevices::adjustcolor("steelblue", 0.25), NA),
                   border = c(NA, NA, NA), lty = c(NA, NA, 2), col = c(NA, NA, "grey40"))
  invisible(list(position = position, score = score, hits = hits))
}

check_range <- function(from, to, n, window, call = sys.call(-1L)) {
  if (is.null(to)) to <- n
  ok <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 1 && v <= n
  if (!ok(from)) abort_argument("from", sprintf("a position from 1 to %g", n), describe(from), call)
  if (!ok(to) || to < from) {
    abort_argument("to", sprintf("a position from `from` (%g) to %g", from, n), describe(to), call)
  }
  # at least one window centre must fall inside
  lo <- max(from, 1 + (window - 1) / 2)
  hi <- min(to, n - (window - 1) / 2)
  if (lo > hi) {
    abort_argument("to", sprintf("a position that leaves room for one window of %d bases", window),
                   describe(to), call)
  }
  c(from, to)
}

sequence_title <- function(x) {
  nm <- names(x)
  if (length(nm) == 1L && !is.na(nm) && nzchar(nm)) sub("[[:space:]].*$", "", nm) else NULL
}

draw_frame <- function(args) {
  graphics::plot.new()
  graphics::plot.window(xlim = args$xlim, ylim = args$ylim)
  at <- pretty(args$xlim)
  at <- at[at >= args$xlim[[1]] & at <= args$xlim[[2]]]
  axis_args <- args[intersect(names(args), c("cex.axis", "col.axis", "las"))]
  do.call(graphics::axis, c(list(side = 1, at = at, labels = format(at, big.mark = ",", scientific = FALSE,
                                                                       trim = TRUE)), axis_args))
  do.call(graphics::axis, c(list(side = 2), axis_args))
  graphics::box()
  title_args <- args[setdiff(names(args), c("xlim", "ylim", "cex.axis", "col.axis", "las"))]
  do.call(graphics::title, title_args)
}

# The score line; past about two points per pixel column, the band between
# the smallest and largest score of each column (so that every peak shows),
# lightly, under the line of the column means.
draw_scores <- function(position, score, line_args, columns = 2000L) {
  style <- utils::modifyList(list(col = "black", lwd = 1, lty = 1), line_args)
  if (length(score) <= 2L * columns) {
    do.call(graphics::lines, c(list(position, score), style))
    return(invisible())
  }
  per <- ceiling(length(score) / columns)
  bins <- .Call(scan_lib$bins, score, per)
  mid <- position[[1]] + (seq_along(bins$mean) - 0.5) * per
  mid[length(mid)] <- min(mid[length(mid)], position[[length(position)]])
  band <- grDevices::adjustcolor(style$col, 0.35)
  graphics::polygon(c(mid, rev(mid)), c(bins$max, rev(bins$min)), col = band, border = NA)
  do.call(graphics::lines, c(list(mid, bins$mean), style))
  invisible()
}
