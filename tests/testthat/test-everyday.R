# Ordinary use: progress, BED edge cases, input checks, plots, messages.

test_that("the progress bar counts bases and never fails the call", {
  old <- options(cli.progress_handlers_only = "logger", cli.progress_show_after = 0)
  on.exit(options(old))
  long <- strrep("GGGTTAGGGTTAGGGTTAGGGAAAAAAAAAACCCTAACCCTAACCCTAACCCAAA", 4000)
  inputs <- list(
    mixed = c(a = long, b = strrep("ACGT", 25), c = substr(long, 1, 999), d = NA, e = ""),
    one_long = long,
    short_only = c(x = "GGGTTAGGGTTAGGGTTAGGG", y = "AT")
  )
  for (name in names(inputs)) {
    x <- inputs[[name]]
    quiet <- tarn_hits(x, window = 15, progress = FALSE, chunk_size = 1000)
    log <- capture.output(loud <- tarn_hits(x, window = 15, progress = TRUE, chunk_size = 1000))
    expect_identical(loud, quiet, label = name)
    total <- sum(nchar(x[!is.na(x)]))
    expect_match(log[length(log)], sprintf(" %d/%d terminated \\(done\\)$", total, total), label = name)
  }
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

test_that("what is not DNA text is refused, with the reason", {
  fasta <- tempfile(fileext = ".fa")
  on.exit(unlink(fasta))
  writeLines(c(">s", "GGGTTAGGGTTAGGGTTAGGG"), fasta)
  cnd <- tryCatch(tarn_score(fasta), error = identity)
  expect_s3_class(cnd, "tarnwell_bad_argument")
  expect_match(conditionMessage(cnd), "the path of a file.*tarn_fasta\\(\\)")
  # a sequence that happens to be a file name in the working directory is
  # still a sequence: only strings with other than letters count as paths
  expect_identical(tarn_score("GGG"), 3)
  expect_snapshot(tarn_hits(factor("GGGTTAGGG")), error = TRUE)
  expect_snapshot(tarn_hits("GGGG", threshold = 4.5), error = TRUE)
  expect_snapshot(tarn_hits("GGGG", threshold = 1.1e30), error = TRUE)
  accented <- "GGG\u00e9GGGG"  # named, so that the snapshot reads the same in any locale
  expect_snapshot(tarn_hits(accented, window = 3), error = TRUE)
  expect_snapshot(tarn_windows(c("GGG", "CCC")), error = TRUE)
})

test_that("Biostrings input gets the same checks as text", {
  skip_if_not_installed("Biostrings")
  for (x in list(Biostrings::BString("GGG\u00e9GGGG"),
                 Biostrings::BString(rawToChar(as.raw(c(0x47, 0x47, 0x47, 0xe9, 0x47, 0x47, 0x47, 0x47)))),
                 Biostrings::BStringSet(c(a = "GGGG", b = "GGG\u00e9GGGG")))) {
    cnd <- tryCatch(tarn_hits(x, window = 3), error = identity)
    expect_s3_class(cnd, "tarnwell_bad_argument")
    expect_match(conditionMessage(cnd), "a byte outside ASCII \\(0x(C3|E9)\\) at position 4 of sequence [12]")
  }
  cnd <- tryCatch(tarn_hits(Biostrings::AAStringSet(c(p = "MGGGGKL"))), error = identity)
  expect_s3_class(cnd, "tarnwell_bad_argument")
  expect_match(conditionMessage(cnd), "protein")
  rna <- Biostrings::RNAStringSet(c(r = "AUGGGUUGGGUUGGGUUGGGAU"))
  expect_identical(tarn_hits(rna, window = 10), tarn_hits(c(r = "AUGGGUUGGGUUGGGUUGGGAU"), window = 10))
})

test_that("a sequence without a name is seq1, seq2, ... by position, in every function", {
  g <- "GGGTTAGGGTTAGGGTTAGGG"
  expect_identical(unique(tarn_hits(c(g, g), window = 10)$seqname), c("seq1", "seq2"))
  expect_identical(unique(tarn_hits(c(a = g, g), window = 10)$seqname), c("a", "seq2"))
  expect_identical(names(tarn_score(c(seq2 = g, g))), c("seq2", ""))
  # a given name that is another's fallback is a name given twice, as the
  # track writer finds it in a FASTA file too
  expect_error(tarn_hits(c(seq2 = g, g), window = 10), "the name \"seq2\" twice", class = "tarnwell_bad_argument")
  fa <- tempfile(fileext = ".fa")
  track <- tempfile(fileext = ".bedGraph")
  on.exit(unlink(c(fa, track)))
  writeLines(c(">", g, ">seq1", g), fa)
  expect_error(tarn_hits(tarn_fasta(fa), window = 10), "\"seq1\" twice", class = "tarnwell_bad_argument")
  expect_error(tarn_write_track(tarn_fasta(fa), track, window = 10), "two records are named \"seq1\"",
               class = "tarnwell_bad_fasta")
  writeLines(c(">", g, ">chr2", g), fa)
  expect_identical(unique(tarn_hits(tarn_fasta(fa), window = 10)$seqname), c("seq1", "chr2"))
  tarn_write_track(tarn_fasta(fa), track, window = 10, step = 5)
  expect_identical(unique(sub("\t.*", "", readLines(track)[-1])), c("seq1", "chr2"))
})

test_that("chunk_size = Inf scans in one piece", {
  s <- strrep("GGGTTAGGGTTAGGGTTAGGGAAAAAAAAAAAAAAAAA", 50)
  expect_identical(tarn_hits(s, chunk_size = Inf), tarn_hits(s, chunk_size = 100))
})

test_that("many short sequences give what each gives alone", {
  set.seed(11)
  seqs <- vapply(1:300, function(i) random_g4_sequence(sample(0:200, 1), motifs = 2), "")
  names(seqs) <- paste0("s", seq_along(seqs))
  seqs[c(5, 17)] <- NA
  all <- tarn_hits(seqs, window = 20, threshold = 1.2)
  one_by_one <- do.call(rbind, lapply(names(seqs), function(nm) tarn_hits(seqs[nm], window = 20, threshold = 1.2)))
  rownames(one_by_one) <- NULL
  expect_identical(all, one_by_one)
  # a batch and a piece-by-piece sequence in one call, in input order
  mixed <- c(seqs[1:50], big = strrep(seqs[[3]], 40), seqs[51:60])
  expect_identical(tarn_hits(mixed, chunk_size = 500), tarn_hits(mixed, chunk_size = 1e7))
})

test_that("printed hits", {
  x <- c(fwd = "ATATGGGTTAGGGTTAGGGTTAGGGATATATATAT", rev = "ATATCCCTAACCCTAACCCTAACCCATATATATAT")
  expect_snapshot(print(tarn_hits(x, window = 15)))
  expect_snapshot(print(tarn_hits("AAAA")))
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

test_that("inputs: errors name the right sequence, letters are never a path, chunk sizes round down", {
  cnd <- tryCatch(tarn_hits(c(a = "GGG", b = "GG\u00e9"), chunk_size = 2), error = identity)
  expect_match(conditionMessage(cnd), "of sequence 2 \\(\"b\"\\)\\.$")
  dir <- tempfile()
  dir.create(dir)
  old <- setwd(dir)
  on.exit(setwd(old))
  file.create("GGG")
  expect_identical(tarn_score("GGG"), 3)
  s <- strrep("GGGTTAGGGTTAGGGTTAGGGAAAAA", 4)
  expect_identical(tarn_hits(s, chunk_size = 2.5), tarn_hits(s, chunk_size = 2))
  skip_if_not_installed("Biostrings")
  expect_error(tarn_hits(Biostrings::AAString("MGGGGKL")), class = "tarnwell_bad_argument")
})

test_that("errors name the user's call, not an internal one", {
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(fa))
  writeLines(c(">a", "ACGT", ">a", "GG"), fa)
  calls <- list(
    tarn_hits = quote(tarn_hits("GGG", threshold = 9)),
    tarn_hits = quote(tarn_hits(c(a = "GGG", a = "CCC"))),
    tarn_score = quote(tarn_score(factor("G"))),
    tarn_windows = quote(tarn_windows("GGG\u00e9", window = 2)),
    tarn_plot = quote(tarn_plot("ACGT")),
    tarn_write_bed = quote(tarn_write_bed(list(), tempfile())),
    tarn_write_track = quote(tarn_write_track("GGG", tempfile(fileext = ".txt"))),
    tarn_write_track = quote(tarn_write_track("GGG", tempfile(fileext = ".bedGraph"), step = 0)),
    tarn_variants = quote(tarn_variants(c(s = "GGGG"), data.frame(seqname = "t", pos = 1, ref = "G", alt = "A"))),
    tarn_fasta = quote(tarn_fasta(file.path(tempdir(), "none.fa"))),
    tarn_hits = quote(tarn_hits(tarn_fasta(fa))),
    tarn_variants = quote(tarn_variants(c(s = "GG\u00e9G"), data.frame(seqname = "s", pos = 1, ref = "G", alt = "A"))),
    tarn_summary = quote(tarn_summary(c(s = "GGGG"), data.frame(seqname = "t", start = 1, end = 2))),
    tarn_windows = quote(tarn_windows(c(a = "GGGG", b = "CCCC"), seqname = "c")),
    tarn_plot = quote(tarn_plot(tarn_fasta(fa))),
    tarn_write_vcf = quote(tarn_write_vcf("GGGG", "calls.vcf", 42))
  )
  for (k in seq_along(calls)) {
    cnd <- tryCatch(eval(calls[[k]]), error = identity)
    expect_s3_class(cnd, "tarnwell_error")
    expect_identical(as.character(conditionCall(cnd)[[1L]]), names(calls)[[k]], label = deparse(calls[[k]]))
  }
})
