# Outputs whole or absent: BED and tracks written natively, failed writes,
# and the track's windows across piece boundaries and sequence ends.

# Per-base values of a bedGraph or bigWig track of one chrom.
per_base <- function(gr, chrom, n) {
  t <- gr[as.character(GenomicRanges::seqnames(gr)) == chrom]
  v <- rep(NA_real_, n)
  v[unlist(mapply(seq, BiocGenerics::start(t), BiocGenerics::end(t)))] <- rep(t$score, BiocGenerics::width(t))
  v
}

leftovers <- function(dir) list.files(dir, pattern = "tarnwell-part", all.files = TRUE)

test_that("tracks cross piece boundaries and sequence ends at every step", {
  seqs <- c(a = strrep("GGGTTAGGGATCCCATTTTTA", 7), b = strrep("CCCTAAGGGG", 9), c = strrep("G", 25), d = "GGG")
  old <- options(tarnwell.chunk_size = 7)
  on.exit(options(old))
  for (window in c(1L, 10L, 25L)) {
    for (step in c(1L, 4L, 9L)) {
      path <- tempfile(fileext = ".bedGraph")
      tarn_write_track(seqs, path, window = window, step = step)
      lines <- readLines(path)[-1]
      t <- utils::read.table(text = lines, sep = "\t", colClasses = c("character", "numeric", "numeric", "numeric"))
      for (chrom in names(seqs)) {
        w <- tarn_windows(seqs[[chrom]], window)
        got <- t[t$V1 == chrom, ]
        if (!length(w)) {
          expect_identical(nrow(got), 0L)
          next
        }
        i <- seq(1, length(w), by = step)
        centre <- i + (window - 1) %/% 2
        label <- sprintf("%s, window %d, step %d", chrom, window, step)
        # contiguous intervals from the first centre to the cut end
        expect_identical(got$V2[-1], got$V3[-nrow(got)], label = label)
        expect_identical(got$V3[nrow(got)], min(nchar(seqs[[chrom]]), centre[length(centre)] + step - 1), label = label)
        expect_identical(got$V4[findInterval(centre - 1, got$V2)], w[i], label = label)
      }
      unlink(path)
    }
  }
  # chrom names of any length, one record after another
  long <- stats::setNames(rep("GGGTTAGGGATCCCATTTTTAGG", 4), c(strrep("a", 31), strrep("b", 32), strrep("c", 33), strrep("d", 45)))
  path <- tempfile(fileext = ".bedGraph")
  tarn_write_track(long, path, window = 5)
  t <- utils::read.table(path, skip = 1, sep = "\t", colClasses = c("character", "numeric", "numeric", "numeric"))
  expect_identical(unique(t$V1), names(long))
  expect_identical(t$V4[t$V1 == strrep("d", 45)], t$V4[t$V1 == strrep("a", 31)])
  # a sequence exactly one window long has its one window
  path <- tempfile(fileext = ".bedGraph")
  tarn_write_track(c(a = strrep("G", 25)), path, window = 25)
  expect_identical(readLines(path)[-1], "a\t12\t13\t4")
})

test_that("long records: lines made on several threads are those of one, runs merged across pieces", {
  # Lines are made in pieces of 2^17 windows; stretches of A (window mean 0)
  # cover piece boundaries, so that runs must be merged across them.
  set.seed(7)
  piece <- 2^17
  s <- sample(c("A", "C", "G", "T"), 5.5e5, TRUE, prob = c(0.1, 0.4, 0.4, 0.1))
  for (at in c(piece, 2 * piece, 3 * piece, 4 * piece) + 12) s[(at - sample(10:3000, 1)):(at + sample(0:3000, 1))] <- "A"
  s[(3 * piece + 13):(3 * piece + 40)] <- "G"  # a run that starts right at a boundary
  big <- paste(s, collapse = "")
  seqs <- c(big = big, exact = substr(big, 1, piece + 24), one_more = substr(big, 1, piece + 25), short = "GGGAGGG")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  written <- function(threads, step, ext = ".bedGraph") {
    old <- options(tarnwell.track_threads = threads)
    on.exit(options(old))
    path <- file.path(dir, sprintf("t-%s-%d%s", threads, step, ext))
    tarn_write_track(seqs, path, window = 25, step = step)
    path
  }
  for (step in c(1L, 7L)) {
    one <- written(FALSE, step)
    for (threads in list(TRUE, 3)) {
      expect_identical(unname(tools::md5sum(written(threads, step))), unname(tools::md5sum(one)),
                       label = paste("threads", threads, "step", step))
    }
    t <- utils::read.table(one, skip = 1, sep = "\t", colClasses = c("character", "numeric", "numeric", "numeric"))
    for (chrom in c("big", "exact", "one_more")) {
      w <- tarn_windows(seqs[[chrom]], 25)
      got <- t[t$V1 == chrom, ]
      i <- seq(1, length(w), by = step)
      label <- paste(chrom, "step", step)
      expect_identical(got$V2[-1], got$V3[-nrow(got)], label = label)
      expect_identical(got$V4[findInterval(i + 11, got$V2)], w[i], label = label)
      # merged: no two neighbouring lines have the same value
      expect_false(any(diff(got$V4) == 0), label = label)
    }
  }
  # written over an older track, smaller and then larger than the new one:
  # the file holds the new bytes alone
  fresh <- unname(tools::md5sum(c(written(TRUE, 1L), written(TRUE, 7L))))
  over <- file.path(dir, "over.bedGraph")
  for (step in c(7L, 1L, 7L)) {
    tarn_write_track(seqs, over, window = 25, step = step)
    expect_identical(unname(tools::md5sum(over)), fresh[[if (step == 1L) 1L else 2L]], label = paste("over, step", step))
  }
  # the file just replaced is closed on a thread of this process's; a
  # process forked meanwhile replaces files of its own without waiting for
  # that thread, which it does not have
  if (.Platform$OS.type == "unix" && forks_ok()) {
    child <- parallel::mcparallel({
      tarn_write_track(seqs, over, window = 25, step = 1L)
      "written"
    })
    got <- parallel::mccollect(child, timeout = 60)
    if (is.null(got)) tools::pskill(child$pid)
    expect_identical(unname(unlist(got)), "written")
    expect_identical(unname(tools::md5sum(over)), fresh[[1L]])
  }
  skip_if_not_installed("rtracklayer")
  bw <- c(written(FALSE, 7L, ".bw"), written(3, 7L, ".bw"))
  a <- rtracklayer::import(bw[[1]])
  expect_identical(rtracklayer::import(bw[[2]]), a)
  # fixedStep wig (and so bigWig) too: a value per step, the last one cut
  bg <- t[t$V1 == "big", ]
  bg <- GenomicRanges::GRanges("big", IRanges::IRanges(bg$V2 + 1, bg$V3), score = bg$V4)
  b <- per_base(bg, "big", nchar(big))
  b <- readBin(writeBin(b, raw(), size = 4), "double", length(b), size = 4)
  b[is.nan(b)] <- NA
  expect_identical(per_base(a, "big", nchar(big)), b)
})

test_that("the track threads option is checked before anything is written", {
  path <- tempfile(fileext = ".bedGraph")
  old <- options(tarnwell.track_threads = 1.5)
  on.exit(options(old))
  expect_snapshot(tarn_write_track(c(a = "GGGAGGG"), path, window = 3), error = TRUE)
  expect_false(file.exists(path))
})

test_that("bigWig and bedGraph give the same value at every base, serial or parallel", {
  skip_if_not_installed("rtracklayer")
  skip_if_not_installed("BiocParallel")
  seqs <- c(a = strrep("GGGTTAGGGATCCCATTTTTA", 7), b = strrep("CCCTAAGGGG", 9))
  for (step in c(1L, 4L, 9L)) {
    bw <- tempfile(fileext = ".bw")
    bg <- tempfile(fileext = ".bedGraph")
    tarn_write_track(seqs, bw, window = 10, step = step)
    tarn_write_track(seqs, bg, window = 10, step = step)
    for (chrom in names(seqs)) {
      a <- per_base(rtracklayer::import(bw), chrom, nchar(seqs[[chrom]]))
      b <- per_base(rtracklayer::import(bg), chrom, nchar(seqs[[chrom]]))
      b <- readBin(writeBin(b, raw(), size = 4), "double", length(b), size = 4)
      b[is.nan(b)] <- NA  # bases without a value: NA, which the float round trip made NaN
      expect_identical(a, b, label = paste(chrom, step))
    }
    unlink(c(bw, bg))
  }
  # many records over workers come back in input order
  many <- stats::setNames(vapply(1:20, function(i) strrep(substr("GGGTTAGGGACCCTAAT", 1, 5 + i %% 11), 8), ""),
                          paste0("r", 1:20))
  dir <- tempfile()
  dir.create(dir)
  serial <- file.path(dir, "serial.bedGraph")
  parallel <- file.path(dir, "parallel.bedGraph")
  old <- options(tarnwell.chunk_size = 50)
  on.exit(options(old))
  tarn_write_track(many, serial, window = 10)
  workers <- forked_workers()
  tarn_write_track(many, parallel, window = 10, BPPARAM = workers)
  expect_identical(readLines(parallel), readLines(serial))
  # (a MulticoreParam's workers are threads of this process for sequences
  # in memory; its forks, which are sent them, when asked for)
  local({
    old <- options(tarnwell.fasta_threads = FALSE)
    on.exit(options(old))
    tarn_write_track(many, parallel, window = 10, BPPARAM = workers)
  })
  expect_identical(readLines(parallel), readLines(serial))
  fa <- file.path(dir, "many.fa")
  writeLines(paste0(">", names(many), "\n", many), fa)
  tarn_write_track(tarn_fasta(fa), parallel, window = 10, BPPARAM = workers)
  expect_identical(readLines(parallel), readLines(serial))
  # a bigWig is the same file byte for byte, from workers or from the file
  bws <- file.path(dir, c("serial.bw", "parallel.bw", "fasta.bw"))
  tarn_write_track(many, bws[[1]], window = 10)
  tarn_write_track(many, bws[[2]], window = 10, BPPARAM = workers)
  tarn_write_track(tarn_fasta(fa), bws[[3]], window = 10, BPPARAM = workers)
  expect_length(unique(tools::md5sum(bws)), 1L)
  expect_identical(leftovers(dir), character(0))
  expect_error(tarn_write_track(c(a = "GGG"), file.path(dir, "x.bw"), window = 10), class = "tarnwell_empty_track")
  expect_identical(leftovers(dir), character(0))
  # an empty sequence has no place in a bigWig's sequences
  bw <- file.path(dir, "empty.bw")
  tarn_write_track(c(chr1 = strrep("GGGTTAGGGATCCCATTTTTA", 7), empty = ""), bw, window = 10)
  expect_identical(names(GenomeInfoDb::seqlengths(rtracklayer::BigWigFile(bw))), "chr1")
  # a folder where the bigWig should go: a write error, and nothing left
  folder <- file.path(dir, "folder.bw")
  dir.create(folder)
  expect_error(tarn_write_track(seqs, folder, window = 10), class = "tarnwell_write_error")
  expect_identical(grep("tarnwell-partial", list.files(dir, all.files = TRUE), value = TRUE), character(0))
})

test_that("a bigWig is indexed for browsers: any record and stretch found, zoom levels that summarise the values", {
  skip_if_not_installed("rtracklayer")
  set.seed(12)
  random <- function(n) paste(sample(c("A", "C", "G", "T"), n, TRUE, prob = c(0.2, 0.3, 0.3, 0.2)), collapse = "")
  # 300 records (more than a node of the records' tree holds) and one long
  # enough for more data sections than a node of the index holds
  seqs <- c(stats::setNames(vapply(1:300, function(i) random(20 + i), ""), sprintf("r%03d", 300:1)),
            long = random(6e5))
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bw <- file.path(dir, "g4.bw")
  bg <- file.path(dir, "g4.bedGraph")
  tarn_write_track(seqs, bw, window = 10)
  tarn_write_track(seqs, bg, window = 10)
  t <- utils::read.table(bg, skip = 1, sep = "\t", col.names = c("chrom", "start", "end", "value"),
                         colClasses = c("character", "numeric", "numeric", "numeric"))
  t$value <- readBin(writeBin(t$value, raw(), size = 4), "double", nrow(t), size = 4)
  file <- rtracklayer::BigWigFile(bw)
  expect_identical(GenomeInfoDb::seqlengths(file)[names(seqs)], stats::setNames(as.integer(nchar(seqs)), names(seqs)))
  # every record is found by its name, and a stretch of the long one, with
  # the bedGraph's value at every base
  bg_ranges <- GenomicRanges::GRanges(t$chrom, IRanges::IRanges(t$start + 1, t$end), score = t$value)
  for (chrom in c("r300", "r150", "r001", "long")) {
    n <- nchar(seqs[[chrom]])
    got <- rtracklayer::import(file, which = GenomicRanges::GRanges(chrom, IRanges::IRanges(1, n)))
    expect_identical(per_base(got, chrom, n), per_base(bg_ranges, chrom, n), label = chrom)
  }
  stretch <- GenomicRanges::GRanges("long", IRanges::IRanges(300001, 300400))
  got <- rtracklayer::import(file, which = stretch)
  expect_identical(range(BiocGenerics::start(got)), c(300001L, 300400L))  # a value per base: step 1
  # zoom levels: a record's summary is the bedGraph's, up to single precision
  header <- readBin(bw, "raw", 8)
  expect_gte(readBin(header[7:8], "integer", size = 2, signed = FALSE), 3L)
  whole <- GenomicRanges::GRanges("long", IRanges::IRanges(1, nchar(seqs[["long"]])))
  long <- t[t$chrom == "long", ]
  w <- long$end - long$start
  # (the whole record: exact; quarters: zoom bins that straddle their edges
  # count in both, as in any bigWig)
  expect_equal(vapply(c("mean", "min", "max"), function(type) rtracklayer::summary(file, whole, type = type)[[1]]$score, 0),
               c(mean = sum(w * long$value) / sum(w), min = min(long$value), max = max(long$value)), tolerance = 1e-6)
  edges <- seq(0, nchar(seqs[["long"]]), length.out = 5)
  quarters <- vapply(1:4, function(j) {
    lo <- pmax(long$start, edges[[j]])
    hi <- pmin(long$end, edges[[j + 1]])
    on <- hi > lo
    sum(long$value[on] * (hi - lo)[on]) / sum((hi - lo)[on])
  }, 0)
  expect_equal(rtracklayer::summary(file, whole, size = 4L)[[1]]$score, quarters, tolerance = 0.01)
})

test_that("two records of one name in a FASTA file leave an existing track as it was", {
  fa <- tempfile(fileext = ".fa")
  track <- tempfile(fileext = ".bedGraph")
  on.exit(unlink(c(fa, track)))
  writeLines(c(">chr1", strrep("GGGTTA", 10), ">chr1", strrep("CCCTAA", 10)), fa)
  writeLines("old track", track)
  expect_error(tarn_write_track(tarn_fasta(fa), track, window = 15), "two records are named", class = "tarnwell_bad_fasta")
  expect_identical(readLines(track), "old track")
})

test_that("BED files: whole numbers, gzip for .gz, bad rows refused", {
  hits <- tarn_hits(c(chr1 = "ATATGGGTTAGGGTTAGGGTTAGGGATATCCCTAACCCTAACCCTAACCCAT"), window = 15)
  plain <- tempfile(fileext = ".bed")
  packed <- tempfile(fileext = ".bed.gz")
  tarn_write_bed(hits, plain)
  tarn_write_bed(hits, packed)
  con <- gzfile(packed)
  expect_identical(readLines(con), readLines(plain))
  close(con)
  expect_identical(readBin(packed, "raw", 2), as.raw(c(0x1f, 0x8b)))
  big <- transform(hits, start = start + 1e8, end = end + 1e8)
  tarn_write_bed(big, plain)
  expect_match(readLines(plain), "^chr1\t1000000(04|29)\t1000000(25|50)\t")
  # every count of digits, at its edges (row numbers up to 10 as well)
  edges <- sort(c(1, 2, 10^(1:15), 10^(1:15) + 1, 2^31, 2^53 - 1))
  many <- data.frame(seqname = "chr1", start = edges, end = edges, strand = "+", max_score = 2)
  tarn_write_bed(many, plain)
  expect_identical(readLines(plain),
                   sprintf("chr1\t%.0f\t%.0f\tG4+%d\t500\t+", edges - 1, edges, seq_along(edges)))
  # many rows (megabytes, handed to the writer a buffer at a time): the
  # native lines, plain and gzip, are R's own lines for a connection
  set.seed(7)
  n <- 2e5
  start <- sort(sample.int(5e8, n))
  lots <- data.frame(seqname = rep(c("chr1", "chr2 x", "chrUn_1"), length.out = n), start = start,
                     end = start + sample.int(40, n, TRUE) - 1, strand = sample(c("+", "-"), n, TRUE),
                     max_score = c(sample(-100:100, n - 3, TRUE) / 25, 1.2345, -3.998, 0.002))
  tarn_write_bed(lots, plain)
  tarn_write_bed(lots, packed)
  through <- tempfile(fileext = ".bed")
  con <- file(through, "w")
  tarn_write_bed(lots, con)
  close(con)
  expected <- readLines(through)
  expect_gt(file.size(plain), 4e6)
  expect_identical(readLines(plain), expected)
  con <- gzfile(packed)
  expect_identical(readLines(con), expected)
  close(con)
  # a bad row found after megabytes were written: the old file stays
  lots$strand[n - 1] <- "*"
  cnd <- tryCatch(tarn_write_bed(lots, plain), error = identity)
  expect_match(conditionMessage(cnd), sprintf("row %d ", n - 1), fixed = TRUE)
  expect_identical(readLines(plain), expected)
  expect_identical(list.files(dirname(plain), pattern = "tarnwell-partial"), character(0))
  # chrom names of any length, one after another
  chroms <- c(strrep("a", 31), strrep("b", 32), strrep("c", 33), "d", strrep("e", 70), "f")
  named <- data.frame(seqname = chroms, start = 5, end = 9, strand = "-", max_score = -4)
  tarn_write_bed(named, plain)
  expect_identical(readLines(plain), sprintf("%s\t4\t9\tG4-%d\t1000\t-", chroms, seq_along(chroms)))
  rows <- list(na = transform(hits, start = NA), na_integer = transform(hits, end = NA_integer_),
               reversed = transform(hits, start = end + 1),
               fraction = transform(hits, end = end + 0.5), negative = transform(hits, start = -3),
               strand = transform(hits, strand = "*"))
  for (name in names(rows)) {
    cnd <- tryCatch(tarn_write_bed(rows[[name]], plain), error = identity)
    expect_s3_class(cnd, "tarnwell_bad_argument")
    expect_match(conditionMessage(cnd), "row 1 ", fixed = TRUE, label = name)
  }
  expect_snapshot(tarn_write_bed(rows$reversed, plain), error = TRUE)
})

test_that("tables (the command line's --tsv and --summary): numbers as R writes them, gzip for .gz, whole or absent", {
  edges <- data.frame(d = c(NA, NaN, Inf, -Inf, 0, -0, 1e15, 1e16, -5, 0.1, 1 / 3, 2 / 25, -1e-300, 999999999999999.9),
                      i = c(NA, -2147483647L, 0L, rep(7L, 11)), l = c(NA, TRUE, FALSE, rep(TRUE, 11)),
                      f = factor(c(NA, rep(c("x", "y"), 6), "z")), s = c(NA, "", "caf\u00e9", "a b", rep("q", 10)),
                      stringsAsFactors = FALSE)
  plain <- tempfile(fileext = ".tsv")
  packed <- tempfile(fileext = ".tsv.gz")
  on.exit(unlink(c(plain, packed)))
  Tarnwell:::write_tsv(edges, plain)
  # (bytes outside ASCII shown as their codes: the same in every locale)
  expect_snapshot(writeLines(iconv(readLines(plain, encoding = "UTF-8"), "UTF-8", "ASCII", sub = "byte")))
  Tarnwell:::write_tsv(edges, packed)
  expect_identical(readBin(packed, "raw", 2), as.raw(c(0x1f, 0x8b)))
  con <- gzfile(packed)
  expect_identical(readLines(con, encoding = "UTF-8"), readLines(plain, encoding = "UTF-8"))
  close(con)
  # doubles of every kind, and window means with their rounding noise, in
  # 15 significant digits at most, as write.table() writes them
  set.seed(11)
  x <- c(runif(300), rnorm(300) * 10^sample(-300:300, 300, TRUE), (sample(-100:100, 300, TRUE) / 25) - 0.04)
  Tarnwell:::write_tsv(data.frame(x = x), plain)
  expect_identical(utils::read.delim(plain, colClasses = "numeric")$x, as.numeric(sprintf("%.15g", x)))
  Tarnwell:::write_tsv(data.frame(delta = c(-0.4 - 0.04, 1.68 - 2)), plain)
  expect_identical(readLines(plain), c("delta", "-0.44", "-0.32"))
  # a missing folder, and a full disk where one is at hand
  missing <- file.path(tempfile(), "summary.tsv")
  cnd <- tryCatch(Tarnwell:::write_tsv(edges, missing), error = identity)
  expect_s3_class(cnd, "tarnwell_write_error")
  expect_match(conditionMessage(cnd), missing, fixed = TRUE)
  full <- Sys.getenv("TARNWELL_FULL_DIR")
  if (nzchar(full)) {
    target <- file.path(full, "effects.tsv")
    writeLines("previous", target)
    big <- data.frame(pos = seq_len(1e5) + 0.5, effect = "none")
    expect_error(Tarnwell:::write_tsv(big, target), class = "tarnwell_write_error")
    expect_identical(readLines(target), "previous")
    unlink(target)
    expect_identical(leftovers(full), character(0))
  }
})

test_that("a failed write is an error naming the file, and leaves the old file as it was", {
  skip_on_os("windows")
  hits <- tarn_hits(c(chr1 = "ATATGGGTTAGGGTTAGGGTTAGGGATAT"), window = 15)
  seqs <- c(chr1 = strrep("GGGTTAGGGTTAGGGTTAGGGAAA", 50))
  # /dev/full accepts the open and refuses every write; its folder is /dev,
  # so the temporary file is what fails there: use a folder we cannot write
  dir <- tempfile()
  dir.create(dir)
  old_bed <- file.path(dir, "old.bed")
  old_track <- file.path(dir, "old.bedGraph")
  writeLines("previous", old_bed)
  writeLines("previous", old_track)
  Sys.chmod(dir, "555")
  on.exit(Sys.chmod(dir, "755"), add = TRUE)
  if (file.access(dir, 2L) != 0L) {  # not root
    expect_error(tarn_write_bed(hits, old_bed), class = "tarnwell_write_error")
    expect_error(tarn_write_track(seqs, old_track, window = 15), class = "tarnwell_write_error")
    expect_identical(readLines(old_bed), "previous")
    expect_identical(readLines(old_track), "previous")
  }
  Sys.chmod(dir, "755")
  missing <- file.path(tempfile(), "g4.bed")
  cnd <- tryCatch(tarn_write_bed(hits, missing), error = identity)
  expect_s3_class(cnd, "tarnwell_write_error")
  expect_match(conditionMessage(cnd), missing, fixed = TRUE)
  expect_error(tarn_write_track(seqs, file.path(tempfile(), "g4.bedGraph")), class = "tarnwell_write_error")
  # a full disk: a small file system where one is at hand
  full <- Sys.getenv("TARNWELL_FULL_DIR")
  if (nzchar(full)) {
    target <- file.path(full, "g4.bedGraph")
    writeLines("previous", target)
    long <- c(chr1 = strrep("GGGTTAGGGATCCCATTTTTA", 2e5))
    expect_error(tarn_write_track(long, target, window = 10), class = "tarnwell_write_error")
    expect_identical(readLines(target), "previous")
    bed <- file.path(full, "g4.bed")
    writeLines("previous", bed)
    many <- tarn_hits(strrep("GGGTTAGGGTTAGGGTTAGGGAAAAAAAAAA", 5e4), window = 15)
    expect_error(tarn_write_bed(many, bed), class = "tarnwell_write_error")
    expect_identical(readLines(bed), "previous")
    # a connection: gzip ones not yet opened are written as their path
    # (checked); R would report no failure of an open one. The disk is
    # filled first but for 8 kB, less than the compressed BED needs.
    unlink(file.path(full, "g4.bed.gz"))
    free <- as.numeric(strsplit(system2("df", c("-Pk", full), stdout = TRUE)[[2]], " +")[[1]][[4]]) * 1024
    filler <- file.path(full, "filler")
    writeBin(raw(max(0, free - 8192)), filler)
    con <- gzfile(file.path(full, "g4.bed.gz"))
    expect_error(tarn_write_bed(many, con), class = "tarnwell_write_error")
    close(con)
    expect_false(file.exists(file.path(full, "g4.bed.gz")))
    unlink(filler)
    con <- file(file.path(full, "con.bed"), "w")
    expect_error(tarn_write_bed(many, con), class = "tarnwell_write_error")
    close(con)
    unlink(file.path(full, "con.bed"))
    # a bigWig whose windows fill the disk, and one whose windows fit but
    # whose file does not
    bw <- file.path(full, "g4.bw")
    writeLines("previous", bw)
    cnd <- tryCatch(tarn_write_track(long, bw, window = 10), error = identity)
    expect_s3_class(cnd, "tarnwell_write_error")
    expect_identical(cnd$path, bw)  # the user's file, not a temporary one
    set.seed(3)
    random <- c(chr1 = paste(sample(c("A", "C", "G", "T"), 1e5, TRUE), collapse = ""))
    free <- as.numeric(strsplit(system2("df", c("-Pk", full), stdout = TRUE)[[2]], " +")[[1]][[4]]) * 1024
    writeBin(raw(max(0, free - 4 * 1e5 - 65536)), filler)
    cnd <- tryCatch(tarn_write_track(random, bw, window = 10), error = identity)
    unlink(filler)
    expect_s3_class(cnd, "tarnwell_write_error")
    expect_identical(readLines(bw), "previous")
    unlink(c(target, bed, bw))
    expect_identical(leftovers(full), character(0))
  }
  opened <- gzfile(tempfile(fileext = ".bed.gz"), "w")
  expect_error(tarn_write_bed(hits, opened), "give its path", class = "tarnwell_bad_argument")
  close(opened)
  packed <- tempfile(fileext = ".bed.gz")
  plain <- tempfile(fileext = ".bed")
  con <- gzfile(packed)
  tarn_write_bed(hits, con)
  tarn_write_bed(hits, plain)
  expect_identical(readLines(con), readLines(plain))
  close(con)
  text <- textConnection("lines", "w", local = TRUE)
  tarn_write_bed(hits, text)
  close(text)
  expect_identical(lines, readLines(plain))
  expect_identical(leftovers(dir), character(0))
})

test_that("writes go through symbolic links and keep the permissions of the file they replace", {
  skip_on_os("windows")
  hits <- tarn_hits(c(chr1 = "ATATGGGTTAGGGTTAGGGTTAGGGATAT"), window = 15)
  dir <- tempfile()
  dir.create(file.path(dir, "shared"), recursive = TRUE)
  on.exit(unlink(dir, recursive = TRUE))
  seqs <- c(chr1 = paste0(strrep("AT", 20), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 20)))
  writers <- list(
    bed = function(f) tarn_write_bed(hits, f),
    bedGraph = function(f) tarn_write_track(seqs, f, window = 15),
    tsv = function(f) Tarnwell:::write_tsv(hits, f),
    bw = if (requireNamespace("rtracklayer", quietly = TRUE)) function(f) tarn_write_track(seqs, f, window = 15)
  )
  writers <- Filter(Negate(is.null), writers)
  mode <- function(f) format(file.info(f)$mode)
  for (kind in names(writers)) {
    target <- file.path(dir, "shared", paste0("target.", kind))
    link <- file.path(dir, paste0("link.", kind))
    writeLines("old", target)
    Sys.chmod(target, "664", use_umask = FALSE)
    file.symlink(file.path("shared", basename(target)), link)
    writers[[kind]](link)
    expect_identical(Sys.readlink(link), file.path("shared", basename(target)), label = kind)
    expect_false(identical(readBin(target, "raw", 4), charToRaw("old\n")), label = kind)
    expect_identical(mode(target), "664", label = kind)
    private <- file.path(dir, paste0("private.", kind))
    writeLines("old", private)
    Sys.chmod(private, "600", use_umask = FALSE)
    writers[[kind]](private)
    expect_identical(mode(private), "600", label = kind)
    # a new file gets what file.create() gives; a dangling link its target
    fresh <- file.path(dir, paste0("fresh.", kind))
    writers[[kind]](fresh)
    file.create(reference <- file.path(dir, paste0("reference.", kind)))
    expect_identical(mode(fresh), mode(reference), label = kind)
    dangling <- file.path(dir, paste0("dangling.", kind))
    file.symlink(file.path("shared", paste0("later.", kind)), dangling)
    writers[[kind]](dangling)
    expect_true(file.exists(file.path(dir, "shared", paste0("later.", kind))), label = kind)
    expect_identical(Sys.readlink(dangling), file.path("shared", paste0("later.", kind)), label = kind)
  }
  # a file name of 244 bytes, whose temporary file's name must be cut to fit
  long <- file.path(dir, paste0(strrep("n", 235), ".bedGraph"))
  tarn_write_track(seqs, long, window = 15)
  tarn_write_bed(hits, sub("bedGraph$", "bed", long))
  expect_true(all(file.exists(long, sub("bedGraph$", "bed", long))))
  expect_false(any(grepl("tarnwell-partial", list.files(dir, recursive = TRUE))))
})

test_that("devices and pipes are written in place, and '~' paths are the home folder's", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("mkfifo")), "mkfifo is missing")
  hits <- tarn_hits(c(chr1 = "ATATGGGTTAGGGTTAGGGTTAGGGATAT"), window = 15)
  seqs <- c(chr1 = strrep("GGGTTAGGGTTAGGGTTAGGGAAA", 5))
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # what a reader at the other end of a pipe gets (a forked R reading it),
  # against the same output written to a file
  through_pipe <- function(write, name) {
    fifo <- file.path(dir, name)
    system2("mkfifo", shQuote(fifo))
    reader <- parallel::mcparallel(readLines(fifo))
    write(fifo)
    got <- parallel::mccollect(reader, timeout = 10)
    tools::pskill(reader$pid)
    plain <- file.path(dir, paste0("plain-", name))
    write(plain)
    list(kind = system2("stat", c("-c", "%F", shQuote(fifo)), stdout = TRUE), got = unname(unlist(got)),
         expected = readLines(plain), files = list.files(dir))
  }
  cases <- list(list(name = "g4.bed", write = function(f) tarn_write_bed(hits, f)),
                list(name = "g4.bedGraph", write = function(f) tarn_write_track(seqs, f, window = 15)),
                list(name = "g4.tsv", write = function(f) Tarnwell:::write_tsv(hits[1:4], f)))
  for (case in cases) {
    if (!forks_ok()) {  # the pipe's reader would be a forked R: only the plain file
      case$write(file.path(dir, paste0("plain-", case$name)))
      next
    }
    r <- through_pipe(case$write, case$name)
    expect_identical(r$kind, "fifo")
    expect_identical(r$got, r$expected)
    expect_false(any(grepl("tarnwell-partial", r$files)))
  }
  # a full device takes the open and refuses the writes (as root, one of
  # our own, so that a writer renaming over it could only spoil that one)
  full <- "/dev/full"
  if (file.access("/dev", 2L) == 0L && system2("mknod", c(shQuote(file.path(dir, "full")), "c", "1", "7")) == 0L) {
    full <- file.path(dir, "full")
  }
  expect_error(tarn_write_bed(hits, full), "No space left", class = "tarnwell_write_error")
  expect_identical(system2("stat", c("-c", "%F", shQuote(full)), stdout = TRUE), "character special file")
  # "~" is expanded as R's own functions expand it
  home <- path.expand("~")
  if (identical(Sys.getenv("NOT_CRAN"), "true") && dir.exists(home) && file.access(home, 2L) == 0L) {
    stem <- basename(tempfile("tarnwell-test-"))
    on.exit(unlink(file.path(home, paste0(stem, c(".bed", ".bedGraph")))), add = TRUE)
    tarn_write_bed(hits, file.path("~", paste0(stem, ".bed")))
    tarn_write_track(seqs, file.path("~", paste0(stem, ".bedGraph")), window = 15)
    expect_identical(readLines(file.path(home, paste0(stem, ".bed"))), readLines(file.path(dir, "plain-g4.bed")))
    expect_identical(readLines(file.path(home, paste0(stem, ".bedGraph"))), readLines(file.path(dir, "plain-g4.bedGraph")))
  }
  # outputs made as a whole file refuse a device
  skip_if_not_installed("rtracklayer")
  system2("mkfifo", shQuote(file.path(dir, "g4.bw")))
  expect_snapshot(tarn_write_track(seqs, file.path(dir, "g4.bw"), window = 15), error = TRUE,
                  transform = function(x) gsub(dir, "<dir>", x, fixed = TRUE))
})

test_that("BED rows to standard output are checked before the first line is written", {
  skip_in_child_processes_under_sanitizers()
  # the child prints whether the error named row 2: nothing else may come
  code <- 'h <- data.frame(seqname = "a", start = c(1, 9), end = c(5, 2), strand = "+", max_score = 1)
           cat(grepl("row 2 ", tryCatch(Tarnwell::tarn_write_bed(h, "-"), error = conditionMessage)), "\n")'
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  expect_identical(out, "TRUE ")
})

test_that("SIGINT and SIGTERM while a track is written leave the old file and no temporary file", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  skip_in_child_processes_under_sanitizers()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  target <- file.path(dir, "g4.bedGraph")
  code <- sprintf('library(Tarnwell); set.seed(1); x <- c(chr1 = paste(sample(c("A","C","G","T"), 3e7, TRUE), collapse = ""));
    cat("writing\\n"); tarn_write_track(x, "%s", window = 25)', target)
  for (signal in c(2L, 15L)) {  # SIGINT, SIGTERM
    writeLines("previous", target)
    p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", code), stdout = "|", stderr = "|")
    # wait until the track's temporary file is there: the writing is under way
    deadline <- Sys.time() + 60
    while (p$is_alive() && Sys.time() < deadline && !length(list.files(dir, "tarnwell-partial", all.files = TRUE))) {
      Sys.sleep(0.01)
    }
    expect_true(p$is_alive(), label = signal)
    p$signal(signal)
    p$wait(30000)
    expect_identical(readLines(target, n = 2L), "previous", label = signal)
    expect_identical(setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), "g4.bedGraph"), character(0),
                     label = signal)
  }
})

test_that("SIGTERM while a bigWig is made from its intervals leaves the old file and no temporary file", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  skip_if_not_installed("rtracklayer")
  skip_in_child_processes_under_sanitizers()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  target <- file.path(dir, "g4.bw")
  writeLines("previous", target)
  code <- sprintf('library(Tarnwell); set.seed(1); x <- c(chr1 = paste(sample(c("A","C","G","T"), 1e7, TRUE), collapse = ""));
    tarn_write_track(x, "%s", window = 25)', target)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", code), stdout = "|", stderr = "|")
  # the intervals are complete once their file has its own name; the
  # bigWig is then made from them
  deadline <- Sys.time() + 60
  while (p$is_alive() && Sys.time() < deadline && !length(list.files(dir, "[.]items$", all.files = TRUE))) Sys.sleep(0.02)
  expect_true(p$is_alive())
  p$signal(15L)
  p$wait(30000)
  expect_identical(readLines(target), "previous")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "g4.bw")
})

test_that("BED files: none, ordinary, and names that a genome browser would reject", {
  bed <- tempfile(fileext = ".bed")
  on.exit(unlink(bed))
  tarn_write_bed(tarn_hits("AAAA"), bed)
  expect_identical(readLines(bed), character(0))
  hits <- tarn_hits(c("  chr1 with a description" = "ATATGGGTTAGGGTTAGGGTTAGGGATATCCCTAACCCTAACCCTAACCCAT",
                      chr2 = "CCCTAACCCTAACCCTAACCC"), window = 15)
  tarn_write_bed(hits, bed)
  expect_snapshot(writeLines(readLines(bed)))
  clash <- transform(hits, seqname = c("chr1 a", "chr1 b", "chr2"))
  expect_snapshot(tarn_write_bed(clash, bed), error = TRUE)
  expect_error(tarn_write_bed(clash, bed), class = "tarnwell_bed_chrom")
  blank <- transform(hits, seqname = c("   ", "   ", "chr2"))
  expect_snapshot(tarn_write_bed(blank, bed), error = TRUE)
  # names that differ before the first white space stay apart
  tarn_write_bed(transform(hits, seqname = c("chr1 a", "chr1 a", "chr2 b")), bed)
  expect_identical(sub("\t.*", "", readLines(bed)), c("chr1", "chr1", "chr2"))
})
