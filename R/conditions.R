# Errors raised by the R layer. Every bad argument is a condition of class
# "tarnwell_bad_argument", a subclass of "tarnwell_error", whose message names
# the argument and says what it got.
abort_argument <- function(arg, must, got, call = sys.call(-1L)) {
  abort_tarnwell(sprintf("`%s` must be %s, not %s.", arg, must, got), "tarnwell_bad_argument",
                 call, argument = arg)
}

# Raises an error of class `class` (and "tarnwell_error") with extra fields.
abort_tarnwell <- function(message, class, call = sys.call(-1L), ...) {
  cnd <- structure(
    class = c(class, "tarnwell_error", "error", "condition"),
    list(message = message, call = call, ...)
  )
  stop(cnd)
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return(if (length(x) == 1L) "a factor" else sprintf("a factor of length %d", length(x)))
  if (is.object(x)) return(sprintf("an object of class <%s>", class(x)[[1L]]))
  if (is.atomic(x) && length(x) == 1L) {
    if (is.na(x)) return(sprintf("NA (%s)", typeof(x)))
    return(if (is.character(x)) encodeString(x, quote = '"') else format(x))
  }
  sprintf("a %s of length %d", class(x)[[1L]], length(x))
}

check_window <- function(window, call = sys.call(-1L), arg = "window") {
  ok <- is.numeric(window) && length(window) == 1L && !is.na(window) &&
    is.finite(window) && window >= 1 && window == trunc(window) && window <= .Machine$integer.max
  if (!ok) abort_argument(arg, "a whole number of at least 1", describe(window), call)
  as.integer(window)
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

check_bpparam <- function(BPPARAM, call = sys.call(-1L)) {
  if (is.null(BPPARAM)) return(NULL)
  check_installed("BiocParallel", call)
  if (!methods::is(BPPARAM, "BiocParallelParam")) {
    abort_argument("BPPARAM", "NULL or a BiocParallel back end such as MulticoreParam()",
                   describe(BPPARAM), call)
  }
  BPPARAM
}
