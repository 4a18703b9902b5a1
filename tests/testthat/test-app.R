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

# The page's summary line once it is a line other than `before` (within
# 30 s): the page works out of session, so on a busy machine the line may
# come after the page is idle, and while it is worked out the output holds
# no line.
next_summary <- function(app, before) {
  deadline <- Sys.time() + 30
  repeat {
    value <- app$get_value(output = "summary")
    if ((is.character(value) && nzchar(value) && !identical(value, before)) || Sys.time() > deadline) return(value)
    Sys.sleep(0.1)
  }
}

page_message <- function(app) {
  app$wait_for_idle()
  app$get_text("#message")
}

test_that("pasted FASTA text: regions, threshold, table downloads and the plot", {
  app <- app_driver()
  on.exit(app$stop())
  before <- app$get_value(output = "summary")
  app$set_inputs(text = fasta_text)
  app$wait_for_idle()
  want <- tarn_hits(promoters, progress = FALSE)
  expect_identical(nrow(want), 2L)
  expect_identical(next_summary(app, before), summary_line(want, promoters))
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
  expect_identical(next_summary(app, summary_line(want, promoters)), summary_line(loose, promoters))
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
  # the gzip file holds p1 alone, so that its summary differs from the
  # plain file's; each is waited for, as the page works out of session
  gz <- tempfile(fileext = ".fa.gz")
  con <- gzfile(gz, "w")
  writeLines(c(">p1", promoters[["p1"]]), con)
  close(con)
  for (case in list(list(file = plain, seqs = promoters), list(file = gz, seqs = promoters["p1"]))) {
    before <- app$get_value(output = "summary")
    app$upload_file(fasta = case$file)
    app$wait_for_idle()
    expect_identical(next_summary(app, before), summary_line(tarn_hits(case$seqs, progress = FALSE), case$seqs))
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
  app$set_inputs(text = "ACGT 123")
  expect_match(page_message(app), "a digit ('1') at position 6", fixed = TRUE)
  app$set_inputs(text = "MSKGEELFTGVVPILVELDGDVNGHKF")
  expect_match(page_message(app), "not protein")
  app$set_inputs(text = promoters[["p1"]], window = 500)
  expect_match(page_message(app), "longer than every sequence")
  app$set_inputs(window = -3)
  expect_match(page_message(app), "whole number")
  before <- app$get_value(output = "summary")
  app$set_inputs(window = 25)
  app$wait_for_idle()
  expect_identical(next_summary(app, before),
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
  # a VCF is read in a worker process, which loads VariantAnnotation first
  app$wait_for_js("document.querySelector('#variant_problem') !== null", timeout = 120000)
  expect_match(app$get_text("#variant_problem"), "symbolic")
  got <- utils::read.csv(app$get_download("effects_csv"), stringsAsFactors = FALSE)
  expect_identical(got$id, c("rs1", "rs1"))
})

# The server's logic without a browser (workers off: all in this process).
serve <- function(expr, upload_mb = 50, bases = 2e8) {
  skip_if_not_installed("shiny")
  limits <- list(upload_mb = upload_mb, bases = bases, async = FALSE)
  eval(bquote(shiny::testServer(Tarnwell:::app_server(.(limits)), {
    session$setInputs(window = 15, threshold = 1.5, ignore_case = TRUE, refine = TRUE)
    .(substitute(expr))
  })))
}

# A file where Shiny keeps an upload: a folder of 24 hex digits in the
# session's temporary folder.
shiny_upload <- function(lines, name = "genome.fa") {
  dir <- file.path(tempdir(), paste(sample(c(0:9, letters[1:6]), 24, TRUE), collapse = ""))
  dir.create(dir)
  path <- file.path(dir, "0.fa")
  writeLines(lines, path)
  data.frame(name = name, size = file.size(path), type = "", datapath = path, stringsAsFactors = FALSE)
}

test_that("the server passes the settings on and reads text as the package does", {
  serve({
    session$setInputs(text = ">p\nATATgggttagggttagggttagggATATATAT", ignore_case = FALSE)
    expect_identical(nrow(safe_result()$hits), 0L)  # lower-case g not counted with the box unticked
    session$setInputs(ignore_case = TRUE)
    expect_identical(nrow(safe_result()$hits), 1L)
    session$setInputs(text = "atatgggttagggttagggttag\nggatatatat")  # lower case, a line break
    expect_identical(safe_result()$hits$start, 5L)
    session$setInputs(text = ">p\nATATGGGTTAGGGTTAGGGTTAGGGATATATAT", variant_text = "p,6,G,A")
    expect_identical(effects()$table$effect, "weakened")
    session$setInputs(variant_text = "p 4 G A")
    expect_match(output$variant_message$html, "does not match the reference at the position")
    session$setInputs(text = "MSKGEELFTGVVPILVELDGDVNGHKF")
    expect_match(problem(), "not protein")
    session$setInputs(text = "ACGT123")
    expect_match(problem(), "a digit ('1') at position 5", fixed = TRUE)
    session$setInputs(window = 0)
    expect_match(problem(), "^The window must be a whole number")
  })
})

test_that("uploads are read only from the folder Shiny made for them, and within the limits", {
  serve(upload_mb = 1, {
    big <- shiny_upload(c(">p", rep(strrep("A", 59), 17000)))  # 1,020,003 bytes: under 1 MiB, over 10^6
    session$setInputs(fasta = big)
    expect_identical(safe_result()$names, "p")
    over <- shiny_upload(c(">p", rep(strrep("A", 59), 18000)), name = "mine.fa")
    session$setInputs(fasta = over)
    expect_identical(problem(), "The file \"mine.fa\" is larger than 1 MB.")
    bad <- shiny_upload(c(">p", "ACGTACGT9"), name = "mine.fa")
    session$setInputs(fasta = bad)
    expect_match(problem(), "^Cannot read \"mine.fa\" as FASTA: a digit")
    expect_false(grepl(tempdir(), problem(), fixed = TRUE))
    # a browser that names files itself gets nothing of the server's
    target <- tempfile(fileext = ".fa")
    writeLines(c(">secret", "ACGT"), target)
    link <- file.path(dirname(bad$datapath), "1.fa")
    file.symlink(target, link)
    for (path in c("/etc/passwd", target, link, dirname(bad$datapath), file.path(dirname(bad$datapath), "..", "x"))) {
      session$setInputs(fasta = data.frame(name = "x.fa", size = 10, type = "", datapath = path))
      expect_identical(problem(), "The upload was refused: it is not a file sent to this page.", label = path)
    }
    session$setInputs(fasta = list(datapath = c(target, target), name = "x", size = 1))
    expect_match(problem(), "refused")
    # a VCF named by the browser is refused the same way, and nothing is copied
    session$setInputs(text = "ACGTACGTACGTACGTACGT", vcf = data.frame(name = "x.vcf", size = 10, type = "",
                                                                        datapath = target))
    expect_match(output$variant_message$html, "refused")
  })
})

test_that("the files a session makes are gone when it ends", {
  skip_if_not_installed("VariantAnnotation")
  # the upload, in a folder as Shiny makes them
  folder <- file.path(tempdir(), "0123456789abcdef01234567")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  writeLines(c("##fileformat=VCFv4.2", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO", "p\t6\trs1\tG\tA\t.\tPASS\t."),
             file.path(folder, "0.vcf"))
  before <- list.files(tempdir(), all.files = TRUE, no.. = TRUE)
  serve({
    for (k in 1:5) session$setInputs(text = paste0(">p\nATATGGGTTAGGGTTAGGGTTAGGGATATAT", strrep("A", k)))
    expect_identical(nrow(safe_result()$hits), 1L)
    path <- file.path(tempdir(), "0123456789abcdef01234567", "0.vcf")
    session$setInputs(vcf = data.frame(name = "calls.vcf", size = file.size(path), type = "", datapath = path))
    expect_identical(effects()$table$id, "rs1")
  })
  expect_setequal(list.files(tempdir(), all.files = TRUE, no.. = TRUE), before)
})

test_that("the profile tab: anchors uploaded, the profile and the heatmap of the page's sequences", {
  folder <- file.path(tempdir(), "abcdef0123456789abcdef01")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  writeLines(c("p1\t100\t101\ta\t0\t+", "p2\t60\t61\tb\t0\t-"), file.path(folder, "0.bed"))
  serve({
    session$setInputs(text = paste0(">p1\n", strrep("ATATGGGTTAGGGTTAGGGTTAGGGA", 10), "\n>p2\n",
                                    strrep("CCCTAACCCTAACCCTAACCCATAT", 6)), flank = 40, bin = 10, shuffle = FALSE)
    path <- file.path(tempdir(), "abcdef0123456789abcdef01", "0.bed")
    session$setInputs(anchors = data.frame(name = "tss.bed", size = file.size(path), type = "", datapath = path))
    p <- profile()$profile
    expect_s3_class(p, "tarnwell_profile")
    expect_identical(nrow(p), 16L)
    expect_identical(rownames(profile()$matrix), c("a", "b"))
    # what the browser sends is checked before any work: flanks, bins and
    # heatmaps within the page's limits
    for (case in list(list(flank = 40, bin = 7, says = "whole number of bins"),
                      list(flank = 1e9, bin = 10, says = "at most 100,000 bases"),
                      list(flank = 2000, bin = 1, says = "at most 1,000 bins"),
                      list(flank = -5, bin = 1, says = "flank"))) {
      session$setInputs(flank = case$flank, bin = case$bin)
      expect_match(output$profile_message$html, case$says)
    }
  })
  # an upload of more anchors than the heatmap takes is refused, not worked on
  writeLines(sprintf("p1\t%d\t%d\t.\t0\t+", 1:60000 %% 200 + 10, 1:60000 %% 200 + 11), file.path(folder, "1.bed"))
  serve({
    session$setInputs(text = paste0(">p1\n", strrep("ATATGGGTTAGGGTTAGGGTTAGGGA", 10)), flank = 1000, bin = 10)
    path <- file.path(tempdir(), "abcdef0123456789abcdef01", "1.bed")
    session$setInputs(anchors = data.frame(name = "many.bed", size = file.size(path), type = "", datapath = path))
    expect_match(output$profile_message$html, "60000 anchors with 200 bins each make a heatmap of more than")
  })
})

test_that("a file of more bases than the limit is refused as it is read", {
  serve(bases = 1e5, {
    lines <- c(">big", rep(strrep("ACGT", 15), 3000))  # 180,000 bases
    session$setInputs(fasta = shiny_upload(lines, name = "big.fa"))
    expect_match(problem(), "^Cannot read \"big.fa\": it holds more than 100000 bases")
  })
})

test_that("the shipped app runs with the documented limits", {
  skip_if_not_installed("shiny")
  old <- Sys.getenv(c("TARNWELL_APP_MAX_MB", "TARNWELL_APP_MAX_BASES"), NA)
  on.exit(for (k in names(old)) if (is.na(old[[k]])) Sys.unsetenv(k) else do.call(Sys.setenv, as.list(old[k])))
  Sys.unsetenv(c("TARNWELL_APP_MAX_MB", "TARNWELL_APP_MAX_BASES"))
  app <- source(system.file("app", "app.R", package = "Tarnwell"))$value
  limits <- environment(app$serverFuncSource())$limits
  expect_identical(limits[c("upload_mb", "bases")], list(upload_mb = 50, bases = 2e8))
})

test_that("regions typed as seqname:from-to", {
  names <- c("chr1", "chr2")
  lengths <- c(5000, 3e6)
  expect_identical(Tarnwell:::app_parse_region("chr2:1,000-2,000", names, lengths),
                   list(seqname = "chr2", from = 1000, to = 2000))
  expect_identical(Tarnwell:::app_parse_region("chr1", names, lengths), list(seqname = "chr1", from = 1, to = 5000))
  expect_identical(Tarnwell:::app_parse_region("chr2:10", names, lengths), list(seqname = "chr2", from = 10, to = 1e6 + 9))
  expect_match(Tarnwell:::app_parse_region("chrX:1-10", names, lengths), "no sequence \"chrX\"")
  expect_match(Tarnwell:::app_parse_region("chr1:6000-7000", names, lengths), "bases 1 to 5,000")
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
