# The web app, driven in a real headless browser (shinytest2 on Chromium).

app_driver <- function(max_mb = "50") {
  skip_on_cran()
  skip_if_not_installed("shiny")
  skip_if_not_installed("shinytest2")
  skip_if_not_installed("chromote")
  skip_if(is.null(chromote::find_chrome()), "no Chrome or Chromium to drive (Debian: apt-get install chromium)")
  skip_in_child_processes_under_sanitizers()
  dir <- system.file("app", package = "Tarnwell")
  skip_if(!nzchar(dir), "the app is not installed")
  withr_env <- Sys.getenv("TARNWELL_APP_MAX_MB", NA)
  Sys.setenv(TARNWELL_APP_MAX_MB = max_mb)
  on.exit(if (is.na(withr_env)) Sys.unsetenv("TARNWELL_APP_MAX_MB") else Sys.setenv(TARNWELL_APP_MAX_MB = withr_env))
  shinytest2::AppDriver$new(dir, name = "tarnwell", width = 1400, height = 1000, load_timeout = 60000,
                            timeout = 30000, seed = 1)
}

# p2's G4 is found only below the default threshold
promoters <- c(p1 = paste0(strrep("AT", 10), "GGGGTTAGGGGTTAGGGGTTAGGGG", strrep("AT", 10),
                           "CCCCTAACCCCTAACCCCTAACCCC", strrep("TA", 10)),
               p2 = paste0(strrep("AT", 12), "GGGAGGGAGGGAGGG", strrep("TA", 30)))

# The page's summary line for these regions of these sequences.
summary_line <- function(hits, seqs) {
  sprintf("%d region%s in %d sequence%s (%d bases).", nrow(hits), if (nrow(hits) == 1) "" else "s",
          length(seqs), if (length(seqs) == 1) "" else "s", sum(nchar(seqs)))
}
fasta_text <- paste0(">", names(promoters), "\n", promoters, collapse = "\n")

page_message <- function(app) {
  app$wait_for_idle()
  app$get_text("#message")
}

test_that("pasted FASTA text: regions, threshold, table downloads and the plot", {
  app <- app_driver()
  on.exit(app$stop())
  app$set_inputs(text = fasta_text)
  app$wait_for_idle()
  want <- tarn_hits(promoters, progress = FALSE)
  expect_identical(nrow(want), 2L)
  expect_identical(app$get_value(output = "summary"), summary_line(want, promoters))
  csv <- utils::read.csv(app$get_download("csv"), stringsAsFactors = FALSE)
  expect_equal(csv, want, ignore_attr = TRUE)
  bed <- tempfile(fileext = ".bed")
  tarn_write_bed(want, bed)
  expect_identical(readLines(app$get_download("bed")), readLines(bed))
  # a lower threshold finds p2's G4 too
  app$set_inputs(threshold = 1.2)
  app$wait_for_idle()
  loose <- tarn_hits(promoters, threshold = 1.2, progress = FALSE)
  expect_identical(nrow(loose), 3L)
  expect_identical(app$get_value(output = "summary"), summary_line(loose, promoters))
  png <- app$get_download("png")
  expect_identical(readBin(png, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  expect_identical(readChar(app$get_download("pdf"), 5), "%PDF-")
  app$set_inputs(record = "p2")
  app$wait_for_idle()
  shot <- file.path(tempdir(), "tarnwell-app.png")
  app$get_screenshot(shot)
  expect_true(file.size(shot) > 1e4)
})

test_that("uploads: plain and gzip FASTA, and a file over the size limit", {
  app <- app_driver(max_mb = "0.01")
  on.exit(app$stop())
  plain <- tempfile(fileext = ".fa")
  writeLines(fasta_text, plain)
  gz <- tempfile(fileext = ".fa.gz")
  con <- gzfile(gz, "w")
  writeLines(fasta_text, con)
  close(con)
  for (file in c(plain, gz)) {
    app$upload_file(fasta = file)
    app$wait_for_idle()
    expect_identical(app$get_value(output = "summary"), summary_line(tarn_hits(promoters, progress = FALSE), promoters))
  }
  big <- tempfile(fileext = ".fa")
  writeLines(c(">big", strrep("ACGT", 4000)), big)  # 16 kB, over 0.01 MB
  app$upload_file(fasta = big)
  expect_match(page_message(app), "larger than 0.01 MB")
  bad <- tempfile(fileext = ".fa")
  writeLines(c(">bad", "ACGT1234"), bad)
  app$upload_file(fasta = bad)
  expect_match(page_message(app), "bad.*line 2|line 2", perl = TRUE)
})

test_that("bad input gives a message on the page, not a crashed session", {
  app <- app_driver()
  on.exit(app$stop())
  expect_match(page_message(app), "Paste sequences")
  app$set_inputs(text = "hello world!")
  expect_match(page_message(app), "not bases")
  app$set_inputs(text = promoters[["p1"]], window = 500)
  expect_match(page_message(app), "longer than every sequence")
  app$set_inputs(window = -3)
  expect_match(page_message(app), "whole number")
  app$set_inputs(window = 25)
  app$wait_for_idle()
  expect_identical(app$get_value(output = "summary"),
                   summary_line(tarn_hits(promoters[["p1"]], progress = FALSE), promoters[["p1"]]))
})

test_that("variants typed in or from a VCF show their effects", {
  app <- app_driver()
  on.exit(app$stop())
  app$set_inputs(text = fasta_text, tab = "Variants")
  app$set_inputs(variant_text = "p1 28 G A\np2 28 A G")
  app$wait_for_idle()
  got <- utils::read.csv(app$get_download("effects_csv"), stringsAsFactors = FALSE)
  want <- tarn_variants(promoters, data.frame(seqname = c("p1", "p2"), pos = c(28, 28), ref = c("G", "A"),
                                              alt = c("A", "G")))
  expect_identical(got$effect, want$effect)
  expect_equal(got$delta, want$delta)
  app$set_inputs(variant_text = "p1 28 C A")
  app$wait_for_idle()
  expect_match(app$get_text("#variant_problem"), "do not match|does not match")
  skip_if_not_installed("VariantAnnotation")
  vcf <- tempfile(fileext = ".vcf")
  writeLines(c("##fileformat=VCFv4.2", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
               "p1\t28\trs1\tG\tA,<DEL>\t.\tPASS\t."), vcf)
  app$upload_file(vcf = vcf)
  app$wait_for_idle()
  expect_match(app$get_text("#variant_problem"), "symbolic")
  got <- utils::read.csv(app$get_download("effects_csv"), stringsAsFactors = FALSE)
  expect_identical(got$id, c("rs1", "rs1"))
})

test_that("an uploaded VCF is read from the upload's own path, whatever name the browser sends", {
  up <- file.path(tempdir(), "upload", "0")
  cases <- list(c("calls.vcf", paste0(up, ".vcf")), c("calls.VCF.GZ", paste0(up, ".vcf.gz")),
                c("calls.vcf.bgz", paste0(up, ".vcf.bgz")), c("../../x.vcf", paste0(up, ".vcf")),
                c("..", up), c("notes.txt", up))
  for (case in cases) expect_identical(Tarnwell:::app_upload_path(up, case[[1]]), case[[2]], label = case[[1]])
})

test_that("tarnwell app serves the page on the port asked for", {
  skip_on_cran()
  skip_if_not_installed("shiny")
  skip_if_not_installed("processx")
  skip_in_child_processes_under_sanitizers()
  script <- system.file("exec", "tarnwell", package = "Tarnwell")
  port <- sample(30000:45000, 1)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c(script, "app", "--port", port),
                             stdout = "|", stderr = "|", env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  on.exit(p$kill())
  # loading shiny in a fresh R takes a while on a busy two-core machine
  page <- NULL
  deadline <- Sys.time() + 90
  while (Sys.time() < deadline) {
    page <- tryCatch(suppressWarnings(readLines(sprintf("http://127.0.0.1:%d/", port), warn = FALSE)),
                     error = function(e) NULL)
    if (!is.null(page) || !p$is_alive()) break
    Sys.sleep(0.25)
  }
  expect_true(any(grepl("<title>Tarnwell</title>", page, fixed = TRUE)),
              info = if (!p$is_alive()) p$read_all_error() else "no page within 90 s")
  bad <- processx::run(file.path(R.home("bin"), "Rscript"), c(script, "app", "--port", "none"), error_on_status = FALSE,
                       env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  expect_identical(bad$status, 1L)
  expect_match(bad$stderr, "--port must be a whole number")
})

test_that("a 5 Mb upload shows its regions (the time is printed, not asserted)", {
  app <- app_driver()
  on.exit(app$stop())
  # 50 records of 101,000 bases: random bases with a G4 motif every 2,020
  set.seed(1)
  unit <- function() paste0(paste(sample(c("A", "C", "G", "T"), 1999, TRUE), collapse = ""), "GGGTTAGGGTTAGGGTTAGGG")
  fa <- tempfile(fileext = ".fa")
  writeLines(paste0(">r", 1:50, "\n", vapply(1:50, function(i) strrep(unit(), 50), "")), fa)
  before <- app$get_value(output = "summary")
  start <- proc.time()[["elapsed"]]
  app$upload_file(fasta = fa)
  app$wait_for_value(output = "summary", ignore = list(NULL, "", before))
  seconds <- proc.time()[["elapsed"]] - start
  hits <- tarn_hits(tarn_fasta(fa), progress = FALSE)
  expect_identical(app$get_value(output = "summary"),
                   sprintf("%d regions in 50 sequences (5,050,000 bases).", nrow(hits)))
  cat(sprintf("\n5 Mb FASTA upload: regions on the page %.2f s after the upload started\n", seconds))
})
