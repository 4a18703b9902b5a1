# Profiles around anchors, their heatmap matrix, shuffled backgrounds and
# genome overviews, against the definitions worked by hand from
# tarn_windows() and tarn_hits().

profile_genome <- local({
  set.seed(29)
  motifs <- c("GGGTTAGGGTTAGGGTTAGGG", "CCCTAACCCTAACCCTAACCC", "GGGGAGGGGAGGGG")
  make <- function(n) {
    s <- paste(sample(c("A", "C", "G", "T"), n, TRUE), collapse = "")
    for (i in seq_len(n %/% 150)) {
      m <- sample(motifs, 1)
      p <- sample(n - nchar(m), 1)
      substr(s, p, p + nchar(m) - 1) <- m
    }
    s
  }
  c(chrA = make(6000), chrB = make(3000))
})

# The profile of one relative strand worked by hand: every anchor, every
# base, from the whole record's window means and regions.
profile_by_hand <- function(genome, anchors, flank, bin, window = 25, threshold = 1.5) {
  half <- (window - 1) %/% 2
  hits <- tarn_hits(genome, window = window, threshold = threshold)
  windows <- lapply(genome, tarn_windows, window = window)
  bins <- 2 * flank / bin
  per <- list(same = matrix(NA_real_, nrow(anchors), bins), opposite = matrix(NA_real_, nrow(anchors), bins))
  pairs <- list(same = numeric(bins), opposite = numeric(bins), count = numeric(bins), cover_same = numeric(bins),
                cover_opposite = numeric(bins))
  for (j in seq_len(nrow(anchors))) {
    seqname <- anchors$seqname[[j]]
    d <- if (anchors$strand[[j]] == "-") -1 else 1
    at <- if (d > 0) anchors$start[[j]] else anchors$end[[j]]
    w <- windows[[seqname]]
    h <- hits[hits$seqname == seqname, ]
    # a base may lie in regions of both strands
    plus <- minus <- logical(nchar(genome[[seqname]]))
    for (r in seq_len(nrow(h))) {
      if (h$strand[[r]] == "+") plus[h$start[[r]]:h$end[[r]]] <- TRUE else minus[h$start[[r]]:h$end[[r]]] <- TRUE
    }
    for (b in seq_len(bins)) {
      o <- (b - 1) * bin - flank + 0:(bin - 1)
      base <- at + d * o
      i <- base - half
      ok <- i >= 1 & i <= length(w)
      if (!any(ok)) next
      v <- d * w[i[ok]]
      held_same <- if (d > 0) plus[base[ok]] else minus[base[ok]]
      held_opposite <- if (d > 0) minus[base[ok]] else plus[base[ok]]
      per$same[j, b] <- mean(pmax(v, 0))
      per$opposite[j, b] <- mean(pmax(-v, 0))
      pairs$same[b] <- pairs$same[b] + sum(pmax(v, 0))
      pairs$opposite[b] <- pairs$opposite[b] + sum(pmax(-v, 0))
      pairs$count[b] <- pairs$count[b] + sum(ok)
      pairs$cover_same[b] <- pairs$cover_same[b] + sum(held_same)
      pairs$cover_opposite[b] <- pairs$cover_opposite[b] + sum(held_opposite)
    }
  }
  list(per = per, pairs = pairs)
}

test_that("a profile is its definition worked by hand: positions in each anchor's direction, strands relative to it", {
  set.seed(3)
  anchors <- data.frame(seqname = sample(names(profile_genome), 40, TRUE), stringsAsFactors = FALSE)
  anchors$start <- vapply(anchors$seqname, function(s) sample(nchar(profile_genome[[s]]), 1), 0)
  anchors$end <- anchors$start + sample(0:50, 40, TRUE)
  anchors$end <- pmin(anchors$end, nchar(profile_genome[anchors$seqname]))
  anchors$strand <- sample(c("+", "-", "*"), 40, TRUE)
  anchors$name <- paste0("a", 1:40)
  # anchors near the records' ends are among them: 40 random ones in 9 kb
  flank <- 300
  bin <- 20
  p <- tarn_profile(profile_genome, anchors, flank = flank, bin = bin)
  want <- profile_by_hand(profile_genome, anchors, flank, bin)
  same <- p[p$relative_strand == "same", ]
  opposite <- p[p$relative_strand == "opposite", ]
  expect_equal(same$score, want$pairs$same / want$pairs$count)
  expect_equal(opposite$score, want$pairs$opposite / want$pairs$count)
  expect_equal(same$coverage, want$pairs$cover_same / want$pairs$count)
  expect_equal(opposite$coverage, want$pairs$cover_opposite / want$pairs$count)
  expect_identical(same$n, as.integer(colSums(!is.na(want$per$same))))
  expect_identical(same$position, seq(-flank, flank - bin, by = bin) + (bin - 1) / 2)
  # the matrix: each anchor's means, rows named and in the order given
  m <- tarn_profile(profile_genome, anchors, flank = flank, bin = bin, as = "matrix")
  expect_identical(rownames(m), anchors$name)
  expect_equal(unname(m[, attr(m, "relative_strand") == "same"]), want$per$same)
  expect_equal(unname(m[, attr(m, "relative_strand") == "opposite"]), want$per$opposite)
  expect_identical(attr(m, "position"), rep(same$position, 2))
  expect_identical(attr(m, "anchors")$position, ifelse(anchors$strand == "-", anchors$end, anchors$start))
  # where every anchor has the whole bin, the profile is the matrix's column mean
  full <- want$pairs$count == nrow(anchors) * bin
  expect_true(any(full))
  expect_equal(colMeans(m[, which(full)]), same$score[full], ignore_attr = TRUE)
  # the band holds the mean of the anchors' means
  expect_true(all(same$lower <= colMeans(want$per$same, na.rm = TRUE) + 1e-12, na.rm = TRUE))
})

test_that("a base held by regions of both strands is covered on both", {
  set.seed(1)
  g <- c(chrGC = paste(sample(c("GGGG", "CCCC", "A", "T", "GGG", "CCC"), 400, TRUE, prob = c(3, 3, 1, 1, 2, 2)),
                       collapse = ""))
  h <- tarn_hits(g)
  plus <- h[h$strand == "+", ]
  minus <- h[h$strand == "-", ]
  expect_true(any(outer(plus$start, minus$end, "<=") & outer(plus$end, minus$start, ">=")))
  anchors <- data.frame(seqname = "chrGC", start = c(150, 700, 1100), strand = c("+", "-", "+"))
  anchors$end <- anchors$start
  p <- tarn_profile(g, anchors, flank = 100, bin = 10)
  want <- profile_by_hand(g, anchors, 100, 10)
  expect_equal(p$coverage[p$relative_strand == "same"], want$pairs$cover_same / want$pairs$count)
  expect_equal(p$coverage[p$relative_strand == "opposite"], want$pairs$cover_opposite / want$pairs$count)
})

test_that("a reverse complement on the other strand gives the mirrored profile", {
  g <- profile_genome[["chrA"]]
  rc <- paste(rev(strsplit(chartr("ACGT", "TGCA", g), "")[[1]]), collapse = "")
  n <- nchar(g)
  at <- c(800, 2500, 4000)
  fwd <- tarn_profile(c(chrA = g), data.frame(seqname = "chrA", start = at, end = at, strand = "+"), flank = 200, bin = 10)
  rev <- tarn_profile(c(chrA = rc), data.frame(seqname = "chrA", start = n - at + 1, end = n - at + 1, strand = "-"),
                      flank = 200, bin = 10)
  # window centres shift by one base for an even window; 25 is odd
  expect_equal(as.data.frame(unclass(rev))[c("score", "coverage", "n")], as.data.frame(unclass(fwd))[c("score", "coverage", "n")])
})

test_that("anchors at a range's end, centre or along its scaled body", {
  r <- data.frame(seqname = "chrA", start = c(1000, 3000), end = c(1400, 3300), strand = c("+", "-"))
  ends <- tarn_profile(profile_genome, r, flank = 100, bin = 10, anchor = "end")
  as_points <- tarn_profile(profile_genome, transform(r, start = c(1400, 3000), end = c(1400, 3000)), flank = 100, bin = 10)
  expect_identical(as.data.frame(unclass(ends)), as.data.frame(unclass(as_points)))
  body <- tarn_profile(profile_genome, r, flank = 100, bin = 10, anchor = "body", body = 200)
  expect_identical(nrow(body), 2L * (10L + 20L + 10L))
  expect_identical(range(body$position), c(-95.5, 294.5))
  # the upstream bins are those of the 5' ends as anchors
  five <- tarn_profile(profile_genome, r, flank = 100, bin = 10)
  up <- body$position < 0
  expect_equal(body$score[up], five$score[five$position < 0])
})

test_that("shuffled backgrounds: reproducible from their seed, the same on any number of threads", {
  anchors <- data.frame(seqname = "chrA", start = seq(600, 5400, by = 400), strand = "+")
  anchors$end <- anchors$start
  one <- function(threads, seed = 7) {
    old <- options(tarnwell.profile_threads = threads)
    on.exit(options(old))
    tarn_profile(profile_genome, anchors, flank = 200, bin = 20, background = "shuffle", shuffles = 4, seed = seed)
  }
  a <- one(1)
  expect_identical(one(4), a)
  expect_false(identical(one(1, seed = 8)$background, a$background))
  expect_true(all(a$background_lower <= a$background & a$background <= a$background_upper))
  expect_identical(a[c("score", "coverage")], tarn_profile(profile_genome, anchors, flank = 200, bin = 20)[c("score", "coverage")],
                   ignore_attr = TRUE)
})

test_that("bad arguments are classed errors, and unknown sequences name the known ones", {
  anchors <- data.frame(seqname = "chrA", start = 100, end = 100)
  expect_error(tarn_profile(profile_genome, anchors, flank = 105, bin = 10), "whole number of bins",
               class = "tarnwell_bad_argument")
  expect_error(tarn_profile(profile_genome, anchors, background = "shuffle", shuffles = 0), class = "tarnwell_bad_argument")
  expect_error(tarn_profile(profile_genome, anchors, level = 1), class = "tarnwell_bad_argument")
  expect_snapshot(tarn_profile(profile_genome, data.frame(seqname = "chrZ", start = 1, end = 1)), error = TRUE)
  expect_error(tarn_heatmap(matrix(1)), class = "tarnwell_bad_argument")
})

test_that("profiles and heatmaps at paper sizes, and as ggplots", {
  anchors <- data.frame(seqname = rep(c("chrA", "chrB"), each = 6), start = c(seq(400, 5400, 1000), seq(300, 2800, 500)),
                        strand = rep(c("+", "-"), 6))
  anchors$end <- anchors$start
  p <- tarn_profile(profile_genome, anchors, flank = 300, bin = 20, background = "shuffle", shuffles = 3)
  m <- tarn_profile(profile_genome, anchors, flank = 300, bin = 20, as = "matrix")
  for (size in list(c(3.5, 3), c(5, 3.5), c(7, 4))) {
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file, width = size[[1]], height = size[[2]])
    expect_no_warning(plot(p))
    expect_no_warning(h <- tarn_heatmap(m))
    grDevices::dev.off()
    unlink(file)
  }
  # anchors sorted by their mean signal, the strongest first
  means <- rowMeans(h$values, na.rm = TRUE)
  expect_false(is.unsorted(rev(means)))
  expect_snapshot(print(p))
  # rows picked from a profile are still one; picked columns are a plain table
  expect_snapshot({
    print(p[p$position > 200, ])
    print(p[p$position > 200, c("position", "relative_strand", "score")])
  })
  grDevices::pdf(NULL)
  expect_no_warning(plot(p[p$relative_strand == "same", ]))
  grDevices::dev.off()
  skip_if_not_installed("ggplot2")
  expect_s3_class(ggplot2::autoplot(p), "ggplot")
  expect_s3_class(ggplot2::autoplot(tarn_heatmap(m, strand = "opposite", draw = FALSE)), "ggplot")
})

test_that("a genome overview counts the regions of each bin by their middle base, and the gaps", {
  set.seed(5)
  random <- function(n) paste(sample(c("A", "C", "G", "T"), n, TRUE), collapse = "")
  g <- c(chr1 = paste0(random(3000), strrep("N", 1500), profile_genome[["chrA"]], strrep("n", 400)),
         chr2 = profile_genome[["chrB"]], chr3 = "")
  d <- tarn_density(g, bin = 1000, gap = 500)
  hits <- tarn_hits(g)
  mid <- floor((hits$start + hits$end) / 2)
  for (s in c("chr1", "chr2")) {
    rows <- d[d$seqname == s, ]
    on <- hits$seqname == s
    expect_identical(rows$regions_plus, tabulate(floor((mid[on & hits$strand == "+"] - 1) / 1000) + 1, nrow(rows)))
    expect_identical(rows$regions_minus, tabulate(floor((mid[on & hits$strand == "-"] - 1) / 1000) + 1, nrow(rows)))
  }
  expect_identical(d$gap[d$seqname == "chr1"][3:5], c(0, 1000, 500))  # 1,500 Ns from base 3,001; 400 too few
  expect_identical(unique(d$seqname), c("chr1", "chr2"))
  expect_s3_class(d[d$seqname == "chr2", ], "tarnwell_density")
  expect_identical(class(d[, c("seqname", "gap")]), "data.frame")
  # the same from a FASTA file, its gaps found while it is scanned
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(fa))
  writeLines(c(">chr1", substring(g[[1]], seq(1, nchar(g[[1]]), 60), seq(60, nchar(g[[1]]) + 59, 60)), ">chr2", g[[2]],
               ">chr3"), fa)
  expect_identical(tarn_density(tarn_fasta(fa), bin = 1000, gap = 500), d)
  for (size in list(c(3.5, 3), c(7, 4))) {
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file, width = size[[1]], height = size[[2]])
    expect_no_warning(plot(d))
    grDevices::dev.off()
    unlink(file)
  }
  skip_if_not_installed("ggplot2")
  expect_s3_class(ggplot2::autoplot(d), "ggplot")
})

test_that("a FASTA file gives the profile of its strings, read through its index or streamed", {
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(c(fa, paste0(fa, ".fai"))))
  lines <- lapply(profile_genome, function(s) substring(s, seq(1, nchar(s), 60), pmin(seq(60, nchar(s) + 59, 60), nchar(s))))
  writeLines(unlist(Map(c, paste0(">", names(lines), " description"), lines), use.names = FALSE), fa)
  anchors <- data.frame(seqname = c("chrA", "chrB", "chrA", "chrB"), start = c(40, 2990, 3000, 1500),
                        strand = c("+", "-", "-", "*"))
  anchors$end <- anchors$start
  profile <- function(x, ...) tarn_profile(x, anchors, flank = 300, bin = 20, background = "shuffle", shuffles = 2, ...)
  want <- profile(profile_genome)
  want_matrix <- tarn_profile(profile_genome, anchors, flank = 300, bin = 20, as = "matrix")
  expect_identical(profile(tarn_fasta(fa)), want)
  headers <- nchar(paste0(">", names(lines), " description")) + 1
  sizes <- nchar(profile_genome) + lengths(lines)
  offsets <- cumsum(headers) + c(0, cumsum(sizes)[-length(sizes)])
  writeLines(sprintf("%s\t%d\t%.0f\t60\t61", names(lines), nchar(profile_genome), offsets), paste0(fa, ".fai"))
  expect_identical(profile(tarn_fasta(fa)), want)
  expect_identical(tarn_profile(tarn_fasta(fa), anchors, flank = 300, bin = 20, as = "matrix"), want_matrix)
  # the same bases in lines the index no longer describes: read whole, not
  # misread through the index; and a file changed since it was opened is refused
  x <- tarn_fasta(fa)
  text <- readLines(fa)
  text[[3]] <- paste0(substr(text[[3]], 1, 30), "\n", substring(text[[3]], 31))
  writeLines(text, fa)
  expect_identical(profile(tarn_fasta(fa)), want)
  expect_error(tarn_profile(x, anchors, flank = 300, bin = 20), "changed", class = "tarnwell_bad_fasta")
})
