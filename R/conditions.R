# Errors raised by the R layer. Every bad argument is a condition of class
# "tarnwell_bad_argument", a subclass of "tarnwell_error", whose message names
# the argument and says what it got.
abort_argument <- function(arg, must, got, call = sys.call(-1L)) {
  message <- sprintf("`%s` must be %s, not %s.", arg, must, got)
  cnd <- structure(
    class = c("tarnwell_bad_argument", "tarnwell_error", "error", "condition"),
    list(message = message, call = call, argument = arg)
  )
  stop(cnd)
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1L) {
    if (is.na(x)) return(sprintf("NA (%s)", typeof(x)))
    return(if (is.character(x)) encodeString(x, quote = '"') else format(x))
  }
  sprintf("a %s of length %d", class(x)[[1L]], length(x))
}

check_window <- function(window, call = sys.call(-1L)) {
  ok <- is.numeric(window) && length(window) == 1L && !is.na(window) &&
    is.finite(window) && window >= 1 && window == trunc(window) && window <= .Machine$integer.max
  if (!ok) abort_argument("window", "a whole number of at least 1", describe(window), call)
  as.integer(window)
}

check_threshold <- function(threshold, call = sys.call(-1L)) {
  ok <- is.numeric(threshold) && length(threshold) == 1L && !is.na(threshold) &&
    is.finite(threshold) && threshold > 0
  if (!ok) abort_argument("threshold", "a positive number", describe(threshold), call)
  as.numeric(threshold)
}

check_flag <- function(x, arg, call = sys.call(-1L)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_argument(arg, "TRUE or FALSE", describe(x), call)
  }
  x
}

check_chunk_size <- function(chunk_size, call = sys.call(-1L)) {
  ok <- is.numeric(chunk_size) && length(chunk_size) == 1L && !is.na(chunk_size) &&
    is.finite(chunk_size) && chunk_size >= 1 && chunk_size <= .Machine$integer.max
  if (!ok) abort_argument("chunk_size", "a number of bases of at least 1", describe(chunk_size), call)
  floor(chunk_size)
}
