#' Name a FASTA file for streaming reads
#'
#' `tarn_fasta()` names a FASTA file, plain, gzip- or bgzip-compressed, for
#' [tarn_hits()], [tarn_score()], [tarn_write_track()] and
#' [tarn_variants()]. The package's own native reader streams each record's
#' bases to the scanner as it decompresses them, so [tarn_hits()],
#' [tarn_score()] and [tarn_write_track()] never hold a record whole:
#' memory stays small whatever the record lengths. Records longer than
#' 2^31 - 1 bases are read too (their positions come back as doubles).
#' Case is kept as it is in the file, so soft-masked (lower-case) bases
#' count or not as `ignore_case` says.
#'
#' `tarn_fasta()` itself reads only the start of the file. A scan by one
#' process reads the file once, front to back, and lists its records as it
#' meets them; so does [tarn_variants()] by one process, which holds one
#' record at a time. For [tarn_hits()] and [tarn_score()] spread over
#' BiocParallel workers, each worker opens a plain or bgzip file and reads
#' the records that start in its share of the file's bytes, to their ends
#' (each record is read by one worker; a file that breaks the rules below is
#' read again by one process, whose error names the record and line). The
#' workers of a `MulticoreParam()` would be copies of this R process on this
#' machine, so there the shares are read by as many threads of this process
#' instead: no processes to start and no results to copy back (set
#' `options(tarnwell.fasta_threads = FALSE)` to have the back end's workers
#' read them). For the other functions, the file is first listed in one
#' fast pass (name, length and where each record starts), so that each
#' worker opens the file and reads its own records. A plain gzip file cannot
#' be entered in the middle: it is always read from the start, in one pass
#' and by one process (compress genomes with `bgzip` to read them in
#' parallel).
#'
#' The FASTA rules, the same for every function:
#' * a record starts at a `>` that begins a line; its name is the header
#'   without leading white space, up to the next white space (names of a
#'   Biostrings set are cut the same way); two records with one name are
#'   an error;
#' * line ends are LF, CRLF or CR; white space inside sequence lines is
#'   skipped; every letter, `*`, `-` and `.` is one base;
#' * any other byte in a sequence line (digits, NUL and other control
#'   bytes, bytes outside ASCII) is an error naming the record and the line;
#' * every gzip member must be complete (zlib checks each one's CRC and
#'   length), only gzip members may follow one another, and a bgzip file
#'   must end with bgzip's end-of-file block; a file cut short is refused
#'   (but a bgzip file with a whole block of its middle missing is a file
#'   of whole members, and reads as one without those bases: only its
#'   `.gzi` index, or a checksum of the file, would tell);
#' * a file that changes while it is read, or after `tarn_fasta()` named
#'   it, is refused.
#'
#' Each of these is an error of class `tarnwell_bad_fasta` (and
#' `tarnwell_error`) that names the file, raised before any result is
#' returned. Biostrings is not needed to read files.
#'
#' @param path The path of a FASTA file (`.fa`, `.fasta`, optionally `.gz`
#'   or `.bgz`).
#' @return An object of class `tarnwell_fasta`, which prints as a short
#'   summary: the file's path and compression, and its records' names and
#'   lengths (`$names`, `$lengths`), listed by a pass over the file when
#'   first asked for unless a scan has listed them. A plain gzip file that
#'   has not been read yet prints without them.
#' @family G4 analysis
#' @examples
#' fa <- tarn_fasta(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
#' fa
#' head(tarn_hits(fa))
#' @export
tarn_fasta <- function(path) {
  call <- sys.call()
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    abort_argument("path", "the path of a FASTA file", describe(path), call)
  }
  if (!file.exists(path) || dir.exists(path)) fasta_refused(path, "no such file", call)
  path <- normalizePath(path, mustWork = FALSE)
  if (!native("fasta_index", path, NA)) {
    # a pipe (standard input, say) can be read once: no look ahead
    return(structure(list(path = path, compression = "stream", stamp = c(-1, 0, 0),
                          records = new.env(parent = emptyenv())), class = "tarnwell_fasta"))
  }
  if (file.size(path) == 0) fasta_refused(path, "the file is empty", call)
  start <- native("fasta_index", path, FALSE, path = path, call = call)
  compression <- c("none", "gzip", "bgzip")[[start$compression + 1L]]
  structure(list(path = path, compression = compression, stamp = start$stamp, records = new.env(parent = emptyenv())),
            class = "tarnwell_fasta")
}

#' @export
print.tarnwell_fasta <- function(x, ...) {
  packed <- switch(fasta_compression(x), none = "", gzip = " (gzip)", bgzip = " (bgzip)",
                   stream = " (a stream, read once)")
  cat(sprintf("<tarnwell_fasta> %s%s\n", fasta_path(x), packed))
  rec <- fasta_known(x)
  if (is.null(rec) && fasta_seekable(x)) rec <- fasta_list(x)
  if (is.null(rec)) {
    cat("records not listed yet: a gzip file or a stream is listed as it is first read\n")
  } else {
    n <- length(rec$names)
    shown <- paste(utils::head(rec$names, 3), collapse = ", ")
    cat(sprintf("%s, %s bases: %s%s\n", count_of(n, "record"),
                format(sum(rec$lengths), big.mark = ",", scientific = FALSE), shown, if (n > 3) ", ..." else ""))
  }
  invisible(x)
}

# The fields of a tarn_fasta() object, for the package's own code (which
# must not list the records, as `$names` and `$lengths` do): the file's
# path, its stamp (what tells that the file changed), its compression
# ("none", "gzip", "bgzip" or "stream") and the environment where the
# records are kept once listed.
fasta_path <- function(x) .subset2(x, "path")
fasta_stamp <- function(x) .subset2(x, "stamp")
fasta_compression <- function(x) .subset2(x, "compression")
fasta_cache <- function(x) .subset2(x, "records")

# `$names` and `$lengths` list the records (a pass over a gzip file the
# first time, unless a scan has listed them already).
#' @export
`$.tarnwell_fasta` <- function(x, name) {
  if (name %in% c("names", "lengths")) return(fasta_records(x)[[name]])
  .subset2(x, name)
}

# A file refused as FASTA; the reader's reason for a record of protein
# starts "it holds protein", and such an error is of class tarnwell_protein
# too, as protein in memory is.
fasta_refused <- function(path, why, call = sys.call(-1L)) {
  class <- if (startsWith(why, "it holds protein")) c("tarnwell_protein", "tarnwell_bad_fasta") else "tarnwell_bad_fasta"
  abort_tarnwell(sprintf("Cannot read %s as FASTA: %s.", encodeString(path, quote = '"'), why), class, call,
                 path = path)
}

# The records' names and lengths (and, once the file has been listed,
# where each starts: member, offset, line) if they are known, else NULL.
fasta_known <- function(x, positions = FALSE) {
  rec <- fasta_cache(x)
  if (is.null(rec$names) || (positions && is.null(rec$member))) NULL else as.list(rec)
}

# The records, listed by a pass over the file if that has not been done.
fasta_records <- function(x, call = sys.call(-1L)) {
  fasta_known(x) %||% fasta_list(x, call)
}

# Whether workers can each start at their own records (not in a gzip file,
# which is read from its start, nor in a stream, which is read once).
fasta_seekable <- function(x) fasta_compression(x) %in% c("none", "bgzip")

# The index pass: lists every record into the object's cache.
fasta_list <- function(x, call = sys.call(-1L)) {
  path <- fasta_path(x)
  if (fasta_compression(x) == "stream") {
    fasta_refused(path, "a stream is read once, by the scan that lists its records", call)
  }
  index <- native("fasta_index", path, TRUE, path = path, call = call)
  if (!identical(index$stamp, fasta_stamp(x))) {
    fasta_refused(path, "the file changed after tarn_fasta() named it; call tarn_fasta() again", call)
  }
  fasta_remember(x, index[c("names", "lengths", "member", "offset", "line")], call)
}

# Stores what a pass over the file listed, once the names are checked.
# Records without a name (a bare ">") are called by their position, as
# sequences in memory are, so only given names must be distinct.
fasta_remember <- function(x, rec, call = sys.call(-1L)) {
  given <- rec$names[nzchar(rec$names)]
  twice <- anyDuplicated(given)
  if (twice) {
    fasta_refused(fasta_path(x), sprintf("two records are named %s", encodeString(given[[twice]], quote = '"')),
                  call)
  }
  env <- fasta_cache(x)
  for (name in names(rec)) assign(name, rec[[name]], envir = env)
  invisible(as.list(env))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Where a reading job over records `first` to `last` (1-based) starts, in
# the native reader's terms: member, offset, first record and its line
# (0-based record), last record (-1: to the end of the file); or, for the
# byte range `bytes` (from, to) of a plain or bgzip file, that range after
# them.
fasta_span <- function(x, first = NULL, last = NULL, bytes = NULL) {
  # the records whose headers start in a byte range of the file
  if (!is.null(bytes)) return(c(0, 0, 0, 1, -1, bytes[[1L]], bytes[[2L]]))
  rec <- fasta_known(x, positions = TRUE)
  if (is.null(first) || is.null(rec) || !fasta_seekable(x)) {
    # from the start of the file
    return(c(0, 0, 0, 1, if (is.null(last)) -1 else last - 1))
  }
  c(rec$member[[first]], rec$offset[[first]], first - 1, rec$line[[first]], if (is.null(last)) -1 else last - 1)
}

# Streams records `first` to `last` (all of them by default), or those whose
# headers start in the byte range `bytes` (from, to) of the file, through
# the scanner: the regions (`seq` numbered from `first`, or from 1 in the
# range), their bases, and each record's name, length and total run score.
# `tick(bases)` runs after each buffer of the file.
fasta_scan <- function(x, opts, first = NULL, last = NULL, tick = function(bases) NULL, call = sys.call(-1L),
                       bytes = NULL) {
  path <- fasta_path(x)
  job <- native("fasta_hits", path, fasta_stamp(x), fasta_span(x, first, last, bytes), opts, path = path, call = call)
  on.exit(native("fasta_free", job))
  seen <- 0
  # the most bases a reading may decompress (the web app's limit), counted
  # as they come: a small file of billions of bases is refused early
  limit <- getOption("tarnwell.max_bases", Inf)
  repeat {
    st <- native("fasta_step", job, path = path, call = call)
    tick(st$bases - seen)
    seen <- st$bases
    if (seen > limit) {
      abort_tarnwell(sprintf("Cannot read %s: it holds more than %s bases, the most allowed here.",
                             encodeString(path, quote = '"'), whole_text(limit)), "tarnwell_too_large", call,
                     path = path)
    }
    if (!st$more) break
  }
  res <- native("fasta_result", job)
  if (!is.null(first)) {
    res$regions$seq <- res$regions$seq + as.integer(first - 1)
    res$gaps$seq <- res$gaps$seq + as.integer(first - 1)
  }
  res
}

# The shares of a plain or bgzip file between bytes `cuts` (or the shares
# of a matrix of them, as range_shares() makes), each read by a
# thread of this process (as fasta_scan() reads a byte range): a list of
# their results; FALSE if the file breaks a rule (a serial read then says
# where), NULL if no threads could be started.
fasta_scan_threads <- function(x, opts, cuts) {
  if (!is.matrix(cuts)) cuts <- as.numeric(cuts)
  job <- native("fasta_shares", fasta_path(x), fasta_stamp(x), cuts, opts)
  if (is.null(job)) return(NULL)
  on.exit(native("fasta_free", job))
  # each step waits for the threads a tenth of a second; an interrupt is
  # taken between steps, and freeing the job stops the threads
  while (native("fasta_step", job)$more) NULL
  tryCatch(native("fasta_result", job, path = fasta_path(x)), tarnwell_bad_fasta = function(e) FALSE)
}

# Reads records `idx` whole (at most one held at a time), in file order,
# calling fun(k, text) for each; returns the results in the order of idx.
# With `slice` (from, to), only those bases of each record are read into
# `text`. With `text = FALSE` no R string of a record is made: fun(k, job)
# gets the reading job, which holds the record for native routines that
# work on it (tarn_scan_fasta_variants()); with `scan` (the variant
# analysis's scan options), the job also scans each record as it reads it,
# sparing the analysis that pass.
fasta_each <- function(x, idx, fun, call = sys.call(-1L), slice = NULL, text = TRUE, scan = NULL) {
  if (!length(idx)) return(list())
  path <- fasta_path(x)
  first <- min(idx)
  last <- max(idx)
  wanted <- seq(first, last) %in% idx
  span <- fasta_span(x, first, last)
  if (span[[3]] == 0 && first > 1) wanted <- c(rep(FALSE, first - 1), wanted)  # read from the start
  job <- native("fasta_text", path, fasta_stamp(x), span, wanted, if (!is.null(slice)) as.numeric(slice), scan,
                path = path, call = call)
  on.exit(native("fasta_free", job))
  out <- vector("list", length(idx))
  # where each record's result goes, found by position (a lookup by name
  # would cost a pass over the names for every record)
  slots <- split(seq_along(idx), idx)
  slot_of <- integer(last)
  slot_of[as.integer(names(slots))] <- seq_along(slots)
  repeat {
    r <- native("fasta_next", job, text, path = path, call = call)
    if (is.null(r)) break
    k <- r$record + 1
    value <- fun(k, if (text) r$text else job)
    out[slots[[slot_of[[k]]]]] <- list(value)
  }
  out
}

# A sequence source (see sequence_source()) over the records of a FASTA file.
fasta_source <- function(x, call = sys.call(-1L)) {
  rec <- fasta_records(x, call)
  list(
    names = rec$names,
    lengths = rec$lengths,
    get = function(i) unlist(fasta_each(x, i, function(k, text) text, call), use.names = FALSE),
    fasta = x,
    remote = x
  )
}

# The faidx index of a FASTA file whose records are not listed yet
# (fasta_index_of()), or NULL.
unlisted_index <- function(x, call = sys.call(-1L)) {
  if (inherits(x, "tarnwell_fasta") && is.null(fasta_known(x))) fasta_index_of(x, call = call)
}

# A faidx index (name, length, offset, line bases, line width) for a genome
# in a plain FASTA file: an FaFile of an uncompressed file, or a
# tarn_fasta() plain file with <path>.fai beside it, newer than the file.
# It is used only if it lists the records the file has, as the file's
# headers and the gaps between records show them (tarn_scan_fai_check()),
# and, with `src`, the records a pass over the file listed.
# With one, only the bytes of the ranges asked for are read; without,
# records are read whole. An index whose numbers no index can have is an
# error: list(path, stamp, names, index), index a matrix of length, offset,
# bases per line and bytes per line, one row per record.
fasta_index_of <- function(x, src = NULL, call = sys.call(-1L)) {
  if (inherits(x, "tarnwell_fasta")) {
    if (fasta_compression(x) != "none") return(NULL)
    path <- fasta_path(x)
    fai <- paste0(path, ".fai")
    stamp <- fasta_stamp(x)
  } else if (methods::is(x, "FaFile")) {
    path <- BiocGenerics::path(x)
    fai <- Rsamtools::index(x)
    if (is.na(fai)) fai <- paste0(path, ".fai")
    stamp <- c(-1, 0, 0)
    con <- file(path, "rb")
    magic <- readBin(con, "raw", 2L)
    close(con)
    if (identical(magic, as.raw(c(0x1f, 0x8b)))) return(NULL)  # bgzip: Rsamtools reads it
  } else {
    return(NULL)
  }
  if (!file.exists(fai) || dir.exists(fai) || isTRUE(file.mtime(fai) < file.mtime(path))) return(NULL)
  fai_index <- read_fai(fai, path, call)
  if (is.null(fai_index)) return(NULL)
  names <- fai_index$names
  index <- fai_index$index
  if (!is.null(src) && (!identical(names, as.character(src$names)) || !all(index[, 1] == src$lengths))) return(NULL)
  if (!is.null(native("fai_check", path, names, index))) return(NULL)
  list(path = path, stamp = stamp, names = names, index = index)
}

# The records of a faidx index file: names, and a matrix of their length,
# offset, bases per line and bytes per line; NULL for a file that lists
# none. Numbers that no index of a FASTA file can hold are an error of class
# tarnwell_bad_fasta (about `path`, the FASTA file).
read_fai <- function(fai, path, call) {
  lines <- readLines(fai, warn = FALSE)
  lines <- lines[nzchar(lines)]
  if (!length(lines)) return(NULL)
  fields <- strsplit(lines, "\t", fixed = TRUE)
  short <- which(lengths(fields) < 5L)
  index <- matrix(suppressWarnings(as.numeric(unlist(lapply(fields, function(f) c(f, "", "", "", "")[2:5])))),
                  ncol = 4L, byrow = TRUE)
  whole <- !is.na(index) & index == trunc(index) & index >= 0 & index <= 2^53
  ok <- rowSums(whole) == 4L & index[, 3] >= (index[, 1] > 0) & index[, 4] > index[, 3] & index[, 4] <= index[, 3] + 2
  ok[short] <- FALSE
  if (!all(ok)) {
    k <- which(!ok)[[1L]]
    fasta_refused(path, sprintf("its index %s is not a faidx index (line %d: %s); index the file again",
                                encodeString(fai, quote = '"'), k, encodeString(substr(lines[[k]], 1, 80), quote = '"')),
                  call)
  }
  # an empty record may have no lines: any geometry reads it
  index[index[, 3] == 0, 3:4] <- c(1, 2)
  list(names = vapply(fields, `[[`, "", 1L), index = index)
}
