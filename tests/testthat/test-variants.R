# tarn_variants() against the slow way (helper-variants-reference.R).

# Random variants on s: SNVs, short insertions and deletions (VCF style,
# with the anchor base), many of them in and near G4 motifs.
random_variants <- function(s, count) {
  n <- nchar(s)
  motifs <- gregexpr("[Gg]{3,}|[Cc]{3,}", s)[[1]]
  hot <- if (motifs[[1]] > 0) motifs else integer(0)
  pos <- ifelse(runif(count) < 0.5 & length(hot) > 0, pmin(n, pmax(1, sample(c(hot, 1L), count, TRUE) +
                                                                       sample(-8:8, count, TRUE))),
                sample.int(n, count, TRUE))
  kind <- sample(c("snv", "ins", "del"), count, TRUE, prob = c(0.6, 0.2, 0.2))
  ref <- alt <- character(count)
  for (i in seq_len(count)) {
    base <- substr(s, pos[i], pos[i])
    if (kind[i] == "snv" || pos[i] == n) {
      ref[i] <- base
      alt[i] <- sample(setdiff(c("A", "C", "G", "T", "N"), toupper(base)), 1)
    } else if (kind[i] == "ins") {
      ref[i] <- base
      alt[i] <- paste0(base, paste(sample(c("G", "G", "C", "A", "T"), sample(1:6, 1), TRUE), collapse = ""))
    } else {
      len <- min(sample(1:6, 1), n - pos[i])
      ref[i] <- substr(s, pos[i], pos[i] + len)
      alt[i] <- base
    }
  }
  data.frame(seqname = "s", pos = pos, ref = ref, alt = alt, stringsAsFactors = FALSE)
}

expect_slow_way <- function(s, v, window, threshold, ignore_case = TRUE) {
  got <- tarn_variants(c(s = s), v, window = window, threshold = threshold, ignore_case = ignore_case)
  want <- do.call(rbind, lapply(seq_len(nrow(v)), function(i) {
    slow_variant(s, v$pos[i], v$ref[i], v$alt[i], window, threshold, ignore_case)
  }))
  expect_identical(got[names(v)], v)
  for (col in names(want)) {
    expect_identical(got[[col]], want[[col]], label = sprintf("%s (window %d, threshold %g)", col, window, threshold))
  }
}

test_that("random variants give the answer of splicing and rescanning", {
  set.seed(13)
  for (iter in seq_len(test_cases(12, 2))) {
    s <- random_g4_sequence(sample(100:1500, 1), motifs = sample(3:12, 1))
    v <- random_variants(s, test_cases(60, 15))
    window <- sample(c(5L, 15L, 25L, 40L), 1)
    threshold <- sample(c(1.0, 1.2, 1.5, 2.0), 1)
    expect_slow_way(s, v, window, threshold, ignore_case = iter %% 3 != 0)
  }
})

test_that("windows too long for the narrow sums still give the slow way's answer", {
  # window sums of up to 4 * 31 fit a byte and up to 4 * 8191 a 16-bit lane;
  # beyond that the sums are plain 64-bit ones
  set.seed(16)
  s <- random_g4_sequence(17000, motifs = 60)
  v <- random_variants(s, 8)
  expect_slow_way(s, v, 8200L, 0.2)
  for (window in c(31L, 32L)) expect_slow_way(s, random_variants(substr(s, 1, 3000), 20), window, 1.2)
})

test_that("a stronger window just past the changed ones does not count", {
  # with these windows an SNV changes one window less than fills whole vector
  # lanes; the window after them, all G, is the strongest of the sequence
  for (window in c(10L, 34L)) {
    s <- paste0(strrep("A", 60), strrep("G", window), strrep("A", 60))
    v <- data.frame(seqname = "s", pos = 57 + 0:1, ref = "A", alt = "C")
    expect_slow_way(s, v, window, 1.5)
  }
})

test_that("dense short runs: every window near a variant matters", {
  # runs of 1 to 3 bases make scores sensitive to every neighbour, so a
  # neighbourhood read without its full context shows
  set.seed(15)
  for (iter in seq_len(test_cases(6, 1))) {
    s <- paste(rep(sample(c("G", "C", "A", "T", "G"), 150, TRUE), sample(1:3, 150, TRUE)), collapse = "")
    v <- random_variants(s, test_cases(80, 20))
    expect_slow_way(s, v, sample(5:12, 1), sample(c(0.8, 1.0, 1.2), 1))
  }
})

test_that("short variants that make, join or break runs give the slow way's scores", {
  # most variants are short, with no kept window near them; substitutions
  # are worked out from the reference's bytes with the alt bases blended
  # in: every base of a run of up to four on either side must see them
  set.seed(21)
  s <- paste0(strrep("AT", 40), "AGGGTCCCAGAGGGGTTGCGCAGGGATCCTCCCCAG", strrep("TA", 40))
  at <- as.numeric(test_cases(76:118, seq(76, 118, by = 3)))
  len <- sample(1:7, length(at), TRUE)
  v <- rbind(
    data.frame(seqname = "s", pos = at, ref = substring(s, at, at), alt = "G"),
    data.frame(seqname = "s", pos = at, ref = substring(s, at, at), alt = "C"),
    data.frame(seqname = "s", pos = at, ref = substring(s, at, at + len - 1),
               alt = vapply(len, function(k) paste(sample(c("G", "G", "C", "A", "g"), k, TRUE), collapse = ""), "")),
    data.frame(seqname = "s", pos = at, ref = substring(s, at, at + len - 1), alt = substring(s, at, at)),
    data.frame(seqname = "s", pos = at, ref = substring(s, at, at),
               alt = paste0(substring(s, at, at), substring("GGGCCCA", 1, len - 1)))
  )
  # windows of one vector and of two, either side of 16 bases
  for (window in test_cases(c(5L, 16L, 17L, 25L, 31L), c(16L, 17L))) {
    for (threshold in c(1.0, 3.0)) expect_slow_way(s, v, window, threshold, ignore_case = window != 17L)
  }
})

test_that("planted cases: ends, long runs, joins, splits and strand flips", {
  g4 <- "GGGTTAGGGTTAGGGTTAGGG"
  s <- paste0(g4, "ATATATATAT", strrep("G", 40), "ATATAT", g4, "AT", g4, "TTTTTTTTTTTTTTTTTTTT",
              chartr("G", "C", g4), "ATATATAT", g4)
  n <- nchar(s)
  v <- data.frame(seqname = "s",
                  pos = c(1, 2, n, n - 1, 45, 60, 31, 99, 100, 120, 122, 150, 152, 162, n - 5),
                  ref = NA_character_, alt = NA_character_, stringsAsFactors = FALSE)
  alts <- c("A", "AGGGG", "T", "C", "A", "AT", "C", "GA", "C", "CGGGTTAGGG", "T", "G", "T", "AGGGAGGG", "G")
  for (i in seq_len(nrow(v))) {
    v$ref[i] <- substr(s, v$pos[i], v$pos[i])
    if (v$ref[i] == substr(alts[i], 1, 1) && nchar(alts[i]) == 1) alts[i] <- "N"
    v$alt[i] <- alts[i]
  }
  # deletions that join regions, and one that removes a whole G run
  v <- rbind(v, data.frame(seqname = "s", pos = c(115, 60, 140),
                           ref = c(substr(s, 115, 121), substr(s, 60, 80), substr(s, 140, 151)),
                           alt = c(substr(s, 115, 115), substr(s, 60, 60), substr(s, 140, 140))))
  for (window in c(10L, 25L)) expect_slow_way(s, v, window, 1.5)
  # a C-rich stretch turned G-rich: the region flips strand
  flip <- data.frame(seqname = "s", pos = 141, ref = substr(s, 141, 161), alt = g4)
  res <- tarn_variants(c(s = s), flip, window = 20)
  expect_identical(sign(c(res$max_before, res$max_after)), c(-1, 1))
  expect_identical(res$effect, "lost")
})

test_that("a variant that joins a long chain of windows reports the chain's max_score", {
  # the chain's strongest window lies far (over 2 * window + 16 bases) from
  # the variant, which bridges the gap at the chain's other end
  chain <- paste0(strrep("G", 12), strrep("GGGTTA", 30))
  s <- paste0("ATATATAT", chain, "TTTTTTTTTT", "GGGTTAGGG", strrep("AT", 20))
  gap <- 8 + nchar(chain) + 1
  v <- data.frame(seqname = "s", pos = gap + c(0, 2, 4, 6), ref = "T", alt = c("G", "GGG", "G", "GGGG"))
  for (window in c(10L, 15L)) expect_slow_way(s, v, window, 1.5)
  res <- tarn_variants(c(s = s), v, window = 10)
  expect_true(any(res$max_after == 4, na.rm = TRUE))
})

test_that("variants inside long regions and long fused groups give the slow way's answer", {
  # a region of 12,000 bases (over two blocks of 4,096 windows, whose sums
  # are kept per block) whose strongest windows lie in its middle, variants
  # near its ends, in its middle and splitting it; then G runs spaced a
  # little over the window apart, whose refined regions fuse chain after chain
  set.seed(21)
  flank <- function(n) paste(sample(c("A", "C", "T"), n, TRUE), collapse = "")
  s <- paste0(flank(300), strrep("GGGTTA", 1000), strrep("G", 30), strrep("GGGTTA", 995), flank(300))
  n <- nchar(s)
  pos <- c(301, 302, 320, 4000, 6301, 8193 + 300, 12280, 12298, 12300, sample(400:12200, 12))
  v <- data.frame(seqname = "s", pos = pos, ref = substring(s, pos, pos), stringsAsFactors = FALSE)
  v$alt <- ifelse(v$ref == "A", "C", "A")
  cut <- data.frame(seqname = "s", pos = c(5000, 7000), ref = c(substr(s, 5000, 5030), substr(s, 7000, 7001)),
                    alt = c(substr(s, 5000, 5000), paste0(substr(s, 7000, 7000), "TTTTTTTTTTTTTTTTTTTTTTTTTTTTT")))
  v <- rbind(v, cut)
  for (window in c(10L, 25L)) expect_slow_way(s, v, window, 1.5)
  for (unit in c("GGGAGGGAGGGGG", "GGAAGGGGAAG")) {
    s <- paste0(flank(50), strrep(unit, 40), flank(50))
    window <- if (unit == "GGGAGGGAGGGGG") 9L else 6L
    threshold <- if (window == 9L) 31 / 9 else 15 / 6
    expect_slow_way(s, random_variants(s, 40), window, threshold)
  }
})

test_that("each effect label, by the G4s a variant touches, not by region edges", {
  pad <- strrep("AT", 15)
  g4 <- "GGGTTAGGGTTAGGG"  # at 31-45 in s, max 1.8 in windows of 15
  s <- paste0(pad, g4, pad)
  cases <- data.frame(
    s = c(s, paste0(pad, "GGGGTTGGGGTTGGGG", pad), s, s, s, paste0(pad, chartr("G", "C", g4), pad), s,
          paste0(pad, "GAAAAAAAAAAAAGGGGAGGGGAGGGGAGGGG", pad)),
    pos = c(38, 32, 35, 46, 9, 31, 9, 31),
    ref = c("G", "G", "T", "A", "A", chartr("G", "C", g4), "A", "G"),
    alt = c("A", "A", "G", "G", "G", g4, paste0("A", g4), "A"),
    window = c(15, 15, 15, 15, 15, 15, 15, 25),
    effect = c("lost", "weakened", "strengthened",
               "strengthened",  # the region grows over the allele: not gained
               "none",
               "lost",          # a strand flip
               "gained",        # a second G4 before the first
               "weakened"),     # an isolated G the region had stretched over: it shrinks
    regions_before = c("31-45:+", "31-46:+", "31-45:+", "31-45:+", "", "31-45:-", "", "31-62:+"),
    regions_after = c("", "31-46:+", "31-45:+", "31-46:+", "", "31-45:+", "10-24:+", "44-62:+"),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    v <- cases[i, c("pos", "ref", "alt")]
    v <- data.frame(seqname = "s", v, stringsAsFactors = FALSE, row.names = NULL)
    got <- tarn_variants(c(s = cases$s[i]), v, window = cases$window[i])
    label <- sprintf("case %d (%s)", i, cases$effect[i])
    expect_identical(got[c("effect", "regions_before", "regions_after")],
                     cases[i, c("effect", "regions_before", "regions_after")], ignore_attr = TRUE, label = label)
    expect_slow_way(cases$s[i], v, cases$window[i], 1.5)
  }
})

test_that("effects read the right way: a shrinking G4 is weaker, and delta is negative for weaker on either strand", {
  g4 <- "GGGTTAGGGTTAGGGTTAGGG"
  s <- c(chr1 = paste0("ATATAT", g4, "ATATATATATAT"))
  # the first G run broken: the region shrinks from 7-27 to 13-27, its strongest window kept
  got <- tarn_variants(s, data.frame(seqname = "chr1", pos = 8, ref = "G", alt = "A"), window = 15)
  expect_identical(got[c("effect", "regions_before", "regions_after")],
                   data.frame(effect = "weakened", regions_before = "7-27:+", regions_after = "13-27:+"))
  # a substitution that changes nothing the G4 is made of
  got <- tarn_variants(s, data.frame(seqname = "chr1", pos = 16, ref = "T", alt = "A"), window = 15)
  expect_identical(got$effect, "unchanged")
  expect_slow_way(s[[1]], data.frame(seqname = "s", pos = c(8, 16), ref = c("G", "T"), alt = c("A", "A")), 15, 1.5)
  # weaker on either strand: delta below 0, the window means keep their signs
  strong <- c(chr1 = paste0("ATATAT", "GGGGTTAGGGGTTAGGGGTTAGGGG", "ATATATATATAT"))
  rc <- c(chr1 = paste(rev(strsplit(chartr("ACGT", "TGCA", strong), "")[[1]]), collapse = ""))
  plus <- tarn_variants(strong, data.frame(seqname = "chr1", pos = 10, ref = "G", alt = "A"), window = 15)
  minus <- tarn_variants(rc, data.frame(seqname = "chr1", pos = nchar(rc) - 9, ref = "C", alt = "T"), window = 15)
  expect_equal(plus$delta, -4 / 15)
  expect_identical(minus$delta, plus$delta)
  expect_identical(minus$score_before, -plus$score_before)
  expect_identical(c(plus$effect, minus$effect), c("weakened", "weakened"))
})

test_that("a region that starts right after the ref allele maps to the alternate sequence", {
  # G>c (lower case, not counted) splits the G run: both halves are after
  v <- data.frame(seqname = "s", pos = 3, ref = "G", alt = "c")
  got <- tarn_variants(c(s = "CGGGCCC"), v, window = 1, threshold = 1, ignore_case = FALSE)
  expect_identical(got$regions_after, "2-2:+,4-4:+")
  expect_slow_way("CGGGCCC", v, 1L, 1, ignore_case = FALSE)
})

test_that("the label of either strand that comes first, and short or lower-case references", {
  # a C-rich G4 destroyed while a G-rich one appears beside it: lost wins
  c4 <- "CCCTTACCCTTACCC"
  s <- paste0(strrep("AT", 10), c4, "A", strrep("AT", 10))
  v <- data.frame(seqname = "s", pos = 21, ref = substr(s, 21, 36),
                  alt = paste0("CCCTTACACTTACCC", "GGGTTAGGGTTAGGG", "A"))
  res <- tarn_variants(c(s = s), v, window = 15)
  expect_identical(res$effect, "lost")
  expect_identical(res$max_before, -1.8)
  expect_slow_way(s, v, 15L, 1.5)
  s <- c(chr1 = "ATATATGGGTTAGGGTTAGGGTTAGGGATATATATATAT", tiny = "GGGA")
  v <- data.frame(seqname = c("chr1", "chr1", "chr1", "tiny"), pos = c(13, 30, 36, 2),
                  ref = c("g", "A", "A", "G"), alt = c("A", "G", "AGGGTTAGGGTTAGGGTTAGGG", "C"))
  res <- tarn_variants(s, v, window = 15)
  expect_identical(res$effect, c("lost", "none", "gained", "none"))
  expect_identical(tarn_variants(s, transform(v, pos = as.integer(pos)), window = 15), res)
  expect_true(is.na(res$score_before[4]) && is.na(res$score_after[4]))
  expect_snapshot(print(res))
})

test_that("bad variants are classed errors", {
  s <- c(chr1 = "ATATATGGGTTAGGGTTAGGGTTAGGGATATATATATAT")
  v <- function(...) modifyList(list(seqname = "chr1", pos = 8, ref = "G", alt = "A"), list(...))
  mismatch <- data.frame(seqname = "chr1", pos = c(1, 2, 3, 4), ref = c("G", "C", "A", "T"), alt = "A")
  cnd <- tryCatch(tarn_variants(s, mismatch), error = identity)
  expect_s3_class(cnd, "tarnwell_ref_mismatch")
  expect_s3_class(cnd, "tarnwell_error")
  expect_snapshot(tarn_variants(s, mismatch), error = TRUE)
  for (bad in list(v(seqname = "chrX"), v(pos = 0), v(pos = 40), v(pos = 39, ref = "TT"), v(ref = ""),
                   v(alt = "XYZ"), v(pos = 8.5))) {
    expect_error(tarn_variants(s, as.data.frame(bad, stringsAsFactors = FALSE)), class = "tarnwell_bad_argument")
  }
  expect_error(tarn_variants(s, list(1)), class = "tarnwell_bad_argument")
  expect_error(tarn_variants(s, as.data.frame(v(pos = NA_integer_))), class = "tarnwell_bad_argument")
  # the native routine itself refuses variants outside its sequence or of other letters
  routine <- function(...) Tarnwell:::native("variants", ...)
  for (bad in list(list(5L, "G", "A"), list(NA_integer_, "G", "A"), list(1L, NA_character_, "A"),
                   list(1L, "G", ""), list(4L, "GG", "A"), list(1L, "G", "X"), list(1.5, "G", "A"))) {
    expect_error(routine("GGGG", bad[[1]], bad[[2]], bad[[3]], Tarnwell:::scan_options(2L, 3)),
                 "is not inside the sequence with alleles of bases")
  }
  expect_error(routine("GGGG", 1L, "G", "A", c(Tarnwell:::scan_options(2L, 3), threads = 0L)), "`threads`")
  none <- tarn_variants(s, data.frame(seqname = character(0), pos = numeric(0), ref = character(0),
                                      alt = character(0)))
  expect_identical(nrow(none), 0L)
  expect_identical(names(none), names(tarn_variants(s, as.data.frame(v(), stringsAsFactors = FALSE))))
})

test_that("two threads give one thread's answer", {
  # a reference of over 2^20 bases and over 4,096 variants: R's thread
  # works out the variants far from any G4 while a second one scans the
  # reference, then both take the rest
  set.seed(31)
  s <- random_g4_sequence(1.2e6, motifs = 400)
  v <- random_variants(s, test_cases(20000, 5000))
  one_thread <- function() {
    old <- options(tarnwell.variant_threads = FALSE)
    on.exit(options(old))
    tarn_variants(c(s = s), v)
  }
  one <- one_thread()
  expect_identical(tarn_variants(c(s = s), v), one)
  expect_gt(sum(one$effect != "none"), nrow(v) / 20)
  # the first row outside the sequence is the one reported, whichever thread finds it
  routine <- function(...) Tarnwell:::native("variants", ...)
  pos <- as.numeric(v$pos)
  pos[c(3000, 4500)] <- nchar(s) + 1  # in different chunks of rows
  expect_error(routine(s, pos, v$ref, v$alt, c(Tarnwell:::scan_options(25L, 38), threads = 2L)),
               "variant 3000 is not inside")
})

test_that("sequences analysed side by side on threads give the answer of one at a time", {
  # sequences of unlike lengths (one long enough for a thread of its own
  # beside each), more sequences than threads, one with no variants, one
  # given as raw bytes
  set.seed(8)
  lens <- c(a = test_cases(1.2e6, 2e5), b = 3000, c = 40, d = 5e4, e = 9000)
  seqs <- vapply(lens, function(n) random_g4_sequence(n, motifs = max(1, n / 2000)), "")
  v <- do.call(rbind, lapply(names(seqs)[-3], function(nm) transform(random_variants(seqs[[nm]], 300), seqname = nm)))
  v <- v[sample(nrow(v)), ]
  want <- tarn_variants(seqs, v)
  expect_gt(sum(want$effect != "none"), 50)
  routine <- function(x, rows, threads) {
    Tarnwell:::native("variants_each", x, lapply(rows, function(r) as.numeric(v$pos[r])), lapply(rows, function(r) v$ref[r]),
                      lapply(rows, function(r) v$alt[r]), c(Tarnwell:::variant_options(25L, 1.5, TRUE, NULL), threads = threads))
  }
  rows <- lapply(names(seqs), function(nm) which(v$seqname == nm))
  refs <- as.list(unname(seqs))
  refs[[4]] <- charToRaw(refs[[4]])
  cols <- c("score_before", "score_after", "delta", "max_before", "max_after", "effect", "regions_before", "regions_after")
  for (threads in c(1L, 3L, 8L)) {
    res <- routine(refs, rows, threads)
    got <- want[cols]
    for (k in seq_along(rows)) for (col in cols) got[[col]][rows[[k]]] <- res[[k]][[col]]
    expect_identical(got, want[cols], label = threads)
  }
  # a variant outside its sequence: the first sequence in order that has one
  # is the one named, whichever thread met it first
  v <- rbind(v, data.frame(seqname = "a", pos = 2e6, ref = "A", alt = "C"))
  outside <- nrow(v)
  bad <- rows
  bad[[5]] <- c(bad[[5]], outside)
  expect_error(routine(refs, bad, 4L), sprintf("variant %d is not inside", length(bad[[5]])))
  bad[[2]] <- c(bad[[2]][1:10], outside, bad[[2]][-(1:10)])
  expect_error(routine(refs, bad, 4L), "variant 11 is not inside")
  skip_if_not_installed("BiocParallel")
  if (forks_ok()) expect_identical(tarn_variants(seqs, v[-outside, ], BPPARAM = BiocParallel::MulticoreParam(3)), want)
})

test_that("variants as GRanges, and over BiocParallel workers", {
  skip_bioconductor_under_valgrind()
  skip_if_not_installed("GenomicRanges")
  skip_if_not_installed("BiocParallel")
  set.seed(14)
  s <- random_g4_sequence(2000, motifs = 10)
  v <- random_variants(s, 50)
  want <- tarn_variants(c(s = s), v)
  gr <- GenomicRanges::GRanges("s", IRanges::IRanges(v$pos, width = nchar(v$ref)), ref = v$ref, alt = v$alt)
  expect_identical(tarn_variants(c(s = s), gr), want)
  two <- c(s = s, t = s)
  both <- rbind(v, transform(v, seqname = "t"))
  workers <- forked_workers()
  want <- tarn_variants(two, both)
  expect_identical(tarn_variants(two, both, BPPARAM = workers), want)
  # a MulticoreParam's workers themselves, which are not used by default,
  # for sequences in memory and the records of a listed FASTA file
  old <- options(tarnwell.fasta_threads = FALSE)
  on.exit(options(old))
  path <- tempfile(fileext = ".fa")
  on.exit(unlink(path), add = TRUE)
  writeLines(c(">s", s, ">t", s), path)
  listed <- tarn_fasta(path)
  expect_identical(listed$names, c("s", "t"))
  for (x in list(two, listed)) expect_identical(tarn_variants(x, both, BPPARAM = workers), want)
})

test_that("variants of several sequences come back in the rows they came in", {
  set.seed(3)
  two <- c(s = random_g4_sequence(600, 6), t = random_g4_sequence(500, 6))
  v <- rbind(random_variants(two[["s"]], 20), transform(random_variants(two[["t"]], 20), seqname = "t"))
  perm <- sample(nrow(v))
  want <- tarn_variants(two, v)[perm, ]
  rownames(want) <- NULL
  expect_identical(tarn_variants(two, v[perm, ]), want)
})

test_that("positions in messages are whole numbers", {
  s <- c(chr1 = paste0(strrep("A", 1234566), "GGGA"))
  cnd <- tryCatch(tarn_variants(s, data.frame(seqname = "chr1", pos = 1234567, ref = "C", alt = "A")),
                  error = identity)
  expect_s3_class(cnd, "tarnwell_ref_mismatch")
  expect_match(conditionMessage(cnd), "chr1:1234567,", fixed = TRUE)
  cnd <- tryCatch(tarn_variants(s, data.frame(seqname = "chr1", pos = 2345678, ref = "C", alt = "A")),
                  error = identity)
  expect_match(conditionMessage(cnd), "chr1:2345678)", fixed = TRUE)
})

test_that("variant effects, and a refused variant's message, survive garbage-collection torture", {
  skip_on_cran()
  skip_if(identical(Sys.getenv("TARNWELL_SKIP_GCTORTURE"), "true"), "torture is too slow here")
  # G4s on both strands, so that the regions' strings are made; the last
  # row's alt is refused by the analyser and then named by the checks
  s <- c(chr1 = "ATATATGGGTTAGGGTTAGGGTTAGGGATATATATATATCCCTACCCTACCCTACCCAT")
  v <- data.frame(seqname = "chr1", pos = c(8, 17, 30, 45, 2), ref = c("G", "T", "A", "C", "T"),
                  alt = c("A", "TGGG", "G", "CA", "X"))
  effects <- function(v) tryCatch(tarn_variants(s, v, window = 15), error = conditionMessage)
  # and two sequences analysed side by side
  each <- function() {
    opts <- c(Tarnwell:::variant_options(15L, 1.5, TRUE, NULL), threads = 2L)
    Tarnwell:::native("variants_each", list(s[[1]], charToRaw(s[[1]])), list(8, c(17, 45)), list("G", c("T", "C")),
                      list("A", c("TGGG", "CA")), opts)
  }
  expected <- list(effects(v[1:4, ]), effects(v), each())
  gctorture(TRUE)
  got <- list(effects(v[1:4, ]), effects(v), each())
  gctorture(FALSE)
  expect_identical(got, expected)
  expect_match(expected[[2]], "not \"X\" in row 5")
})
