# Variants from VCF as they come, and VCF out.

# (each test skips on its own without VariantAnnotation: a skip for the
# whole file would have testthat drop the file's snapshots)

vcf_ref <- c(chr1 = paste0(strrep("AT", 10), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 10)),
             chr2 = paste0(strrep("TA", 10), "CCCTAACCCTAACCCTAACCC", strrep("TA", 10)))

# A small VCF: a multi-allelic site, symbolic, spanning and missing ALTs, a
# breakend, an indel and a record without an ID.
vcf_lines <- c(
  "##fileformat=VCFv4.2", "##contig=<ID=chr1>", "##contig=<ID=chr2>",
  "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">",
  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
  "chr1\t5\trs1\tA\t<DEL>\t.\tPASS\tDP=3",
  "chr1\t28\trs2\tG\tA,T,GGG\t.\tPASS\tDP=9",
  "chr1\t30\trs3\tG\t*\t.\tPASS\t.",
  "chr1\t33\trs4\tT\t.\t.\tPASS\t.",
  "chr1\t35\trs5\tA\tA[chr2:5[\t.\tPASS\t.",
  "chr2\t21\t.\tCCCTAA\tC\t.\tPASS\tDP=4")

write_vcf_file <- function(lines = vcf_lines, ext = ".vcf") {
  path <- tempfile(fileext = ext)
  if (ext == ".vcf.gz") {
    plain <- tempfile(fileext = ".vcf")
    writeLines(lines, plain)
    Rsamtools::bgzip(plain, path)
  } else {
    writeLines(lines, path)
  }
  path
}

test_that("a VCF file, its VCF object, rowRanges() and a VRanges give one row per ALT", {
  skip_if_not_installed("VariantAnnotation")
  path <- write_vcf_file()
  expect_warning(res <- tarn_variants(vcf_ref, path, window = 15), class = "tarnwell_symbolic_alt")
  expect_identical(res$alt, c("<DEL>", "A", "T", "GGG", "*", ".", "A[chr2:5[", "C"))
  expect_identical(res$id[1:7], rep(c("rs1", "rs2", "rs3", "rs4", "rs5"), c(1, 3, 1, 1, 1)))
  symbolic <- c(1, 5, 6, 7)
  expect_true(all(is.na(res$effect[symbolic]) & is.na(res$delta[symbolic])))
  expect_identical(res$effect[-symbolic], c("lost", "lost", "strengthened", "strengthened"))
  expect_identical(res$id[[8]], NA_character_)  # no ID in the VCF
  # the rows with bases are what a data frame of them gives
  df <- data.frame(seqname = res$seqname, pos = res$pos, ref = res$ref, alt = res$alt)[-symbolic, ]
  want <- tarn_variants(vcf_ref, df, window = 15)
  expect_identical(as.list(res[-symbolic, names(want)]), as.list(want))
  cnd <- tryCatch(tarn_variants(vcf_ref, path, window = 15), warning = identity)
  expect_identical(cnd$rows, as.integer(symbolic))
  expect_snapshot(invisible(tarn_variants(vcf_ref, path, window = 15)))

  vcf <- VariantAnnotation::readVcf(path)
  quiet <- function(v) suppressWarnings(tarn_variants(vcf_ref, v, window = 15))
  expect_identical(quiet(vcf), res)
  expect_identical(quiet(SummarizedExperiment::rowRanges(vcf)), res)
  expect_identical(quiet(write_vcf_file(ext = ".vcf.gz")), res)
  vr <- VariantAnnotation::VRanges(c("chr1", "chr2"), IRanges::IRanges(c(28, 21), width = c(1, 6)),
                                   ref = c("G", "CCCTAA"), alt = c("A", "C"))
  expect_identical(tarn_variants(vcf_ref, vr, window = 15)$effect, c("lost", "strengthened"))
})

test_that("a data frame keeps its id column; a REF that does not match is an error naming whole positions", {
  skip_if_not_installed("VariantAnnotation")
  v <- data.frame(id = c("a", "b"), seqname = "chr1", pos = c(28, 5), ref = c("G", "A"), alt = c("A", NA))
  expect_warning(res <- tarn_variants(vcf_ref, v, window = 15), "1 variant with a symbolic")
  expect_identical(names(res)[1:5], c("seqname", "pos", "id", "ref", "alt"))
  expect_identical(res$id, c("a", "b"))
  # the row named is the user's row, symbolic rows counted
  bad <- data.frame(seqname = "chr1", pos = c(5, 1234567), ref = c("A", "C"), alt = c("<DEL>", "A"))
  bad$pos[2] <- 29
  cnd <- tryCatch(suppressWarnings(tarn_variants(vcf_ref, bad, window = 15)), error = identity)
  expect_s3_class(cnd, "tarnwell_ref_mismatch")
  expect_match(conditionMessage(cnd), "row 2 (chr1:29, ref C)", fixed = TRUE)
  expect_identical(cnd$rows, 2L)
  expect_error(tarn_variants(vcf_ref, file.path(tempdir(), "none.vcf")), class = "tarnwell_bad_argument")
  broken <- write_vcf_file(c("##fileformat=VCFv4.2", "#CHROM\tPOS", "chr1\tx"))
  expect_error(tarn_variants(vcf_ref, broken), class = "tarnwell_bad_vcf")
})

test_that("tarn_write_vcf() writes the VCF with the effects as INFO fields", {
  skip_if_not_installed("VariantAnnotation")
  path <- write_vcf_file()
  out <- tempfile(fileext = ".vcf")
  res <- suppressWarnings(tarn_write_vcf(vcf_ref, path, out, window = 15))
  expect_identical(res, suppressWarnings(tarn_variants(vcf_ref, path, window = 15)))
  lines <- readLines(out)
  expect_snapshot(writeLines(lines[!startsWith(lines, "##fileDate")]))
  # bgzip with its index, for .gz and .bgz alike, read back to the same fields
  bgz <- tempfile(fileext = ".vcf.bgz")
  suppressWarnings(tarn_write_vcf(vcf_ref, path, bgz, window = 15))
  expect_identical(readBin(bgz, "raw", 2), as.raw(c(0x1f, 0x8b)))
  expect_true(file.exists(paste0(bgz, ".tbi")))
  gz <- tempfile(fileext = ".vcf.gz")
  suppressWarnings(tarn_write_vcf(vcf_ref, VariantAnnotation::readVcf(path), gz, window = 15))
  expect_true(file.exists(paste0(gz, ".tbi")))
  back <- VariantAnnotation::readVcf(gz)
  info <- VariantAnnotation::info(back)
  rs2 <- match("rs2", rownames(info))
  expect_identical(as.character(info$TARN_EFFECT[[rs2]]), res$effect[2:4])
  expect_equal(as.numeric(info$TARN_DELTA[[rs2]]), res$delta[2:4])
  expect_identical(info$DP[match("rs2", rownames(info))], 9L)
  # a failed write leaves the old file and nothing else
  full <- Sys.getenv("TARNWELL_FULL_DIR")
  if (nzchar(full)) {
    big <- c(chr1 = strrep("ACGTGGGA", 3e4))
    pos <- seq(1, 2.4e5, by = 8)
    many <- write_vcf_file(c(vcf_lines[1:5], sprintf("chr1\t%d\trs%d\tA\tG\t.\tPASS\t.", pos, seq_along(pos))))
    for (target in file.path(full, c("a.vcf", "a.vcf.gz"))) {
      writeLines("previous", target)
      expect_error(tarn_write_vcf(big, many, target), class = "tarnwell_write_error")
      expect_identical(readLines(target), "previous")
      unlink(target)
    }
    expect_identical(list.files(full, all.files = TRUE, no.. = TRUE), character(0))
  }
  expect_error(tarn_write_vcf(vcf_ref, path, file.path(tempfile(), "x.vcf")), class = "tarnwell_write_error")
  expect_error(tarn_write_vcf(vcf_ref, data.frame(), out), class = "tarnwell_bad_argument")
})

test_that("a VCF whose INFO fields have no header lines is refused as such, not as a failed write", {
  skip_if_not_installed("VariantAnnotation")
  vcf <- write_vcf_file(c("##fileformat=VCFv4.2", "##contig=<ID=chr1>", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
                          "chr1\t28\trs1\tG\tA\t.\tPASS\tXX=3;YY"))
  out <- tempfile(fileext = ".vcf")
  on.exit(unlink(c(vcf, out)))
  cnd <- tryCatch(tarn_write_vcf(vcf_ref, vcf, out, window = 15), error = identity)
  expect_s3_class(cnd, "tarnwell_bad_vcf")
  expect_match(conditionMessage(cnd), "\"XX\", \"YY\"")
  expect_false(file.exists(out))
})
