# The streaming FASTA reader: compression, the FASTA rules, refused files.

fixture <- function(name) test_path("fixtures", name)

# Writes bytes (a string or raw vector) to a new file and returns its path.
bytes_file <- function(x, ext = ".fa") {
  path <- tempfile(fileext = ext)
  writeBin(if (is.character(x)) charToRaw(x) else x, path)
  path
}

gzip_bytes <- function(text) {
  path <- tempfile(fileext = ".gz")
  con <- gzfile(path, "wb")
  writeBin(charToRaw(text), con)
  close(con)
  on.exit(unlink(path))
  readBin(path, "raw", file.size(path))
}

# The text as a bgzip file's bytes, a block of its own for each stretch
# that starts at a byte (1-based) of `cuts`: each block is a gzip member
# made by gzfile(), given bgzip's block-size field, and the file ends with
# bgzip's end-of-file block. Also gives where each block starts (0-based).
bgzip_blocks <- function(text, cuts) {
  bytes <- charToRaw(text)
  cuts <- sort(unique(c(1, cuts[cuts > 1 & cuts <= length(bytes)])))
  ends <- c(cuts[-1L] - 1, length(bytes))
  blocks <- lapply(seq_along(cuts), function(k) {
    member <- gzip_bytes(rawToChar(bytes[cuts[[k]]:ends[[k]]]))
    stopifnot(member[[4]] == as.raw(0))  # gzfile() writes no optional header fields
    size <- length(member) + 8 - 1  # BSIZE: the block's length less one
    c(member[1:3], as.raw(4), member[5:10], as.raw(c(6, 0, 66, 67, 2, 0, size %% 256, size %/% 256)),
      member[-(1:10)])
  })
  eof <- as.raw(c(0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43, 2, 0, 0x1b, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0))
  list(bytes = c(unlist(blocks), eof), starts = cumsum(c(0, lengths(blocks)))[seq_along(blocks)])
}

# The records of a FASTA text, parsed in R (LF line ends, no white space).
records_of <- function(text) {
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  header <- startsWith(lines, ">")
  body <- vapply(split(lines, cumsum(header)), function(l) paste(l[-1], collapse = ""), "")
  stats::setNames(body, sub("^>[[:space:]]*([^[:space:]]*).*", "\\1", lines[header]))
}

g4 <- "GGGTTAGGGTTAGGGTTAGGG"
small_genome <- paste0(">one first record\n", strrep("AT", 20), g4, "ATAT\nccctaaccctaaccctaaccc", strrep("TA", 10),
                       "\n>two\n\n>three\n", strrep(paste0(g4, "AAAAAAAAAAA\n"), 6))

test_that("plain, gzip, multi-member gzip and bgzip files give the regions of the bases in memory", {
  want <- records_of(small_genome)
  gz <- gzip_bytes(small_genome)
  halves <- c(gzip_bytes(substr(small_genome, 1, 100)), gzip_bytes(substr(small_genome, 101, nchar(small_genome))))
  files <- c(plain = bytes_file(small_genome), gzip = bytes_file(gz, ".fa.gz"),
             members = bytes_file(halves, ".fa.gz"), empty_member = bytes_file(c(gz, gzip_bytes("")), ".fa.gz"))
  on.exit(unlink(files))
  for (kind in names(files)) {
    fa <- tarn_fasta(files[[kind]])
    for (ignore_case in c(TRUE, FALSE)) {
      expect_identical(tarn_hits(fa, window = 15, ignore_case = ignore_case),
                       tarn_hits(want, window = 15, ignore_case = ignore_case), label = kind)
    }
    expect_identical(tarn_score(fa), tarn_score(want), label = kind)
    expect_identical(fa$names, names(want), label = kind)
    expect_identical(fa$lengths, as.numeric(nchar(want)), label = kind)
  }
  # the shipped promoters as one bgzip block, and as two gzip members
  promoters <- tarn_hits(tarn_fasta(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell")))
  for (name in c("one-block.fa.bgz", "two-members.fa.gz")) {
    expect_identical(tarn_hits(tarn_fasta(fixture(name))), promoters, label = name)
  }
})

test_that("bgzip read with libdeflate or zlib alone gives the same regions and refusals", {
  text <- paste0(">a\n", strrep(paste0(g4, "ACGTTGCAACGT\n"), 400), ">b\n", strrep("ccctaaccctaaccctaaccc\n", 300))
  bgz <- bgzip_blocks(text, seq(1, nchar(text), 3000))
  damaged <- bgz$bytes
  at <- bgz$starts[[2]] + 30
  damaged[[at]] <- xor(damaged[[at]], as.raw(0x24))
  files <- c(whole = bytes_file(bgz$bytes, ".fa.bgz"), damaged = bytes_file(damaged, ".fa.bgz"))
  on.exit(unlink(files))
  read <- function(path, zlib_alone) {
    old <- Sys.getenv("TARNWELL_NO_LIBDEFLATE")
    on.exit(Sys.setenv(TARNWELL_NO_LIBDEFLATE = old))
    Sys.setenv(TARNWELL_NO_LIBDEFLATE = if (zlib_alone) "true" else "")
    tryCatch(tarn_hits(tarn_fasta(path), window = 15), tarnwell_bad_fasta = conditionMessage)
  }
  expect_identical(read(files[["whole"]], FALSE), tarn_hits(records_of(text), window = 15))
  expect_identical(read(files[["whole"]], TRUE), read(files[["whole"]], FALSE))
  refused <- read(files[["damaged"]], FALSE)
  expect_type(refused, "character")
  expect_identical(read(files[["damaged"]], TRUE), refused)
})

test_that("bgzip files are read in parallel from their records' blocks", {
  skip_bioconductor_under_valgrind()
  skip_if_not_installed("BiocParallel")
  fa <- tarn_fasta(fixture("genome.fa.bgz"))
  expect_identical(fa$names, c("chrA", "chrB", "chrC", "chrD", "chrE"))
  expect_gt(length(unique(Tarnwell:::fasta_known(fa)$member)), 2)  # records start in several blocks
  serial <- tarn_hits(fa, threshold = 1.2)
  expect_gt(nrow(serial), 100)
  params <- list(BiocParallel::SerialParam())
  if (.Platform$OS.type == "unix") params <- c(params, list(BiocParallel::MulticoreParam(2)))
  for (param in params) {
    expect_identical(tarn_hits(fa, threshold = 1.2, chunk_size = 5e4, BPPARAM = param), serial)
    expect_identical(tarn_score(fa, BPPARAM = param), tarn_score(fa))
  }
  # not listed yet: read by shares of its bytes, which fall inside blocks
  skip_on_os("windows")
  old <- options(tarnwell.fasta_share = 5000, tarnwell.fasta_threads = TRUE)
  on.exit(options(old))
  for (threads in c(TRUE, if (forks_ok()) FALSE)) {
    options(tarnwell.fasta_threads = threads)
    got <- tarn_hits(tarn_fasta(fixture("genome.fa.bgz")), threshold = 1.2, BPPARAM = BiocParallel::MulticoreParam(4))
    expect_identical(got, serial, label = threads)
  }
})

test_that("plain and bgzip files are read in parallel by shares of their bytes, without a listing pass", {
  skip_bioconductor_under_valgrind()
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")  # forked workers
  set.seed(5)
  # records of every size, one much longer than a share, an empty one and an
  # unnamed one, CRLF line ends in part
  sizes <- c(sample(0:3000, 30, TRUE), 40000, 0, sample(0:3000, 10, TRUE))
  body <- vapply(sizes, function(n) {
    s <- paste(sample(c("A", "C", "G", "T", "GGGTTA"), n %/% 2 + 1, TRUE), collapse = "")
    paste(substring(s, seq(1, nchar(s), 60), seq(60, nchar(s) + 59, 60)), collapse = "\n")
  }, "")
  names <- sprintf("r%d", seq_along(sizes))
  names[[7]] <- ""
  text <- paste0(">", names, " some description\n", body, "\n", collapse = "")
  text <- paste0(substr(text, 1, 20000), gsub("\n", "\r\n", substring(text, 20001), fixed = TRUE))
  text <- sub(">r10 some description", ">r10 a>b", text, fixed = TRUE)  # a '>' that starts no record
  path <- bytes_file(text)
  on.exit(unlink(path))
  serial <- tarn_hits(tarn_fasta(path), threshold = 1.2)
  scores <- tarn_score(tarn_fasta(path))
  # a share holds the records whose '>' lies in it: [from, to), 0-based bytes
  # the line end before each header (1-based) is the header's '>' (0-based)
  at <- as.vector(gregexpr("\n>", text)[[1]])
  at <- c(0, at)
  o <- at[[20]]  # record 20's '>'
  share_names <- function(from, to) {
    Tarnwell:::fasta_scan(tarn_fasta(path), Tarnwell:::scan_options(25L), bytes = c(from, to))$names
  }
  expect_identical(share_names(o, o + 1), "r20")
  expect_identical(share_names(o + 1, at[[22]]), "r21")
  expect_identical(share_names(o - 1, o), character(0))
  expect_identical(tail(share_names(0, o), 1), "r19")
  expect_identical(share_names(o + 1, o + 2), character(0))
  expect_identical(share_names(at[[42]] + 1, nchar(text)), character(0))

  # bgzip: a share holds the records whose '>' lies in a block that starts
  # in it. Blocks of 700 bytes, one starting at record 20's '>' (a record
  # start, known only from the block before) and one at the '>' inside r10's
  # header (no record start)
  inner <- regexpr("a>b", text, fixed = TRUE) + 1
  cuts <- sort(unique(c(seq(1, nchar(text), 700), o + 1, inner)))
  bgz <- bgzip_blocks(text, cuts)
  bgz_path <- bytes_file(bgz$bytes, ".fa.bgz")
  on.exit(unlink(bgz_path), add = TRUE)
  block_of <- function(byte) findInterval(byte, cuts - 1)  # the block holding a 0-based text byte
  in_block <- function(b) tarn_fasta(path)$names[block_of(at) %in% b]
  starts <- bgz$starts
  share_names <- function(from, to) {
    Tarnwell:::fasta_scan(tarn_fasta(bgz_path), Tarnwell:::scan_options(25L), bytes = c(from, to))$names
  }
  b20 <- block_of(o)
  expect_identical(share_names(starts[[b20]], starts[[b20]] + 1), in_block(b20))
  expect_identical(in_block(b20)[[1]], "r20")
  expect_identical(share_names(starts[[b20]] - 1, starts[[b20]]), character(0))
  expect_identical(share_names(starts[[b20 - 1]], starts[[b20]]), in_block(b20 - 1))
  b10 <- block_of(inner - 1)
  expect_identical(share_names(starts[[b10]], starts[[b10 + 1]]), in_block(b10))
  expect_identical(share_names(1, length(bgz$bytes)), in_block(2:length(cuts)))
  # a plain gzip member among the blocks: no share can be found past it, so
  # the file is read whole by one process
  split_at <- nchar(text) %/% 2
  mixed <- c(bgzip_blocks(substr(text, 1, split_at - 1), cuts)$bytes, gzip_bytes(substr(text, split_at, split_at + 999)),
             bgzip_blocks(substring(text, split_at + 1000), cuts)$bytes)
  mixed_path <- bytes_file(mixed, ".fa.bgz")
  on.exit(unlink(mixed_path), add = TRUE)
  expect_identical(tarn_fasta(mixed_path)$compression, "bgzip")

  old <- options(tarnwell.fasta_share = 5000, tarnwell.fasta_threads = TRUE)
  on.exit(options(old), add = TRUE)
  # shares read by threads of this process (a MulticoreParam), or as tasks
  # of the back end
  for (threads in c(TRUE, if (forks_ok()) FALSE)) {
    options(tarnwell.fasta_threads = threads)
    for (file in c(path, bgz_path, mixed_path)) {
      for (workers in c(2, 7)) {
        fa <- tarn_fasta(file)
        got <- tarn_hits(fa, threshold = 1.2, BPPARAM = BiocParallel::MulticoreParam(workers))
        expect_identical(got, serial, label = paste(file, workers, threads))
        expect_identical(tarn_score(tarn_fasta(file), BPPARAM = BiocParallel::MulticoreParam(workers)), scores)
        expect_identical(Tarnwell:::fasta_known(fa)$lengths, tarn_fasta(file)$lengths)  # the shares listed them
      }
    }
  }
  # once the records are listed, a MulticoreParam's shares are still read
  # by threads: the back end's workers are never started
  options(tarnwell.fasta_threads = TRUE)
  listed <- tarn_fasta(path)
  invisible(listed$names)
  local({
    testthat::local_mocked_bindings(run_tasks = function(...) stop("workers were started"), .package = "Tarnwell")
    expect_identical(tarn_hits(listed, threshold = 1.2, BPPARAM = BiocParallel::MulticoreParam(2)), serial)
  })
  # faults are reported as a serial read reports them, record and line; a
  # bgzip file cut short is refused whichever worker meets the cut
  faults <- list(digit = sub("(>r31 [^\n]*\r\n([ACGT]+\r\n){100}[ACGT]{10})[ACGT]", "\\17", text),
                 duplicate = sub(">r40 ", ">r3 ", text, fixed = TRUE))
  expect_false(any(vapply(faults, identical, NA, text)))
  bad_files <- c(lapply(faults, bytes_file),
                 lapply(faults, function(f) bytes_file(bgzip_blocks(f, seq(1, nchar(f), 700))$bytes, ".fa.bgz")),
                 list(cut = bytes_file(head(bgz$bytes, -28), ".fa.bgz"),
                      corrupt = bytes_file(bgz$bytes[-(starts[[b20]] + 30)], ".fa.bgz"),
                      after_eof = bytes_file(c(bgz$bytes, gzip_bytes(">late\nACGT\n")), ".fa.bgz")))
  on.exit(unlink(unlist(bad_files)), add = TRUE)
  for (name in names(bad_files)) {
    bad <- bad_files[[name]]
    want <- tryCatch(tarn_hits(tarn_fasta(bad)), error = conditionMessage)
    for (threads in c(TRUE, if (forks_ok()) FALSE)) {
      options(tarnwell.fasta_threads = threads)
      got <- tryCatch(tarn_hits(tarn_fasta(bad), BPPARAM = BiocParallel::MulticoreParam(3)), error = identity)
      expect_s3_class(got, "tarnwell_bad_fasta")
      expect_identical(conditionMessage(got), want, label = paste(name, threads))
    }
  }
})

test_that("threads reading shares stop when their job is freed mid-read, as an interrupt frees it", {
  status <- "/proc/self/status"
  skip_if_not(file.exists(status), "no /proc/self/status to count threads")
  threads <- function() as.integer(sub("\\D*", "", grep("^Threads:", readLines(status), value = TRUE)))
  set.seed(3)
  body <- paste(sample(c("A", "C", "G", "T", "GGGTTA"), 2e6, TRUE), collapse = "")
  path <- bytes_file(paste0(">a\n", body, "\n>b\n", body, "\n"))
  on.exit(unlink(path))
  fa <- tarn_fasta(path)
  opts <- Tarnwell:::scan_options(25L, 38L)
  opts$threads <- 2L
  cuts <- c(0, fa$stamp[[1]] / 2, fa$stamp[[1]])
  valgrind <- identical(Sys.getenv("TARNWELL_VALGRIND"), "true")
  before <- threads()
  for (steps in 0:1) {
    job <- Tarnwell:::native("fasta_shares", fa$path, fa$stamp, cuts, opts)
    # the two threads asked for, a share each, both still reading; valgrind
    # runs one thread at a time, so there a share may be read to its end
    # before R looks
    if (valgrind) expect_lte(threads(), before + 2L) else expect_identical(threads(), before + 2L)
    for (i in seq_len(steps)) Tarnwell:::native("fasta_step", job)
    Tarnwell:::native("fasta_free", job)
    expect_identical(threads(), before, label = steps)
  }
  # and the same job run to its end: each share's result
  parts <- Tarnwell:::fasta_scan_threads(fa, opts, cuts)
  expect_identical(vapply(parts, function(p) p$names, ""), c("a", "b"))
  whole <- Tarnwell:::fasta_scan(fa, opts)$regions
  of_b <- lapply(whole, `[`, whole$seq == 2L)
  of_b$seq <- of_b$seq - 1L
  expect_gt(length(of_b$seq), 100)
  expect_identical(parts[[2]]$regions, of_b)
})

test_that("line ends, white space, case and empty records follow the FASTA rules", {
  want <- records_of(small_genome)
  variants <- list(
    crlf = gsub("\n", "\r\n", small_genome, fixed = TRUE),
    cr = gsub("\n", "\r", small_genome, fixed = TRUE),
    blanks = paste0("\n \n", gsub("\n", " \t\n\n", small_genome, fixed = TRUE)),
    spaced = gsub("TTA", "T T\tA", small_genome, fixed = TRUE),
    no_final_newline = sub("\n$", "", small_genome)
  )
  for (name in names(variants)) {
    path <- bytes_file(variants[[name]])
    expect_identical(tarn_hits(tarn_fasta(path), window = 15), tarn_hits(want, window = 15), label = name)
    expect_identical(tarn_fasta(path)$lengths, as.numeric(nchar(want)), label = name)
    unlink(path)
  }
  # gap and stop characters are bases; names are the header's first word
  path <- bytes_file(">  padded name\nGG-G.G*\n")
  on.exit(unlink(path))
  expect_identical(tarn_fasta(path)$names, "padded")
  tabbed <- bytes_file(">chr1\tsome description\nGGGT\n")
  on.exit(unlink(tabbed), add = TRUE)
  expect_identical(tarn_fasta(tabbed)$names, "chr1")
  expect_identical(tarn_fasta(path)$lengths, 7)
  # records without a name are called by their position, in hits and tracks alike
  unnamed <- bytes_file(">\nGGGTTAGGGTTAGGGTTAGGG\n>\nCCCTAACCCTAACCCTAACCC\n")
  track <- tempfile(fileext = ".bedGraph")
  on.exit(unlink(c(unnamed, track)), add = TRUE)
  expect_identical(unique(tarn_hits(tarn_fasta(unnamed), window = 15)$seqname), c("seq1", "seq2"))
  tarn_write_track(tarn_fasta(unnamed), track, window = 15, step = 10)
  expect_identical(sub("\t.*", "", readLines(track)[-1]), c("seq1", "seq2"))
})

test_that("bytes that are not sequence, and duplicate names, are refused with the record and line", {
  cases <- list(
    digit = ">a\nACGT\nAC3T\n",
    control = ">a\nACGT\n>b\nAC\001\n",
    nul_sequence = c(charToRaw(">a\nAC"), as.raw(0), charToRaw("GT\n")),
    nul_header = c(charToRaw(">a"), as.raw(0), charToRaw("b\nACGT\n")),
    del_header = c(charToRaw(">a"), as.raw(0x7f), charToRaw("\nACGT\n")),
    non_ascii = ">a\nACG\u00e9T\n",
    greater_inside = ">a\nAC>GT\n",
    no_header = "ACGT\n>a\nACGT\n",
    no_records = "\n\n  \n",
    duplicate = ">a x\nACGT\n>b\nGG\n>a y\nCC\n"
  )
  for (name in names(cases)) {
    path <- bytes_file(cases[[name]])
    cnd <- tryCatch(tarn_hits(tarn_fasta(path)), error = identity)
    expect_s3_class(cnd, "tarnwell_bad_fasta")
    expect_match(conditionMessage(cnd), basename(path), fixed = TRUE, label = name)
    unlink(path)
  }
  shown <- function(text) {
    path <- bytes_file(text)
    on.exit(unlink(path))
    cnd <- tryCatch(tarn_hits(tarn_fasta(path)), error = identity)
    writeLines(sub(path, "<file>", conditionMessage(cnd), fixed = TRUE))
  }
  expect_snapshot({
    shown(cases$digit)
    shown(cases$nul_sequence)
    shown(cases$duplicate)
    shown(cases$no_header)
  })
})

test_that("errors name the right line in files of long lines, whatever their line ends", {
  # 30 lines of 60 bases after the header; a digit on sequence line 17 (file line 18)
  set.seed(7)
  lines <- vapply(1:30, function(i) paste(sample(c("A", "C", "G", "T"), 60, TRUE), collapse = ""), "")
  substr(lines[[17]], 41, 41) <- "7"
  ends <- list(lf = "\n", crlf = "\r\n", cr = "\r", mixed = rep(c("\r", "\n"), 15), blank_lines = "\n\n")
  for (name in names(ends)) {
    end <- rep_len(ends[[name]], 30)
    path <- bytes_file(paste0(">a\n", paste0(lines, end, collapse = "")))
    cnd <- tryCatch(tarn_hits(tarn_fasta(path)), error = identity)
    line <- if (name == "blank_lines") 2 * 17 else 18
    expect_match(conditionMessage(cnd), sprintf("record \"a\", line %d, column 41.", line), fixed = TRUE, label = name)
    unlink(path)
  }
})

test_that("every cut of a gzip file, and bytes after its last member, are refused", {
  whole <- gzip_bytes(small_genome)
  two <- c(gzip_bytes(substr(small_genome, 1, 100)), gzip_bytes(substr(small_genome, 101, nchar(small_genome))))
  boundary <- length(gzip_bytes(substr(small_genome, 1, 100)))
  cuts <- list(whole = seq_len(length(whole) - 1), two = setdiff(seq_len(length(two) - 1), boundary))
  if (identical(Sys.getenv("TARNWELL_SMALL_TESTS"), "true")) {
    cuts <- lapply(cuts, function(k) unique(c(k[seq(1, length(k), by = 7)], utils::tail(k, 12))))
  }
  path <- tempfile(fileext = ".fa.gz")
  on.exit(unlink(path))
  for (name in names(cuts)) {
    bytes <- if (name == "whole") whole else two
    for (k in cuts[[name]]) {
      writeBin(bytes[seq_len(k)], path)
      expect_error(tarn_hits(tarn_fasta(path)), class = "tarnwell_bad_fasta", label = paste(name, k))
    }
  }
  for (tail in list(as.raw(0), as.raw(c(0x1f, 0x8b)), charToRaw(">more\nACGT\n"))) {
    writeBin(c(whole, tail), path)
    expect_error(tarn_hits(tarn_fasta(path)), class = "tarnwell_bad_fasta")
  }
  # a bgzip file without its end-of-file block ends at a block boundary:
  # cut short all the same
  cnd <- tryCatch(tarn_hits(tarn_fasta(fixture("no-eof.fa.bgz"))), error = identity)
  expect_s3_class(cnd, "tarnwell_bad_fasta")
  expect_match(conditionMessage(cnd), "end-of-file block")
})

test_that("a file that changes after tarn_fasta() or while it is read is refused", {
  path <- tempfile(fileext = ".fa")
  on.exit(unlink(path))
  s <- strrep("GGGTTAGGGTTAGGGTTAGGGAAAAAAAAAA", 20)
  writeLines(c(">a", s, ">b", s, ">c", s), path)
  fa <- tarn_fasta(path)
  Sys.sleep(0.01)
  writeLines(c(">a", s, ">b", substr(s, 1, 100), ">c", s), path)
  expect_error(tarn_hits(fa), class = "tarnwell_bad_fasta")
  expect_error(tarn_score(fa), class = "tarnwell_bad_fasta")
  expect_error(tarn_windows(tarn_fasta(path)), class = "tarnwell_bad_argument")  # three records
  # changed while read: after the first record is handed over
  fa <- tarn_fasta(path)
  grow <- function(k, text) if (k == 1) cat(">d\nACGT\n", file = path, append = TRUE)
  expect_error(Tarnwell:::fasta_each(fa, 1:3, grow), class = "tarnwell_bad_fasta")
})

test_that("records are handed over one at a time, in the order asked for", {
  path <- bytes_file(small_genome)
  on.exit(unlink(path))
  want <- records_of(small_genome)
  for (fa in list(tarn_fasta(path), tarn_fasta(bytes_file(gzip_bytes(small_genome), ".fa.gz")))) {
    src <- Tarnwell:::fasta_source(fa)
    expect_identical(src$get(c(3, 1)), unname(want[c(3, 1)]))
    expect_identical(src$get(2), "")
  }
})

test_that("variants read their references from plain, gzip and bgzip files alike", {
  fa <- tarn_fasta(fixture("genome.fa.bgz"))
  set.seed(21)
  seqs <- Tarnwell:::fasta_source(fa)$get(c(1, 4))
  names(seqs) <- fa$names[c(1, 4)]
  v <- do.call(rbind, lapply(names(seqs), function(nm) {
    pos <- sort(sample.int(nchar(seqs[[nm]]) - 5, 40))
    data.frame(seqname = nm, pos = pos, ref = substring(seqs[[nm]], pos, pos), alt = "G")
  }))
  v$alt[toupper(v$ref) == "G"] <- "A"
  want <- tarn_variants(seqs, v)
  text <- tempfile(fileext = ".fa")
  packed <- tempfile(fileext = ".fa.gz")
  on.exit(unlink(c(text, packed)))
  con <- gzfile(fixture("genome.fa.bgz"))
  lines <- readLines(con)
  close(con)
  writeLines(lines, text)
  con <- gzfile(packed, "w")
  writeLines(lines, con)
  close(con)
  for (path in c(fixture("genome.fa.bgz"), text, packed)) {
    expect_identical(tarn_variants(tarn_fasta(path), v), want, label = path)
  }
})

test_that("variants of records read and scanned at once give the answer of the records in memory", {
  # records of several megabytes: their scans are fed block by block while
  # the file is read, on a thread of their own or on the reading one
  set.seed(22)
  n <- test_cases(2.6e6, 1.2e6)
  seqs <- c(a = random_g4_sequence(n, motifs = 300), b = random_g4_sequence(test_cases(1.1e6, 2e5), motifs = 100))
  path <- tempfile(fileext = ".fa")
  on.exit(unlink(path))
  writeLines(c(">a", substring(seqs[["a"]], seq(1, n, 70), pmin(n, seq(70, n + 69, 70))), ">b", seqs[["b"]]), path)
  v <- do.call(rbind, lapply(names(seqs), function(nm) {
    pos <- sample.int(nchar(seqs[[nm]]) - 5, test_cases(3000, 500))
    data.frame(seqname = nm, pos = pos, ref = substring(seqs[[nm]], pos, pos), alt = "G")
  }))
  v$alt[toupper(v$ref) == "G"] <- "T"
  want <- tarn_variants(seqs, v)
  for (threads in c(TRUE, FALSE)) {
    old <- options(tarnwell.variant_threads = threads)
    expect_identical(tarn_variants(tarn_fasta(path), v), want, label = threads)
    options(old)
  }
  expect_gt(sum(want$effect != "none"), 5)
})

test_that("variants read with the file's listing in one pass give the listed file's answers and errors", {
  seqs <- c(chr1 = "ATATATGGGTTAGGGTTAGGGTTAGGGATATATATATAT", chr2 = "CCCTAACCCTAACCCTAACCCAAAA", chr3 = "ACGTACGT")
  good <- data.frame(seqname = c("chr3", "chr1", "chr1"), pos = c(2, 8, 30), ref = c("C", "G", "A"), alt = "T")
  with_row <- function(...) rbind(good, data.frame(..., stringsAsFactors = FALSE))
  lines <- c(">chr1", seqs[[1]], ">chr2", seqs[[2]], ">chr3", seqs[[3]])
  path <- tempfile(fileext = ".fa")
  on.exit(unlink(path))
  writeLines(lines, path)
  g <- tarn_fasta(path)
  expect_identical(tarn_variants(g, good), tarn_variants(seqs, good))
  # the pass kept the records' names and lengths, as listing them would
  expect_identical(Tarnwell:::fasta_known(g)[c("names", "lengths")],
                   list(names = names(seqs), lengths = as.numeric(nchar(seqs))))
  # each case: what the file holds instead (NULL: as above) and the variants
  cases <- list(
    unknown = list(NULL, with_row(seqname = "chrX", pos = 1, ref = "A", alt = "C")),
    outside = list(NULL, with_row(seqname = "chr3", pos = 9, ref = "A", alt = "C")),
    letters = list(NULL, with_row(seqname = "chr1", pos = 2, ref = "T", alt = "XYZ")),
    fraction = list(NULL, with_row(seqname = "chr1", pos = 2.5, ref = "T", alt = "C")),
    mismatch = list(NULL, with_row(seqname = "chr2", pos = 1, ref = "G", alt = "C")),
    missing_name = list(NULL, with_row(seqname = NA, pos = 1, ref = "A", alt = "C")),
    bad_byte = list(c(lines[1:4], ">chr3", "ACG1TACGT"), good[2:3, ]),
    twice = list(c(lines, ">chr1", "ACGT"), good),
    unnamed = list(c(lines[1:4], ">", seqs[[3]]), transform(good, seqname = ifelse(seqname == "chr3", "seq3", seqname))),
    no_variants = list(NULL, good[0, ])
  )
  outcome <- function(x, v) tryCatch(tarn_variants(x, v), error = function(e) list(class(e), conditionMessage(e)))
  for (name in names(cases)) {
    file <- cases[[name]][[1L]]
    v <- cases[[name]][[2L]]
    writeLines(if (is.null(file)) lines else file, path)
    # what listing the file first gives: its error, or the variants' outcome
    listed <- tarn_fasta(path)
    want <- tryCatch({
      listed$names
      outcome(listed, v)
    }, error = function(e) list(class(e), conditionMessage(e)))
    expect_identical(outcome(tarn_fasta(path), v), want, label = name)
  }
  expect_snapshot(tarn_variants(tarn_fasta(path), cases$outside[[2L]]), error = TRUE)
})

test_that("a record longer than 2^31 - 1 bases is read, with exact positions beyond it", {
  skip_if_not(identical(Sys.getenv("TARNWELL_LARGE_TESTS"), "true"), "needs 2.2 GB of disk (TARNWELL_LARGE_TESTS=true)")
  path <- tempfile(fileext = ".fa")
  on.exit(unlink(path))
  # 2^31 + 200 bases: A lines, then two G4 motifs, one on each side of 2^31
  con <- file(path, "wb")
  writeBin(charToRaw(">huge\n"), con)
  line <- charToRaw(paste0(strrep("A", 1000), "\n"))
  block <- rep(line, 1e5)  # 1e8 bases
  for (k in 1:21) writeBin(block, con)
  rest <- 2^31 - 21e8 - 100  # bases before the first motif
  writeBin(charToRaw(paste0(strrep("A", rest), "GGGTTAGGGTTAGGGTTAGGG", strrep("A", 158), "CCCTAACCCTAACCCTAACCC", "AAA\n")), con)
  close(con)
  fa <- tarn_fasta(path)
  hits <- tarn_hits(fa, window = 21)
  n <- 2^31 + 103
  expect_identical(fa$lengths, n)
  expect_identical(hits$start, c(2^31 - 99, 2^31 + 80))
  expect_identical(hits$end, c(2^31 - 79, 2^31 + 100))
  expect_identical(hits$strand, c("+", "-"))
  bed <- tempfile(fileext = ".bed")
  on.exit(unlink(bed), add = TRUE)
  tarn_write_bed(hits, bed)
  expect_identical(sub("\tG4.*", "", readLines(bed)), c("huge\t2147483548\t2147483569", "huge\t2147483727\t2147483748"))
  skip_if_not_installed("GenomicRanges")
  expect_error(tarn_hits(fa, window = 21, as = "GRanges"), class = "tarnwell_bad_argument")
})

test_that("an indexed record's intervals read back exactly, however they lie", {
  # 1.2e6 bases in lines of 61 (CRLF): reads merge nearby intervals and stop
  # at 1 MB, so this takes in merged, overlapping, far apart, out of order,
  # empty and longer-than-a-read intervals
  set.seed(23)
  bases <- paste(sample(c("A", "C", "G", "T", "g", "N", "GGG"), 1.2e6, TRUE), collapse = "")
  bases <- substr(bases, 1, 1.2e6)
  fa <- tempfile(fileext = ".fa")
  lines <- substring(bases, seq(1, 1.2e6, 61), pmin(1.2e6, seq(61, 1.2e6 + 60, 61)))
  writeBin(charToRaw(paste0(">chr1\r\n", paste0(lines, "\r\n", collapse = ""))), fa)
  geometry <- c(7, 61, 63, 1.2e6)
  a <- c(sort(sample.int(1.15e6, 300)), 5e5, 1, 1.2e6, 1e4, 1e6, 7e5)
  b <- pmin(1.2e6, a + c(sample(0:3000, 300, TRUE), 9, 1.1e6, 0, -1, 4e4, 2e5))
  # the regions, and (a scan for totals) every interval's run score sum
  for (opts in list(Tarnwell:::scan_options(15L), Tarnwell:::scan_options(15L, hits = FALSE))) {
    got <- Tarnwell:::native("fasta_indexed", fa, c(-1, 0, 0), geometry, as.numeric(a), as.numeric(b), opts)
    expect_identical(got, Tarnwell:::native("ranges", bases, as.numeric(a), as.numeric(b), opts))
  }
  # a file cut short, or one whose bytes do not sit where the index says
  cut <- tempfile(fileext = ".fa")
  writeBin(readBin(fa, "raw", file.size(fa))[1:1e6], cut)
  expect_error(Tarnwell:::native("fasta_indexed", cut, c(-1, 0, 0), geometry, 5e5, 1.1e6, opts, path = cut),
               "as FASTA: it is shorter than its index says[.]$", class = "tarnwell_bad_fasta")
  expect_error(Tarnwell:::native("fasta_indexed", fa, c(-1, 0, 0), c(7, 61, 62, 1.2e6), 5e5, 1.1e6, opts, path = fa),
               "its index does not match it", class = "tarnwell_bad_fasta")

  # spread over threads, each reading its own intervals: the same regions
  # and totals, and a failed read on any thread is the file's refusal
  for (opts in list(Tarnwell:::scan_options(15L), Tarnwell:::scan_options(15L, hits = FALSE))) {
    want <- Tarnwell:::native("ranges", bases, as.numeric(a), as.numeric(b), opts)
    for (threads in c(2, 3, 64)) {
      opts$threads <- threads
      got <- Tarnwell:::native("fasta_indexed", fa, c(-1, 0, 0), geometry, as.numeric(a), as.numeric(b), opts)
      expect_identical(got, want, label = paste(threads, "threads"))
      expect_identical(Tarnwell:::native("ranges", bases, as.numeric(a), as.numeric(b), opts), want)
    }
  }
  quarters <- c(1, 3e5, 6e5, 9e5)
  expect_error(Tarnwell:::native("fasta_indexed", cut, c(-1, 0, 0), geometry, quarters, quarters + 299999, opts,
                                 path = cut), "as FASTA: it is shorter than its index says[.]$", class = "tarnwell_bad_fasta")
  expect_error(Tarnwell:::native("fasta_indexed", fa, c(-1, 0, 0), c(7, 61, 62, 1.2e6), quarters, quarters + 299999,
                                 opts, path = fa), "its index does not match it", class = "tarnwell_bad_fasta")
  # the first piece that is not ASCII, whichever thread met it
  raw <- charToRaw(substr(bases, 1, 1.2e6))
  raw[c(7e5, 2e5 + 1)] <- as.raw(0xe9)
  got <- Tarnwell:::native("ranges", raw, quarters, quarters + 299999, opts)
  expect_identical(got$bad, 1)
  raw[2e5 + 1] <- charToRaw("A")
  expect_identical(Tarnwell:::native("ranges", raw, quarters, quarters + 299999, opts)$bad, 3)
  for (threads in list(0, 65, 1.5, NA_real_, "2")) {
    opts$threads <- threads
    expect_error(Tarnwell:::native("ranges", raw, quarters, quarters + 299999, opts),
                 "`threads` must be a (whole|single)")
  }
})

test_that("a file rewritten to the same size within the same second is refused as changed", {
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(fa))
  writeLines(c(">chr1", "GGGTTAGGGTTAGGGTTAGGGATATAT"), fa)
  Sys.setFileTime(fa, as.POSIXct("2024-01-01 12:00:00.25", tz = "UTC"))
  x <- tarn_fasta(fa)
  writeLines(c(">chr1", "CCCTAACCCTAACCCTAACCCATATAT"), fa)
  Sys.setFileTime(fa, as.POSIXct("2024-01-01 12:00:00.75", tz = "UTC"))
  skip_if(file.mtime(fa) == as.POSIXct("2024-01-01 12:00:00", tz = "UTC"), "this file system keeps whole seconds")
  expect_error(tarn_hits(x, window = 15), "changed", class = "tarnwell_bad_fasta")
})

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
