# tarn_plot(): the data it draws, zoom edges, paper sizes, ggplot2.

plot_example <- paste0(strrep("AT", 40), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 40), "CCCTAACCCTAACCCTAACCC",
                       strrep("AT", 40))

test_that("zoomed plots keep regions that cross `from` and only centres inside the range", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  # the "+" region 81-101 starts before `from`
  expect_identical(tarn_plot(plot_example, window = 15, from = 90, to = 150)$hits$strand, "+")
  for (window in c(15L, 16L)) {  # an even window has half-integer centres
    z <- tarn_plot(plot_example, window = window, from = 50, to = 120)
    expect_true(all(z$position >= 50 & z$position <= 120), label = window)
    expect_identical(range(z$position), c(50, 120) + c(0.5, -0.5) * (window %% 2 == 0))
  }
})

test_that("a one-base zoom shows one score, and the title is the name's first word", {
  x <- c("chr1 promoter of gene A" = paste0(strrep("AT", 20), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 20)))
  one <- tarn_plot(x, window = 15, from = 40, to = 40, draw = FALSE)
  expect_length(one$score, 1L)
  expect_identical(one$name, "chr1")
})

test_that("the data of a small plot", {
  data <- tarn_plot(c(promoter = plot_example), window = 15, from = 70, to = 110, draw = FALSE)
  expect_s3_class(data, "tarnwell_plot")
  expect_identical(grDevices::dev.cur(), c(`null device` = 1L))  # nothing drawn
  expect_snapshot(str(unclass(data)))
  # the regions drawn are those tarn_hits() calls, refined or not
  for (refine in c(TRUE, FALSE)) {
    drawn <- tarn_plot(plot_example, window = 15, refine = refine, draw = FALSE)$hits
    called <- tarn_hits(plot_example, window = 15, refine = refine, progress = FALSE)
    expect_identical(drawn[c("start", "end", "strand")], called[c("start", "end", "strand")], label = refine)
  }
  expect_false(identical(tarn_plot(plot_example, window = 15, refine = FALSE, draw = FALSE)$hits$start,
                         tarn_plot(plot_example, window = 15, draw = FALSE)$hits$start))
})

test_that("figures at paper sizes draw without warnings, and autoplot() gives a ggplot", {
  data <- NULL
  for (size in list(c(3.5, 3), c(5, 3.5), c(7, 3))) {
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file, width = size[[1]], height = size[[2]])
    expect_no_warning(data <- tarn_plot(c(promoter = plot_example), window = 15))
    grDevices::dev.off()
    expect_gt(file.size(file), 1000)
    unlink(file)
  }
  skip_if_not_installed("ggplot2")
  p <- ggplot2::autoplot(data)
  expect_s3_class(p, "ggplot")
  built <- ggplot2::ggplot_build(p)
  expect_identical(nrow(built$data[[1]]), 2L)  # the two regions
  expect_identical(built$data[[4]]$y, data$score)  # after the shading, the marks and the threshold lines
})

test_that("any stretch of any record of a genome, read alone, titled by the record", {
  set.seed(41)
  random <- function(n) paste(sample(c("A", "C", "G", "T"), n, TRUE), collapse = "")
  genome <- c(chr1 = random(500), chr2 = paste0(random(3000), "GGGTTAGGGTTAGGGTTAGGG", random(400),
                                                 strrep("G", 40), random(3000)))
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(c(fa, paste0(fa, ".fai"))))
  # a byte that is no base far from the stretch: an indexed file is read
  # only where the stretch lies, so it is never met
  bad <- genome
  substr(bad[["chr2"]], 6000, 6000) <- "9"
  writeLines(c(">chr1 first", bad[["chr1"]], ">chr2 second", bad[["chr2"]]), fa)
  expect_error(tarn_windows(tarn_fasta(fa), seqname = "chr2", from = 2900, to = 3500), class = "tarnwell_bad_fasta")
  skip_if_not_installed("Rsamtools")
  Rsamtools::indexFa(fa)
  x <- tarn_fasta(fa)
  want <- tarn_plot(genome, seqname = "chr2", from = 2900, to = 3500, draw = FALSE)
  expect_identical(tarn_plot(x, seqname = "chr2", from = 2900, to = 3500, draw = FALSE), want)
  expect_identical(want$name, "chr2")
  all <- tarn_hits(genome)
  expect_identical(want$hits, all[all$seqname == "chr2" & all$end >= 2900 & all$start <= 3500, ], ignore_attr = TRUE)
  expect_length(want$hits$start, 2L)
  expect_identical(tarn_windows(x, seqname = "chr2", from = 2900, to = 3500),
                   tarn_windows(genome[["chr2"]])[2900:3476])
  # a region that runs past the stretch and past the first margin is whole
  long <- c(chr = paste0(random(300), strrep("GGGA", 400), random(300)))
  expect_identical(tarn_plot(long, from = 1000, to = 1100, draw = FALSE)$hits[c("start", "end")],
                   tarn_hits(long)[c("start", "end")])
  for (size in list(c(3.5, 2.5), c(5, 3.5), c(7, 3))) {
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file, width = size[[1]], height = size[[2]])
    expect_no_warning(tarn_plot(x, seqname = "chr2", from = 2900, to = 3500))
    grDevices::dev.off()
    unlink(file)
  }
})

test_that("plots: too short input, zoom, styling and long sequences", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 400)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  for (x in list("ACGT", "", NA_character_)) {
    expect_error(tarn_plot(x), class = "tarnwell_bad_argument")
  }
  expect_snapshot(tarn_plot("ACGT"), error = TRUE)
  x <- paste0(strrep("AT", 40), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 40), "CCCTAACCCTAACCCTAACCC", strrep("AT", 40))
  expect_no_warning(data <- tarn_plot(c(promoter = x), window = 15, col = "red", lwd = 3, xlab = NULL))
  expect_identical(data$score, tarn_windows(x, window = 15))
  expect_identical(data$position, seq_along(data$score) + 7)
  expect_identical(data$hits$strand, c("+", "-"))
  zoom <- tarn_plot(x, window = 15, from = 50, to = 120)
  expect_true(all(zoom$position >= 50 & zoom$position <= 120))
  expect_identical(zoom$hits$strand, "+")
  expect_error(tarn_plot(x, window = 15, from = 50, to = 10), class = "tarnwell_bad_argument")
  # a long sequence is drawn from per-column extremes and means
  long <- strrep(x, 300)
  expect_no_warning(tarn_plot(long))
  bins <- Tarnwell:::native("bins", c(1, 5, -2, 4, 3, 0, 7), 3)
  expect_identical(bins, list(min = c(-2, 0, 7), max = c(5, 4, 7), mean = c(4 / 3, 7 / 3, 7)))
})
