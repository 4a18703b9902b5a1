# FASTA input, GRanges output, BiocParallel back ends, tracks, command line.

# A multi-record FASTA from the shipped promoters: soft-masked stretches,
# a record longer than the piece size used below, line width 60.
write_genome <- function(path, gzip = FALSE) {
  set.seed(12)
  lines <- readLines(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
  header <- startsWith(lines, ">")
  seqs <- vapply(split(lines[!header], cumsum(header)[!header]), paste, "", collapse = "")
  seqs <- c(seqs, paste(seqs, collapse = ""), "", strrep("ACGT", 10))
  seqs[2] <- paste0(tolower(substr(seqs[2], 1, 700)), substr(seqs[2], 701, 2000))
  names(seqs) <- c(paste0("chr", 1:6, " some description"), "chrLong", "chrEmpty", "chrShort")
  body <- unlist(lapply(seq_along(seqs), function(k) {
    s <- seqs[[k]]
    c(paste0(">", names(seqs)[k]), if (nzchar(s)) substring(s, seq(1, nchar(s), 60), pmin(seq(1, nchar(s), 60) + 59, nchar(s))))
  }))
  con <- if (gzip) gzfile(path, "w") else file(path, "w")
  writeLines(body, con)
  close(con)
  names(seqs) <- sub(" .*", "", names(seqs))
  seqs
}

test_that("a FASTA file, plain or gzip, gives the regions of its sequences in memory", {
  skip_if_not_installed("Biostrings")
  plain <- tempfile(fileext = ".fa")
  packed <- tempfile(fileext = ".fa.gz")
  on.exit(unlink(c(plain, packed)))
  seqs <- write_genome(plain)
  write_genome(packed, gzip = TRUE)
  for (path in c(plain, packed)) {
    fa <- tarn_fasta(path)
    expect_identical(fa$names, names(seqs))
    for (ignore_case in c(TRUE, FALSE)) {
      expect_identical(tarn_hits(fa, ignore_case = ignore_case, chunk_size = 5000),
                       tarn_hits(seqs, ignore_case = ignore_case))
    }
    expect_identical(tarn_score(fa), tarn_score(seqs))
  }
  # soft-masked bases count only with ignore_case
  masked <- tarn_hits(tarn_fasta(plain), ignore_case = FALSE)
  expect_false(any(masked$seqname == "chr2" & masked$end <= 700))
  # a gzip file's records are listed by its first scan
  gz <- tarn_fasta(packed)
  shown <- function(x, as) sub(x$path, as, capture.output(print(x)), fixed = TRUE)
  expect_snapshot({
    writeLines(shown(tarn_fasta(plain), "genome.fa"))
    writeLines(shown(gz, "genome.fa.gz"))
    invisible(tarn_score(gz))
    writeLines(shown(gz, "genome.fa.gz"))
  })
})

test_that("missing, empty, non-FASTA and cut-off files are errors that name the file", {
  skip_if_not_installed("Biostrings")
  empty <- tempfile(fileext = ".fa")
  file.create(empty)
  text <- tempfile(fileext = ".fa")
  writeLines(c("this is", "not FASTA"), text)
  good <- tempfile(fileext = ".fa.gz")
  write_genome(good, gzip = TRUE)
  bytes <- readBin(good, "raw", file.size(good))
  cut <- tempfile(fileext = ".fa.gz")
  writeBin(bytes[seq_len(length(bytes) - 12)], cut)
  on.exit(unlink(c(empty, text, good, cut)))
  # a gzip file is checked as it is read: the cut shows before any result
  for (path in c(file.path(tempdir(), "no-such.fa"), empty, text, cut)) {
    cnd <- tryCatch(tarn_hits(tarn_fasta(path)), error = identity)
    expect_s3_class(cnd, "tarnwell_bad_fasta")
    expect_match(conditionMessage(cnd), basename(path), fixed = TRUE)
  }
  expect_s3_class(tarn_fasta(good), "tarnwell_fasta")
  expect_error(tarn_fasta(42), class = "tarnwell_bad_argument")
})

test_that("GRanges hold the regions, their scores and every sequence's length", {
  skip_if_not_installed("GenomicRanges")
  seqs <- c(a = "ATATGGGTTAGGGTTAGGGTTAGGGATATCCCTAACCCTAACCCTAACCCAT", none = "ACGTACGT")
  df <- tarn_hits(seqs, window = 15)
  gr <- tarn_hits(seqs, window = 15, as = "GRanges")
  expect_s4_class(gr, "GRanges")
  expect_identical(as.character(GenomicRanges::seqnames(gr)), df$seqname)
  expect_identical(BiocGenerics::start(gr), df$start)
  expect_identical(BiocGenerics::end(gr), df$end)
  expect_identical(as.character(BiocGenerics::strand(gr)), df$strand)
  expect_identical(gr$score, df$score)
  expect_identical(gr$max_score, df$max_score)
  expect_identical(gr$sequence, df$sequence)
  expect_identical(GenomeInfoDb::seqlengths(gr), c(a = 52L, none = 8L))
  bed_df <- tempfile(fileext = ".bed")
  bed_gr <- tempfile(fileext = ".bed")
  on.exit(unlink(c(bed_df, bed_gr)))
  tarn_write_bed(df, bed_df)
  tarn_write_bed(gr, bed_gr)
  expect_identical(readLines(bed_gr), readLines(bed_df))
  expect_error(tarn_hits(seqs, as = "IRanges"), class = "tarnwell_bad_argument")
  expect_error(tarn_hits(c(a = "GGG", a = "CCC"), as = "GRanges"), class = "tarnwell_bad_argument")
})

test_that("BiocParallel back ends give the serial result, in input order", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("Biostrings")
  path <- tempfile(fileext = ".fa")
  on.exit(unlink(path))
  seqs <- write_genome(path)
  fa <- tarn_fasta(path)
  serial <- tarn_hits(fa, threshold = 1.2, chunk_size = 3000)
  params <- list(BiocParallel::SerialParam())
  if (!identical(Sys.getenv("TARNWELL_SANITIZER_RUN"), "true")) {
    # socket workers are new R processes (see skip_in_child_processes_under_sanitizers())
    params <- c(params, list(BiocParallel::SnowParam(2)))
  }
  if (.Platform$OS.type == "unix") params <- c(params, list(BiocParallel::MulticoreParam(4)))
  for (param in params) {
    label <- class(param)[[1]]
    expect_identical(tarn_hits(fa, threshold = 1.2, chunk_size = 3000, BPPARAM = param), serial, label = label)
    expect_identical(tarn_hits(seqs, threshold = 1.2, chunk_size = 3000, BPPARAM = param), serial, label = label)
    expect_identical(tarn_score(fa, BPPARAM = param), tarn_score(seqs), label = label)
  }
  expect_error(tarn_hits(seqs, BPPARAM = 2), class = "tarnwell_bad_argument")
  skip_on_os("windows")
  # sequences in memory with a MulticoreParam: spread over threads of this
  # process, the same result, the same error for a byte that is no base
  set.seed(9)
  many <- vapply(1:30, function(i) random_g4_sequence(1e5, motifs = 30), "")
  names(many) <- paste0("s", 1:30)
  four <- BiocParallel::MulticoreParam(4)
  expect_identical(tarn_hits(many, BPPARAM = four), tarn_hits(many))
  expect_identical(tarn_hits(many, BPPARAM = four, sequence = FALSE), tarn_hits(many, sequence = FALSE))
  expect_identical(tarn_score(many, BPPARAM = four), tarn_score(many))
  many[[17]] <- paste0(substr(many[[17]], 1, 5000), "\u00e9", substring(many[[17]], 5001))
  expect_identical(tryCatch(tarn_hits(many, BPPARAM = four), error = conditionMessage),
                   tryCatch(tarn_hits(many), error = conditionMessage))
})

test_that("socket workers that cannot load the package say so, and how to give them its library", {
  skip_if_not_installed("BiocParallel")
  skip_in_child_processes_under_sanitizers()
  here <- normalizePath(dirname(system.file(package = "Tarnwell")))
  skip_if(here %in% normalizePath(c(.Library, .Library.site)), "the package is installed where every R process looks")
  # workers started with no user library: BiocParallel (in the site
  # library) loads, this package does not
  empty <- tempfile()
  dir.create(empty)
  old <- Sys.getenv(c("R_LIBS", "R_LIBS_USER"), unset = NA)
  on.exit({
    for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
    unlink(empty, recursive = TRUE)
  })
  Sys.setenv(R_LIBS = empty, R_LIBS_USER = empty)
  seqs <- c(a = strrep("GGGTTA", 20), b = strrep("ACGT", 40))
  err <- expect_error(tarn_hits(seqs, chunk_size = 50, BPPARAM = BiocParallel::SnowParam(2)),
                      class = "tarnwell_worker_library")
  expect_match(conditionMessage(err), "cannot load the package Tarnwell", fixed = TRUE)
  expect_match(conditionMessage(err), here, fixed = TRUE)
})

# The track's value at each stated position, from bedGraph lines read in R
bedgraph_values <- function(path, chrom) {
  lines <- readLines(path)
  expect_match(lines[[1]], "^track type=bedGraph")
  t <- utils::read.table(text = lines[-1], sep = "\t", col.names = c("chrom", "start", "end", "value"),
                         colClasses = c("character", "numeric", "numeric", "numeric"))
  t <- t[t$chrom == chrom, ]
  value <- rep(NA_real_, max(t$end))
  for (k in seq_len(nrow(t))) value[(t$start[k] + 1):t$end[k]] <- t$value[k]
  value
}

test_that("tracks report window i over the step bases from its centre", {
  seqs <- c(chr1 = paste0(strrep("AT", 30), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 31), "CCCTAACCCTAACCC"),
            chr2 = strrep("GGGA", 40))
  for (step in c(1L, 3L, 7L)) {
    for (window in c(1L, 15L, 24L)) {
      path <- tempfile(fileext = ".bedGraph")
      tarn_write_track(seqs, path, window = window, step = step)
      for (chrom in names(seqs)) {
        w <- tarn_windows(seqs[[chrom]], window = window)
        i <- seq(1, length(w), by = step)
        centre <- i + (window - 1) %/% 2
        got <- bedgraph_values(path, chrom)
        expect_identical(got[centre], w[i], label = sprintf("%s, window %d, step %d", chrom, window, step))
        # each value covers [centre, centre + step - 1], cut at the end
        expect_equal(length(got), min(nchar(seqs[[chrom]]), centre[length(centre)] + step - 1))
      }
      unlink(path)
    }
  }
  path <- tempfile(fileext = ".bg")
  on.exit(unlink(path))
  tarn_write_track(c(chr1 = strrep("GGGTTA", 5)), path, window = 6, step = 2)
  expect_snapshot(writeLines(readLines(path)))
  expect_error(tarn_write_track(seqs, tempfile(fileext = ".txt")), class = "tarnwell_bad_argument")
  expect_error(tarn_write_track(seqs, path, step = 0), class = "tarnwell_bad_argument")
})

test_that("bigWig and parallel tracks read back through rtracklayer", {
  skip_if_not_installed("rtracklayer")
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("Biostrings")
  fasta <- tempfile(fileext = ".fa")
  bw <- tempfile(fileext = ".bw")
  bg <- tempfile(fileext = ".bedGraph")
  bg2 <- tempfile(fileext = ".bedGraph")
  on.exit(unlink(c(fasta, bw, bg, bg2)))
  seqs <- write_genome(fasta)
  fa <- tarn_fasta(fasta)
  tarn_write_track(fa, bw, step = 3)
  tarn_write_track(fa, bg, step = 3)
  workers <- if (.Platform$OS.type == "unix") BiocParallel::MulticoreParam(2) else BiocParallel::SnowParam(2)
  tarn_write_track(fa, bg2, step = 3, BPPARAM = workers)
  expect_identical(readLines(bg2), readLines(bg))
  track <- rtracklayer::import(bw)
  from_bg <- rtracklayer::import(bg)
  for (chrom in c("chr1", "chrLong", "chrShort")) {
    w <- tarn_windows(seqs[[chrom]])
    i <- seq(1, length(w), by = 3)
    centre <- i + 12L
    single <- readBin(writeBin(w[i], raw(), size = 4), "double", length(i), size = 4)
    for (r in list(list(track, single), list(from_bg, w[i]))) {
      t <- r[[1]][as.character(GenomicRanges::seqnames(r[[1]])) == chrom]
      value <- rep(NA_real_, max(BiocGenerics::end(t)))
      value[unlist(mapply(seq, BiocGenerics::start(t), BiocGenerics::end(t)))] <-
        rep(t$score, BiocGenerics::width(t))
      expect_identical(value[centre], r[[2]], label = chrom)
    }
  }
})
