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

# Whole numbers as messages show them: 1234567, never 1.23457e+06.
whole_text <- function(x) formatC(as.numeric(x), format = "f", digits = 0, big.mark = "")

# "1 variant", "2 variants": a count and its noun, for messages.
count_of <- function(n, what) sprintf("%d %s%s", n, what, if (n == 1) "" else "s")

# Items of `what` on sequences that `x` lacks: an error naming a few of them
# and a few of the sequences there are.
abort_unknown_sequences <- function(arg, what, unknown, known, call) {
  bad <- unique(unknown)
  abort_argument(arg, sprintf("%ss on the sequences of `x`", what),
                 sprintf("%s on unknown sequence%s %s (`x` has %s)", count_of(length(unknown), what),
                         if (length(bad) > 1) "s" else "", some_of(bad), some_of(known)), call)
}

# The first few strings of x, quoted, and how many more there are.
some_of <- function(x, first = 3L) {
  if (!length(x)) return("none")
  shown <- paste(encodeString(utils::head(x, first), quote = '"'), collapse = ", ")
  if (length(x) > first) sprintf("%s and %d more", shown, length(x) - first) else shown
}

# Subsetting a result table keeps its class and settings while every column
# is still there (rows picked for a plot, say); a table of fewer columns is a
# plain data frame, so print() and plot() never meet a table they cannot read.
keep_result <- function(out, x, what) {
  if (!is.data.frame(out)) return(out)
  if (!all(names(x) %in% names(out))) return(plain_table(out, what))
  class(out) <- class(x)
  attr(out, what) <- attr(x, what)
  out
}

# The first rows of a result table, and how many more there are.
print_head <- function(x, ...) {
  print(plain_table(x)[seq_len(min(nrow(x), 6L)), , drop = FALSE], ...)
  if (nrow(x) > 6L) cat(sprintf("... %d more rows\n", nrow(x) - 6L))
  invisible(x)
}

plain_table <- function(x, what = c("profile", "density")) {
  class(x) <- "data.frame"
  for (a in what) attr(x, a) <- NULL
  x
}
