# BiocParallel back ends: the serial result from every one, and workers that say why they fail.

test_that("BiocParallel back ends give the serial result, in input order", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("Biostrings")
  path <- tempfile(fileext = ".fa")
  on.exit(unlink(path))
  seqs <- write_genome(path)
  fa <- tarn_fasta(path)
  serial <- tarn_hits(fa, threshold = 1.2, chunk_size = 3000)
  params <- list(BiocParallel::SerialParam())
  if (!sanitizer_run()) {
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

test_that("one long sequence in memory is cut between threads, with the serial result", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  # past the size from which a sequence is cut, with G4s every few hundred
  # bases so that cuts must be placed between them
  set.seed(12)
  long <- random_g4_sequence(1.3e6, motifs = 3000)
  four <- BiocParallel::MulticoreParam(4)
  serial <- tarn_hits(long)
  expect_gt(nrow(serial), 2000)
  expect_identical(tarn_hits(long, BPPARAM = four), serial)
  expect_identical(tarn_hits(long, BPPARAM = four, threshold = 1.1, sequence = FALSE),
                   tarn_hits(long, threshold = 1.1, sequence = FALSE))
  expect_identical(tarn_score(c(a = long, b = "GGG"), BPPARAM = four), tarn_score(c(a = long, b = "GGG")))
  # the threads check parts of it for bases: a line end or a bad byte deep
  # inside gives what one pass gives
  cut_in <- function(x, at, what) paste0(substr(x, 1, at), what, substring(x, at + 1))
  spaced <- cut_in(long, 9e5, "\n")
  expect_identical(tarn_hits(spaced, BPPARAM = four), tarn_hits(spaced))
  for (bad in list(cut_in(long, 1e6, "J"), c(cut_in(long, 8e5, " "), cut_in(long, 7e5, "%")))) {
    expect_identical(tryCatch(tarn_hits(bad, BPPARAM = four), error = conditionMessage),
                     tryCatch(tarn_hits(bad), error = conditionMessage))
  }
  skip_if_not_installed("Biostrings")
  set <- Biostrings::DNAStringSet(c(chr = long))
  expect_identical(tarn_hits(set, BPPARAM = four), tarn_hits(set))
  expect_identical(tarn_score(set, BPPARAM = four), tarn_score(set))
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

test_that("a long record of an indexed plain file is cut between threads, with the serial result", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  set.seed(13)
  long <- random_g4_sequence(4.3e6, motifs = 8000)
  substr(long, 2e6, 2e6 + 4999) <- strrep("N", 5000)  # a run of N no cut may split
  records <- c(a = "GGGTTAGGGTTAGGGTTAGGG", chrL = long, b = random_g4_sequence(3000, motifs = 5))
  fa <- tempfile(fileext = ".fa")
  on.exit(unlink(c(fa, paste0(fa, ".fai"))))
  write_indexed <- function(records) {
    lines <- lapply(records, function(s) substring(s, seq(1, nchar(s), 60), pmin(seq(60, nchar(s) + 59, 60), nchar(s))))
    text <- unlist(Map(function(nm, l) c(paste0(">", nm), l), names(records), lines), use.names = FALSE)
    writeLines(text, fa)
    heads <- nchar(names(records)) + 2
    bodies <- vapply(lines, function(l) sum(nchar(l) + 1), 0)
    offsets <- cumsum(heads) + c(0, cumsum(bodies)[-length(bodies)])
    writeLines(sprintf("%s\t%d\t%.0f\t60\t61", names(records), nchar(records), offsets), paste0(fa, ".fai"))
  }
  write_indexed(records)
  four <- BiocParallel::MulticoreParam(4)
  serial <- tarn_hits(tarn_fasta(fa))
  expect_gt(nrow(serial), 5000)
  expect_identical(tarn_hits(tarn_fasta(fa), BPPARAM = four), serial)
  expect_identical(tarn_score(tarn_fasta(fa), BPPARAM = four), tarn_score(tarn_fasta(fa)))
  expect_identical(tarn_hits(tarn_fasta(fa), BPPARAM = four), tarn_hits(records))
  # a byte that is no base in the long record: the serial read's error
  substr(records[["chrL"]], 3e6, 3e6) <- "1"
  write_indexed(records)
  expect_identical(tryCatch(tarn_hits(tarn_fasta(fa), BPPARAM = four), error = conditionMessage),
                   tryCatch(tarn_hits(tarn_fasta(fa)), error = conditionMessage))
})
