# The command line, against the R functions' own output.

cli_script <- function() {
  script <- system.file("exec", "tarnwell", package = "Tarnwell")
  skip_if(!nzchar(script), "the command-line script is not installed")
  skip_in_child_processes_under_sanitizers()
  script
}

# Runs the script; returns its standard output (lines), status and
# standard error (lines).
cli_run <- function(..., input = NULL) {
  err <- tempfile()
  on.exit(unlink(err))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(cli_script(), ...), stdout = TRUE,
                                  stderr = err, input = input))
  list(out = as.character(out), status = attr(out, "status") %||% 0L, err = readLines(err))
}
`%||%` <- function(a, b) if (is.null(a)) b else a

masked_fasta <- function() {
  fa <- tempfile(fileext = ".fa")
  writeLines(c(">soft", "ATATgggttagggttagggttagggATATATATATATATATATAT",
               ">hard", "ATATGGGTTAGGGTTAGGGTTAGGGATATATATATATATATATAT"), fa)
  fa
}

bed_of <- function(hits) {
  want <- tempfile(fileext = ".bed")
  on.exit(unlink(want))
  tarn_write_bed(hits, want)
  readLines(want)
}

test_that("the command line's options give what the R functions give", {
  fa <- masked_fasta()
  x <- tarn_fasta(fa)
  bed <- tempfile(fileext = ".bed")
  track <- tempfile(fileext = ".bedGraph")
  want_track <- tempfile(fileext = ".bedGraph")
  on.exit(unlink(c(fa, bed, track, want_track)))
  # BED on standard output is only BED, and the default run scores soft-masked bases
  res <- cli_run(fa, "--window", "15")
  expect_identical(res$status, 0L)
  expect_identical(res$out, bed_of(tarn_hits(x, window = 15)))
  expect_identical(res$err, "tarnwell: 2 regions in 2 records")
  # --case-sensitive, --opt=value, --no-refine
  cli_run(fa, "--window=15", "--case-sensitive", "--no-refine", "--bed", bed, "--quiet")
  expect_identical(readLines(bed), bed_of(tarn_hits(x, window = 15, ignore_case = FALSE, refine = FALSE)))
  # --step for the track, --threshold for the regions
  res <- cli_run(fa, "--window", "15", "--step", "5", "--threshold", "1.2", "--track", track, "--bed", bed)
  tarn_write_track(x, want_track, window = 15, step = 5)
  expect_identical(readLines(track), readLines(want_track))
  expect_identical(readLines(bed), bed_of(tarn_hits(x, window = 15, threshold = 1.2)))
  expect_identical(res$out, character(0))
  expect_match(res$err[[length(res$err)]], "^tarnwell: wrote ")
  # standard input, and one record in the singular
  one <- cli_run("-", "--window", "15", input = readLines(fa)[3:4])
  expect_identical(one$out, bed_of(tarn_hits(c(hard = readLines(fa)[[4]]), window = 15)))
  expect_identical(one$err, "tarnwell: 1 region in 1 record")
  expect_match(cli_run("--version")$out, "^tarnwell [0-9.]+")
  expect_match(cli_run("--help")$out[[1]], "^Usage: tarnwell FASTA")
})

test_that("bad options and failed writes exit 1 with a message", {
  fa <- masked_fasta()
  on.exit(unlink(fa))
  cases <- list(
    threshold = c(fa, "--threshold", "9"),
    missing = c(file.path(tempdir(), "none.fa")),
    unknown = c(fa, "--frobnicate"),
    workers = c(fa, "--workers", "0"),
    workers_fraction = c(fa, "--workers", "1.5"),
    folder = c(fa, "--bed", file.path(tempfile(), "g4.bed")),
    stdin_twice = c("-", "--bed", "a.bed", "--track", "a.bedGraph"),
    no_value = c(fa, "--window")
  )
  for (name in names(cases)) {
    res <- cli_run(cases[[name]])
    expect_identical(res$status, 1L, label = name)
    expect_match(res$err[[length(res$err)]], "^tarnwell: ", label = name)
  }
  skip_on_os("windows")
  full <- system(paste(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(cli_script()), shQuote(fa), "--window 15 --quiet",
                       "> /dev/full 2>/dev/null"))
  expect_identical(full, 1L)
})

test_that("tarnwell variants writes the effects as a table or as the annotated VCF", {
  skip_if_not_installed("VariantAnnotation")
  fa <- masked_fasta()
  vcf <- tempfile(fileext = ".vcf")
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=soft>", "##contig=<ID=hard>",
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
               "soft\t6\trs1\tg\tA,C\t.\tPASS\t.", "hard\t6\trs2\tG\t<DEL>\t.\tPASS\t.",
               "hard\t12\trs3\tG\tA\t.\tPASS\t."), vcf)
  out <- tempfile(fileext = ".vcf")
  tsv <- tempfile(fileext = ".tsv")
  on.exit(unlink(c(fa, vcf, out, tsv)))
  want <- suppressWarnings(tarn_variants(tarn_fasta(fa), vcf, window = 15, ignore_case = FALSE))
  res <- cli_run("variants", fa, vcf, "--window", "15", "--case-sensitive")
  expect_identical(res$status, 0L)
  got <- utils::read.delim(text = res$out, stringsAsFactors = FALSE)
  cols <- c("id", "alt", "score_before", "delta", "max_before", "effect")
  expect_equal(got[cols], want[cols], tolerance = 1e-14)  # numbers in 15 digits, as R writes them
  expect_snapshot(cat(res$err, sep = "\n"))
  res <- cli_run("variants", fa, vcf, "--window=15", "-o", out, "--tsv", tsv, "--quiet", "--case-sensitive")
  expect_identical(c(res$status, length(res$out), length(res$err)), c(0L, 0L, 0L))
  # -o alone writes nothing to standard output
  alone <- tempfile(fileext = ".vcf")
  res <- cli_run("variants", fa, vcf, "--window=15", "-o", alone, "--quiet")
  expect_identical(c(res$status, length(res$out), length(res$err)), c(0L, 0L, 0L))
  unlink(alone)
  expect_identical(nrow(utils::read.delim(tsv)), nrow(want))
  again <- tempfile(fileext = ".vcf")
  suppressWarnings(tarn_write_vcf(tarn_fasta(fa), vcf, again, window = 15, ignore_case = FALSE))
  drop_date <- function(x) x[!startsWith(x, "##fileDate")]
  expect_identical(drop_date(readLines(out)), drop_date(readLines(again)))
  for (bad in list(c("variants", fa), c("variants", fa, vcf, "--bed", "x.bed"),
                   c("variants", fa, vcf, "-o", file.path(tempfile(), "x.vcf")))) {
    res <- cli_run(bad)
    expect_identical(res$status, 1L)
    expect_match(res$err[[length(res$err)]], "^tarnwell: ")
  }
})

test_that("--within scans the ranges of a BED file; --summary writes one line per range", {
  fa <- tempfile(fileext = ".fa.gz")
  con <- gzfile(fa, "w")
  writeLines(c(">chr1", paste0(strrep("AT", 20), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 40), "CCCTAACCCTAACCCTAACCC",
                               strrep("AT", 20))), con)
  close(con)
  ranges <- tempfile(fileext = ".bed")
  writeLines(c("chr1\t0\t80\tgeneA\t0\t+", "chr1\t30\t150\tgeneB\t0\t-", "chr1\t99\t190\tgeneC\t0\t-"), ranges)
  dir <- tempfile()
  dir.create(dir)
  bed <- file.path(dir, "g4.bed")
  summary <- file.path(dir, "summary.tsv")
  on.exit(unlink(c(fa, ranges, dir), recursive = TRUE))
  for (whole in c(FALSE, TRUE)) {
    res <- cli_run(fa, "--within", ranges, "--window", "15", "--bed", bed, "--summary", summary,
                   if (whole) "--whole")
    expect_identical(res$status, 0L)
    hits <- tarn_hits(tarn_fasta(fa), within = ranges, window = 15, whole = whole)
    once <- hits[!duplicated(hits[c("start", "end", "strand")]), ]
    expect_identical(readLines(bed), bed_of(once[order(once$start), ]))
    got <- utils::read.delim(summary, stringsAsFactors = FALSE)
    expect_equal(got, tarn_summary(tarn_fasta(fa), ranges, window = 15, whole = whole))
  }
  expect_snapshot(cat(res$err, sep = "\n"), transform = function(x) gsub(dir, "OUT", x, fixed = TRUE))
  # only the summary, on standard output
  res <- cli_run(fa, "--within", ranges, "--window", "15", "--summary", "-", "--quiet")
  expect_identical(res$out[[1]], paste(names(got), collapse = "\t"))
  expect_length(res$out, 4L)
  bad <- list(c("--summary", "-"), c("--whole"), c("--within", "no-such.bed"), c("--within", ranges, "--track", "x.bw"))
  errors <- vapply(bad, function(args) {
    res <- cli_run(fa, args)
    expect_identical(res$status, 1L)
    res$err[[1]]
  }, "")
  expect_snapshot(cat(errors, sep = "\n"))
})

test_that("errors speak of the command line's options; two outputs on one file are refused before any work", {
  fa <- masked_fasta()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(c(fa, dir), recursive = TRUE))
  twice <- file.path(dir, "g4.bedGraph")
  cases <- list(c(fa, "--bed", twice, "--track", twice), c(fa, "--bed", fa), c(fa, "--window", "0"),
                c(fa, "--track", file.path(dir, "scores.txt")), c(fa, "--threshold", "5"))
  errors <- vapply(cases, function(args) {
    res <- cli_run(args)
    expect_identical(res$status, 1L)
    res$err[[length(res$err)]]
  }, "")
  expect_false(file.exists(twice))
  expect_snapshot(cat(errors, sep = "\n"),
                  transform = function(x) gsub(normalizePath(dir), "DIR", gsub(fa, "FASTA", x, fixed = TRUE), fixed = TRUE))
})

test_that("the command line is an R function too", {
  fa <- masked_fasta()
  bed <- tempfile(fileext = ".bed")
  on.exit(unlink(c(fa, bed)))
  expect_identical(tarn_command_line(c(fa, "--window", "15", "--bed", bed, "--quiet")), 0L)
  expect_identical(readLines(bed), bed_of(tarn_hits(tarn_fasta(fa), window = 15)))
  expect_output(expect_identical(tarn_command_line("--help"), 0L), "^Usage: tarnwell FASTA")
  err <- capture.output(status <- tarn_command_line(c(fa, "--window", "x")), type = "message")
  expect_identical(status, 1L)
  expect_identical(err, "tarnwell: --window must be a whole number, not x")
  # the --help text keeps within 80 columns, each paragraph apart
  help <- strsplit(Tarnwell:::cli_usage, "\n")[[1]]
  expect_true(all(nchar(help) <= 80))
})

test_that("tarnwell profile writes the profile as a table and as a figure", {
  fa <- tempfile(fileext = ".fa")
  bed <- tempfile(fileext = ".bed")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(c(fa, bed, dir), recursive = TRUE))
  set.seed(4)
  genome <- paste(sample(c("A", "C", "G", "T", "GGGTTAGGG"), 3000, TRUE), collapse = "")
  writeLines(c(">chr1", genome), fa)
  writeLines(c("chr1\t500\t501\tg1\t0\t+", "chr1\t2000\t2400\tg2\t0\t-"), bed)
  tsv <- file.path(dir, "profile.tsv")
  pdf <- file.path(dir, "profile.pdf")
  res <- cli_run("profile", fa, "--around", bed, "--flank", "200", "--bin", "20", "--tsv", tsv, "--plot", pdf)
  expect_identical(res$status, 0L)
  want <- tarn_profile(tarn_fasta(fa), bed, flank = 200, bin = 20)
  expect_equal(utils::read.delim(tsv, stringsAsFactors = FALSE), as.data.frame(unclass(want)), tolerance = 1e-14,
               ignore_attr = TRUE)
  expect_identical(readChar(pdf, 5), "%PDF-")
  out <- cli_run("profile", fa, "--around", bed, "--flank", "200", "--bin", "20", "--quiet")
  expect_identical(out$out[[1]], paste(names(want), collapse = "\t"))
  bad <- cli_run("profile", fa, "--flank", "200")
  expect_identical(bad$status, 1L)
  expect_match(bad$err[[length(bad$err)]], "needs --around")
})
