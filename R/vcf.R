#' Write a VCF with the G4 effects of its variants
#'
#' Reads a VCF, works out each variant's effect as [tarn_variants()] does,
#' and writes the VCF back with four INFO fields, declared in its header, so
#' that pipelines that read VCF keep working: `TARN_EFFECT` (the effect),
#' `TARN_DELTA` (`delta`), `TARN_MAX_BEFORE` and `TARN_MAX_AFTER`
#' (`max_before`, `max_after`). Each has one value per ALT allele
#' (`Number=A`), `.` where the effect is `NA` (a symbolic ALT) or the value
#' is missing. Everything else in the VCF is written as VariantAnnotation
#' reads it.
#'
#' The file is whole or absent: it is written beside `file` under a
#' temporary name and renamed over `file` when complete. A name ending in
#' `.gz` or `.bgz` gives a bgzip file (which gzip reads) with its tabix index
#' (`<file>.tbi`); any other name, plain text.
#'
#' @inheritParams tarn_variants
#' @param variants A VCF file or a `VCF` object (VariantAnnotation).
#' @param file The VCF to write.
#' @return The effects, as [tarn_variants()] returns them, invisibly.
#' @family G4 analysis
#' @examples
#' \donttest{
#' if (requireNamespace("VariantAnnotation", quietly = TRUE)) {
#'   ref <- c(chr1 = paste0(strrep("AT", 10), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 10)))
#'   vcf <- tempfile(fileext = ".vcf")
#'   writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=chr1>",
#'                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
#'                "chr1\t28\trs1\tG\tA,T\t.\tPASS\t.", "chr1\t5\trs2\tA\t<DEL>\t.\tPASS\t."), vcf)
#'   out <- tempfile(fileext = ".vcf")
#'   suppressWarnings(tarn_write_vcf(ref, vcf, out, window = 15))
#'   writeLines(readLines(out))
#' }
#' }
#' @export
tarn_write_vcf <- function(x, variants, file, window = 25L, threshold = 1.5, ignore_case = TRUE,
                           BPPARAM = NULL) {
  call <- sys.call()
  src <- sequence_source(x, call)
  opts <- variant_options(window, threshold, ignore_case, call)
  BPPARAM <- check_bpparam(BPPARAM, call)
  check_installed("VariantAnnotation", call)
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_argument("file", "a file path", describe(file), call)
  }
  check_output_folder(file, call, whole = "a VCF")
  vcf <- if (is_vcf_path(variants)) read_vcf(variants, call) else variants
  if (!methods::is(vcf, "VCF")) abort_argument("variants", "a VCF file or a VCF object", describe(vcf), call)
  check_vcf_info(vcf, if (is_vcf_path(variants)) variants, call)
  v <- variant_table(vcf, call)
  res <- variant_effects(src, v, opts, BPPARAM, call)
  write_vcf_atomic(annotate_vcf(vcf, res, attr(v, "site")), file, call)
  invisible(res)
}

# A VCF whose INFO fields have no ##INFO header lines at all is read by
# VariantAnnotation as one field named INFO, which it would write back as
# "INFO=..." (the fields lost): such a VCF is refused, naming the fields.
check_vcf_info <- function(vcf, path, call) {
  info <- VariantAnnotation::info(vcf)
  declared <- rownames(VariantAnnotation::info(VariantAnnotation::header(vcf)))
  if (!"INFO" %in% colnames(info) || "INFO" %in% declared) return(invisible())
  keys <- unique(sub("=.*$", "", unlist(strsplit(stats::na.omit(as.character(info$INFO)), ";", fixed = TRUE))))
  keys <- setdiff(keys, c(".", ""))
  abort_tarnwell(sprintf("The VCF%s has INFO fields without ##INFO header lines (%s), which cannot be written back; declare them in its header.",
                         if (is.null(path)) "" else paste0(" ", encodeString(path, quote = '"')), some_of(keys)),
                 "tarnwell_bad_vcf", call)
}

# The fields tarn_write_vcf() adds, with their header lines.
vcf_fields <- data.frame(
  column = c("effect", "delta", "max_before", "max_after"),
  Number = "A", Type = c("String", "Float", "Float", "Float"),
  Description = c("G4 effect of the ALT allele (Tarnwell): lost, gained, weakened, strengthened, unchanged or none",
                  "Change of G4 propensity in magnitude on the strand of the strongest window the ALT allele can change; negative is weaker (Tarnwell)",
                  "Strongest max_score of the G4s the ALT allele touches in the reference (Tarnwell)",
                  "Strongest max_score of the G4s the ALT allele touches in the alternate sequence (Tarnwell)"),
  row.names = c("TARN_EFFECT", "TARN_DELTA", "TARN_MAX_BEFORE", "TARN_MAX_AFTER"),
  stringsAsFactors = FALSE)

# The VCF with the effects res (one row per ALT; site: each row's record)
# as INFO fields of one value per ALT.
annotate_vcf <- function(vcf, res, site) {
  # rows come in record order, one or more per record (one per ALT); where
  # every record has one ALT, a field is a plain vector, which writeVcf()
  # writes as it writes a list of one value each, and far faster
  per_record <- tabulate(site, nbins = nrow(vcf))
  single <- all(per_record == 1L)
  skeleton <- if (!single) IRanges::PartitioningByEnd(cumsum(per_record))
  header <- VariantAnnotation::header(vcf)
  declared <- VariantAnnotation::info(header)
  declared <- declared[setdiff(rownames(declared), rownames(vcf_fields)), , drop = FALSE]
  VariantAnnotation::info(header) <- rbind(declared, S4Vectors::DataFrame(vcf_fields[-1L]))
  VariantAnnotation::header(vcf) <- header
  info <- VariantAnnotation::info(vcf)
  info <- info[setdiff(colnames(info), rownames(vcf_fields))]
  for (k in seq_len(nrow(vcf_fields))) {
    values <- res[[vcf_fields$column[[k]]]]
    info[[rownames(vcf_fields)[[k]]]] <- if (single) values else IRanges::relist(values, skeleton)
  }
  VariantAnnotation::info(vcf) <- info
  # records without an ID keep "." rather than the name made up on reading
  ids <- vcf_ids(SummarizedExperiment::rowRanges(vcf))
  if (anyNA(ids)) names(vcf)[is.na(ids)] <- "."
  vcf
}

# Writes vcf to a temporary name beside file, then renames it over file
# (bgzip with its tabix index for .gz and .bgz). A warning while writing
# (R reports failed writes that way) is an error.
write_vcf_atomic <- function(vcf, file, call) {
  stem <- partial_name(file, room = 8L, call = call)  # VariantAnnotation adds .bgz and .bgz.tbi
  bgzip <- grepl("[.]b?gz$", file, ignore.case = TRUE)
  remove_on_exit(paste0(stem, c("", ".bgz", ".bgz.tbi")))
  withCallingHandlers(
    tryCatch(VariantAnnotation::writeVcf(vcf, stem, index = bgzip),
             error = function(e) abort_write(file, conditionMessage(e), call)),
    warning = function(w) {
      # VariantAnnotation's own notice on empty genotype fields, not a failure
      if (grepl("NULL pointer", conditionMessage(w))) invokeRestart("muffleWarning")
      abort_write(file, conditionMessage(w), call)
    })
  # the data first, then its index: an index is never newer than its data
  replace_file(if (bgzip) paste0(stem, ".bgz") else stem, file, "the finished VCF could not be renamed over it",
               call)
  if (bgzip) {
    index <- paste0(file, ".tbi")
    what <- sprintf("it was written, but its index %s could not be renamed into place", encodeString(index, quote = '"'))
    withCallingHandlers(native("replace_file", paste0(stem, ".bgz.tbi"), index, what, target = file, call = call),
                        tarnwell_write_error = function(e) unlink(index))  # an old index would not match the new data
  }
  invisible(file)
}

# A data frame as tab-separated text with a header, to file ("-": standard
# output; gzip-compressed for a name ending in .gz), written natively, whole
# or not at all: doubles in at most 15 significant digits, as write.table()
# writes them, missing values as NA. A failed write is a tarnwell_write_error.
write_tsv <- function(df, file, call = sys.call(-1L)) {
  cols <- lapply(df, function(x) {
    if (is.factor(x) || !(is.character(x) || is.double(x) || is.integer(x) || is.logical(x))) x <- as.character(x)
    if (is.character(x)) enc2utf8(x) else x
  })
  if (!identical(file, "-")) check_output_folder(file, call)
  native("write_table", file, grepl("\\.gz$", file, ignore.case = TRUE), unname(cols), names(df), target = file,
         call = call)
  invisible(file)
}
