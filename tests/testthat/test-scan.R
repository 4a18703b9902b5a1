# The native scanner against the package's first, vectorised R
# implementation (helper-g4-vectorised.R) and the loop-by-loop reference
# (helper-g4-reference.R).

# the promoters shipped with the package, read without Biostrings
shipped_promoters <- function() {
  lines <- readLines(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
  header <- startsWith(lines, ">")
  seqs <- vapply(split(lines[!header], cumsum(header)[!header]), paste, "", collapse = "")
  names(seqs) <- sub("^>", "", lines[header])
  seqs
}

# tarn_hits() on each sequence of x through the vectorised reference
vec_hits_all <- function(x, ...) {
  nm <- names(x)
  rows <- lapply(seq_along(x), function(k) vec_hits(x[[k]], nm[[k]], ...))
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

test_that("regions, windows and scores match both references on random sequences", {
  set.seed(8)
  thresholds <- c(1.0, 1.2, 1.5, 2.0, 4.0)
  for (iter in seq_len(test_cases(120, 12))) {
    s <- random_g4_sequence(sample(0:400, 1), motifs = sample(0:8, 1))
    if (iter %% 2) s <- toupper(s)
    window <- if (iter <= 60) iter else sample(1:60, 1)
    threshold <- thresholds[[iter %% 5 + 1]]
    refine <- iter %% 4 != 0
    ignore_case <- iter %% 3 != 0
    label <- sprintf("window %d, threshold %g, refine %s, ignore_case %s: %s", window, threshold,
                     refine, ignore_case, s)
    got <- tarn_hits(s, window, threshold, refine, ignore_case, chunk_size = sample(c(1, 13, 1e7), 1),
                     progress = FALSE)
    expect_identical(got, vec_hits(s, "seq1", window, threshold, refine, ignore_case), label = label)
    want <- reference_hits(s, window, threshold, refine, ignore_case)
    if (!length(want)) {
      expect_identical(nrow(got), 0L, label = label)
    } else {
      expect_equal(got[c("start", "end", "strand", "score", "max_score")],
                   want[c("start", "end", "strand", "score", "max_score")],
                   ignore_attr = TRUE, label = label)
    }
    expect_identical(tarn_windows(s, window, ignore_case), vec_windows(s, window, ignore_case))
    expect_identical(unname(tarn_score(s, ignore_case)), vec_score(s, ignore_case))
  }
})

test_that("window sums exactly on the bound are kept", {
  set.seed(9)
  for (iter in seq_len(test_cases(40, 4))) {
    s <- random_g4_sequence(300, motifs = 6)
    window <- sample(5:40, 1)
    sums <- round(vec_windows(s, window) * window)
    # a threshold whose bound is a sum that occurs
    target <- sample(unique(abs(sums[sums != 0])), 1)
    threshold <- target / window
    got <- tarn_hits(s, window, threshold, refine = iter %% 2 == 0, progress = FALSE)
    expect_identical(got, vec_hits(s, "seq1", window, threshold, refine = iter %% 2 == 0))
    expect_true(any(abs(got$max_score) == threshold) || nrow(got) > 0)
  }
})

test_that("pieces of every size give the result of one piece", {
  set.seed(10)
  s <- paste0(random_g4_sequence(700, motifs = 12), strrep("G", 40), "T",
              random_g4_sequence(200, motifs = 4), "cccc", strrep("GGGAT", 30))
  whole <- tarn_hits(s, chunk_size = 1e7)
  expect_gt(nrow(whole), 4)
  for (size in test_cases(c(1:300, 997, 1001), c(1:12, 97, 300))) {
    expect_identical(tarn_hits(s, chunk_size = size), whole, label = paste("chunk_size", size))
  }
  expect_identical(whole, vec_hits(s))
})

test_that("windows that only touch fuse into one region", {
  hits <- tarn_hits("AGGGGTTTTGGGGA", window = 4, threshold = 2, refine = FALSE)
  expect_identical(c(hits$start, hits$end), c(1L, 14L))
  expect_identical(hits$max_score, 4)
})

test_that("a piece edge sees three bases of context on each side", {
  # runs of 4 and 5 bases put every piece edge next to a run that is capped
  # only when all three neighbours are seen
  s <- "GGGGAGGGGGTCCCCACCCCCTGGGGTGGGGGACCCCTCCCCCAGGGG"
  for (threshold in test_cases((1:40) / 10, c(0.5, 1.5, 2.5, 3.4))) {
    whole <- tarn_hits(s, window = 6, threshold = threshold, refine = FALSE, chunk_size = 1e7)
    expect_identical(whole, vec_hits(s, "seq1", 6, threshold, refine = FALSE))
    for (size in 1:12) {
      expect_identical(tarn_hits(s, window = 6, threshold = threshold, refine = FALSE, chunk_size = size),
                       whole, label = sprintf("threshold %g, chunk_size %d", threshold, size))
    }
  }
})

test_that("regions at the ends of a sequence and windows as long as it", {
  cases <- list(
    list("GGGG", 4), list("GGGGA", 4), list("AGGGG", 4), list("ccccGGGG", 4),
    list(strrep("G", 30), 30), list(strrep("G", 30), 29), list(paste0("GGG", strrep("A", 20), "CCC"), 3),
    list(paste0(strrep("GGGTT", 5), "A"), 25), list(paste0("A", strrep("CCCTA", 5)), 25)
  )
  for (case in cases) {
    for (refine in c(TRUE, FALSE)) {
      label <- paste(case[[1]], case[[2]], refine)
      got <- tarn_hits(case[[1]], window = case[[2]], threshold = 1, refine = refine)
      expect_identical(got, vec_hits(case[[1]], "seq1", case[[2]], 1, refine), label = label)
      expect_identical(tarn_hits(case[[1]], window = case[[2]], threshold = 1, refine = refine,
                                 chunk_size = 1), got, label = label)
    }
  }
  expect_identical(tarn_hits("GGGG", window = 4, threshold = 4)$max_score, 4)
  expect_identical(nrow(tarn_hits("GGG", window = 4, threshold = 1)), 0L)
})

test_that("regions that touch once refined fuse with the larger maximum; a G run at a block's end", {
  # two chains of kept windows, apart, whose refined regions touch: the
  # region keeps the larger of their strongest windows
  s <- "CGGGTTATTACCCGGGGGCTTAAATGGGGCGGGCGGGGGGGTTAA"
  expect_identical(tarn_hits(s, window = 6, threshold = 3), vec_hits(s, "seq1", 6, 3))
  expect_identical(tarn_hits(s, window = 6, threshold = 3)$max_score, c(19 / 6, 4))
  # C runs first (a negative prefix sum), then a G run whose last kept window
  # ends 4 bases before a block boundary of the scanner (blocks of 16384
  # bases from base 29): refinement reaches back past the window's sums
  s <- paste0(strrep("CCCCA", 100), strrep("A", 40000 - 500))
  last <- 29 + 2 * 16384 - 4
  substr(s, last - 2, last + 1) <- "GGGG"
  h <- tarn_hits(s, window = 2, threshold = 2)
  expect_identical(h[h$strand == "+", "sequence"], "GGGG")
})

test_that("the shipped promoters give the regions of the vectorised implementation", {
  promoters <- shipped_promoters()
  # their names are FASTA headers: a sequence is named up to the first space
  named <- stats::setNames(promoters, sub(" .*", "", names(promoters)))
  for (threshold in test_cases(c(1.2, 1.5, 2.0), 1.5)) {
    got <- tarn_hits(promoters, threshold = threshold)
    expect_identical(got, vec_hits_all(named, threshold = threshold))
    # scanned whole in one batch, or piece by piece
    expect_identical(tarn_hits(promoters, threshold = threshold, chunk_size = 777), got)
  }
  expect_identical(tarn_score(promoters), vapply(named, vec_score, 0))
})

test_that("a scan stopped between pieces leaves nothing behind", {
  s <- strrep("GGGTTAGGGTTAGGGTTAGGGAAAAAAA", 2000)
  opts <- Tarnwell:::scan_options(25L, 38, TRUE, TRUE)
  calls <- 0
  stop_on_third <- function(bases) {
    calls <<- calls + 1
    if (calls == 3) rlang_interrupt()
  }
  rlang_interrupt <- function() stop(structure(class = c("interrupt", "condition"), list()))
  got <- tryCatch(Tarnwell:::scan_long(s, nchar(s), opts, chunk_size = 1000, tick = stop_on_third),
                  interrupt = function(cnd) "interrupted")
  expect_identical(got, "interrupted")
  gc()
  expect_identical(tarn_hits(s, chunk_size = 1000), vec_hits(s))
})

test_that("the scanner library registers its routines and nothing else is reachable", {
  routines <- getDLLRegisteredRoutines("TarnwellScan")$.Call
  expect_setequal(names(routines), c("tarn_scan_new", "tarn_scan_feed", "tarn_scan_finish",
                                     "tarn_scan_free", "tarn_scan_batch", "tarn_scan_set", "tarn_scan_set_bytes", "tarn_scan_set_one", "tarn_scan_ranges", "tarn_scan_bins",
                                     "tarn_scan_check_text", "tarn_scan_check_set", "tarn_scan_strip_space",
                                     "tarn_scan_partial_name", "tarn_scan_replace_file", "tarn_scan_fasta_bases",
                                     "tarn_scan_fai_check",
                                     "tarn_scan_variants", "tarn_scan_variants_each", "tarn_scan_check_variants",
                                     "tarn_scan_symbolic_alts",
                                     "tarn_scan_fasta_index", "tarn_scan_fasta_hits", "tarn_scan_fasta_shares", "tarn_scan_fasta_text",
                                     "tarn_scan_fasta_step", "tarn_scan_fasta_next", "tarn_scan_fasta_variants", "tarn_scan_fasta_ranges",
                                     "tarn_scan_fasta_result",
                                     "tarn_scan_fasta_indexed",
                                     "tarn_scan_fasta_free", "tarn_scan_track_open", "tarn_scan_track_feed",
                                     "tarn_scan_track_fasta", "tarn_scan_track_step", "tarn_scan_track_append",
                                     "tarn_scan_track_commit", "tarn_scan_track_free", "tarn_scan_bigwig", "tarn_scan_fasta_listed", "tarn_scan_write_bed",
                                     "tarn_scan_distinct", "tarn_scan_write_table", "tarn_scan_special_file", "tarn_scan_guard_files",
                                     "tarn_scan_release_files", "tarn_scan_names_check", "tarn_scan_lengths",
                                     "tarn_scan_spaced", "tarn_scan_plan", "tarn_scan_twobit_index",
                                     "tarn_scan_twobit_read", "tarn_scan_gaps", "tarn_scan_profile"))
  expect_false(getLoadedDLLs()[["TarnwellScan"]][["dynamicLookup"]])
  # symbols only, not names looked up at run time
  expect_error(.Call("tarn_scan_free", NULL, PACKAGE = "TarnwellScan"))
  # a scanner that has been released is an error, not a crash
  scanner <- Tarnwell:::new_scanner(Tarnwell:::scan_options(5L, 10))
  Tarnwell:::native("free", scanner)
  expect_error(Tarnwell:::native("finish", scanner, FALSE), "released")
})

test_that("refined regions reach the first and the last base, and reversing a sequence mirrors its regions", {
  for (case in list(list("GGAGGGG", 1L, 7L), list("AGGGGAGG", 2L, 8L))) {
    h <- tarn_hits(case[[1]], window = 4, threshold = 2.25)
    expect_identical(c(h$start, h$end), c(case[[2]], case[[3]]), label = case[[1]])
  }
  # short sequences put region ends at the sequence ends often; each
  # setting scans its sequences, and their reverses, in one call
  set.seed(5)
  for (w in 2:6) {
    for (th in c(1, 1.5, 2, 2.5, 3)) {
      seqs <- vapply(seq_len(test_cases(120, 12)), function(i) {
        paste(sample(c("G", "G", "C", "A", "T"), sample(5:16, 1), TRUE), collapse = "")
      }, "")
      names(seqs) <- paste0("s", seq_along(seqs))
      rev_seqs <- vapply(seqs, function(s) intToUtf8(rev(utf8ToInt(s))), "")
      a <- tarn_hits(seqs, window = w, threshold = th)
      b <- tarn_hits(rev_seqs, window = w, threshold = th)
      n <- nchar(seqs)[b$seqname]
      m <- data.frame(seqname = b$seqname, start = unname(n + 1L - b$end), end = unname(n + 1L - b$start),
                      strand = b$strand, max_score = b$max_score)
      m <- m[order(match(m$seqname, names(seqs)), m$start), ]
      rownames(m) <- NULL
      expect_identical(a[c("seqname", "start", "end", "strand", "max_score")], m, label = paste(w, th))
    }
  }
})

test_that("tasks: a long sequence is a task of its own, short ones share one", {
  cases <- list(list(c(10, 2, 3), 5, list(1L, 2L, 3L)), list(c(2, 2, 10, 1), 5, list(1:2, 3L, 4L)),
                list(c(1, 1, 1, 1), 2, list(1L, 2:3, 4L)), list(numeric(0), 5, list()))
  for (case in cases) {
    expect_identical(Tarnwell:::plan_tasks(case[[1]], case[[2]]), case[[3]], label = deparse(case[[1]]))
  }
  # a native batch stops before a long sequence and once it has `chunk_size`
  # bases, and always takes at least one short sequence
  batch_next <- function(x, from, piece) {
    Tarnwell:::native("batch", x, from, piece, Tarnwell:::scan_options(5L))$`next`
  }
  x <- c("AAA", "CC", strrep("G", 10), "T", NA, "")
  expect_identical(c(batch_next(x, 1, 5), batch_next(x, 1, 3), batch_next(x, 4, 5), batch_next(x, 4, Inf)),
                   c(3, 2, 7, 7))
  # the native feed refuses bases beyond the string
  scanner <- Tarnwell:::new_scanner(Tarnwell:::scan_options(5L))
  on.exit(Tarnwell:::native("free", scanner))
  expect_error(Tarnwell:::native("feed", scanner, "GGG", 1, 4, FALSE, TRUE), "must give bases")
  expect_error(Tarnwell:::native("feed", scanner, "GGG", 0, 2, FALSE, TRUE), "must give bases")
  # every scanning routine takes the options as one named list
  opts <- Tarnwell:::scan_options(5L)
  expect_error(Tarnwell:::native("new", opts[-2]), "lack `bound`")
  expect_error(Tarnwell:::native("batch", "GGG", 1, 10, unlist(opts)), "named list")
  expect_error(Tarnwell:::native("new", modifyList(opts, list(window = 0L))), "at least 1")
  expect_error(Tarnwell:::native("new", modifyList(opts, list(refine = NA))), "`refine` must be TRUE or FALSE")
})

test_that("many short sequences: batch edges, the whole-sequence path and names as one long scan gives them", {
  set.seed(11)
  # lengths around the size up to which a sequence is scanned in one step,
  # missing and empty ones at batch edges
  lengths <- c(1023, 1024, 1025, 0, 5, 2000, 1, 30, 1024, 0)
  seqs <- vapply(lengths, function(n) random_g4_sequence(n, motifs = n %/% 200), "")
  seqs[[4]] <- NA
  names(seqs) <- sprintf("r%d", seq_along(seqs))
  one_by_one <- do.call(rbind, lapply(seq_along(seqs), function(k) {
    tarn_hits(seqs[k], window = 20, threshold = 1.2, chunk_size = 7, progress = FALSE)
  }))
  rownames(one_by_one) <- NULL
  # (a chunk of one base is one native call per base: left out of the
  # trimmed runs under valgrind)
  for (chunk in test_cases(c(1, 25, 1025, 2000, 4e6, Inf), c(25, 1025, 2000, 4e6, Inf))) {
    got <- tarn_hits(seqs, window = 20, threshold = 1.2, chunk_size = chunk, progress = FALSE)
    expect_identical(got, one_by_one, label = sprintf("chunk_size %g", chunk))
    expect_identical(tarn_score(seqs), vapply(seqs, function(s) tarn_score(s), 0))
  }
  expect_gt(nrow(one_by_one), 3L)
  # names: checked natively when all are plain and present, by R's rules
  # otherwise (a missing or empty name, text in two encodings)
  x <- c("GGGTTAGGGTTAGGGTTAGGG", "CCCTAACCCTAACCCTAACCC", "GGGAGGGAGGGAGGG")
  named <- function(nm) stats::setNames(x, nm)
  latin <- iconv("caf\u00e9", "UTF-8", "latin1")
  cases <- list(
    plain = list(c("a", "b", "c"), c("a", "b", "c")),
    empty = list(c("a", "", "c"), c("a", "seq2", "c")),
    missing = list(c("seq2", NA, "c"), "the name \"seq2\" twice"),  # the fallback of sequence 2 is taken
    fallback = list(c("a", NA, "c"), c("a", "seq2", "c")),
    accents = list(c("caf\u00e9", "b", "c"), c("caf\u00e9", "b", "c")),
    repeated = list(c("a", "b", "a"), "the name \"a\" twice"),
    encodings = list(c("caf\u00e9", "b", latin), "twice"),
    unnamed = list(NULL, c("seq1", "seq2", "seq3"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    input <- if (is.null(case[[1]])) x else named(case[[1]])
    if (length(case[[2]]) == 1L) {
      expect_error(tarn_hits(input, window = 12), case[[2]], class = "tarnwell_bad_argument", label = name)
    } else {
      expect_identical(unique(tarn_hits(input, window = 12)$seqname), case[[2]], label = name)
    }
  }
  # names of sets keep their first word
  skip_if_not_installed("Biostrings")
  skip_bioconductor_under_valgrind()
  set <- Biostrings::DNAStringSet(named(c("a desc", " b\tx", "c")))
  expect_identical(unique(tarn_hits(set, window = 12)$seqname), c("a", "b", "c"))
  expect_identical(tarn_hits(set, window = 12, chunk_size = 30), tarn_hits(set, window = 12))
})

test_that("Biostrings sets are scanned from their own memory as their strings are", {
  skip_if_not_installed("Biostrings")
  skip_bioconductor_under_valgrind()
  set.seed(31)
  short <- vapply(sample(c(0, 5, 30:80), 400, TRUE), function(n) {
    paste(sample(c("G", "GGG", "C", "A", "T", "N", "-", "R", "y"), n, TRUE), collapse = "")
  }, "")
  short <- substr(short, 1, 80)
  long <- strrep("GGGTTAGGGTTAGGGTTAGGGCA", 40)  # longer than a piece below
  text <- stats::setNames(c(short[1:200], long, short[201:400]), paste0("s", 1:401))
  dna <- Biostrings::DNAStringSet(toupper(text))
  sets <- list(
    BStringSet = Biostrings::BStringSet(text),
    DNAStringSet = dna,
    RNAStringSet = Biostrings::RNAStringSet(chartr("T", "U", toupper(text))),
    # sequences out of the pool's order, and a pool of two vectors
    `reordered DNAStringSet` = dna[c(401:300, 1:299)],
    `two pools` = c(dna[1:150], Biostrings::DNAStringSet(toupper(text[151:401])))
  )
  for (name in names(sets)) {
    set <- sets[[name]]
    strings <- as.character(set)
    for (chunk in c(4e6, 500)) {
      expect_identical(tarn_hits(set, window = 12, chunk_size = chunk), tarn_hits(strings, window = 12),
                       label = paste(name, chunk))
    }
    expect_identical(tarn_score(set), tarn_score(strings), label = name)
    if (.Platform$OS.type == "unix" && requireNamespace("BiocParallel", quietly = TRUE)) {
      # a MulticoreParam's workers are threads reading the set in place
      threads <- BiocParallel::MulticoreParam(3)
      expect_identical(tarn_hits(set, window = 12, BPPARAM = threads), tarn_hits(strings, window = 12),
                       label = paste(name, "on threads"))
      expect_identical(tarn_score(set, BPPARAM = threads), tarn_score(strings), label = paste(name, "on threads"))
    }
    # the long sequence read where the set keeps it, a piece at a time: its
    # total, and a track of it, as the strings give them
    old <- options(tarnwell.chunk_size = 500)
    expect_identical(tarn_score(set), tarn_score(strings), label = paste(name, "in pieces"))
    tracks <- c(tempfile(fileext = ".bedGraph"), tempfile(fileext = ".bedGraph"))
    tarn_write_track(set, tracks[[1]], window = 12, progress = FALSE)
    tarn_write_track(strings, tracks[[2]], window = 12, progress = FALSE)
    expect_identical(readLines(tracks[[1]]), readLines(tracks[[2]]), label = paste(name, "track"))
    unlink(tracks)
    options(old)
    # a set laid out otherwise is turned into strings a batch at a time
    old <- options(tarnwell.set_memory = FALSE)
    expect_identical(tarn_hits(set, window = 12, chunk_size = 500), tarn_hits(strings, window = 12),
                     label = paste(name, "as strings"))
    options(old)
  }
})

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

test_that("chunk_size = Inf scans in one piece, and every default chunk size is the package's one", {
  s <- strrep("GGGTTAGGGTTAGGGTTAGGGAAAAAAAAAAAAAAAAA", 50)
  expect_identical(tarn_hits(s, chunk_size = Inf), tarn_hits(s, chunk_size = 100))
  for (f in list(tarn_hits, tarn_summary)) expect_identical(formals(f)$chunk_size, Tarnwell:::default_chunk_size)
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
