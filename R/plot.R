#' Plot window scores along a sequence
#'
#' Draws the window score ([tarn_windows()]) of one sequence against the
#' position of each window's centre, with dashed lines at `+threshold` and
#' `-threshold`, and shades the regions that [tarn_hits()] finds: red for
#' `"+"` (G-rich) and blue for `"-"` (C-rich, a G4 on the reverse strand).
#' The x axis spans the bases shown (the whole sequence by default), so
#' that a region near an end is seen with its context. Any sequence of a
#' genome can be shown, by `seqname`, and any stretch of it, by `from` and
#' `to`: only the bases the stretch needs (and a margin around it) are read,
#' as for [tarn_windows()], and the regions shaded are those of the whole
#' sequence that overlap the stretch, whole.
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
#'   to the frame. The title defaults to the sequence's name (a FASTA
#'   record's name, or the name of a named sequence).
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
                      refine = TRUE, seqname = NULL) {
  call <- sys.call()
  data <- plot_data(x, window, threshold, ignore_case, from, to, call, refine = check_flag(refine, "refine", call),
                    seqname = seqname)
  if (isTRUE(check_flag(draw, "draw", call))) draw_plot(data, ...)
  invisible(data)
}

# The window scores and regions of the bases shown. The shown stretch and a
# margin around it are read and scanned once; the regions are those of the
# whole sequence that overlap the stretch, as long as none ends close to a
# cut end of what was read (else they are found as tarn_hits(within =,
# whole = TRUE) finds them, from wider stretches).
plot_data <- function(x, window, threshold, ignore_case, from, to, call, refine = TRUE, seqname = NULL) {
  region <- region_source(x, seqname, call)
  window <- check_window(window, call)
  threshold <- check_threshold(threshold, call)
  n <- region$length
  if (n < window) {
    abort_argument("x", sprintf("a sequence of at least `window` (%d) bases", window), sprintf("%g bases", n), call)
  }
  ignore_case <- check_flag(ignore_case, "ignore_case", call)
  shown <- check_range(from, to, n, window, call)
  opts <- scan_options(window, sum_bound(threshold, window), refine, ignore_case)
  # windows whose centre i + (window - 1) / 2 lies in the range
  half <- (window - 1) / 2
  first <- max(1, ceiling(shown[[1]] - half))
  last <- min(n - window + 1, floor(shown[[2]] - half))
  pad <- within_pad(window)
  a <- max(1, min(first, floor(shown[[1]])) - pad)
  b <- min(n, max(last + window - 1, ceiling(shown[[2]])) + pad)
  s <- region$fetch(a, b)
  res <- scan_long(s, b - a + 1, opts, chunk_size = chunk_size_setting(), windows = TRUE)
  score <- res$windows[seq(first - a + 1, length.out = last - first + 1)]
  position <- seq(first + half, by = 1, length.out = length(score))
  r <- res$regions
  r$seq <- rep(1L, length(r$start))
  r$sequence <- substring(rep(s, length(r$start)), r$start, r$end)
  r <- shift_regions(r, a, b)
  margin <- within_margin(window)
  near_cut <- (a > 1 & r$start - a < margin) | (b < n & b - r$end < margin)
  if (any(near_cut)) {
    scan <- function(from, to) {
      list(scan_fetched(vapply(seq_along(from), function(i) region$fetch(from[[i]], to[[i]]), ""), from, opts,
                        chunk_size_setting(), 1L, call))
    }
    r <- whole_regions(floor(shown[[1]]), ceiling(shown[[2]]), n, scan, window)
  }
  name <- region$name %||% "seq1"
  hits <- hits_frame(r, rep(name, length(r$start)))
  hits <- hits[hits$end >= shown[[1]] & hits$start <= shown[[2]], , drop = FALSE]
  rownames(hits) <- NULL
  structure(list(position = position, score = score, hits = hits, from = shown[[1]], to = shown[[2]],
                 window = window, threshold = threshold, name = region$name),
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
  old <- graphics::par(cex = size)
  on.exit(graphics::par(old))
  legend <- legend_layout(legend_labels(data$threshold), 0.85)
  # a second row of the legend takes another 1.6 lines of its text
  graphics::par(mar = c(5.6 + 1.6 * (length(legend$rows) - 1) * legend$cex, 4.1,
                        if (is.null(frame$main)) 1.2 else 2.4, 1.8),
                mgp = c(2.3, 0.7, 0), font.main = 1)
  draw_frame(frame)
  draw_regions(data$hits, frame$xlim, frame$ylim)
  graphics::abline(h = 0, col = "grey80")
  graphics::abline(h = c(-data$threshold, data$threshold), lty = 2, col = "grey40")
  draw_scores(data$position, data$score, line_args)
  draw_legend(data$threshold, legend, utils::modifyList(list(col = "black", lwd = 1, lty = 1), line_args))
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

# The legend's entries: a region's shading with the mark drawn at the
# frame's edge for it, the threshold lines and the score line.
legend_labels <- function(threshold) {
  c("G-rich region (+)", "C-rich region (-)", sprintf("threshold %s%g", plus_minus(), threshold), "window score")
}

# How the legend fits the figure's width: on one row, or on two (the
# regions, then the lines) when one row would need its text shrunk by more
# than a tenth; shrunk further only if two rows need it. Sizes in inches;
# cex, as for text(), relative to the figure's par("cex").
legend_layout <- function(labels, cex) {
  room <- 0.96 * diff(graphics::grconvertX(c(0, 1), "nfc", "inches"))
  measure <- function(cex, rows) {
    em <- graphics::strheight("M", units = "inches", cex = cex)
    widths <- 2.5 * em + graphics::strwidth(labels, units = "inches", cex = cex)
    row_width <- vapply(rows, function(r) sum(widths[r]) + 1.5 * em * (length(r) - 1), 0)
    list(em = em, widths = widths, rows = rows, row_width = row_width, cex = cex)
  }
  one <- measure(cex, list(seq_along(labels)))
  if (one$row_width <= room) return(one)
  if (room / one$row_width >= 0.9) return(measure(cex * room / one$row_width, one$rows))
  two <- measure(cex, list(1:2, 3:4))
  if (max(two$row_width) <= room) return(two)
  measure(cex * room / max(two$row_width), two$rows)
}

# The legend, horizontal, at the bottom of the figure region (below the
# axis title, whatever the device's size), each key right before its label.
draw_legend <- function(threshold, layout, line = list(col = "black", lwd = 1, lty = 1)) {
  labels <- legend_labels(threshold)
  l <- layout
  centre <- mean(graphics::grconvertX(c(0, 1), "nfc", "inches"))
  bottom <- graphics::grconvertY(0, "nfc", "inches")
  x <- function(inches) graphics::grconvertX(inches, "inches", "user")
  y <- function(inches) graphics::grconvertY(inches, "inches", "user")
  key <- 2 * l$em
  for (j in seq_along(l$rows)) {
    items <- l$rows[[j]]
    left <- centre - l$row_width[[j]] / 2 + c(0, cumsum(l$widths[items] + 1.5 * l$em))[seq_along(items)]
    y0 <- bottom + (0.9 + 1.6 * (length(l$rows) - j)) * l$em
    box <- c(y(y0 - 0.45 * l$em), y(y0 + 0.45 * l$em))
    for (i in seq_along(items)) {
      k <- items[[i]]
      if (k <= 2) {
        colour <- plot_colours[[k]]
        graphics::rect(x(left[[i]]), box[[1]], x(left[[i]] + key), box[[2]],
                       col = grDevices::adjustcolor(colour, 0.25), border = NA, xpd = NA)
        edge <- box[[3 - k]]  # the mark at the top for "+", at the bottom for "-"
        mid <- x(left[[i]] + key / 2)
        graphics::segments(mid, edge, mid, edge + (box[[k]] - edge) * 0.45, lwd = 2, col = colour, xpd = NA)
      } else if (k == 3) {
        graphics::segments(x(left[[i]]), y(y0), x(left[[i]] + key), y(y0), lty = 2, col = "grey40", xpd = NA)
      } else {
        graphics::segments(x(left[[i]]), y(y0), x(left[[i]] + key), y(y0), col = line$col, lwd = line$lwd,
                           lty = line$lty, xpd = NA)
      }
    }
    graphics::text(x(left + key + 0.5 * l$em), y(y0), labels[items], adj = c(0, 0.5), cex = l$cex, xpd = NA)
  }
}

# The plus-minus sign where the session can write it, else "+/-".
plus_minus <- function() if (isTRUE(l10n_info()[["UTF-8"]])) "\u00b1" else "+/-"

#' @exportS3Method ggplot2::autoplot
autoplot.tarnwell_plot <- function(object, ...) {
  check_installed("ggplot2")
  gg <- asNamespace("ggplot2")
  scores <- data.frame(position = object$position, score = object$score)
  hits <- object$hits
  hits$left <- pmax(hits$start - 0.5, object$from)
  hits$right <- pmin(hits$end + 0.5, object$to)
  hits$region <- ifelse(hits$strand == "+", "G-rich region (+)", "C-rich region (-)")
  limit <- max(4, object$threshold)
  hits$bottom <- rep(-limit, nrow(hits))
  hits$top <- -hits$bottom
  # each region's mark at the frame's edge, as in the base graphics figure
  hits$mid <- pmin(pmax((hits$start + hits$end) / 2, object$from), object$to)
  hits$edge <- ifelse(hits$strand == "+", limit, -limit)
  hits$inner <- hits$edge * 0.92
  # aesthetics named as symbols, without non-standard evaluation here
  aes <- function(...) do.call(gg$aes, lapply(list(...), as.name))
  gg$ggplot() +
    gg$geom_rect(data = hits, aes(xmin = "left", xmax = "right", ymin = "bottom", ymax = "top", fill = "region"),
                 alpha = 0.25) +
    gg$geom_segment(data = hits, aes(x = "mid", xend = "mid", y = "edge", yend = "inner", colour = "region"),
                    linewidth = 0.8, show.legend = FALSE) +
    gg$scale_colour_manual(NULL, values = c("G-rich region (+)" = "firebrick", "C-rich region (-)" = "steelblue")) +
    gg$geom_hline(yintercept = c(-object$threshold, object$threshold), linetype = 2, colour = "grey40") +
    gg$geom_line(data = scores, aes(x = "position", y = "score")) +
    gg$scale_fill_manual(NULL, values = c("G-rich region (+)" = "firebrick", "C-rich region (-)" = "steelblue"),
                         limits = c("G-rich region (+)", "C-rich region (-)")) +
    gg$coord_cartesian(xlim = c(object$from, object$to), ylim = c(-limit, limit), expand = FALSE) +
    gg$labs(title = object$name, x = sprintf("position (centre of a %d-base window)", object$window),
            y = "mean run score") +
    gg$scale_x_continuous(labels = function(v) format(v, big.mark = ",", scientific = FALSE, trim = TRUE)) +
    gg$theme_bw() +
    # room on the right for the last x label, which may sit at the edge
    gg$theme(legend.position = "bottom", plot.margin = gg$margin(5.5, 16, 5.5, 5.5))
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

# The frame: x ticks about one per inch of plot width, y ticks every 2
# (upright, so none is dropped at small sizes).
draw_frame <- function(args) {
  graphics::plot.new()
  graphics::plot.window(xlim = args$xlim, ylim = args$ylim, xaxs = "i")
  # at least two labelled ticks inside the frame, however narrow
  for (n in max(2L, floor(graphics::par("pin")[[1]])) + 0:8) {
    at <- pretty(args$xlim, n = n)
    at <- at[at >= args$xlim[[1]] & at <= args$xlim[[2]]]
    if (length(at) >= 2L) break
  }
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
  bins <- native("bins", score, per)
  mid <- position[[1]] + (seq_along(bins$mean) - 0.5) * per
  mid[length(mid)] <- min(mid[length(mid)], position[[length(position)]])
  band <- grDevices::adjustcolor(style$col, 0.35)
  graphics::polygon(c(mid, rev(mid)), c(bins$max, rev(bins$min)), col = band, border = NA)
  do.call(graphics::lines, c(list(mid, bins$mean), style))
  invisible()
}
