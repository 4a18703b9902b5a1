#' Name a FASTA file for record-by-record reading
#'
#' `tarn_fasta()` indexes a FASTA file, plain or gzip-compressed, so that
#' [tarn_hits()], [tarn_score()] and [tarn_write_track()]
#' read it one record (or one batch of short records) at a time: memory is
#' bounded by the largest record, not by the file. Case is kept as it is in
#' the file, so soft-masked (lower-case) bases count or not as `ignore_case`
#' says. Record names are the header up to its first white space.
#'
#' Reading uses Biostrings' indexed FASTA reader (`fasta.index()` and
#' `readBStringSet()`), so Biostrings must be installed.
#'
#' A missing, empty or non-FASTA file, and a gzip file whose end is missing
#' (checked against the size recorded in its trailer, or the end-of-file
#' block of a bgzip file), are errors of class `tarnwell_bad_fasta` (and
#' `tarnwell_error`) that name the file.
#'
#' @param path The path of a FASTA file (`.fa`, `.fasta`, optionally `.gz`).
#' @return An object of class `tarnwell_fasta`: the file's path and its
#'   record index (names and lengths), which prints as a short summary.
#' @family G4 analysis
#' @examples
#' if (requireNamespace("Biostrings", quietly = TRUE)) {
#'   fa <- tarn_fasta(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
#'   fa
#'   head(tarn_hits(fa))
#' }
#' @export
tarn_fasta <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    abort_argument("path", "the path of a FASTA file", describe(path))
  }
  if (!requireNamespace("Biostrings", quietly = TRUE)) {
    abort_tarnwell("Reading FASTA files needs the Bioconductor package Biostrings.",
                   "tarnwell_missing_package", package = "Biostrings")
  }
  bad <- function(why) {
    abort_tarnwell(sprintf("Cannot read %s as FASTA: %s.", encodeString(path, quote = '"'), why),
                   "tarnwell_bad_fasta", sys.call(-1L), path = path)
  }
  if (!file.exists(path) || dir.exists(path)) bad("no such file")
  path <- normalizePath(path)
  if (file.size(path) == 0) bad("the file is empty")
  index <- tryCatch(Biostrings::fasta.index(path, seqtype = "B"),
                    error = function(e) bad(conditionMessage(e)))
  if (!nrow(index)) bad("it holds no records")
  if (is_gzip(path)) check_gzip_end(path, index, bad)
  names <- sub("[[:space:]].*$", "", index$desc)
  structure(list(path = path, index = index, names = names, lengths = as.numeric(index$seqlength)),
            class = "tarnwell_fasta")
}

#' @export
print.tarnwell_fasta <- function(x, ...) {
  n <- length(x$names)
  shown <- paste(utils::head(x$names, 3), collapse = ", ")
  cat(sprintf("<tarnwell_fasta> %s\n%d record%s, %s bases: %s%s\n", x$path, n, if (n == 1L) "" else "s",
              format(sum(x$lengths), big.mark = ",", scientific = FALSE), shown, if (n > 3) ", ..." else ""))
  invisible(x)
}

is_gzip <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  identical(readBin(con, "raw", 2L), as.raw(c(0x1f, 0x8b)))
}

# R's gzip reading stops quietly at a cut-off end, so the index of a
# truncated file looks like a shorter file. A bgzip file ends with a fixed
# empty block; a plain gzip file ends with the uncompressed size modulo 2^32,
# which must fit the records indexed.
check_gzip_end <- function(path, index, bad) {
  size <- file.size(path)
  con <- file(path, "rb")
  on.exit(close(con))
  if (size < 28) bad("the compressed file is cut short")
  seek(con, size - 28)
  tail <- readBin(con, "raw", 28L)
  bgzf_eof <- as.raw(c(0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 0x42, 0x43, 0x02, 0,
                       0x1b, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0))
  if (identical(tail, bgzf_eof)) return(invisible())
  if (is_bgzf(path)) bad("the compressed file is cut short (no bgzip end-of-file block)")
  isize <- sum(as.numeric(tail[25:28]) * 256^(0:3))
  last <- index[nrow(index), ]
  # the last record's header and bases, and at most two line-break bytes per base
  least <- last$offset + nchar(last$desc, type = "bytes") + 2 + last$seqlength
  slack <- (isize - least) %% 2^32
  if (slack > 2 * last$seqlength + 65536) bad("the compressed file is cut short")
  invisible()
}

is_bgzf <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  head <- readBin(con, "raw", 16L)
  length(head) == 16L && head[4] == as.raw(0x04) && head[13] == as.raw(0x42) && head[14] == as.raw(0x43)
}

fasta_source <- function(x) {
  list(
    names = x$names,
    lengths = x$lengths,
    get = function(i) {
      s <- as.character(Biostrings::readBStringSet(x$index[i, , drop = FALSE]))
      if (length(s) != length(i) || any(nchar(s, type = "bytes") != x$lengths[i])) {
        abort_tarnwell(sprintf("The FASTA file %s changed or could not be read while it was scanned.",
                               encodeString(x$path, quote = '"')), "tarnwell_bad_fasta", path = x$path)
      }
      unname(s)
    },
    fasta = x
  )
}
