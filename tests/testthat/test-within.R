# A genome of G-rich stretches (G4 motifs, long G runs, both strands) and
# ranges that touch sequence ends, overlap, repeat, are empty or shorter
# than the window.
within_genome <- local({
  set.seed(191)
  motifs <- c("GGGTTAGGGTTAGGGTTAGGG", "CCCTAACCCTAACCCTAACCC", "GGGGAGGGGAGGGGAGGGG", strrep("G", 60), strrep("C", 45))
  make <- function(n) {
    s <- paste(sample(c("A", "C", "G", "T"), n, TRUE, prob = c(0.2, 0.3, 0.3, 0.2)), collapse = "")
    for (i in seq_len(n %/% 250)) {
      m <- sample(motifs, 1)
      p <- sample(n - nchar(m), 1)
      substr(s, p, p + nchar(m) - 1) <- m
    }
    s
  }
  c(chrA = make(12000), chrB = make(8000), chrC = make(300))
})

random_ranges <- function(genome, n) {
  seqname <- sample(names(genome), n, TRUE)
  len <- nchar(genome)[seqname]
  start <- pmax(1, floor(runif(n) * len) - 20)
  end <- pmin(len, start + sample(c(0:30, 100:900), n, TRUE) - 1)
  r <- data.frame(seqname = seqname, start = start, end = end,
                  strand = sample(c("+", "-", "*"), n, TRUE), name = paste0("r", seq_len(n)),
                  stringsAsFactors = FALSE)
  ends <- data.frame(seqname = c("chrA", "chrA", "chrC", "chrB", "chrB"), start = c(1, 11500, 1, 4000, 4000),
                     end = c(400, 12000, 300, 4700, 4700), strand = c("+", "-", "+", "-", "-"),
                     name = paste0("e", 1:5), stringsAsFactors = FALSE)
  rbind(r, ends, r[1:3, ])  # the last three repeat ranges already given
}

# Extract, scan, shift: each range's bases scanned on their own.
clipped_by_hand <- function(genome, r, ...) {
  rows <- lapply(seq_len(nrow(r)), function(i) {
    h <- tarn_hits(substr(genome[[r$seqname[[i]]]], r$start[[i]], r$end[[i]]), ...)
    h$seqname <- rep(r$seqname[[i]], nrow(h))
    h$start <- h$start + r$start[[i]] - 1
    h$end <- h$end + r$start[[i]] - 1
    h
  })
  with_ranges(rows, r)
}

# The regions of the whole sequence that overlap each range.
whole_by_hand <- function(genome, r, ...) {
  all <- tarn_hits(genome, ...)
  rows <- lapply(seq_len(nrow(r)), function(i) {
    h <- all[all$seqname == r$seqname[[i]] & all$start <= r$end[[i]] & all$end >= r$start[[i]], ]
    h[order(h$start, h$strand != "+"), ]
  })
  with_ranges(rows, r)
}

with_ranges <- function(rows, r) {
  for (i in seq_along(rows)) {
    rows[[i]]$range <- rep(r$name[[i]], nrow(rows[[i]]))
    rows[[i]]$relative_strand <- if (r$strand[[i]] == "*") rep(NA_character_, nrow(rows[[i]])) else
      ifelse(rows[[i]]$strand == r$strand[[i]], "same", "opposite")
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

expect_same_regions <- function(got, want) {
  cols <- c("seqname", "start", "end", "width", "strand", "score", "max_score", "sequence", "range", "relative_strand")
  expect_identical(names(got), cols)
  got$start <- as.numeric(got$start)
  got$end <- as.numeric(got$end)
  got$width <- as.numeric(got$width)
  want$start <- as.numeric(want$start)
  want$end <- as.numeric(want$end)
  want$width <- as.numeric(want$width)
  expect_identical(got, want[cols])
}

test_that("regions within ranges are those of the ranges' bases scanned alone, shifted", {
  set.seed(1)
  r <- random_ranges(within_genome, 120)
  for (refine in c(TRUE, FALSE)) {
    got <- tarn_hits(within_genome, within = r, window = 25, threshold = 1.2, refine = refine)
    expect_same_regions(got, clipped_by_hand(within_genome, r, window = 25, threshold = 1.2, refine = refine))
  }
  # short pieces: ranges longer than chunk_size are scanned piece by piece
  got <- tarn_hits(within_genome, within = r, window = 25, threshold = 1.5, chunk_size = 64)
  expect_same_regions(got, clipped_by_hand(within_genome, r, window = 25, threshold = 1.5))
})

test_that("whole regions are the whole sequence's regions that overlap each range", {
  set.seed(2)
  r <- random_ranges(within_genome, 120)
  want <- whole_by_hand(within_genome, r, window = 25, threshold = 1.2)
  expect_same_regions(tarn_hits(within_genome, within = r, window = 25, threshold = 1.2, whole = TRUE), want)
  # a margin narrower than the regions: pieces are widened until none ends near a cut
  old <- options(tarnwell.within_pad = 60)
  on.exit(options(old))
  expect_same_regions(tarn_hits(within_genome, within = r, window = 25, threshold = 1.2, whole = TRUE), want)
  expect_gt(sum(want$start < r$start[match(want$range, r$name)]), 10)  # regions reaching out of their range
})

test_that("whole regions reach past the pieces scanned around a range, at either end", {
  # one G4 region of 600 bases, 301-900; ranges over its start and its end
  g <- c(chr1 = paste0(strrep("AT", 150), strrep("GGGTTA", 100), strrep("AT", 150)))
  whole <- tarn_hits(g)[, c("start", "end")]
  for (r in list(c(250, 320), c(880, 950))) {
    got <- tarn_hits(g, within = data.frame(seqname = "chr1", start = r[[1]], end = r[[2]]), whole = TRUE)
    expect_identical(got[, c("start", "end")], whole, label = r[[1]])
  }
})

test_that("the strand relative to the range, and a reverse range's reverse complement", {
  skip_if_not_installed("Biostrings")
  g <- c(chr1 = paste0(strrep("AT", 20), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 40), "CCCTAACCCTAACCCTAACCC", strrep("AT", 20)))
  r <- data.frame(seqname = "chr1", start = c(1, 100, 1), end = c(80, 190, 190), strand = c("+", "-", "*"),
                  name = c("fwd", "rev", "none"))
  h <- tarn_hits(g, within = r, window = 15)
  expect_identical(h$range, c("fwd", "rev", "none", "none"))
  expect_identical(h$strand, c("+", "-", "+", "-"))
  expect_identical(h$relative_strand, c("same", "same", NA, NA))
  # what scanning getSeq()'s reverse complement of the "-" range finds, mirrored back
  rc <- as.character(Biostrings::reverseComplement(Biostrings::DNAString(substr(g, 100, 190))))
  mirrored <- tarn_hits(rc, window = 15)
  expect_equal(c(190 - mirrored$end + 1, 190 - mirrored$start + 1), c(h$start[[2]], h$end[[2]]))
  expect_identical(mirrored$strand, "+")
  expect_identical(mirrored$max_score, -h$max_score[[2]])
})

test_that("ranges from a GRanges, a data frame and a BED file agree; ids from names or a column", {
  skip_if_not_installed("GenomicRanges")
  set.seed(3)
  r <- random_ranges(within_genome, 30)
  r <- r[r$end >= r$start, ]
  want <- tarn_hits(within_genome, within = r)
  gr <- GenomicRanges::GRanges(r$seqname, IRanges::IRanges(r$start, r$end), strand = r$strand, gene = r$name)
  expect_identical(tarn_hits(within_genome, within = gr, range_id = "gene"), want)
  names(gr) <- r$name
  expect_identical(tarn_hits(within_genome, within = gr), want)
  # a `name` column names the ranges, as rtracklayer::import() gives BED
  named <- GenomicRanges::GRanges(r$seqname, IRanges::IRanges(r$start, r$end), strand = r$strand, name = r$name)
  expect_identical(tarn_hits(within_genome, within = named), want)
  expect_identical(tarn_summary(within_genome, named)$range, r$name)
  # sequence names as factors, with levels of sequences no range lies on
  # (absent from the genome, too)
  GenomeInfoDb::seqlevels(gr) <- c("chrZ", rev(names(within_genome)))
  expect_identical(tarn_hits(within_genome, within = gr), want)
  f <- r
  f$seqname <- factor(f$seqname, levels = c("chrZ", names(within_genome)))
  f$strand <- factor(f$strand)
  expect_identical(tarn_hits(within_genome, within = f), want)
  bed <- tempfile(fileext = ".bed")
  writeLines(c("track name=promoters", sprintf("%s\t%d\t%d\t%s\t0\t%s", r$seqname, r$start - 1, r$end, r$name,
                                               sub("*", ".", r$strand, fixed = TRUE))), bed)
  expect_identical(tarn_hits(within_genome, within = bed), want)
  unnamed <- tarn_hits(within_genome, within = r[c("seqname", "start", "end")])
  expect_identical(r$name[unnamed$range], want$range)
  expect_true(all(is.na(unnamed$relative_strand)))
  got <- tarn_hits(within_genome, within = gr, as = "GRanges")
  expect_identical(S4Vectors::mcols(got)$range, want$range)
  expect_identical(as.integer(GenomeInfoDb::seqlengths(got)), nchar(within_genome, type = "bytes"), ignore_attr = TRUE)
})

test_that("BED lines of different widths: fields they lack are NA, empty ones stay empty", {
  bed <- tempfile(fileext = ".bed")
  writeLines(c("track name=x", "# a comment", "", "chr1\t0\t10\tn1\t0\t+", "chr2\t5\t9",
               "chr1\t1\t2\t\t0\t-", "chr1\t3\t8\tn4"), bed)
  expect_identical(Tarnwell:::read_bed_ranges(bed, NULL),
                   data.frame(seqname = c("chr1", "chr2", "chr1", "chr1"), start = c(1, 6, 2, 4), end = c(10, 9, 2, 8),
                              name = c("n1", NA, "", "n4"), strand = c("+", NA, "-", NA)))
})

test_that("bad ranges are errors that say what was wrong", {
  g <- c(chr1 = strrep("ACGT", 50))
  bed <- tempfile(fileext = ".bed")
  writeLines(c("chr1\t0\t10", "chr1\tten\t20"), bed)
  expect_snapshot(error = TRUE, transform = function(x) gsub(bed, "promoters.bed", x, fixed = TRUE), {
    tarn_hits(g, within = data.frame(seqname = c("chr2", "chr3"), start = 1, end = 5))
    tarn_hits(g, within = data.frame(seqname = "chr1", start = c(1, 150), end = c(5, 201)))
    tarn_hits(g, within = data.frame(chr = "chr1", from = 1))
    tarn_hits(g, within = data.frame(seqname = "chr1", start = 1.5, end = 5))
    tarn_hits(g, within = 42)
    tarn_hits(g, within = bed)
    tarn_hits(g, within = "no-such.bed")
    tarn_hits(g, within = data.frame(seqname = "chr1", start = 1, end = 5), range_id = "gene")
    tarn_hits(g, within = data.frame(seqname = "chr1", start = 1, end = 5), whole = NA)
  })
  expect_error(tarn_hits(g, within = tempdir()), "is a folder", class = "tarnwell_bad_argument")
  expect_error(tarn_hits(g, range_id = "gene"), class = "tarnwell_bad_argument")
  expect_error(tarn_hits(g, whole = "yes"), class = "tarnwell_bad_argument")
  old <- options(tarnwell.within_threads = 0)
  on.exit(options(old))
  expect_snapshot(error = TRUE, tarn_hits(g, within = data.frame(seqname = "chr1", start = 1, end = 5)))
})

test_that("a per-range summary counts what tarn_hits() finds in each range", {
  set.seed(4)
  r <- random_ranges(within_genome, 60)
  for (whole in c(FALSE, TRUE)) {
    h <- tarn_hits(within_genome, within = r, threshold = 1.2, whole = whole)
    s <- tarn_summary(within_genome, r, threshold = 1.2, whole = whole)
    expect_identical(s$range, r$name)
    rows <- factor(h$range, levels = unique(r$name))
    # repeated ranges share a name: each of them holds the regions once
    per <- as.vector(table(rows)) / as.vector(table(factor(r$name, levels = unique(r$name))))
    expect_identical(s$regions, as.integer(per[match(r$name, levels(rows))]))
    expect_identical(s$regions_plus + s$regions_minus, s$regions)
    stranded <- r$strand != "*"
    expect_identical(is.na(s$regions_same), !stranded)
    expect_identical((s$regions_same + s$regions_opposite)[stranded], s$regions[stranded])
    for (i in which(s$regions > 0)) {
      mine <- h[h$range == r$name[[i]], ]
      expect_identical(s$max_abs_score[[i]], max(abs(mine$max_score)))
      inside <- seq(r$start[[i]], r$end[[i]])
      covered <- inside %in% unlist(Map(seq, mine$start, mine$end))
      expect_equal(s$fraction[[i]], mean(covered))
    }
    expect_true(all(is.na(s$max_abs_score[s$regions == 0])))
    expect_identical(is.na(s$fraction), r$end < r$start)
  }
})

test_that("the summary's table, and as GRanges the ranges with its columns", {
  g <- c(chr1 = paste0(strrep("AT", 20), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 40), "CCCTAACCCTAACCCTAACCC", strrep("AT", 20)))
  r <- data.frame(seqname = "chr1", start = c(1, 100, 60), end = c(80, 190, 59), strand = c("+", "-", "*"),
                  name = c("geneA", "geneB", "empty"))
  expect_snapshot(print(tarn_summary(g, r, window = 15)))
  skip_if_not_installed("GenomicRanges")
  gr <- GenomicRanges::GRanges("chr1", IRanges::IRanges(c(1, 100), c(80, 190)), strand = c("+", "-"), gene = c("A", "B"))
  got <- tarn_summary(g, gr, range_id = "gene", window = 15, as = "GRanges")
  expect_identical(S4Vectors::mcols(got)$gene, c("A", "B"))
  expect_identical(S4Vectors::mcols(got)$regions_same, c(1L, 1L))
  expect_identical(GenomicRanges::start(got), c(1L, 100L))
})

test_that("FASTA files, 2bit, indexed FASTA and BSgenome genomes give the same results everywhere", {
  skip_if_not_installed("rtracklayer")
  skip_if_not_installed("Rsamtools")
  skip_if_not_installed("BSgenome")
  dir <- tempfile()
  dir.create(dir)
  seqs <- Biostrings::DNAStringSet(within_genome)
  fa <- file.path(dir, "genome.fa")
  Biostrings::writeXStringSet(seqs, fa, width = 60)
  Rsamtools::indexFa(fa)
  # a BSgenome needs no package: its sequences are a 2bit file in a folder
  rtracklayer::export.2bit(seqs, file.path(dir, "single_sequences.2bit"))
  bs <- suppressWarnings(BSgenome::BSgenome(
    organism = "Test", common_name = "Test", genome = "test1", provider = "tests", release_date = "2026",
    source_url = "none", seqnames = names(seqs), circ_seqs = character(0), mseqnames = NULL,
    seqs_pkgname = "none", seqs_dirpath = dir))
  gz <- file.path(dir, "genome.fa.gz")
  Biostrings::writeXStringSet(seqs, gz, compress = TRUE)
  bgz <- Rsamtools::bgzip(fa, file.path(dir, "genome.fa.bgz"))
  Rsamtools::indexFa(bgz)
  # plain FASTA with an index beside it: the ranges' bytes alone are read
  genomes <- list(fasta = tarn_fasta(fa), gzip = tarn_fasta(gz), set = seqs,
                  twobit = rtracklayer::TwoBitFile(file.path(dir, "single_sequences.2bit")),
                  faidx = Rsamtools::FaFile(fa), faidx_bgzip = Rsamtools::FaFile(bgz), bsgenome = bs)
  set.seed(5)
  r <- random_ranges(within_genome, 40)
  v <- data.frame(seqname = "chrB", pos = c(100, 2000), ref = substring(within_genome[["chrB"]], c(100, 2000), c(100, 2000)),
                  alt = "G", stringsAsFactors = FALSE)
  want <- list(hits = tarn_hits(within_genome), score = tarn_score(within_genome),
               within = tarn_hits(within_genome, within = r), whole = tarn_hits(within_genome, within = r, whole = TRUE),
               variants = tarn_variants(within_genome, v),
               windows = tarn_windows(within_genome[["chrA"]])[5001:5376],
               plot = tarn_plot(within_genome, seqname = "chrB", from = 3000, to = 3600, draw = FALSE))
  track <- tempfile(fileext = ".bedGraph")
  tarn_write_track(within_genome, track, window = 25)
  for (kind in names(genomes)) {
    g <- genomes[[kind]]
    expect_identical(tarn_hits(g), want$hits, label = kind)
    expect_identical(tarn_score(g), want$score, label = kind)
    for (fetch in c("ranges", "records")) {
      old <- options(tarnwell.within_fetch = fetch)
      expect_identical(tarn_hits(g, within = r), want$within, label = paste(kind, fetch))
      expect_identical(tarn_hits(g, within = r, whole = TRUE), want$whole, label = paste(kind, fetch))
      options(old)
    }
    expect_identical(tarn_variants(g, v), want$variants, label = kind)
    # any stretch of any record, from its bases alone
    expect_identical(tarn_windows(g, seqname = "chrA", from = 5001, to = 5400), want$windows, label = kind)
    expect_identical(tarn_plot(g, seqname = "chrB", from = 3000, to = 3600, draw = FALSE), want$plot, label = kind)
    out <- tempfile(fileext = ".bedGraph")
    tarn_write_track(g, out, window = 25)
    expect_identical(readLines(out), readLines(track), label = kind)
  }
  gr <- tarn_hits(bs, as = "GRanges")
  expect_identical(unique(GenomeInfoDb::genome(gr)), "test1")
  expect_identical(GenomeInfoDb::seqlevels(gr), names(within_genome))
  skip_if_not_installed("BiocParallel")
  skip_in_child_processes_under_sanitizers()
  # socket workers read the 2bit file themselves
  expect_identical(tarn_hits(genomes$twobit, chunk_size = 5000, BPPARAM = BiocParallel::SnowParam(2)), want$hits)
  expect_identical(tarn_hits(genomes$twobit, within = r, BPPARAM = BiocParallel::SnowParam(2)), want$within)
})

test_that("spread over threads, the ranges give the regions one thread finds", {
  # 3e6 bases with a motif every 500 or so, and 1500 ranges of 1 to 2 kb:
  # more than 1 MB of bases in a batch, which is then spread over threads
  set.seed(31)
  n <- 3e6
  bases <- as.raw(c(65, 67, 71, 84))[sample.int(4, n, TRUE)]
  motif <- charToRaw("GGGTTAGGGTTAGGGTTAGGG")
  at <- sample.int(n - 30, n / 500)
  for (j in seq_along(motif)) bases[at + j - 1] <- motif[[j]]
  genome <- c(chrA = rawToChar(bases[1:2e6]), chrB = rawToChar(bases[(2e6 + 1):n]))
  seqname <- sample(names(genome), 1500, TRUE, prob = c(2, 1))
  start <- floor(runif(1500) * (nchar(genome)[seqname] - 2000)) + 1
  r <- data.frame(seqname = seqname, start = start, end = start + sample(999:1999, 1500, TRUE),
                  strand = sample(c("+", "-"), 1500, TRUE), stringsAsFactors = FALSE)
  r <- rbind(r, r[1:20, ])  # ranges given twice
  fa <- tempfile(fileext = ".fa")
  lines <- lapply(genome, function(g) substring(g, seq(1, nchar(g), 60), pmin(nchar(g), seq(60, nchar(g) + 59, 60))))
  writeLines(c(">chrA", lines$chrA, ">chrB", lines$chrB), fa)
  writeLines(sprintf("%s\t%d\t%.0f\t60\t61", names(genome), nchar(genome),
                     c(6, 6 + 2e6 + length(lines$chrA) + 6)), paste0(fa, ".fai"))
  genomes <- list(set = genome, indexed = tarn_fasta(fa))
  if (requireNamespace("rtracklayer", quietly = TRUE)) {
    twobit <- tempfile(fileext = ".2bit")
    rtracklayer::export.2bit(Biostrings::DNAStringSet(genome), twobit)
    genomes$twobit <- rtracklayer::TwoBitFile(twobit)
  }
  old <- options(tarnwell.within_threads = FALSE)
  on.exit(options(old))
  want <- tarn_hits(genome, within = r, window = 25)
  want_whole <- tarn_hits(genome, within = r, window = 25, whole = TRUE)
  expect_gt(nrow(want), 1000)
  for (kind in names(genomes)) {
    for (threads in list(FALSE, TRUE, 3)) {
      options(tarnwell.within_threads = threads)
      label <- paste(kind, threads)
      expect_identical(tarn_hits(genomes[[kind]], within = r, window = 25), want, label = label)
      expect_identical(tarn_hits(genomes[[kind]], within = r, window = 25, whole = TRUE), want_whole, label = label)
    }
  }
  skip_if_not_installed("BiocParallel")
  # a MulticoreParam's workers become threads of this process for sequences
  # in memory; its forks themselves (tarnwell.fasta_threads = FALSE) are
  # sent the sequences
  on.exit(options(tarnwell.fasta_threads = NULL), add = TRUE)
  options(tarnwell.within_threads = FALSE)
  for (forks in c(FALSE, TRUE)) {
    options(tarnwell.fasta_threads = !forks)
    expect_identical(tarn_hits(genome, within = r, window = 25, BPPARAM = forked_workers()), want, label = forks)
  }
})

test_that("ranges without regions give none, and a record without ranges is not read", {
  g <- c(chr1 = strrep("ACGT", 100), chr2 = strrep("GGGTTA", 50))
  r <- data.frame(seqname = "chr1", start = c(1, 50), end = c(40, 200))
  expect_identical(nrow(tarn_hits(g, within = r)), 0L)
  expect_identical(nrow(tarn_hits(g, within = r, whole = TRUE)), 0L)
  expect_identical(tarn_summary(g, r)$regions, c(0L, 0L))
})

test_that("a FASTA file read through once lists its records as it scans their ranges", {
  set.seed(21)
  r <- random_ranges(within_genome, 30)
  genome <- c(within_genome, chrZ = strrep("GGGTTA", 300))
  plain <- tempfile(fileext = ".fa")
  gz <- tempfile(fileext = ".fa.gz")
  on.exit(unlink(c(plain, gz)))
  body <- unlist(lapply(names(genome), function(n) c(paste0(">", n, " a description"), genome[[n]])))
  writeLines(body, plain)
  con <- gzfile(gz, "w")
  writeLines(body, con)
  close(con)
  for (path in c(plain, gz)) {
    for (whole in c(FALSE, TRUE)) {
      fa <- tarn_fasta(path)  # records not listed yet
      expect_identical(tarn_hits(fa, within = r, whole = whole), tarn_hits(genome, within = r, whole = whole))
      expect_identical(fa$lengths, as.numeric(nchar(genome)))  # listed by that pass
    }
    # errors about the ranges are those of sequences in memory
    bad <- list(rbind(r, data.frame(seqname = "chrB", start = 10, end = 1e6, strand = "+", name = "far")),
                data.frame(seqname = "chrX", start = 1, end = 5))
    for (b in bad) {
      expect_identical(tryCatch(tarn_hits(tarn_fasta(path), within = b), error = conditionMessage),
                       tryCatch(tarn_hits(genome, within = b), error = conditionMessage))
    }
  }
  # an unnamed record is named by its position, found once the pass is over
  writeLines(c(">chrA", within_genome[["chrA"]], ">", strrep("GGGTTA", 50)), plain)
  by_position <- data.frame(seqname = c("seq2", "chrA"), start = c(1, 100), end = c(200, 900))
  expect_identical(tarn_hits(tarn_fasta(plain), within = by_position),
                   tarn_hits(c(chrA = within_genome[["chrA"]], strrep("GGGTTA", 50)), within = by_position))
})

test_that("an index that does not describe its FASTA file is refused, never misread", {
  fa <- tempfile(fileext = ".fa")
  writeLines(c(">chr1", rep(strrep("ACGGGT", 10), 20), ">chr2", rep(strrep("TTGGGA", 10), 5)), fa)
  r <- data.frame(seqname = c("chr1", "chr2"), start = c(100, 10), end = c(900, 250))
  want <- tarn_hits(c(chr1 = strrep("ACGGGT", 200), chr2 = strrep("TTGGGA", 50)), within = r, window = 15)
  expect_identical(tarn_hits(tarn_fasta(fa), within = r, window = 15), want)
  # a correct index: its byte positions are used, and it names the records,
  # so the file is not read through to list them, by R's process or workers
  writeLines(c("chr1\t1200\t6\t60\t61", "chr2\t300\t1232\t60\t61"), paste0(fa, ".fai"))
  indexed <- tarn_fasta(fa)
  expect_identical(tarn_hits(indexed, within = r, window = 15), want)
  expect_identical(tarn_summary(indexed, r, window = 15)$regions, tabulate(want$range, 2))
  expect_null(Tarnwell:::fasta_known(indexed))
  # line width off by one: the records would not lie where they do, so
  # the index is not used
  writeLines(c("chr1\t1200\t6\t60\t62", "chr2\t300\t1232\t60\t61"), paste0(fa, ".fai"))
  expect_identical(tarn_hits(tarn_fasta(fa), within = r, window = 15), want)
  # lines of other widths inside a record, the same bytes in all: a base
  # where the index puts a line end is refused as it is read
  uneven <- tempfile(fileext = ".fa")
  on.exit(unlink(c(uneven, paste0(uneven, ".fai"))), add = TRUE)
  lines <- rep(strrep("ACGGGT", 10), 20)
  lines[[2]] <- paste0(lines[[2]], "A")
  lines[[3]] <- substr(lines[[3]], 2, 60)
  writeLines(c(">chr1", lines, ">chr2", rep(strrep("TTGGGA", 10), 5)), uneven)
  writeLines(c("chr1\t1200\t6\t60\t61", "chr2\t300\t1232\t60\t61"), paste0(uneven, ".fai"))
  expect_error(tarn_hits(tarn_fasta(uneven), within = data.frame(seqname = "chr1", start = 100, end = 130), window = 15),
               "index does not match", class = "tarnwell_bad_fasta")
  # CRLF lines, but line 2 ends in LF alone after an extra base, where the
  # index puts its \r, and line 3 is a base short: a range that reads past
  # line 2's end into line 3 (not far enough to meet its short end) must
  # not drop the extra base
  lines <- rep(paste0(strrep("ACGGGT", 10), "\r\n"), 20)
  lines[[2]] <- paste0(strrep("ACGGGT", 10), "A\n")
  lines[[3]] <- paste0(substr(strrep("ACGGGT", 10), 2, 60), "\r\n")
  writeBin(charToRaw(paste0(">chr1\r\n", paste(lines, collapse = ""))), uneven)
  writeLines("chr1\t1200\t7\t60\t62", paste0(uneven, ".fai"))
  expect_error(tarn_hits(tarn_fasta(uneven), within = data.frame(seqname = "chr1", start = 100, end = 121), window = 15),
               "index does not match", class = "tarnwell_bad_fasta")
  # an index that lists other records is not used: other names, the
  # records' offsets swapped, a record left out
  for (lying in list("chrX\t1200\t6\t60\t61", c("chr1\t1200\t1232\t60\t61", "chr2\t300\t6\t60\t61"),
                     "chr2\t300\t1232\t60\t61")) {
    writeLines(lying, paste0(fa, ".fai"))
    expect_identical(tarn_hits(tarn_fasta(fa), within = r[r$seqname %in% c("chr1", "chr2"), ], window = 15), want)
    expect_identical(tarn_windows(tarn_fasta(fa), seqname = "chr2", from = 1, to = 300, window = 15),
                     tarn_windows(strrep("TTGGGA", 50), window = 15))
  }
  # numbers that no index holds are an error that says to index again
  for (bad in c("chr1\t1200\t-6\t60\t61", "chr1\t1200\t6\t0\t1", "chr1\t1e300\t6\t60\t61", "chr1\t1200")) {
    writeLines(bad, paste0(fa, ".fai"))
    expect_error(tarn_hits(tarn_fasta(fa), within = r, window = 15), "is not a faidx index", class = "tarnwell_bad_fasta")
  }
})

test_that("2bit files are read natively: soft-masked bases in lower case, runs of N, either byte order", {
  skip_if_not_installed("rtracklayer")
  masked <- c(chrA = paste0("NNNNacgt", within_genome[["chrA"]], "ggggttagggttagggttagggNN"),
              chrB = paste0(tolower(substr(within_genome[["chrB"]], 1, 3000)), substring(within_genome[["chrB"]], 3001)),
              chrC = strrep("ACGTNNNNACGTGGGGCCCCaaaaTTTTNgggttagggttagggttaggg", 12))
  set.seed(8)
  r <- random_ranges(masked, 30)
  # (version 1, with 64-bit offsets, is how files above 4 GB are written)
  for (layout in list(list(FALSE, 0L), list(TRUE, 0L), list(FALSE, 1L), list(TRUE, 1L))) {
    path <- write_2bit(masked, tempfile(fileext = ".2bit"), big_endian = layout[[1]], version = layout[[2]])
    g <- rtracklayer::TwoBitFile(path)
    label <- sprintf("big-endian %s, version %d", layout[[1]], layout[[2]])
    expect_identical(tarn_hits(g), tarn_hits(masked), label = label)
    expect_identical(tarn_hits(g, ignore_case = FALSE), tarn_hits(masked, ignore_case = FALSE), label = label)
    expect_identical(tarn_hits(g, within = r), tarn_hits(masked, within = r), label = label)
    expect_identical(tarn_hits(g, within = r, whole = TRUE, ignore_case = FALSE),
                     tarn_hits(masked, within = r, whole = TRUE, ignore_case = FALSE), label = label)
  }
  # every interval of a short record, at every offset within its bytes
  index <- Tarnwell:::twobit_index(g)
  bases <- substr(masked[["chrC"]], 1, 23)
  ends <- expand.grid(a = 1:23, b = 1:23)
  ends <- ends[ends$a <= ends$b, ]
  got <- rawToChar(Tarnwell:::twobit_read(index, "chrC", ends$a, ends$b))
  expect_identical(got, paste(substring(bases, ends$a, ends$b), collapse = ""))
  # a cut file is refused whole, wherever it is cut: header, index, a
  # record's runs or its bases
  path <- write_2bit(masked, tempfile(fileext = ".2bit"))
  bytes <- readBin(path, "raw", file.size(path))
  cut <- tempfile(fileext = ".2bit")
  for (keep in c(10, 20, 40, 60, 100, length(bytes) - 1)) {
    writeBin(bytes[seq_len(keep)], cut)
    expect_error(tarn_hits(rtracklayer::TwoBitFile(cut), within = r), class = "tarnwell_bad_twobit",
                 label = sprintf("cut at %d", keep))
  }
  writeBin(bytes[seq_len(length(bytes) - 1)], cut)
  expect_snapshot(tarn_hits(rtracklayer::TwoBitFile(cut), within = r), error = TRUE,
                  transform = function(x) sub(cut, "<2bit>", x, fixed = TRUE))
})

test_that("a 2bit record longer than 2^31 - 1 bases reads as a FASTA one does", {
  skip_if_not(identical(Sys.getenv("TARNWELL_LARGE_TESTS"), "true"), "scans 2.2e9 bases (TARNWELL_LARGE_TESTS=true)")
  skip_if_not_installed("rtracklayer")
  # a sparse file: 2^31 + 200 bases, T (zero bits) but for two motifs,
  # one on each side of 2^31, each starting a byte of four bases
  path <- tempfile(fileext = ".2bit")
  on.exit(unlink(path))
  n <- 2^31 + 200
  u32 <- function(x) writeBin(as.integer(ifelse(x >= 2^31, x - 2^32, x)), raw(), size = 4, endian = "little")
  pack <- function(s) {
    code <- c(T = 0L, C = 1L, A = 2L, G = 3L)[strsplit(s, "")[[1]]]
    code <- c(code, integer((4 - length(code) %% 4) %% 4))
    as.raw(colSums(matrix(code, 4) * c(64L, 16L, 4L, 1L)))
  }
  header <- c(u32(c(0x1A412743, 0, 1, 0)), as.raw(4), charToRaw("huge"), u32(16 + 9))
  record <- c(u32(n), u32(0), u32(0), u32(0))
  dna <- 16 + 9 + length(record)  # where the packed bases begin
  con <- file(path, "wb")
  writeBin(c(header, record), con)
  for (motif in list(c(2^31 - 100, "GGGTTAGGGTTAGGGTTAGGGT"), c(2^31 + 80, "CCCTAACCCTAACCCTAACCCT"))) {
    seek(con, dna + as.numeric(motif[[1]]) / 4, rw = "write")
    writeBin(pack(motif[[2]]), con)
  }
  seek(con, dna + n / 4 - 1, rw = "write")
  writeBin(as.raw(0), con)
  close(con)
  x <- rtracklayer::TwoBitFile(path)
  hits <- tarn_hits(x, window = 21)
  expect_identical(hits$start, c(2^31 - 99, 2^31 + 81))
  expect_identical(hits$end, c(2^31 - 79, 2^31 + 101))
  expect_identical(hits$sequence, c("GGGTTAGGGTTAGGGTTAGGG", "CCCTAACCCTAACCCTAACCC"))
  expect_identical(hits$seqname, c("huge", "huge"))
})
