#' Write window scores as a browser track
#'
#' Writes the window score ([tarn_windows()]) of every sequence as a genome
#' browser track: bedGraph for a file ending in `.bedGraph` or `.bg` (plain
#' text), bigWig for `.bw` or `.bigWig` (binary and indexed, with zoom
#' levels for genome browsers: a fixedStep value per reported window, in
#' single precision). Both are written natively, with no extra packages.
#' Lines are made natively as each sequence (or FASTA record,
#' streamed from the file) is scanned, so memory stays small whatever the
#' sequence's length. They are made on 2 threads, R's own and one more,
#' while the sequence is scanned; `options(tarnwell.track_threads = FALSE)`
#' keeps the work on R's thread, and a number (up to 64) asks for that many
#' threads. The file is the same byte for byte on any number of threads.
#' With `BPPARAM`, each worker writes its records on one thread; but
#' sequences in memory with a `MulticoreParam()` are written here, on as
#' many threads as it has workers, since its workers would be copies of
#' this process that the sequences are sent to (unless
#' `options(tarnwell.fasta_threads = FALSE)`).
#'
#' Window `i` (1-based, as in [tarn_windows()]) is reported over the `step`
#' bases that start at its centre base `c = i + (window - 1) %/% 2`, that is
#' the 0-based interval `[c - 1, c - 1 + step)` (cut at the sequence's end),
#' for `i = 1, 1 + step, 1 + 2 * step, ...`. In bedGraph, neighbouring
#' intervals with the same value are merged into one line. Values are the
#' shortest decimals that read back as the window means; bigWig stores them
#' in single precision.
#'
#' The track is whole or absent: it is written to a temporary file beside
#' `file` (named `<file>.tarnwell-partial-...`) and renamed over `file` only
#' once complete. A bedGraph's `file` may be a pipe (a fifo), written in
#' place; a bigWig's may not. A failed write (a full disk, a folder that cannot be
#' written) is an error of class `tarnwell_write_error` (and
#' `tarnwell_error`) naming `file` and the system's reason, and leaves an
#' existing `file` as it was; a missing folder is found before any scan.
#' An error, an interrupt or SIGTERM removes the temporary files (those of a
#' bigWig's intervals and of workers too); only SIGKILL can leave one.
#' A bigWig needs at least one window: when no sequence is as long as
#' `window`, that is an error of class `tarnwell_empty_track`.
#'
#' @inheritParams tarn_hits
#' @param file The track file to write, `.bedGraph`, `.bg`, `.bw` or
#'   `.bigWig`.
#' @param step The number of bases between reported windows, a whole number
#'   of at least 1.
#' @return `file`, invisibly.
#' @family G4 analysis
#' @examples
#' x <- c(chr1 = paste0(strrep("AT", 30), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 30)))
#' track <- tempfile(fileext = ".bedGraph")
#' tarn_write_track(x, track, window = 15, step = 5)
#' readLines(track, n = 5)
#' @export
tarn_write_track <- function(x, file, window = 25L, step = 1L, ignore_case = TRUE, BPPARAM = NULL,
                             progress = interactive()) {
  call <- sys.call()
  check_input(x, call)
  kind <- track_format(file, call)
  window <- check_window(window, call)
  step <- check_step(step, call)
  ignore_case <- check_flag(ignore_case, "ignore_case", call)
  progress <- check_flag(progress, "progress", call)
  BPPARAM <- check_bpparam(BPPARAM, call)
  check_output_folder(file, call, whole = if (kind == "bigWig") "a bigWig")
  layout <- list(window = window, step = step, ignore_case = ignore_case, chunk_size = chunk_size_setting(),
                 threads = thread_option("tarnwell.track_threads", call),
                 format = if (kind == "bigWig") "items" else "bedGraph",
                 header = if (kind == "bigWig") "" else
                   sprintf('track type=bedGraph name="G4 window score" description="mean run score, window of %d"\n',
                           window))
  if (kind == "bedGraph") {
    write_track_lines(x, file, layout, progress, BPPARAM, call)
  } else {
    write_bigwig(x, file, layout, progress, BPPARAM, call)
  }
  invisible(file)
}

track_format <- function(file, call) {
  if (is.character(file) && length(file) == 1L && !is.na(file) && nzchar(file)) {
    if (grepl("\\.(bedGraph|bg)$", file, ignore.case = TRUE)) return("bedGraph")
    if (grepl("\\.(bw|bigWig)$", file, ignore.case = TRUE)) return("bigWig")
  }
  abort_argument("file", "the path of a .bedGraph, .bg, .bw or .bigWig file", describe(file), call)
}

# Writes the track's lines (bedGraph, or a bigWig's intervals) to `target`;
# returns the names and lengths of the sequences written. Failed writes are
# errors about `shown` (the user's file, when target is a temporary one).
write_track_lines <- function(x, target, layout, progress, BPPARAM, call, shown = target) {
  if (!identical(shown, target)) {
    return(withCallingHandlers(write_track_lines(x, target, layout, progress, BPPARAM, call),
                               tarnwell_write_error = function(e) abort_write(shown, e$reason, call)))
  }
  fasta <- inherits(x, "tarnwell_fasta")
  if (fasta && (is.null(BPPARAM) || !fasta_seekable(x))) {
    rec <- fasta_known(x)
    tick <- progress_ticker(progress, if (is.null(rec)) NA else sum(rec$lengths))
    trk <- track_open(target, layout, layout$header, call)
    on.exit(native("track_free", trk))
    track_fasta(trk, x, fasta_span(x), tick, target, call)
    res <- track_commit(trk, target, call)
    fasta_remember(x, res, call)
    return(res)
  }
  if (fasta) fasta_known(x, positions = TRUE) %||% fasta_list(x, call)  # where each worker starts
  src <- if (fasta) fasta_source(x, call) else sequence_source(x, call)
  chrom <- bed_chrom(unique_seq_names(src$names, length(src$lengths), call), call)
  res <- list(names = chrom, lengths = src$lengths)
  if (is.null(src$remote) && fasta_threads(BPPARAM)) {
    # sequences in memory would be copied to a MulticoreParam's forks: its
    # workers become threads of this process
    layout$threads <- workers_as_threads(BPPARAM, layout$threads)
    BPPARAM <- NULL
  }
  if (is.null(BPPARAM)) {
    tick <- progress_ticker(progress, sum(src$lengths))
    trk <- track_open(target, layout, layout$header, call)
    on.exit(native("track_free", trk))
    track_records(trk, src, seq_along(src$lengths), chrom, layout, tick, target, call)
    track_commit(trk, target, call)
    return(res)
  }
  # each worker writes the lines of a group of consecutive records to a
  # part file beside the target; the parts are joined in input order
  tasks <- plan_tasks(src$lengths, layout$chunk_size)
  # (room is left for the names of the parts' own temporary files)
  parts <- vapply(seq_along(tasks), function(j) partial_name(target, sprintf("-part%d", j), 40L, call), "")
  remove_on_exit(parts, paste0(parts, "*"))
  payload <- lapply(seq_along(tasks), function(j) {
    idx <- tasks[[j]]
    list(idx = idx, part = parts[[j]], seqs = if (is.null(src$remote)) src$get(idx))
  })
  run_tasks(payload, write_track_part, x = src$remote, lengths = src$lengths, chrom = chrom, layout = layout,
            BPPARAM = BPPARAM, call = call)
  trk <- track_open(target, layout, layout$header, call)
  on.exit(native("track_free", trk), add = TRUE)
  native("track_append", trk, parts, target = target, call = call)
  track_commit(trk, target, call)
  res
}

# One group of records on a worker, written to its part file: its
# sequences, or its records read from the FASTA file or genome x.
write_track_part <- function(task, x, lengths, chrom, layout) {
  call <- sys.call()
  layout$threads <- 1L  # the workers share the machine already
  trk <- track_open(task$part, layout, "", call)
  on.exit(native("track_free", trk))
  if (!inherits(x, "tarnwell_fasta")) {
    get <- if (is.null(x)) function(k) task$seqs[[match(k, task$idx)]] else sequence_source(x)$get
    src <- list(lengths = lengths, get = get)
    track_records(trk, src, task$idx, chrom, layout, function(bases) NULL, task$part, call)
  } else {
    span <- fasta_span(x, task$idx[[1L]], task$idx[[length(task$idx)]])
    track_fasta(trk, x, span, function(bases) NULL, task$part, call)
  }
  track_commit(trk, task$part, call)
  TRUE
}

track_open <- function(target, layout, header, call) {
  opts <- scan_options(layout$window, refine = FALSE, ignore_case = layout$ignore_case, hits = FALSE)
  opts$threads <- layout$threads
  native("track_open", target, layout$format, opts, layout$step, FALSE, header, target = target, call = call)
}

track_commit <- function(trk, target, call) native("track_commit", trk, target = target, call = call)

# Records idx of a sequence source, `chunk_size` bases per native call (a long
# record of a source that gives pieces read a piece at a time, never whole).
track_records <- function(trk, src, idx, chrom, layout, tick, target, call) {
  for (k in idx) {
    n <- src$lengths[[k]]
    pieces <- !is.null(src$piece) && n > layout$chunk_size
    s <- if (!pieces) src$get(k)
    from <- 1
    repeat {
      to <- min(n, from + layout$chunk_size - 1)
      bytes <- if (pieces) src$piece(k, from, to) else s
      ok <- native("track_feed", trk, chrom[[k]], bytes, from, to, from == 1, to == n, target = target, call = call)
      if (!ok) abort_not_ascii(k, call)
      tick(to - from + 1)
      from <- to + 1
      if (from > n) break
    }
  }
}

# A FASTA file (records of `span`) streamed into the track.
track_fasta <- function(trk, x, span, tick, target, call) {
  path <- fasta_path(x)
  native("track_fasta", trk, path, fasta_stamp(x), span, path = path, target = target, call = call)
  seen <- 0
  repeat {
    st <- native("track_step", trk, path = path, target = target, call = call)
    tick(st[[2L]] - seen)
    seen <- st[[2L]]
    if (!st[[1L]]) break
  }
}

# bigWig: the track's intervals go to a temporary file beside the target
# (in the track writer's binary items format), from which the bigWig is made
# natively in a temporary file there, renamed over `file`.
write_bigwig <- function(x, file, layout, progress, BPPARAM, call) {
  # (the intervals are an Output of their own: room for its temporary file's name)
  items <- partial_name(file, ".items", 40L, call)
  bw <- partial_name(file, ".bw", 0L, call)
  remove_on_exit(c(items, bw))
  res <- write_track_lines(x, items, layout, progress, BPPARAM, call, shown = file)
  if (!any(res$lengths >= layout$window)) {
    abort_tarnwell(sprintf("No sequence is at least `window` (%d) bases long, so the track has no window; a bigWig cannot be empty.",
                           layout$window), "tarnwell_empty_track", call)
  }
  too_long <- res$lengths > 4294967295
  if (any(too_long)) {
    abort_write(file, sprintf("a bigWig holds records of up to 4,294,967,295 bases, and %s has %s",
                              encodeString(res$names[too_long][[1L]], quote = '"'),
                              whole_text(res$lengths[too_long][[1L]])), call)
  }
  spill <- partial_name(file, ".zoom", 0L, call)
  remove_on_exit(spill)
  native("bigwig", items, bw, spill, res$names, as.numeric(res$lengths), layout$window, layout$step, layout$threads,
         target = file, call = call)
  unlink(c(items, spill))
  replace_file(bw, file, "the finished bigWig could not be renamed over it", call)
}

# Temporary files made from R beside a target: `remove` (paths or
# patterns, `paths` by default) goes when the calling function exits, and
# `paths` on SIGTERM too, as the native writers' temporary files do (R
# itself does not catch SIGTERM, so on.exit() never runs then).
remove_on_exit <- function(paths, remove = paths, envir = parent.frame()) {
  guard <- native("guard_files", paths)
  do.call(on.exit, list(bquote({
    unlink(.(remove))
    native("release_files", .(guard))
  }), add = TRUE), envir = envir)
}

# A temporary name for an output written from R, which anyone can tell from
# a finished file (the native writers use the same prefix): beside the file
# that `file` names (the file a link leads to), ending in `suffix`, with
# `room` bytes to spare in a file name of 255.
partial_name <- function(file, suffix = "", room = 0L, call = sys.call(-1L)) {
  native("partial_name", file, paste0(".tarnwell-partial-", basename(tempfile("")), suffix), as.integer(room),
         target = file, call = call)
}

# Renames the finished temporary file `temp` over `file` (through a link,
# keeping the replaced file's permissions), or raises a write error that
# says `what` failed and why.
replace_file <- function(temp, file, what, call) {
  native("replace_file", temp, file, what, target = file, call = call)
}

abort_write <- function(file, reason, call = sys.call(-1L)) {
  abort_tarnwell(sprintf("Cannot write %s: %s.", encodeString(file, quote = '"'), sub("[.]$", "", reason)),
                 "tarnwell_write_error", call, path = file, reason = reason)
}
