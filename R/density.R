#' G4 regions along every chromosome
#'
#' Counts the G4 regions of [tarn_hits()] in bins of `bin` bases along every
#' record of a genome, on each strand, with the bases of each bin that lie in
#' gaps (runs of `N` of at least `gap` bases: centromeres, unplaced
#' stretches), from one pass over the genome: a genome overview, and what
#' `plot()` draws as an ideogram-like panel of all chromosomes.
#'
#' A region is counted in the bin that holds its middle base. Gaps are found
#' in the same pass as the regions for a FASTA file (and by one more pass
#' over sequences in memory or in a genome object).
#'
#' @inheritParams tarn_hits
#' @param x The genome: any input [tarn_hits()] takes.
#' @param bin The bases in a bin, a whole number.
#' @param gap The shortest run of `N` that counts as a gap.
#' @return A data frame of class `tarnwell_density`, one row per bin of each
#'   record in order: `seqname`, `start`, `end` (the bin's bases, 1-based;
#'   the last bin of a record ends with it), `regions_plus` and
#'   `regions_minus` (the regions whose middle base lies in the bin, on the
#'   `"+"` and `"-"` strands), `gap` (the bin's bases in gaps) and
#'   `per_mb_plus`, `per_mb_minus` (regions per million bases outside gaps;
#'   `NA` for a bin that is all gap). `plot()` draws every record as a bar
#'   (gaps left out), the `"+"` strand's density above its middle and the
#'   `"-"` strand's below; `ggplot2::autoplot()` draws the same as a ggplot.
#' @family G4 analysis
#' @examples
#' fa <- tarn_fasta(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
#' d <- tarn_density(fa, bin = 500, threshold = 1.2)
#' head(d)
#' plot(d)
#' @export
tarn_density <- function(x, bin = 1e6, window = 25L, threshold = 1.5, refine = TRUE, ignore_case = TRUE, gap = 1000,
                         progress = interactive(), BPPARAM = NULL) {
  call <- sys.call()
  check_input(x, call)
  bin <- check_count(bin, "bin", call)
  gap <- check_count(gap, "gap", call)
  a <- check_scan_arguments(window, threshold, refine, ignore_case, default_chunk_size, progress, FALSE, BPPARAM, call)
  opts <- a$opts
  opts$gaps <- gap
  res <- scan_input(x, opts, chunk_size_setting(), a$progress, a$BPPARAM, call)
  gaps <- res$gaps %||% input_gaps(x, gap, call)
  names <- unique_seq_names(res$names, length(res$lengths), call)
  density_bins(res$regions, gaps, names, res$lengths, bin, list(bin = bin, gap = gap, window = a$opts$window,
                                                                threshold = threshold))
}

# Runs of N of at least `gap` bases in sequences in memory or in a genome
# object, by a pass over their bases (a long 2bit record a piece at a time).
input_gaps <- function(x, gap, call) {
  src <- sequence_source(x, call)
  parts <- lapply(seq_along(src$lengths), function(k) {
    n <- src$lengths[[k]]
    if (!is.null(src$piece) && n > chunk_size_setting()) {
      # pieces overlap by `gap`, so that a run across a cut is found whole
      # once: only runs that start in a piece's own stretch count
      step <- chunk_size_setting()
      found <- lapply(seq(1, n, by = step), function(from) {
        to <- min(n, from + step - 1 + gap)
        g <- native("gaps", list(src$piece(k, from, to)), as.numeric(gap))
        keep <- g$start <= step
        list(seq = rep(k, sum(keep)), start = g$start[keep] + from - 1, end = g$end[keep] + from - 1)
      })
      return(bind_gaps(found))
    }
    g <- native("gaps", unname(src$get(k)), as.numeric(gap))
    g$seq <- rep(as.integer(k), length(g$start))
    g
  })
  bind_gaps(parts)
}

# The bins of each record: regions counted by their middle base, gap bases.
density_bins <- function(regions, gaps, names, lengths, bin, info) {
  nbins <- pmax(1, ceiling(lengths / bin))
  first <- c(0, cumsum(nbins))[seq_along(nbins)]  # bins before record k
  total <- sum(nbins)
  row_of <- function(seq, pos) first[seq] + pmin(nbins[seq], floor((pos - 1) / bin) + 1)
  mid <- floor((regions$start + regions$end) / 2)
  rows <- row_of(regions$seq, mid)
  plus <- tabulate(rows[regions$strand == "+"], nbins = total)
  minus <- tabulate(rows[regions$strand == "-"], nbins = total)
  # gap bases per bin: each run shared out over the bins it spans
  in_gap <- numeric(total)
  for (i in seq_along(gaps$start)) {
    k <- gaps$seq[[i]]
    from <- floor((gaps$start[[i]] - 1) / bin)
    to <- floor((gaps$end[[i]] - 1) / bin)
    for (b in from:to) {
      lo <- max(gaps$start[[i]], b * bin + 1)
      hi <- min(gaps$end[[i]], (b + 1) * bin)
      in_gap[first[[k]] + b + 1] <- in_gap[first[[k]] + b + 1] + hi - lo + 1
    }
  }
  record <- rep(seq_along(nbins), nbins)
  index <- sequence(nbins) - 1
  start <- index * bin + 1
  end <- pmin(lengths[record], (index + 1) * bin)
  bases <- end - start + 1 - in_gap
  position <- function(v) if (!length(v) || max(v) <= .Machine$integer.max) as.integer(v) else v
  out <- data.frame(seqname = names[record], start = position(start), end = position(end),
                    regions_plus = plus, regions_minus = minus, gap = in_gap,
                    per_mb_plus = ifelse(bases > 0, plus / bases * 1e6, NA_real_),
                    per_mb_minus = ifelse(bases > 0, minus / bases * 1e6, NA_real_), stringsAsFactors = FALSE)
  out <- out[lengths[record] > 0, , drop = FALSE]
  rownames(out) <- NULL
  structure(out, class = c("tarnwell_density", "data.frame"), density = c(info, list(lengths = lengths, names = names)))
}

#' @export
`[.tarnwell_density` <- function(x, ...) {
  out <- NextMethod()
  keep_result(out, x, "density")
}

#' @export
print.tarnwell_density <- function(x, ...) {
  info <- attr(x, "density")
  cat(sprintf("<tarnwell_density> %s, bins of %s bases: %s regions on \"+\", %s on \"-\"\n",
              count_of(length(info$names), "record"), format(info$bin, big.mark = ",", scientific = FALSE),
              format(sum(x$regions_plus), big.mark = ","), format(sum(x$regions_minus), big.mark = ",")))
  print_head(x, ...)
}

#' @rdname tarn_density
#' @param y Not used.
#' @param ... Graphical parameters for the frame (`main`, `xlab`).
#' @export
plot.tarnwell_density <- function(x, y, ...) {
  info <- attr(x, "density")
  dots <- list(...)
  records <- unique(x$seqname)
  n <- length(records)
  longest <- max(info$lengths)
  top <- max(c(x$per_mb_plus, x$per_mb_minus), na.rm = TRUE)
  if (!is.finite(top) || top <= 0) top <- 1
  size <- min(1, max(0.6, graphics::par("fin")[[1]] / 7))
  labels <- max(graphics::strwidth(records, units = "inches", cex = size * 0.8))
  old <- graphics::par(cex = size, mar = c(4.1, 1 + labels / graphics::par("csi") / size * 1.1, 2.4, 1.8),
                       mgp = c(2.3, 0.7, 0), font.main = 1)
  on.exit(graphics::par(old))
  graphics::plot.new()
  graphics::plot.window(xlim = c(0, longest), ylim = c(n + 0.5, 0.5), xaxs = "i", yaxs = "i")
  at <- pretty(c(0, longest))
  graphics::axis(1, at = at, labels = format(at, big.mark = ",", scientific = FALSE, trim = TRUE))
  graphics::title(main = dots$main %||% sprintf("G4 regions per Mb (bins of %s bases)", format(info$bin, big.mark = ",")),
                  xlab = dots$xlab %||% "position (bases)")
  graphics::axis(2, at = seq_len(n), labels = records, las = 1, tick = FALSE, cex.axis = 0.8)
  for (k in seq_len(n)) {
    d <- x[x$seqname == records[[k]], ]
    h <- 0.42
    # "+" density up, "-" density down, from the record's middle line
    graphics::rect(d$start - 1, k, d$end, k - h * ifelse(is.na(d$per_mb_plus), 0, d$per_mb_plus / top),
                   col = plot_colours[["+"]], border = NA)
    graphics::rect(d$start - 1, k, d$end, k + h * ifelse(is.na(d$per_mb_minus), 0, d$per_mb_minus / top),
                   col = plot_colours[["-"]], border = NA)
    len <- info$lengths[match(records[[k]], info$names)]
    graphics::rect(0, k - h, len, k + h, border = "grey40")
    # gaps: the bins' share in gaps, as blanks over the record
    g <- d$gap > 0
    if (any(g)) {
      graphics::rect(d$start[g] - 1, k - h, d$start[g] - 1 + d$gap[g], k + h, col = "white", border = NA)
      graphics::segments(d$start[g] - 1, k, d$start[g] - 1 + d$gap[g], k, col = "grey40", lty = 3)
    }
  }
  invisible(x)
}

#' @exportS3Method ggplot2::autoplot
autoplot.tarnwell_density <- function(object, ...) {
  check_installed("ggplot2")
  gg <- asNamespace("ggplot2")
  info <- attr(object, "density")
  d <- as.data.frame(unclass(object), stringsAsFactors = FALSE)
  long <- rbind(data.frame(d[c("seqname", "start", "end")], strand = "+", density = d$per_mb_plus),
                data.frame(d[c("seqname", "start", "end")], strand = "-", density = -d$per_mb_minus))
  long <- long[!is.na(long$density), , drop = FALSE]  # bins all in gaps
  long$zero <- rep(0, nrow(long))
  long$seqname <- factor(long$seqname, levels = unique(d$seqname))
  aes <- function(...) do.call(gg$aes, lapply(list(...), as.name))
  gg$ggplot(long) +
    gg$geom_rect(aes(xmin = "start", xmax = "end", ymin = "zero", ymax = "density", fill = "strand")) +
    gg$scale_fill_manual(NULL, values = plot_colours) +
    gg$facet_grid(seqname ~ ., switch = "y") +
    gg$labs(x = "position (bases)", y = "G4 regions per Mb (\"+\" up, \"-\" down)",
            title = sprintf("bins of %s bases", format(info$bin, big.mark = ","))) +
    gg$theme_bw() +
    gg$theme(strip.text.y.left = gg$element_text(angle = 0), legend.position = "bottom")
}
