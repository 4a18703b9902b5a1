#' Write G4 regions as a BED file
#'
#' Writes the regions found by [tarn_hits()] in BED6 format, which genome
#' browsers load as a track: tab-separated, no header, 0-based start and
#' exclusive end.
#'
#' The columns are: `chrom`, the `seqname` without leading white space and up
#' to its first white space (FASTA names often carry a description after
#' it); `chromStart`, `start - 1`; `chromEnd`, `end`; `name`, `G4` followed
#' by the strand and the row number, for instance `G4+3`; `score`, the
#' region's `abs(max_score)` scaled from 0 to 4 onto 0 to 1000 and rounded, as
#' BED asks for an integer score; `strand`. No regions give an empty file.
#'
#' A `seqname` that is empty once trimmed, or two different `seqname`s that
#' give the same `chrom`, are errors of class `tarnwell_bed_chrom` (and
#' `tarnwell_error`): a genome browser would reject the first and merge the
#' second. Coordinates must be whole numbers with `1 <= start <= end` (so
#' that `0 <= chromStart < chromEnd`), strands `"+"` or `"-"`, and
#' `max_score` a number: the first row that is not is named in an error of
#' class `tarnwell_bad_argument`. Coordinates are written as whole numbers
#' whatever their size (never `1e+05`).
#'
#' A file path is written whole or not at all: to a temporary file beside
#' it, renamed over `file` once complete. A path ending in `.gz` is written
#' gzip-compressed (plain gzip, which genome browsers and `zcat` read;
#' `tabix` needs bgzip, which `bgzip` makes from the plain file). A failed
#' write is an error of class `tarnwell_write_error` (and `tarnwell_error`)
#' naming `file` and the system's reason, and leaves an existing `file` as
#' it was.
#'
#' @param hits The regions from [tarn_hits()]: its data frame, or its
#'   GRanges (`as = "GRanges"`).
#' @param file A file path, `"-"` for standard output (written with every
#'   write and the flush checked, as a file path is), or a connection.
#' @return `file`, invisibly.
#' @family G4 analysis
#' @examples
#' hits <- tarn_hits(c(chr1 = "ATATGGGTTAGGGTTAGGGTTAGGGATATATATAT"), window = 15)
#' bed <- tempfile(fileext = ".bed")
#' tarn_write_bed(hits, bed)
#' readLines(bed)
#' @export
tarn_write_bed <- function(hits, file) {
  call <- sys.call()
  hits <- bed_input(hits, call)
  check_file(file, call)
  chrom <- bed_chrom(hits$seqname, call)
  start <- as.numeric(hits$start) - 1
  end <- as.numeric(hits$end)
  strand <- as.character(hits$strand)
  score <- as.integer(round(pmin(abs(hits$max_score), 4) / 4 * 1000))
  check_bed_rows(start, end, strand, hits$max_score, call)
  if (inherits(file, "connection")) {
    writeLines(bed_lines(chrom, start, end, strand, score), file)
    return(invisible(file))
  }
  if (file != "-") check_output_folder(file, call)
  res <- .Call(scan_lib$write_bed, file, grepl("\\.gz$", file, ignore.case = TRUE), chrom, start, end, score, strand)
  track_failed(res, file, call)
  invisible(file)
}

# The regions of a data frame or GRanges from tarn_hits().
bed_input <- function(hits, call) {
  if (methods::is(hits, "GRanges")) {
    hits <- as.data.frame(hits)
    names(hits)[names(hits) == "seqnames"] <- "seqname"
    hits$seqname <- as.character(hits$seqname)
    hits$strand <- as.character(hits$strand)
  }
  needed <- c("seqname", "start", "end", "strand", "max_score")
  coordinate <- function(v) is.numeric(v) || (is.logical(v) && all(is.na(v)))
  if (!is.data.frame(hits) || !all(needed %in% names(hits)) || !coordinate(hits$start) || !coordinate(hits$end)) {
    abort_argument("hits", "a data frame or GRanges from tarn_hits()", describe(hits), call)
  }
  hits
}

# BED6 lines, for a connection.
bed_lines <- function(chrom, start, end, strand, score) {
  whole <- function(v) formatC(v, format = "f", digits = 0)
  paste(chrom, whole(start), whole(end), paste0(rep("G4", length(chrom)), strand, seq_along(chrom)), score, strand,
        sep = "\t")
}

# Rows a BED reader would reject: coordinates that are missing, not whole
# or not 0 <= start < end, strands other than + and -, missing scores.
check_bed_rows <- function(start, end, strand, max_score, call) {
  bad <- is.na(start) | is.na(end) | start != floor(start) | end != floor(end) | start < 0 | start >= end |
    is.na(strand) | !strand %in% c("+", "-") | is.na(max_score)
  if (!any(bad)) return(invisible())
  k <- which(bad)[[1L]]
  abort_argument("hits", "regions with whole coordinates, 1 <= start <= end, a strand of \"+\" or \"-\" and a max_score",
                 sprintf("row %d (start %s, end %s, strand %s, max_score %s)", k, format(start[[k]] + 1),
                         format(end[[k]]), encodeString(strand[[k]], quote = '"'), format(max_score[[k]])), call)
}

check_file <- function(file, call = sys.call(-1L)) {
  if (!inherits(file, "connection") &&
      (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))) {
    abort_argument("file", "a file path or a connection", describe(file), call)
  }
}

# BED chrom names from sequence names: leading white space trimmed, cut at
# the first white space after it. Empty or merged names are errors.
bed_chrom <- function(seqname, call = sys.call(-1L)) {
  # worked out once per distinct name: a genome's regions share a few dozen
  names_of <- unique(seqname)
  chrom_of <- first_word(names_of)
  if (any(!nzchar(chrom_of))) {
    bad <- names_of[!nzchar(chrom_of)][[1L]]
    abort_tarnwell(sprintf("Sequence name %s gives an empty BED chrom name.", encodeString(bad, quote = '"')),
                   "tarnwell_bed_chrom", call, seqname = bad)
  }
  merged <- chrom_of[duplicated(chrom_of)]
  if (length(merged)) {
    clash <- names_of[chrom_of == merged[[1L]]]
    abort_tarnwell(sprintf("Sequence names %s give the same BED chrom name, %s.",
                           paste(encodeString(clash[1:2], quote = '"'), collapse = " and "),
                           encodeString(merged[[1L]], quote = '"')),
                   "tarnwell_bed_chrom", call, seqname = clash)
  }
  chrom_of[match(seqname, names_of)]
}

