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
  expect_identical(built$data[[3]]$y, data$score)
})
