# Sequence text follows the rules of FASTA records: white space skipped,
# IUPAC codes and gaps as bases, anything else refused; protein refused as
# such; one name rule; a mistyped path is not taken for bases.

motif <- "GGGTTAGGGTTAGGGTTAGGG"

test_that("white space in text is skipped, as in a FASTA file: same coordinates, same bases", {
  spaced <- c(s = paste0("ATAT ", motif, "\tAT\nAT AT"))
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(fa))
  writeLines(c(">s", spaced), fa)
  from_text <- tarn_hits(spaced, window = 15)
  expect_identical(from_text, tarn_hits(tarn_fasta(fa), window = 15))
  expect_identical(from_text$start, 5L)
  expect_identical(from_text$sequence, motif)
  expect_identical(tarn_score(spaced), tarn_score(gsub("[[:space:]]", "", spaced)))
  expect_identical(tarn_windows(spaced, window = 15), tarn_windows(gsub("[[:space:]]", "", spaced), window = 15))
  # only the sequences with white space are changed; NA stays missing
  mixed <- c(a = motif, b = paste(motif, strrep("A", 30), motif), c = NA)
  expect_identical(tarn_hits(mixed, window = 15)$seqname, c("a", "b", "b"))
})

test_that("every IUPAC code, X and the gap characters are bases, in text and in FASTA files", {
  bases <- "ACGTURYSWKMBDHVNXacgturyswkmbdhvnx-.*+"
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(fa))
  writeLines(c(">all", bases), fa)
  expect_identical(tarn_score(c(all = bases)), tarn_score(tarn_fasta(fa)))
  expect_identical(tarn_fasta(fa)$lengths, as.numeric(nchar(bases)))
})

test_that("any other byte is refused, naming the sequence and the position", {
  refused <- list(
    digit = "ACGT1ACGT", punctuation = "ACGT;ACGT", brace = "ACGTACGTACGTACGTACG{T", bracket = "ACGTACGTACGTACGTAC[GT",
    at = "ACGTACGTACGTACGTACG@T", backtick = "ACGTACGTACGTACGTAC`GT", letter = "ACGTACGTACGTACGTACGTACGTEACGT",
    control = "ACGT\001ACGT", accented = "ACGT\u00e9ACGT"
  )
  for (case in names(refused)) {
    cnd <- tryCatch(tarn_hits(c(s1 = "ACGT", s2 = refused[[case]])), error = identity)
    expect_s3_class(cnd, "tarnwell_bad_argument")
    expect_false(inherits(cnd, "tarnwell_protein"), label = case)
    at <- regexpr("[^ACGT]", refused[[case]])
    expect_match(conditionMessage(cnd), sprintf("at position %d of sequence 2 (\"s2\")", at), fixed = TRUE, label = case)
  }
  expect_snapshot(tarn_hits(c(promoter = "ACGTGGG1")), error = TRUE)
  # the same rule in a FASTA file, where the line and column are named
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(fa))
  for (case in setdiff(names(refused), "accented")) {
    writeLines(c(">r", "ACGTACGTAC", refused[[case]]), fa)
    cnd <- tryCatch(tarn_hits(tarn_fasta(fa)), error = identity)
    expect_s3_class(cnd, "tarnwell_bad_fasta")
    at <- regexpr("[^ACGT]", refused[[case]])
    expect_match(conditionMessage(cnd), sprintf("record \"r\", line 3, column %d", at), fixed = TRUE, label = case)
  }
  writeLines(c(">r", "ACGTACGTAC", "ACGTJACGT"), fa)
  expect_snapshot(tarn_hits(tarn_fasta(fa)), error = TRUE, transform = function(x) gsub(fa, "<fasta>", x, fixed = TRUE))
})

test_that("every byte is judged alike wherever it lies among plain bases, in text and in FASTA files", {
  # runs of plain bases (A, C, G, T, N) are passed over many bytes at a time: a
  # byte at the end of such a run, or just past one, must be judged as alone
  set.seed(3)
  run <- paste(sample(c("A", "C", "G", "T", "a", "c", "g", "t"), 200, TRUE), collapse = "")
  iupac <- utf8ToInt("ACGTURYSWKMBDHVNXacgturyswkmbdhvnx-.*+")
  space <- utf8ToInt(" \t\n\v\f\r")
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(fa))
  # a base or white space is accepted; any other byte is refused where it lies
  expect_judged <- function(score, b, where, label) {
    err <- tryCatch({
      score()
      NULL
    }, error = conditionMessage)
    if (b %in% c(iupac, space)) {
      expect_null(err, label = label)
    } else {
      expect_match(err, where, fixed = TRUE, label = label)
    }
  }
  for (at in c(2L, 63L, 64L, 65L, 129L, 200L)) {
    for (b in 1:255) {
      bytes <- charToRaw(run)
      bytes[[at]] <- as.raw(b)
      x <- rawToChar(bytes)
      label <- sprintf("byte %d at %d", b, at)
      expect_judged(function() tarn_score(c(a = "ACGT", s = x)), b, sprintf("at position %d of sequence 2", at), label)
      # in a file of one 200-byte line (a line end or '>' inside it is one)
      if (b %in% c(10L, 13L, 62L) || !at %in% c(64L, 65L, 200L)) next
      writeBin(c(charToRaw(">s\n"), bytes, as.raw(10)), fa)
      expect_judged(function() tarn_score(tarn_fasta(fa)), b, sprintf("line 2, column %d", at), label)
    }
  }
})

test_that("text checked on threads tells what one pass tells: the first bad byte, the spaced sequences", {
  set.seed(8)
  x <- vapply(1:12, function(i) paste(sample(c("A", "C", "G", "T"), 3e5, TRUE), collapse = ""), "")
  names(x) <- paste0("s", 1:12)
  check <- function(x, threads) tryCatch(Tarnwell:::checked_text(x, threads = threads), error = conditionMessage)
  spaced <- x
  spaced[c(2, 7, 12)] <- paste0(substr(x[c(2, 7, 12)], 1, 100), " \n", substring(x[c(2, 7, 12)], 101))
  cases <- list(clean = x, spaced = spaced)
  # bad bytes in two runs of the threads: the first in order is the one named
  bad <- spaced
  substr(bad[[9]], 5, 5) <- "1"
  substr(bad[[4]], 7, 7) <- "!"
  cases$bad <- bad
  cases$protein <- replace(spaced, 5, strrep("MKWVTFISLLFLFSSAYS", 2e4))
  for (name in names(cases)) {
    one <- check(cases[[name]], 1L)
    for (threads in c(2L, 4L, 12L)) expect_identical(check(cases[[name]], threads), one, label = paste(name, threads))
  }
  expect_match(check(bad, 4L), "s4")
  expect_identical(check(spaced, 4L), x)
})

test_that("protein is refused as protein, in text, in FASTA files and in Biostrings sets", {
  gfp <- "MSKGEELFTGVVPILVELDGDVNGHKFSVSGEGEGDATYGKLTLKFICTTGKLPVPWPTLVTTF"
  fusion <- paste0(gfp, strrep("GGGGS", 4), gfp)  # a G-rich linker that scores as a G4
  cnd <- tryCatch(tarn_hits(c(fusion = fusion)), error = identity)
  expect_s3_class(cnd, "tarnwell_protein")
  expect_s3_class(cnd, "tarnwell_bad_argument")
  expect_snapshot(tarn_score(c(fusion = fusion)), error = TRUE)
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(fa))
  writeLines(c(">fusion protein", substring(fusion, seq(1, nchar(fusion), 60), seq(60, nchar(fusion) + 59, 60))), fa)
  cnd <- tryCatch(tarn_hits(tarn_fasta(fa)), error = identity)
  expect_s3_class(cnd, "tarnwell_protein")
  expect_s3_class(cnd, "tarnwell_bad_fasta")
  expect_match(conditionMessage(cnd), "holds protein", fixed = TRUE)
  # a stray letter in DNA is a bad byte, not protein
  cnd <- tryCatch(tarn_hits(paste0(strrep("ACGT", 10), "E", strrep("ACGT", 10))), error = identity)
  expect_false(inherits(cnd, "tarnwell_protein"))
  skip_if_not_installed("Biostrings")
  expect_error(tarn_hits(Biostrings::AAStringSet(c(p = gfp))), class = "tarnwell_protein")
  expect_error(tarn_score(Biostrings::BStringSet(c(p = gfp))), class = "tarnwell_protein")
  # a set of plain bytes with white space is read as text without it
  set <- Biostrings::BStringSet(c(s = paste0("ATAT ", motif, " ATAT")))
  expect_identical(tarn_hits(set, window = 15), tarn_hits(c(s = paste0("ATAT", motif, "ATAT")), window = 15))
})

test_that("a string that looks like a path and names no file is no sequence", {
  track <- tempfile(fileext = ".bedGraph")
  for (path in c("~/data/ecoli_k12.fa.gz", "data/ecoli.fa", "genome.fasta", "reads.fq.gz")) {
    for (call in list(quote(tarn_hits(path)), quote(tarn_score(path)), quote(tarn_write_track(path, track)),
                      quote(tarn_windows(path)))) {
      expect_error(eval(call), class = "tarnwell_no_file", label = deparse(call))
    }
  }
  expect_false(file.exists(track))
  expect_snapshot(tarn_hits("~/data/ecoli_k12.fa.gz"), error = TRUE)
  # bases are bases, even where a file of that name exists
  expect_identical(tarn_score("ACGT.-"), tarn_score("ACGT"))
})

test_that("a name is its text up to the first white space, for every input and output", {
  x <- c("chr1 some description" = paste0("ATAT", motif, "ATAT"), "chr2\tother" = "ACGT")
  hits <- tarn_hits(x, window = 15)
  expect_identical(hits$seqname, "chr1")
  bed <- tempfile(fileext = ".bed")
  track <- tempfile(fileext = ".bedGraph")
  on.exit(unlink(c(bed, track)))
  tarn_write_bed(hits, bed)
  expect_identical(sub("\t.*", "", readLines(bed)), "chr1")
  tarn_write_track(x, track, window = 15, step = 10)
  expect_setequal(unique(sub("\t.*", "", readLines(track)[-1])), "chr1")
  expect_identical(names(tarn_score(x)), c("chr1", "chr2"))
  expect_error(tarn_hits(c("chr1 a" = motif, "chr1 b" = motif)), class = "tarnwell_bad_argument")
  skip_if_not_installed("GenomicRanges")
  gr <- tarn_hits(x, window = 15, as = "GRanges")
  expect_identical(as.character(GenomeInfoDb::seqnames(GenomeInfoDb::seqinfo(gr))), c("chr1", "chr2"))
  skip_if_not_installed("Biostrings")
  expect_identical(tarn_hits(Biostrings::DNAStringSet(x), window = 15), hits)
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
    # (chunks of 2 bases: a long sequence, scanned whole where the set keeps it)
    for (chunk in c(4e6, 2)) {
      cnd <- tryCatch(tarn_hits(x, window = 3, chunk_size = chunk), error = identity)
      expect_s3_class(cnd, "tarnwell_bad_argument")
      expect_match(conditionMessage(cnd), "a byte outside ASCII \\(0x(C3|E9)\\) at position 4 of sequence [12]")
    }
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
