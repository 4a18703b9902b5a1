# Driving the native scanner of the TarnwellScan library. Sequences no
# longer than `piece` bases are scanned whole, many per call; longer ones are
# fed to one scanner `piece` bases per call, which gives the same result as
# one call on the whole. Between calls R can advance the progress bar and
# take a user interrupt; a scanner left behind by an interrupt is freed by
# its finalizer.

# The scanner library's .Call routines (new, feed, finish, free, batch),
# filled in when the package loads with the addresses R registered for them.
# Two tools would otherwise take them for something else:
# Rcpp::compileAttributes() adds every routine that R code names by a bare
# symbol to the scoring library's routine table, which must hold its one
# scoring routine only; and R CMD check reports a call through a symbol
# object of any library but the package's first as a call into another
# package.
scan_lib <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  routines <- getDLLRegisteredRoutines(getLoadedDLLs()[["TarnwellScan"]])$.Call
  for (name in names(routines)) {
    assign(sub("^tarn_scan_", "", name), routines[[name]]$address, envir = scan_lib)
  }
}

# Options of one scan, checked by the callers.
scan_options <- function(window, bound = Inf, refine = TRUE, ignore_case = TRUE, hits = TRUE) {
  list(window = window, bound = min(bound, 4 * window + 1), refine = refine,
       ignore_case = ignore_case, hits = hits)
}

new_scanner <- function(opts) {
  .Call(scan_lib$new, opts$window, opts$bound, opts$refine, opts$ignore_case, opts$hits)
}

# Scans every sequence of `src`; `tick(bases)` runs after each native call.
# Returns the regions (with `seq`, the sequence's position in `src`) ordered
# by sequence and start, their bases (`sequence`), and each sequence's total
# run score. Non-ASCII input is an error raised in `call`'s name.
scan_source <- function(src, opts, piece, tick = function(bases) NULL, call = sys.call(-1L)) {
  n <- src$lengths
  totals <- numeric(length(n))
  parts <- list()
  short <- which(n <= piece)
  # consecutive short sequences, about `piece` bases per batch
  group <- cumsum(n[short]) %/% piece
  first <- which(c(TRUE, group[-1L] != group[-length(group)]))
  last <- c(first[-1L] - 1L, length(short))
  if (!length(short)) first <- last <- integer(0)
  for (k in seq_along(first)) {
    b <- short[first[[k]]:last[[k]]]
    s <- src$get(b)
    res <- .Call(scan_lib$batch, s, opts$window, opts$bound, opts$refine,
                 opts$ignore_case, opts$hits)
    if (!all(res$ascii)) abort_not_ascii(b[[which(!res$ascii)[[1L]]]], call)
    totals[b] <- res$total
    r <- res$regions
    if (length(r$start)) {
      r$sequence <- substring(s[r$seq], r$start, r$end)
      r$seq <- b[r$seq]
      parts[[length(parts) + 1L]] <- r
    }
    tick(sum(n[b]))
  }
  for (k in which(n > piece)) {
    s <- src$get(k)
    res <- scan_long(s, n[[k]], opts, piece, tick)
    if (!res$ascii) abort_not_ascii(k, call)
    totals[k] <- res$total
    r <- res$regions
    if (length(r$start)) {
      r$sequence <- substring(s, r$start, r$end)
      r$seq <- rep(k, length(r$start))
      parts[[length(parts) + 1L]] <- r
    }
  }
  regions <- bind_columns(parts)
  if (length(short) && any(n > piece)) {
    o <- order(regions$seq, method = "radix")  # stable: starts stay in order
    regions <- lapply(regions, `[`, o)
  }
  list(regions = regions, totals = totals)
}

# One long sequence, `piece` bases per call. With `windows = TRUE` the window
# means come back too, in order.
scan_long <- function(s, n, opts, piece, tick = function(bases) NULL, windows = FALSE) {
  scanner <- new_scanner(opts)
  on.exit(.Call(scan_lib$free, scanner))
  from <- 1
  means <- list()
  while (from <= n) {
    to <- min(n, from + piece - 1)
    w <- .Call(scan_lib$feed, scanner, s, from, to, windows, to == n)
    if (windows) means[[length(means) + 1L]] <- w
    tick(to - from + 1)
    from <- to + 1
  }
  res <- .Call(scan_lib$finish, scanner, windows)
  if (windows) {
    means[[length(means) + 1L]] <- res$windows
    res$windows <- if (length(means) == 2L && !length(means[[2L]])) means[[1L]] else unlist(means)
  }
  res
}

# Concatenates lists of equal-length columns, column by column.
bind_columns <- function(parts) {
  cols <- c("seq", "start", "end", "strand", "score", "max_score", "sequence")
  empty <- list(seq = integer(0), start = integer(0), end = integer(0), strand = character(0),
                score = numeric(0), max_score = numeric(0), sequence = character(0))
  if (!length(parts)) return(empty)
  out <- lapply(cols, function(col) unlist(lapply(parts, `[[`, col), use.names = FALSE))
  names(out) <- cols
  out
}

# A progress bar over `total` bases that never outlives its count: it is
# ticked with the bases of each call, and those add up to `total`.
progress_ticker <- function(show, total, env = parent.frame()) {
  if (!show || total <= 0) return(function(bases) NULL)
  id <- cli::cli_progress_bar("Scanning", total = total, clear = TRUE, .envir = env)
  done <- 0
  function(bases) {
    done <<- done + bases
    cli::cli_progress_update(id = id, set = min(done, total), .envir = env)
  }
}
