# Checks of arguments, shared by the exported functions: each returns the
# argument in the form the code uses, or raises a tarnwell_bad_argument
# error (conditions.R) that names the argument and says what it got, in the
# name of the user's call.

# Checks that x is an input the analysis functions take, before anything
# else is checked or read.
check_input <- function(x, call = sys.call(-1L)) {
  input_kind(x, call)
  invisible(x)
}

# A whole number of at least 1 that fits an integer: a count of bases.
check_count <- function(x, arg, call = sys.call(-1L)) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x >= 1 && x == trunc(x) &&
    x <= .Machine$integer.max
  if (!ok) abort_argument(arg, "a whole number of at least 1", describe(x), call)
  as.integer(x)
}

check_window <- function(window, call = sys.call(-1L)) check_count(window, "window", call)

check_step <- function(step, call = sys.call(-1L)) check_count(step, "step", call)

# The threads a call may use, from the option `name`: TRUE (the default)
# for 2, R's own and one more, FALSE for 1, or a number of them.
thread_option <- function(name, call = sys.call(-1L)) {
  t <- getOption(name, TRUE)
  if (isTRUE(t)) return(2L)
  if (isFALSE(t)) return(1L)
  if (!is.numeric(t) || length(t) != 1L || is.na(t) || t < 1 || t > 64 || t != trunc(t)) {
    abort_argument(name, "TRUE, FALSE or a whole number of threads from 1 to 64", describe(t), call)
  }
  as.integer(t)
}

# Window means lie between -4 and 4, so a threshold above 4 keeps nothing.
check_threshold <- function(threshold, call = sys.call(-1L)) {
  ok <- is.numeric(threshold) && length(threshold) == 1L && !is.na(threshold) &&
    is.finite(threshold) && threshold > 0 && threshold <= 4
  if (!ok) {
    abort_argument("threshold", "a number above 0 and at most 4 (the largest window mean)",
                   describe(threshold), call)
  }
  as.numeric(threshold)
}

check_flag <- function(x, arg, call = sys.call(-1L)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_argument(arg, "TRUE or FALSE", describe(x), call)
  }
  x
}

# A number of bases of at least 1; Inf means one piece, whatever the length.
check_chunk_size <- function(chunk_size, call = sys.call(-1L)) {
  ok <- is.numeric(chunk_size) && length(chunk_size) == 1L && !is.na(chunk_size) &&
    chunk_size >= 1
  if (!ok) {
    abort_argument("chunk_size", "a number of bases of at least 1 (or Inf)", describe(chunk_size), call)
  }
  floor(as.numeric(chunk_size))
}

check_choice <- function(x, choices, arg, call = sys.call(-1L)) {
  if (identical(x, choices)) return(choices[[1L]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    abort_argument(arg, paste0("one of ", paste(encodeString(choices, quote = '"'), collapse = ", ")),
                   describe(x), call)
  }
  x
}

check_installed <- function(package, call = sys.call(-1L)) {
  if (!requireNamespace(package, quietly = TRUE)) {
    abort_tarnwell(sprintf("This needs the package %s, which is not installed.", package),
                   "tarnwell_missing_package", call, package = package)
  }
}

# The arguments of a scan for regions (tarn_hits(), tarn_summary()),
# checked in the order of tarn_hits()'s signature, and the scan's options.
check_scan_arguments <- function(window, threshold, refine, ignore_case, chunk_size, progress, whole, BPPARAM,
                                 call = sys.call(-1L)) {
  BPPARAM <- check_bpparam(BPPARAM, call)
  window <- check_window(window, call)
  threshold <- check_threshold(threshold, call)
  opts <- scan_options(window, sum_bound(threshold, window), check_flag(refine, "refine", call),
                       check_flag(ignore_case, "ignore_case", call))
  list(opts = opts, chunk_size = check_chunk_size(chunk_size, call), progress = check_flag(progress, "progress", call),
       whole = check_flag(whole, "whole", call), BPPARAM = BPPARAM)
}

check_bpparam <- function(BPPARAM, call = sys.call(-1L)) {
  if (is.null(BPPARAM)) return(NULL)
  check_installed("BiocParallel", call)
  if (!methods::is(BPPARAM, "BiocParallelParam")) {
    abort_argument("BPPARAM", "NULL or a BiocParallel back end such as MulticoreParam()",
                   describe(BPPARAM), call)
  }
  BPPARAM
}

check_file <- function(file, call = sys.call(-1L)) {
  if (!inherits(file, "connection") &&
      (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))) {
    abort_argument("file", "a file path or a connection", describe(file), call)
  }
}

# The folder of an output must exist and be writable before any work. A
# device or a pipe (/dev/null, /dev/stdout to a pipe, a fifo) is written in
# place by the native writers, and needs no folder; the outputs finished
# by renaming a whole file over the target (`whole`: a bigWig, a VCF)
# refuse one.
check_output_folder <- function(file, call, whole = NULL) {
  if (native("special_file", file)) {
    if (is.null(whole)) return(invisible())
    abort_write(file, sprintf("it is a device or a pipe, and %s is made as a whole file renamed over its target", whole),
                call)
  }
  folder <- dirname(normalizePath(file, mustWork = FALSE))
  shown <- encodeString(folder, quote = '"')
  if (!dir.exists(folder)) abort_write(file, sprintf("the folder %s does not exist", shown), call)
  if (file.access(folder, 2L) != 0L) abort_write(file, sprintf("the folder %s is not writable", shown), call)
}
