# Figures of profiles: the profile's two strands with their bands, the
# background and the anchor marked; heatmaps of the anchors' means.

#' @rdname tarn_profile
#' @param y Not used.
#' @param ... Graphical parameters for the frame (`main`, `xlab`, `ylab`,
#'   `ylim`).
#' @export
plot.tarnwell_profile <- function(x, y, ...) {
  info <- attr(x, "profile")
  dots <- list(...)
  same <- x[x$relative_strand == "same", ]
  opposite <- x[x$relative_strand == "opposite", ]
  top <- max(c(x$upper, x$score, x$background_upper), na.rm = TRUE)
  frame <- utils::modifyList(list(xlim = range(x$position), ylim = c(0, if (is.finite(top)) top * 1.05 else 1),
                                  main = NULL, xlab = profile_xlab(info), ylab = "mean G4 propensity"), dots)
  size <- min(1, max(0.6, graphics::par("fin")[[1]] / 7))
  old <- graphics::par(cex = size)
  on.exit(graphics::par(old))
  labels <- c("same strand", "opposite strand", if (info$shuffles) "shuffled")
  legend <- legend_layout(labels, 0.85)
  graphics::par(mar = c(5.6 + 1.6 * (length(legend$rows) - 1) * legend$cex, 4.6, if (is.null(frame$main)) 1.2 else 2.4,
                        1.8), mgp = c(2.3, 0.7, 0), font.main = 1)
  graphics::plot.new()
  graphics::plot.window(xlim = frame$xlim, ylim = frame$ylim, xaxs = "i")
  graphics::axis(1)
  graphics::axis(2, las = 1)
  graphics::box()
  graphics::title(main = frame$main, xlab = frame$xlab)
  graphics::title(ylab = frame$ylab, line = 3.1)
  # the anchor, and with a body its 3' end
  graphics::abline(v = c(0, if (info$body > 0) info$body), col = "grey60", lty = 3)
  band <- function(d, colour) {
    ok <- !is.na(d$lower) & !is.na(d$upper)
    if (any(ok)) {
      graphics::polygon(c(d$position[ok], rev(d$position[ok])), c(d$lower[ok], rev(d$upper[ok])),
                        col = grDevices::adjustcolor(colour, 0.2), border = NA)
    }
  }
  if (info$shuffles) {
    for (d in list(same, opposite)) {
      ok <- !is.na(d$background_lower)
      graphics::polygon(c(d$position[ok], rev(d$position[ok])), c(d$background_lower[ok], rev(d$background_upper[ok])),
                        col = grDevices::adjustcolor("grey50", 0.2), border = NA)
      graphics::lines(d$position, d$background, col = "grey40", lty = 2)
    }
  }
  band(same, plot_colours[["+"]])
  band(opposite, plot_colours[["-"]])
  graphics::lines(same$position, same$score, col = plot_colours[["+"]], lwd = 2)
  graphics::lines(opposite$position, opposite$score, col = plot_colours[["-"]], lwd = 2)
  profile_legend(labels, legend, info$shuffles > 0)
  invisible(x)
}

profile_xlab <- function(info) {
  if (info$body > 0) {
    return(sprintf("position (bases before the 5' end, %d scaled bases of the range, bases after its 3' end)", info$body))
  }
  sprintf("position from the anchor (bases; upstream negative; bins of %d)", info$bin)
}

# The profile's legend below the axis title: each key right before its
# label, as tarn_plot()'s.
profile_legend <- function(labels, l, shuffled) {
  centre <- mean(graphics::grconvertX(c(0, 1), "nfc", "inches"))
  bottom <- graphics::grconvertY(0, "nfc", "inches")
  x <- function(inches) graphics::grconvertX(inches, "inches", "user")
  y <- function(inches) graphics::grconvertY(inches, "inches", "user")
  key <- 2 * l$em
  colours <- c(plot_colours[["+"]], plot_colours[["-"]], "grey40")
  for (j in seq_along(l$rows)) {
    items <- l$rows[[j]]
    left <- centre - l$row_width[[j]] / 2 + c(0, cumsum(l$widths[items] + 1.5 * l$em))[seq_along(items)]
    y0 <- bottom + (0.9 + 1.6 * (length(l$rows) - j)) * l$em
    for (i in seq_along(items)) {
      k <- items[[i]]
      graphics::rect(x(left[[i]]), y(y0 - 0.4 * l$em), x(left[[i]] + key), y(y0 + 0.4 * l$em),
                     col = grDevices::adjustcolor(if (k == 3) "grey50" else colours[[k]], 0.2), border = NA, xpd = NA)
      graphics::segments(x(left[[i]]), y(y0), x(left[[i]] + key), y(y0), col = colours[[k]], lwd = if (k == 3) 1 else 2,
                         lty = if (k == 3) 2 else 1, xpd = NA)
    }
    graphics::text(x(left + key + 0.5 * l$em), y(y0), labels[items], adj = c(0, 0.5), cex = l$cex, xpd = NA)
  }
}

#' @exportS3Method ggplot2::autoplot
autoplot.tarnwell_profile <- function(object, ...) {
  check_installed("ggplot2")
  gg <- asNamespace("ggplot2")
  info <- attr(object, "profile")
  d <- as.data.frame(unclass(object), stringsAsFactors = FALSE)
  d$strand <- ifelse(d$relative_strand == "same", "same strand", "opposite strand")
  aes <- function(...) do.call(gg$aes, lapply(list(...), as.name))
  colours <- c("same strand" = plot_colours[["+"]], "opposite strand" = plot_colours[["-"]])
  p <- gg$ggplot(d)
  if (info$shuffles) {
    p <- p + gg$geom_ribbon(aes(x = "position", ymin = "background_lower", ymax = "background_upper", group = "strand"),
                            fill = "grey50", alpha = 0.2) +
      gg$geom_line(aes(x = "position", y = "background", group = "strand"), colour = "grey40", linetype = 2)
  }
  p + gg$geom_ribbon(aes(x = "position", ymin = "lower", ymax = "upper", fill = "strand"), alpha = 0.2) +
    gg$geom_line(aes(x = "position", y = "score", colour = "strand"), linewidth = 0.8) +
    gg$geom_vline(xintercept = c(0, if (info$body > 0) info$body), colour = "grey60", linetype = 3) +
    gg$scale_colour_manual(NULL, values = colours) +
    gg$scale_fill_manual(NULL, values = colours) +
    gg$labs(x = profile_xlab(info), y = "mean G4 propensity") +
    gg$theme_bw() +
    gg$theme(legend.position = "bottom", plot.margin = gg$margin(5.5, 16, 5.5, 5.5))
}

#' Heatmaps of G4 propensity around anchors
#'
#' Draws the anchors' bin means from `tarn_profile(as = "matrix")`, one row
#' per anchor, sorted by their mean signal (strongest at the top), with a
#' colour key: how many promoters carry the signal and where.
#'
#' @param m The matrix from `tarn_profile(..., as = "matrix")`.
#' @param strand Which relative strand to show: `"same"` (the default) or
#'   `"opposite"`.
#' @param sort Whether to sort the anchors by their mean over the bins
#'   (`FALSE` keeps the order given).
#' @param draw Whether to draw; `FALSE` only returns the data (for
#'   `ggplot2::autoplot()`).
#' @param main The title.
#' @param from,to The bins to show: those whose centre lies from `from` to
#'   `to` bases from the anchor (all by default).
#' @return Invisibly, an object of class `tarnwell_heatmap`: a list with
#'   `values` (the matrix drawn, anchors in the order drawn, top first),
#'   `position`, `strand` and `main`.
#' @family G4 analysis
#' @examples
#' fa <- tarn_fasta(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
#' tss <- data.frame(seqname = fa$names, start = fa$lengths - 500, end = fa$lengths - 500,
#'                   strand = "+")
#' m <- tarn_profile(fa, tss, flank = 400, bin = 20, threshold = 1.2, as = "matrix")
#' tarn_heatmap(m)
#' @export
tarn_heatmap <- function(m, strand = c("same", "opposite"), sort = TRUE, draw = TRUE, main = NULL, from = -Inf,
                         to = Inf) {
  call <- sys.call()
  if (!is.matrix(m) || !is.numeric(m) || is.null(attr(m, "relative_strand"))) {
    abort_argument("m", "the matrix of tarn_profile(as = \"matrix\")", describe(m), call)
  }
  strand <- check_choice(strand, c("same", "opposite"), "strand", call)
  sort <- check_flag(sort, "sort", call)
  if (!is.numeric(from) || !is.numeric(to) || length(from) != 1L || length(to) != 1L || is.na(from) || is.na(to)) {
    abort_argument("from", "numbers of bases from the anchor in `from` and `to`", describe(from), call)
  }
  cols <- attr(m, "relative_strand") == strand & attr(m, "position") >= from & attr(m, "position") <= to
  if (!any(cols)) abort_argument("to", "bounds that hold at least one bin", describe(to), call)
  values <- m[, cols, drop = FALSE]
  if (sort) values <- values[order(-rowMeans(values, na.rm = TRUE), na.last = TRUE), , drop = FALSE]
  data <- structure(list(values = values, position = attr(m, "position")[cols], strand = strand, main = main),
                    class = "tarnwell_heatmap")
  if (check_flag(draw, "draw", call)) draw_heatmap(data)
  invisible(data)
}

heat_colours <- function(n = 64) grDevices::colorRampPalette(c("white", "#fdd49e", "#ef6548", "#7f0000"))(n)

draw_heatmap <- function(data) {
  v <- data$values
  top <- max(v, na.rm = TRUE)
  if (!is.finite(top) || top <= 0) top <- 1
  size <- min(1, max(0.6, graphics::par("fin")[[1]] / 7))
  old <- graphics::par(cex = size, mar = c(4.1, 4.1, if (is.null(data$main)) 1.2 else 2.4, 5.5), mgp = c(2.3, 0.7, 0),
                       font.main = 1)
  on.exit(graphics::par(old))
  colours <- heat_colours()
  n <- nrow(v)
  graphics::image(data$position, seq_len(n), t(v[rev(seq_len(n)), , drop = FALSE]), col = colours,
                  zlim = c(0, top), xlab = sprintf("position from the anchor (bases; %s strand)", data$strand),
                  ylab = sprintf("anchors (%d)", n), yaxt = "n", useRaster = TRUE, main = data$main)
  graphics::abline(v = 0, col = "grey40", lty = 3)
  # the colour key, to the right of the frame
  usr <- graphics::par("usr")
  width <- diff(usr[1:2])
  left <- usr[[2]] + 0.04 * width
  right <- usr[[2]] + 0.08 * width
  steps <- seq(usr[[3]], usr[[4]], length.out = length(colours) + 1)
  graphics::rect(left, steps[-length(steps)], right, steps[-1], col = colours, border = NA, xpd = NA)
  graphics::rect(left, usr[[3]], right, usr[[4]], xpd = NA)
  ticks <- pretty(c(0, top), n = 4)
  ticks <- ticks[ticks <= top]
  graphics::text(right, usr[[3]] + ticks / top * diff(usr[3:4]), format(ticks), pos = 4, xpd = NA, cex = 0.8)
}

#' @exportS3Method ggplot2::autoplot
autoplot.tarnwell_heatmap <- function(object, ...) {
  check_installed("ggplot2")
  gg <- asNamespace("ggplot2")
  v <- object$values
  d <- data.frame(position = rep(object$position, each = nrow(v)), anchor = rep(rev(seq_len(nrow(v))), ncol(v)),
                  value = as.vector(v))
  aes <- function(...) do.call(gg$aes, lapply(list(...), as.name))
  gg$ggplot(d, aes(x = "position", y = "anchor", fill = "value")) +
    gg$geom_raster() +
    gg$scale_fill_gradientn(colours = heat_colours(), na.value = "grey90", name = "propensity") +
    gg$geom_vline(xintercept = 0, colour = "grey40", linetype = 3) +
    gg$labs(title = object$main, x = sprintf("position from the anchor (bases; %s strand)", object$strand),
            y = sprintf("anchors (%d)", nrow(v))) +
    gg$theme_bw() +
    gg$theme(axis.text.y = gg$element_blank(), axis.ticks.y = gg$element_blank())
}
