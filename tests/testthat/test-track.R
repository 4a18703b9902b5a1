# Tracks: bedGraph, wig and bigWig window scores, serial and in parallel.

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
  workers <- forked_workers()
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
