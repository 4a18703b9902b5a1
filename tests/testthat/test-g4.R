g4_fwd <- "ATATGGGTTAGGGTTAGGGTTAGGGATATATATAT"
g4_rev <- "ATATCCCTAACCCTAACCCTAACCCATATATATAT"

test_that("a G4 motif and its reverse complement are found on opposite strands", {
  hits <- tarn_hits(c(fwd = g4_fwd, rev = g4_rev), window = 15)
  expect_identical(names(hits), c("seqname", "start", "end", "width", "strand", "score",
                                  "max_score", "sequence"))
  expect_identical(hits$seqname, c("fwd", "rev"))
  expect_identical(hits$start, c(5L, 5L))
  expect_identical(hits$end, c(25L, 25L))
  expect_identical(hits$width, c(21L, 21L))
  expect_identical(hits$strand, c("+", "-"))
  expect_equal(hits$score, c(36, -36) / 21)
  expect_equal(hits$max_score, c(1.8, -1.8))
  expect_identical(hits$sequence, c("GGGTTAGGGTTAGGGTTAGGG", "CCCTAACCCTAACCCTAACCC"))

  # without refinement the fused window span is reported as it is
  raw <- tarn_hits(g4_fwd, window = 15, refine = FALSE)
  expect_identical(c(raw$start, raw$end), c(4L, 26L))
  expect_identical(raw$seqname, "seq1")
})

test_that("hits match a direct reading of the method on random sequences", {
  set.seed(42)
  for (iter in 1:25) {
    s <- random_g4_sequence(sample(60:400, 1))
    for (args in list(list(25, 1.5, TRUE, TRUE), list(25, 1.2, FALSE, TRUE),
                      list(10, 2, TRUE, FALSE), list(25, 1.2, TRUE, TRUE))) {
      want <- reference_hits(s, args[[1]], args[[2]], args[[3]], args[[4]])
      got <- tarn_hits(s, window = args[[1]], threshold = args[[2]], refine = args[[3]],
                       ignore_case = args[[4]], progress = FALSE)
      if (is.null(want)) {
        expect_identical(nrow(got), 0L)
        next
      }
      expect_equal(got$start, want$start, label = s)
      expect_equal(got$end, want$end, label = s)
      expect_identical(got$strand, want$strand, label = s)
      expect_equal(got$score, want$score, tolerance = 1e-12)
      expect_equal(got$max_score, want$max_score, tolerance = 1e-12)
      expect_identical(got$sequence, substring(s, want$start, want$end))
    }
  }
})

test_that("chunked and whole scoring give identical results", {
  set.seed(3)
  s <- random_g4_sequence(5000, motifs = 40)
  # a long G run and a long fused stretch across many chunk edges
  s <- paste0(s, strrep("G", 300), "A", strrep("GGGAT", 60), substr(s, 1, 500))
  whole <- tarn_hits(s, chunk_size = 1e7)
  expect_gt(nrow(whole), 5)
  for (size in c(1, 7, 24, 25, 26, 97, 1000)) {
    expect_identical(tarn_hits(s, chunk_size = size), whole, label = paste("chunk_size", size))
  }
})

test_that("regions without their bases are the same regions, from every input", {
  set.seed(4)
  seqs <- c(a = random_g4_sequence(5000, motifs = 40), b = random_g4_sequence(3000, motifs = 20), c = "")
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(fa))
  writeLines(c(">a", seqs[["a"]], ">b", seqs[["b"]], ">c"), fa)
  want <- tarn_hits(seqs)
  want$sequence <- NULL
  r <- data.frame(seqname = "a", start = c(1, 2001), end = c(3000, 5000))
  within <- tarn_hits(seqs, within = r)
  within$sequence <- NULL
  # in batches, sequence by sequence in pieces (chunk_size), and from a file
  for (input in list(seqs, tarn_fasta(fa))) {
    for (size in c(4e6, 700)) {
      expect_identical(tarn_hits(input, chunk_size = size, sequence = FALSE), want, label = paste(class(input)[[1]], size))
    }
    expect_identical(tarn_hits(input, within = r, sequence = FALSE), within)
  }
  expect_identical(names(tarn_hits("ACGT", sequence = FALSE)), setdiff(names(tarn_hits("ACGT")), "sequence"))
  expect_error(tarn_hits(seqs, sequence = NA), class = "tarnwell_bad_argument")
})

test_that("missing, empty and short sequences give no rows and no error", {
  hits <- tarn_hits(c(a = NA, b = "", c = "GGGG", d = g4_fwd), window = 15)
  expect_identical(hits$seqname, "d")
  none <- tarn_hits(c("ACGT", NA))
  expect_identical(nrow(none), 0L)
  expect_identical(names(none), names(hits))
  expect_identical(vapply(none, typeof, ""), vapply(hits, typeof, ""))
  expect_identical(tarn_windows("GGG", window = 5), numeric(0))
  expect_identical(tarn_windows(NA_character_), numeric(0))
})

test_that("window means and whole-sequence scores", {
  expect_equal(tarn_windows("AAGGGTGGGTGGGTGGGAA", window = 5),
               c(9, 9, 12, 12, 12, 9, 12, 12, 12, 9, 12, 12, 12, 9, 9) / 5)
  s <- random_g4_sequence(300)
  p <- reference_scores(charToRaw(chartr("gc", "GC", s)))
  expect_equal(tarn_windows(s, window = 25), vapply(1:276, function(i) mean(p[i:(i + 24)]), 0))
  expect_equal(tarn_windows(s, window = 1), p)
  expect_identical(tarn_score(c(a = "GGG", b = "", c = NA, d = "ggcA")),
                   c(a = 3, b = NA, c = NA, d = 0.75))
  expect_identical(tarn_score("ggcA", ignore_case = FALSE), 0)
  expect_identical(tarn_score(character(0)), numeric(0))
})

test_that("bad arguments are classed errors that name the argument", {
  cases <- list(
    list(quote(tarn_hits(1)), "x"),
    list(quote(tarn_hits(list("G"))), "x"),
    list(quote(tarn_hits("GGG", window = 0)), "window"),
    list(quote(tarn_hits("GGG", window = 2.5)), "window"),
    list(quote(tarn_hits("GGG", window = "25")), "window"),
    list(quote(tarn_hits("GGG", window = NA)), "window"),
    list(quote(tarn_hits("GGG", threshold = 0)), "threshold"),
    list(quote(tarn_hits("GGG", threshold = -1)), "threshold"),
    list(quote(tarn_hits("GGG", threshold = c(1, 2))), "threshold"),
    list(quote(tarn_hits("GGG", refine = NA)), "refine"),
    list(quote(tarn_hits("GGG", chunk_size = 0)), "chunk_size"),
    list(quote(tarn_hits("GG\u00e9")), "x"),
    list(quote(tarn_windows(c("GGG", "CCC"))), "seqname"),
    list(quote(tarn_windows(c(a = "GGG", b = "CCC"), seqname = "c")), "seqname"),
    list(quote(tarn_windows("GGGGGGG", window = 3, from = 2, to = 9)), "to"),
    list(quote(tarn_windows("GGG", window = -3)), "window"),
    list(quote(tarn_plot(c("GGG", "CCC"))), "seqname"),
    list(quote(tarn_score(42)), "x"),
    list(quote(tarn_score("G", ignore_case = "yes")), "ignore_case"),
    list(quote(tarn_write_bed(list(), tempfile())), "hits")
  )
  for (case in cases) {
    cnd <- tryCatch(eval(case[[1]]), error = identity)
    label <- deparse(case[[1]])
    expect_s3_class(cnd, "tarnwell_bad_argument")
    expect_s3_class(cnd, "tarnwell_error")
    expect_identical(cnd$argument, case[[2]], label = label)
    expect_match(conditionMessage(cnd), paste0("^`", case[[2]], "` must be .*, not .+\\.$"), label = label)
  }
  expect_error(tarn_hits("GGG", window = 0), "`window` must be a whole number of at least 1, not 0.",
               fixed = TRUE)
})

test_that("BED output has 0-based starts, exclusive ends and the strand", {
  hits <- tarn_hits(c("chr1 some description" = g4_fwd, chr2 = g4_rev), window = 15)
  bed <- tempfile(fileext = ".bed")
  on.exit(unlink(bed))
  tarn_write_bed(hits, bed)
  got <- utils::read.table(bed, sep = "\t", col.names = c("chrom", "start", "end", "name",
                                                          "score", "strand"))
  expect_identical(got$chrom, c("chr1", "chr2"))
  expect_identical(got$start, hits$start - 1L)
  expect_identical(got$end, hits$end)
  expect_identical(got$name, c("G4+1", "G4-2"))
  expect_identical(got$score, c(450L, 450L))
  expect_identical(got$strand, c("+", "-"))
})

test_that("the plot draws and returns its data", {
  x <- paste0(strrep("AT", 40), g4_fwd, strrep("AT", 40), g4_rev)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  data <- tarn_plot(x, window = 15, main = "test")
  grDevices::dev.off()
  unlink(file)
  expect_identical(data$score, tarn_windows(x, window = 15))
  expect_identical(data$position, seq_along(data$score) + 7)
  expect_identical(data$hits$strand, c("+", "-"))
})

test_that("Biostrings sequences and FASTA files are accepted", {
  skip_if_not_installed("Biostrings")
  fasta <- system.file("extdata", "dm3_upstream.fa", package = "Tarnwell")
  set <- Biostrings::readDNAStringSet(fasta)
  hits <- tarn_hits(set, progress = FALSE)
  # names are the headers' first words, as for the FASTA file itself
  text <- stats::setNames(as.character(set), sub(" .*", "", names(set)))
  expect_identical(hits, tarn_hits(text, progress = FALSE))
  expect_identical(hits, tarn_hits(tarn_fasta(fasta), progress = FALSE))
  expect_setequal(unique(hits$strand), c("+", "-"))
  one <- set[[1]]
  expect_identical(tarn_windows(one), tarn_windows(as.character(one)))
  expect_identical(unname(tarn_score(set)), unname(tarn_score(as.character(set))))
})

test_that("printed hits", {
  x <- c(fwd = "ATATGGGTTAGGGTTAGGGTTAGGGATATATATAT", rev = "ATATCCCTAACCCTAACCCTAACCCATATATATAT")
  expect_snapshot(print(tarn_hits(x, window = 15)))
  expect_snapshot(print(tarn_hits("AAAA")))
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
