# Errors: classed, and raised in the name of the user's call.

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
