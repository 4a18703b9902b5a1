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
#' it, renamed over `file` once complete (a device or a pipe, such as
#' `/dev/stdout`, is written in place, every write checked all the same).
#' A path ending in `.gz` is written
#' gzip-compressed (plain gzip, which genome browsers and `zcat` read;
#' `tabix` needs bgzip, which `bgzip` makes from the plain file). A failed
#' write is an error of class `tarnwell_write_error` (and `tarnwell_error`)
#' naming `file` and the system's reason, and leaves an existing `file` as
#' it was.
#'
#' @param hits The regions from [tarn_hits()]: its data frame, or its
#'   GRanges (`as = "GRanges"`).
#' @param file A file path, `"-"` for standard output (written with every
#'   write and the flush checked, as a file path is), or a connection: a
#'   `file()` or `gzfile()` not yet opened is written as its path is, any
#'   other through R, each write and the flush checked (an open gzip, bzip2
#'   or xz connection is refused: R reports no failed write of one).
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
  seqname <- as.character(hits$seqname)
  # names worked out once per distinct name: a genome's regions share few
  names_of <- unique(native("distinct", seqname))
  chrom_of <- bed_chrom(names_of, call)
  # positions go as they are (integer or double), all-NA ones as doubles
  position <- function(v) if (is.integer(v) || is.double(v)) v else as.numeric(v)
  columns <- list(seqname, names_of, chrom_of, position(hits$start), position(hits$end),
                  as.numeric(hits$max_score), as.character(hits$strand))
  gzip <- is.character(file) && grepl("\\.gz$", file, ignore.case = TRUE)
  if (inherits(file, "connection")) {
    check_bed_rows(native("write_bed", NULL, FALSE, columns[[1]], columns[[2]], columns[[3]], columns[[4]],
                         columns[[5]], columns[[6]], columns[[7]]), hits, call)
    path <- connection_path(file, call)
    if (is.null(path)) {
      write_connection(bed_lines(chrom_of[match(seqname, names_of)], hits), file, call)
      return(invisible(file))
    }
    # a file or gzip file not yet opened: written as its path would be
    gzip <- path$gzip
    path <- path$path
  } else {
    path <- file
  }
  if (path != "-") check_output_folder(path, call)
  res <- native("write_bed", path, gzip, columns[[1]], columns[[2]], columns[[3]], columns[[4]], columns[[5]],
                columns[[6]], columns[[7]], target = path, call = call)
  check_bed_rows(res, hits, call)
  invisible(file)
}

# The path of a connection to write to that is a file() or gzfile() not
# yet opened (list(path, gzip)): written natively, as the path is, whole
# or not at all. NULL for any other connection, which is written through R
# (write_connection()); an open gzip, bzip2 or xz connection is refused, as
# R reports no failed write of one (a full disk leaves it empty, silently).
connection_path <- function(con, call) {
  info <- summary(con)
  if (!isOpen(con) && info$class %in% c("file", "gzfile") && nzchar(info$description)) {
    return(list(path = info$description, gzip = info$class == "gzfile"))
  }
  if (info$class %in% c("gzfile", "bzfile", "xzfile")) {
    abort_argument("file", "a file path or a connection whose writes can be checked",
                   sprintf("an open %s() connection, whose failed writes R does not report; give its path (a name ending in .gz is written gzip-compressed)",
                           info$class), call)
  }
  NULL
}

# Lines written to a connection and flushed, every failure (R reports
# them as errors or warnings) an error of class tarnwell_write_error.
write_connection <- function(lines, con, call) {
  where <- summary(con)$description
  fail <- function(cnd) abort_write(where, conditionMessage(cnd), call)
  withCallingHandlers(tryCatch({
    writeLines(lines, con)
    if (isOpen(con)) flush(con)
  }, error = fail), warning = fail)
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
bed_lines <- function(chrom, hits) {
  whole <- function(v) formatC(v, format = "f", digits = 0)
  score <- round(pmin(abs(hits$max_score), 4) / 4 * 1000)
  paste(chrom, whole(hits$start - 1), whole(hits$end), paste0(rep("G4", length(chrom)), hits$strand, seq_along(chrom)),
        whole(score), hits$strand, sep = "\t")
}

# The row a BED reader would reject, as the native writer found it: an
# error that names it.
check_bed_rows <- function(res, hits, call) {
  if (!is.numeric(res)) return(invisible())
  k <- res[[1L]]
  abort_argument("hits", "regions with whole coordinates, 1 <= start <= end, a strand of \"+\" or \"-\" and a max_score",
                 sprintf("row %d (start %s, end %s, strand %s, max_score %s)", k, format(hits$start[[k]]),
                         format(hits$end[[k]]), encodeString(as.character(hits$strand[[k]]), quote = '"'),
                         format(hits$max_score[[k]])), call)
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


# A BED file (plain or gzip) as a data frame of 1-based ranges: chrom,
# start + 1, end, and the name and strand columns when it has them. Track,
# browser and comment lines are skipped; any other line must have at least
# three fields with whole-number positions.
read_bed_ranges <- function(path, call, arg = "within") {
  if (!file.exists(path) || dir.exists(path)) {
    abort_argument(arg, "ranges or the path of a BED file",
                   sprintf("%s, which %s", encodeString(path, quote = '"'),
                           if (dir.exists(path)) "is a folder" else "does not exist"), call)
  }
  lines <- readLines(path, warn = FALSE)
  keep <- nzchar(lines) & !grepl("^(track|browser|#)", lines)
  fields <- strsplit(lines[keep], "\t", fixed = TRUE)
  width <- lengths(fields)
  # field j of every line (NA where a line has fewer), from all the fields
  # in one vector: no function call per line
  flat <- unlist(fields, use.names = FALSE)
  before <- cumsum(c(0L, width[-length(width)]))
  col <- function(j) {
    out <- rep(NA_character_, length(width))
    has <- width >= j
    out[has] <- flat[before[has] + j]
    out
  }
  start <- suppressWarnings(as.numeric(col(2L)))
  end <- suppressWarnings(as.numeric(col(3L)))
  bad <- which(width < 3L | is.na(start) | is.na(end) | start != trunc(start) | end != trunc(end) | start > end)
  if (length(bad)) {
    abort_argument(arg, "a BED file of ranges (chrom, start, end, tab-separated)",
                   sprintf("%s, whose line %d is %s", encodeString(path, quote = '"'), which(keep)[bad[[1L]]],
                           encodeString(substr(lines[keep][bad[[1L]]], 1, 60), quote = '"')), call)
  }
  out <- data.frame(seqname = col(1L), start = start + 1, end = end, stringsAsFactors = FALSE)
  if (any(width >= 4L)) out$name <- col(4L)
  if (any(width >= 6L)) out$strand <- col(6L)
  out
}
