#' Plot window scores along a sequence
#'
#' Draws the window score ([tarn_windows()]) of one sequence against the
#' position of each window's centre, with dashed lines at `+threshold` and
#' `-threshold`, and shades the regions that [tarn_hits()] finds: red for
#' `"+"` (G-rich) and blue for `"-"` (C-rich, a G4 on the reverse strand).
#' The x axis spans the bases shown (the whole sequence by default), so
#' that a region near an end is seen with its context.
#'
#' The figure is made for papers at any size: base graphics with no
#' ggplot2, the legend in the bottom margin below the axis title (never on
#' the data), y tick labels upright so that every one of them shows, x ticks
#' spaced for the device's width, and the shading clipped to the frame. With
#' ggplot2 installed, `ggplot2::autoplot()` of the returned data draws the
#' same figure as a ggplot, to be themed and combined as usual.
#'
#' Long stretches are drawn from a thinned series: the smallest and largest
#' window score in each of about two thousand columns, so that no peak is
#' lost (`Rscript inst/bench/bench-plot.R` times it: about 0.4 s per 10^7
#' bases on the development machine, mostly the scan itself).
#'
#' @inheritParams tarn_windows
#' @inheritParams tarn_hits
#' @param from,to The first and last base to show (1-based), to zoom in.
#' @param draw Whether to draw; `FALSE` only returns the data (for
#'   `ggplot2::autoplot()`, say).
#' @param refine Whether to shade refined regions, as [tarn_hits()] calls
#'   them by default; `FALSE` shades the fused window spans.
#' @param ... Graphical parameters: `col`, `lwd` and `lty` style the score
#'   line; the others (such as `main`, `xlab`, `ylab`, `ylim`, `cex.axis`) go
#'   to the frame. The title defaults to the sequence's name.
#' @return Invisibly, an object of class `tarnwell_plot`: a list with
#'   `position` (the centres of the windows shown), `score` (their window
#'   scores), `hits` (the regions, as from [tarn_hits()], that overlap the
#'   bases shown), `from`, `to`, `window`, `threshold` and `name`.
#' @family G4 analysis
#' @examples
#' x <- paste0(strrep("AT", 40), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 40),
#'             "CCCTAACCCTAACCCTAACCC", strrep("AT", 40))
#' tarn_plot(c(example = x), window = 15)
#' tarn_plot(c(example = x), window = 15, from = 60, to = 140, col = "grey30", lwd = 2)
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::autoplot(tarn_plot(c(example = x), window = 15, draw = FALSE))
#' }
#' @export
tarn_plot <- function(x, window = 25L, threshold = 1.5, ignore_case = TRUE, from = 1, to = NULL, draw = TRUE, ...,
                      refine = TRUE) {
  call <- sys.call()
  data <- plot_data(x, window, threshold, ignore_case, from, to, call, refine = check_flag(refine, "refine", call))
  if (isTRUE(check_flag(draw, "draw", call))) draw_plot(data, ...)
  invisible(data)
}

# The window scores and regions of the bases shown, from one scan.
plot_data <- function(x, window, threshold, ignore_case, from, to, call, refine = TRUE) {
  s <- one_sequence(x, call)
  window <- check_window(window, call)
  threshold <- check_threshold(threshold, call)
  n <- if (is.na(s)) 0 else nchar(s, type = "bytes")
  if (n < window) {
    abort_argument("x", sprintf("a sequence of at least `window` (%d) bases", window), sprintf("%g bases", n), call)
  }
  ignore_case <- check_flag(ignore_case, "ignore_case", call)
  shown <- check_range(from, to, n, window, call)
  opts <- scan_options(window, sum_bound(threshold, window), refine, ignore_case)
  res <- scan_long(s, n, opts, piece = piece_size(), windows = TRUE)
  if (!res$ascii) abort_not_ascii(1L, call)
  score <- res$windows
  # windows whose centre i + (window - 1) / 2 lies in the range
  half <- (window - 1) / 2
  first <- max(1, ceiling(shown[[1]] - half))
  last <- min(length(score), floor(shown[[2]] - half))
  if (first > 1 || last < length(score)) score <- score[first:last]
  position <- seq(first + half, by = 1, length.out = length(score))
  r <- res$regions
  r$seq <- rep(1L, length(r$start))
  r$sequence <- substring(s[r$seq], r$start, r$end)
  hits <- hits_frame(r, seq_names(names(s), 1L)[r$seq])
  hits <- hits[hits$end >= shown[[1]] & hits$start <= shown[[2]], , drop = FALSE]
  rownames(hits) <- NULL
  structure(list(position = position, score = score, hits = hits, from = shown[[1]], to = shown[[2]],
                 window = window, threshold = threshold, name = sequence_title(x)),
            class = "tarnwell_plot")
}

plot_colours <- c("+" = "firebrick", "-" = "steelblue")

# Draws the figure: frame, shaded regions, threshold lines, score line and
# the legend in the bottom margin.
draw_plot <- function(data, ...) {
  dots <- list(...)
  line_args <- dots[intersect(names(dots), c("col", "lwd", "lty"))]
  frame_args <- dots[setdiff(names(dots), c("col", "lwd", "lty"))]
  limit <- max(4, data$threshold)
  frame <- utils::modifyList(
    list(xlim = c(data$from, data$to), ylim = c(-limit, limit), main = data$name,
         xlab = sprintf("position (centre of a %d-base window)", data$window), ylab = "mean run score"),
    frame_args
  )
  # text in proportion to the device below 7 inches wide, margins in lines
  # of that text, with room for the legend under the axis title
  size <- min(1, max(0.6, graphics::par("fin")[[1]] / 7))
  old <- graphics::par(cex = size, mar = c(5.6, 4.1, if (is.null(frame$main)) 1.2 else 2.4, 1.8),
                       mgp = c(2.3, 0.7, 0), font.main = 1)
  on.exit(graphics::par(old))
  draw_frame(frame)
  draw_regions(data$hits, frame$xlim, frame$ylim)
  graphics::abline(h = 0, col = "grey80")
  graphics::abline(h = c(-data$threshold, data$threshold), lty = 2, col = "grey40")
  draw_scores(data$position, data$score, line_args)
  draw_legend(data$threshold)
}

# Regions as shading clipped to the frame, with a tick at the frame's edge
# so that regions narrower than a pixel still show.
draw_regions <- function(hits, xlim, ylim) {
  if (!nrow(hits)) return(invisible())
  fill <- grDevices::adjustcolor(plot_colours[hits$strand], 0.25)
  graphics::rect(pmax(hits$start - 0.5, xlim[[1]]), ylim[[1]], pmin(hits$end + 0.5, xlim[[2]]), ylim[[2]],
                 col = fill, border = NA)
  tick <- diff(ylim) * 0.04
  at <- pmin(pmax((hits$start + hits$end) / 2, xlim[[1]]), xlim[[2]])
  y <- ifelse(hits$strand == "+", ylim[[2]], ylim[[1]])
  graphics::segments(at, y, at, y - sign(y) * tick, lwd = 2, col = plot_colours[hits$strand])
}

# The legend, horizontal, at the bottom of the figure region: below the
# axis title, whatever the device's size.
draw_legend <- function(threshold) {
  args <- list(x = mean(graphics::par("usr")[1:2]), y = graphics::grconvertY(0, "nfc", "user"),
               xjust = 0.5, yjust = 0, horiz = TRUE, bty = "n", cex = 0.85, xpd = NA,
               legend = c("G-rich region (+)", "C-rich region (-)", sprintf("threshold \u00b1%g", threshold)),
               fill = c(grDevices::adjustcolor(plot_colours, 0.25), NA), border = NA,
               lty = c(NA, NA, 2), col = c(NA, NA, "grey40"))
  # narrower than the figure: shrink it to fit
  width <- do.call(graphics::legend, c(args, list(plot = FALSE)))$rect$w
  room <- diff(graphics::grconvertX(c(0.02, 0.98), "nfc", "user"))
  if (width > room) args$cex <- args$cex * room / width
  do.call(graphics::legend, args)
}

#' @exportS3Method ggplot2::autoplot
autoplot.tarnwell_plot <- function(object, ...) {
  check_installed("ggplot2")
  gg <- asNamespace("ggplot2")
  scores <- data.frame(position = object$position, score = object$score)
  hits <- object$hits
  hits$left <- pmax(hits$start - 0.5, object$from)
  hits$right <- pmin(hits$end + 0.5, object$to)
  hits$region <- ifelse(hits$strand == "+", "G-rich region (+)", "C-rich region (-)")
  hits$bottom <- rep(-max(4, object$threshold), nrow(hits))
  hits$top <- -hits$bottom
  limit <- max(4, object$threshold)
  # aesthetics named as symbols, without non-standard evaluation here
  aes <- function(...) do.call(gg$aes, lapply(list(...), as.name))
  gg$ggplot() +
    gg$geom_rect(data = hits, aes(xmin = "left", xmax = "right", ymin = "bottom", ymax = "top", fill = "region"),
                 alpha = 0.25) +
    gg$geom_hline(yintercept = c(-object$threshold, object$threshold), linetype = 2, colour = "grey40") +
    gg$geom_line(data = scores, aes(x = "position", y = "score")) +
    gg$scale_fill_manual(NULL, values = c("G-rich region (+)" = "firebrick", "C-rich region (-)" = "steelblue")) +
    gg$coord_cartesian(xlim = c(object$from, object$to), ylim = c(-limit, limit), expand = FALSE) +
    gg$labs(title = object$name, x = sprintf("position (centre of a %d-base window)", object$window),
            y = "mean run score") +
    gg$theme_bw() +
    gg$theme(legend.position = "bottom")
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

# The frame: x ticks about one per inch of plot width, y ticks every 2
# (upright, so none is dropped at small sizes).
draw_frame <- function(args) {
  graphics::plot.new()
  graphics::plot.window(xlim = args$xlim, ylim = args$ylim, xaxs = "i")
  at <- pretty(args$xlim, n = max(2L, floor(graphics::par("pin")[[1]])))
  at <- at[at >= args$xlim[[1]] & at <= args$xlim[[2]]]
  axis_args <- args[intersect(names(args), c("cex.axis", "col.axis"))]
  do.call(graphics::axis, c(list(side = 1, at = at, labels = format(at, big.mark = ",", scientific = FALSE,
                                                                       trim = TRUE)), axis_args))
  y_at <- seq(-2 * floor(args$ylim[[2]] / 2), 2 * floor(args$ylim[[2]] / 2), by = 2)
  y_at <- y_at[y_at >= args$ylim[[1]] & y_at <= args$ylim[[2]]]
  do.call(graphics::axis, c(list(side = 2, at = y_at, las = 1), axis_args))
  graphics::box()
  title_args <- args[setdiff(names(args), c("xlim", "ylim", "cex.axis", "col.axis"))]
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
