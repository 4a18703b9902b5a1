# Driving the native scanner of the TarnwellScan library. Sequences no
# longer than `chunk_size` bases are scanned whole, many per call; longer ones are
# fed to one scanner `chunk_size` bases per call, which gives the same result as
# one call on the whole. Between calls R can advance the progress bar and
# take a user interrupt; a scanner left behind by an interrupt is freed by
# its finalizer.

# The scanner library's .Call routines (the scanner, the FASTA reader, the
# writers and the variant analyser; see src/scan/init.cpp), filled in when
# the package loads with the addresses R registered for them, without their
# prefix tarn_scan_, and called through native() (native.R).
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

# Options of one scan, checked by the callers: the one object every native
# routine that scans takes (it reads them by name). The default bound is
# above any window sum: no window is kept.
scan_options <- function(window, bound = 4 * window + 1, refine = TRUE, ignore_case = TRUE, hits = TRUE) {
  list(window = window, bound = bound, refine = refine, ignore_case = ignore_case, hits = hits)
}

new_scanner <- function(opts) {
  native("new", opts)
}

# Scans every sequence of `src`; `tick(bases)` runs after each native call.
# Returns the regions (with `seq`, the sequence's position in `src`) ordered
# by sequence and start, their bases (`sequence`), and, for a scan without
# regions (opts$hits FALSE), each sequence's total run score. Non-ASCII
# input is an error raised in `call`'s name.
#
# The work is cut into tasks in input order: a batch of consecutive short
# sequences (about `chunk_size` bases), or one long sequence. With a BiocParallel
# BPPARAM the tasks go to its workers, each with its own sequences (for a
# FASTA file, only the record numbers: workers read the file themselves);
# the results come back in task order, so they are those of the serial run.
scan_source <- function(src, opts, chunk_size, tick = function(bases) NULL, call = sys.call(-1L),
                        BPPARAM = NULL) {
  if (!length(src$lengths)) return(list(regions = bind_columns(list()), totals = numeric(0)))
  if (isTRUE(src$in_place) && fasta_threads(BPPARAM)) {
    # text in memory and a MulticoreParam: the sequences are spread over as
    # many threads of this process, not copied to forked workers
    opts$threads <- min(64L, BiocParallel::bpnworkers(BPPARAM))
    res <- native("batch", src$get(seq_along(src$lengths)), 1, Inf, opts)
    if (res$bad) abort_not_ascii(res$bad, call)
    tick(sum(src$lengths))
    return(list(regions = res$regions, totals = res$total))
  }
  if (!is.null(src$batch) && fasta_threads(BPPARAM)) {
    # a Biostrings set and a MulticoreParam: the same, read where the set
    # keeps its bases
    opts$threads <- min(64L, BiocParallel::bpnworkers(BPPARAM))
    parts <- list()
    k <- 1
    while (k <= length(src$lengths)) {
      res <- src$batch(k, Inf, opts)
      if (res$bad) abort_not_ascii(res$bad, call)
      parts[[length(parts) + 1L]] <- res
      k <- res$`next`
    }
    tick(sum(src$lengths))
    return(list(regions = bind_columns(lapply(parts, `[[`, "regions")), totals = join(lapply(parts, `[[`, "total"))))
  }
  if (is.null(BPPARAM)) {
    # text is read in place, in batches the native scan cuts itself; other
    # sources become text a batch at a time
    if (!is.null(src$batch)) {
      # a Biostrings set, read in place the same way
      all <- seq_along(src$lengths)
      long <- if (!is.null(src$piece)) function(k) scan_long_set(src, k, opts, chunk_size, tick)
      parts <- list(scan_task(NULL, all, src$lengths, opts, chunk_size, tick, batch = function(k) src$batch(k, chunk_size, opts),
                              one = function(k) src$get(k), long = long))
    } else if (!is.null(src$piece)) {
      # a genome read in pieces: a long record is never made a string
      parts <- lapply(plan_tasks(src$lengths, chunk_size), function(idx) {
        long <- length(idx) == 1L && src$lengths[[idx]] > chunk_size
        if (long) return(scan_pieces(src, idx, opts, chunk_size, tick))
        scan_task(src$get(idx), idx, src$lengths[idx], opts, chunk_size, tick)
      })
    } else {
      tasks <- if (isTRUE(src$in_place)) list(seq_along(src$lengths)) else plan_tasks(src$lengths, chunk_size)
      parts <- lapply(tasks, function(idx) scan_task(src$get(idx), idx, src$lengths[idx], opts, chunk_size, tick))
    }
  } else {
    tasks <- plan_tasks(src$lengths, chunk_size)
    payload <- lapply(tasks, function(idx) {
      list(idx = idx, n = src$lengths[idx], seqs = if (is.null(src$remote)) src$get(idx))
    })
    parts <- run_tasks(payload, scan_remote, remote = src$remote, opts = opts, chunk_size = chunk_size, BPPARAM = BPPARAM,
                       call = call)
    tick(sum(src$lengths))
  }
  bad <- unlist(lapply(parts, `[[`, "bad"))
  if (length(bad)) abort_not_ascii(bad[[1L]], call)
  # tasks are consecutive runs of sequences in input order
  list(regions = bind_columns(lapply(parts, `[[`, "regions")), totals = join(lapply(parts, `[[`, "totals")))
}

# Scans x, in memory or a FASTA file: the regions (as scan_source()), each
# sequence's total run score, and the input's names and lengths (for a
# gzip file, as the scan met them).
scan_input <- function(x, opts, chunk_size, progress = FALSE, BPPARAM = NULL, call = sys.call(-1L)) {
  if (inherits(x, "tarnwell_fasta")) return(scan_fasta_input(x, opts, chunk_size, progress, BPPARAM, call))
  # text in memory with a MulticoreParam is checked by as many threads as it
  # is scanned by (scan_source())
  src <- sequence_source(x, call, if (fasta_threads(BPPARAM)) min(64L, BiocParallel::bpnworkers(BPPARAM)) else 1L)
  tick <- progress_ticker(progress, sum(src$lengths))
  res <- scan_source(src, opts, chunk_size, tick, call, BPPARAM)
  c(res, list(names = src$names, lengths = src$lengths, seqinfo = src$seqinfo))
}

# A FASTA file: streamed whole by this process, or with BPPARAM (and a
# plain or bgzip file) in tasks of consecutive records, each worker reading
# its own records from the file. A file not listed yet is not listed first:
# each worker reads the records that start in its share of the bytes.
scan_fasta_input <- function(x, opts, chunk_size, progress, BPPARAM, call) {
  parallel <- !is.null(BPPARAM) && fasta_seekable(x)
  rec <- if (parallel) fasta_known(x, positions = TRUE) else fasta_known(x)
  # the shares of a MulticoreParam are read by threads, listed or not
  if (parallel && (is.null(rec) || fasta_threads(BPPARAM))) {
    res <- scan_fasta_shares(x, opts, BPPARAM, call)
    if (!is.null(res)) {
      progress_ticker(progress, sum(res$lengths))(sum(res$lengths))
      return(res)
    }
    parallel <- FALSE  # a fault: the serial read below reports it, with its record and line
  }
  if (parallel && is.null(rec)) rec <- fasta_list(x, call)
  tick <- progress_ticker(progress, if (is.null(rec)) NA else sum(rec$lengths))
  if (!parallel || length(rec$names) < 2L) {
    res <- fasta_scan(x, opts, tick = tick, call = call)
    fasta_remember(x, res[c("names", "lengths")], call)
    return(res)
  }
  tasks <- plan_tasks(rec$lengths, chunk_size)
  parts <- run_tasks(tasks, function(idx, x, opts) {
    fasta_scan(x, opts, first = idx[[1L]], last = idx[[length(idx)]])
  }, x = x, opts = opts, BPPARAM = BPPARAM, call = call)
  tick(sum(rec$lengths))
  list(regions = bind_columns(lapply(parts, `[[`, "regions")), totals = unlist(lapply(parts, `[[`, "totals")),
       gaps = bind_gaps(lapply(parts, `[[`, "gaps")),
       names = rec$names, lengths = rec$lengths)
}

# The records of a plain or bgzip FASTA file, read by BPPARAM's workers
# without a listing pass: the file is cut into shares of bytes, one per
# worker (four per thread below) of at least tarnwell.fasta_share bytes
# each (1 MB by default), and each
# worker reads the records whose headers start in its share (for bgzip: in
# a member that starts there), to their ends. Results as
# fasta_scan() gives them for the whole file, or NULL when a worker meets a
# fault (its messages would not know the record's line).
#
# The workers of a MulticoreParam would be forks of this process on this
# machine: there the shares are read by as many threads of this process
# instead (no processes to start, no results to copy back), unless
# options(tarnwell.fasta_threads = FALSE). Other back ends get one task per
# share.
scan_fasta_shares <- function(x, opts, BPPARAM, call) {
  size <- fasta_stamp(x)[[1L]]
  workers <- BiocParallel::bpnworkers(BPPARAM)
  most <- max(1, floor(size / getOption("tarnwell.fasta_share", 2^20)))
  parts <- NULL
  if (fasta_threads(BPPARAM)) {
    # threads take shares as they finish others: for a plain file four per
    # thread, so that a share holding a long record (a human chr1 is 8% of
    # the genome) keeps one thread while the others read the rest. (A bgzip
    # share finds its first member by hopping through the members before
    # it, so there more shares cost more than they save.)
    per <- if (fasta_compression(x) == "bgzip") 1 else 4
    cuts <- round(seq(0, size, length.out = min(per * workers, most) + 1))
    opts$threads <- min(64L, workers)
    plan <- if (fasta_compression(x) == "none") range_shares(x, size, cuts[[2L]], call)
    parts <- fasta_scan_threads(x, opts, if (is.null(plan)) cuts else plan$shares)
    if (!is.null(plan) && is.list(parts)) parts <- join_ranges(parts, plan)
  }
  k <- max(1, min(workers, most))
  cuts <- round(seq(0, size, length.out = k + 1))
  if (is.null(parts)) {
    shares <- lapply(seq_len(k), function(i) cuts[c(i, i + 1L)])
    parts <- run_tasks(shares, function(bytes, x, opts) {
      tryCatch(fasta_scan(x, opts, bytes = bytes), tarnwell_bad_fasta = function(e) NULL)
    }, x = x, opts = opts, BPPARAM = BPPARAM, call = call)
  }
  if (isFALSE(parts) || any(vapply(parts, is.null, NA))) return(NULL)
  counts <- vapply(parts, function(p) length(p$names), 0L)
  if (!sum(counts)) return(NULL)
  before <- cumsum(c(0L, counts))
  regions <- bind_columns(lapply(seq_along(parts), function(i) {
    r <- parts[[i]]$regions
    r$seq <- r$seq + before[[i]]
    r
  }))
  gaps <- bind_gaps(lapply(seq_along(parts), function(i) {
    g <- parts[[i]]$gaps
    g$seq <- g$seq + before[[i]]
    g
  }))
  rec <- list(names = unlist(lapply(parts, `[[`, "names")), lengths = unlist(lapply(parts, `[[`, "lengths")))
  fasta_remember(x, rec, call)
  list(regions = regions, totals = unlist(lapply(parts, `[[`, "totals")), names = rec$names, lengths = rec$lengths,
       gaps = gaps)
}

# For a plain file of `size` bytes with a faidx index beside it (checked by
# fasta_index_of()): its records longer than a share (`share` bytes, and a
# few megabases) are read as shares of their bases, which the threads cut
# where no G4 can cross the cut, and the rest of the file as shares of
# bytes between them. list(shares, a matrix for fasta_scan_threads(); record,
# the record of each share of bases (NA: a share of bytes); names), or NULL
# when no record is that long. An index of more than a megabyte (some 20,000
# records, a draft assembly's contigs) is not read: checking it costs a
# read of every header, and its records are short.
range_shares <- function(x, size, share, call) {
  index <- paste0(fasta_path(x), ".fai")
  if (!isTRUE(file.size(index) <= 2^20)) return(NULL)
  fai <- fasta_index_of(x, call = call)
  if (is.null(fai)) return(NULL)
  len <- fai$index[, 1]
  off <- fai$index[, 2]
  line <- fai$index[, 3]
  width <- fai$index[, 4]
  # where each record's last base ends
  last <- ifelse(len > 0, off + (len - 1) %/% line * width + (len - 1) %% line + 1, off)
  long <- which(last - off > share & len >= 2^22)
  if (!length(long)) return(NULL)
  rows <- list()
  record <- integer(0)
  from <- 0
  bytes_to <- function(to) {
    k <- max(1, round((to - from) / share))
    at <- round(seq(from, to, length.out = k + 1))
    rows[[length(rows) + 1L]] <<- cbind(at[-(k + 1)], at[-1], -1, 0, 0, 0)
    record <<- c(record, rep(NA_integer_, k))
    from <<- to
  }
  for (r in long) {
    # the records before r end before its header
    bytes_to(if (r > 1) last[[r - 1L]] else 0)
    k <- ceiling((last[[r]] - off[[r]]) / share)
    at <- round(seq(0, len[[r]], length.out = k + 1))
    rows[[length(rows) + 1L]] <- cbind(at[-(k + 1)], at[-1], off[[r]], line[[r]], width[[r]], len[[r]])
    record <- c(record, rep(r, k))
    from <- last[[r]]
  }
  bytes_to(size)
  list(shares = do.call(rbind, rows), record = record, names = fai$names)
}

# The results of the shares of range_shares()'s plan, with each long
# record's shares of bases joined into the one record they read.
join_ranges <- function(parts, plan) {
  out <- list()
  k <- 1L
  while (k <= length(parts)) {
    r <- plan$record[[k]]
    if (is.na(r)) {
      out[[length(out) + 1L]] <- parts[[k]]
      k <- k + 1L
      next
    }
    ks <- k
    while (k < length(parts) && identical(plan$record[[k + 1L]], r)) {
      k <- k + 1L
      ks <- c(ks, k)
    }
    own <- parts[ks]
    out[[length(out) + 1L]] <- list(names = plan$names[[r]], lengths = sum(vapply(own, `[[`, 0, "lengths")),
                                    totals = sum(vapply(own, `[[`, 0, "totals")),
                                    regions = bind_columns(lapply(own, `[[`, "regions")),
                                    gaps = bind_gaps(lapply(own, `[[`, "gaps")))
    k <- k + 1L
  }
  out
}

# Runs of N (seq, start, end) of several parts, in order.
bind_gaps <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  list(seq = as.integer(unlist(lapply(parts, `[[`, "seq"))), start = as.numeric(unlist(lapply(parts, `[[`, "start"))),
       end = as.numeric(unlist(lapply(parts, `[[`, "end"))))
}

# Whether the workers of BPPARAM are threads of this process: a
# MulticoreParam's would be forks of it on this machine (unless
# options(tarnwell.fasta_threads = FALSE)).
fasta_threads <- function(BPPARAM) {
  methods::is(BPPARAM, "MulticoreParam") && isTRUE(getOption("tarnwell.fasta_threads", TRUE))
}

# The threads of this process that stand for BPPARAM's workers (see
# fasta_threads()), at least `threads`.
workers_as_threads <- function(BPPARAM, threads) {
  as.integer(max(threads, min(64L, BiocParallel::bpnworkers(BPPARAM))))
}

# Runs fun on each task, here (BPPARAM NULL) or on the workers of a
# BiocParallel back end, results in task order. A back end the caller has
# not started is started for this call and stopped when it ends, however it
# ends: the stop is in place before the start begins, so that an interrupt
# at any moment of it (or after) stops the workers started so far too, and
# the next call starts afresh.
#
# A worker's own error of the package's (a file refused, a write failed)
# comes back as that error, raised here; a worker that cannot load the
# package says so, with the library paths it looked in.
run_tasks <- function(tasks, fun, ..., BPPARAM = NULL, call = sys.call(-1L)) {
  if (is.null(BPPARAM)) return(lapply(tasks, fun, ...))
  if (!BiocParallel::bpisup(BPPARAM)) {
    on.exit(if (BiocParallel::bpisup(BPPARAM)) BiocParallel::bpstop(BPPARAM), add = TRUE)
    BiocParallel::bpstart(BPPARAM)
  }
  res <- BiocParallel::bplapply(tasks, worker_task, fun = fun, ..., BPPARAM = BPPARAM)
  failed <- Filter(function(r) inherits(r, "tarnwell_worker_failure"), res)
  if (length(failed)) {
    first <- failed[[1L]]
    if (!is.null(first$condition)) {
      cnd <- first$condition
      cnd$call <- call
      stop(cnd)
    }
    abort_tarnwell(sprintf(paste("The workers of `BPPARAM` cannot load the package Tarnwell (they look in %s).",
                                 "Install it in one of those libraries, or start R with the environment variable",
                                 "R_LIBS set to the library that holds it (here: %s), so that the workers look there too."),
                           paste(encodeString(first$library, quote = '"'), collapse = ", "),
                           encodeString(dirname(system.file(package = "Tarnwell")), quote = '"')),
                   "tarnwell_worker_library", call)
  }
  res
}

# One task on a worker: fun(task, ...) once the package is loaded there,
# its errors of the package's returned to be raised by the caller. (Its
# body uses base R alone, so that it runs even where the package is missing
# and `fun` could not be rebuilt with it.)
worker_task <- function(task, fun, ...) {
  if (!isNamespaceLoaded("Tarnwell") && !requireNamespace("Tarnwell", quietly = TRUE)) {
    return(structure(list(condition = NULL, library = .libPaths()), class = "tarnwell_worker_failure"))
  }
  tryCatch(fun(task, ...), tarnwell_error = function(e) {
    structure(list(condition = e), class = "tarnwell_worker_failure")
  })
}

# Consecutive runs of sequences of byte lengths n, of about `chunk_size` bases:
# a new task at every long sequence, after one, and every `chunk_size` bases.
plan_tasks <- function(n, chunk_size) {
  if (!length(n)) return(list())
  first <- as.integer(native("plan", as.numeric(n), chunk_size))
  last <- c(first[-1L] - 1L, length(n))
  lapply(seq_along(first), function(k) first[[k]]:last[[k]])
}

# One task on a worker: its sequences, or its records of the FASTA file or
# genome the worker reads itself.
scan_remote <- function(task, remote, opts, chunk_size) {
  seqs <- if (is.null(remote)) task$seqs else sequence_source(remote)$get(task$idx)
  scan_task(seqs, task$idx, task$n, opts, chunk_size)
}

# Scans sequences `seqs` (positions `idx` in the input, byte lengths `n`):
# each longer than `chunk_size` piece by piece, the others many per native call,
# in batches of about `chunk_size` bases. batch(k) scans such a batch from
# sequence k, one(k) gives sequence k as a string (by default, both from
# seqs); long(k), when given, scans a long sequence k itself (as
# scan_pieces() does), and one() is not called for it.
scan_task <- function(seqs, idx, n, opts, chunk_size, tick = function(bases) NULL,
                      batch = function(k) native("batch", seqs, k, chunk_size, opts), one = function(k) seqs[[k]],
                      long = NULL) {
  parts <- totals <- list()
  k <- 1
  while (k <= length(n)) {
    if (n[[k]] > chunk_size && !is.null(long)) {
      res <- long(k)
      if (!is.null(res$bad)) return(list(idx = idx, bad = idx[[k]]))
      r <- res$regions
      r$seq <- rep(as.integer(k), length(r$start))
      res$total <- res$totals
      k <- k + 1
    } else if (n[[k]] > chunk_size) {
      s <- one(k)
      res <- scan_long(s, n[[k]], opts, chunk_size, tick)
      if (!res$ascii) return(list(idx = idx, bad = idx[[k]]))
      r <- res$regions
      r$seq <- rep(as.integer(k), length(r$start))
      if (!isFALSE(opts$sequences)) r$sequence <- substring(rep(s, length(r$start)), r$start, r$end)
      k <- k + 1
    } else {
      res <- batch(k)
      if (res$bad) return(list(idx = idx, bad = idx[[res$bad]]))
      tick(sum(n[k:(res$`next` - 1)]))
      r <- res$regions
      k <- res$`next`
    }
    parts[[length(parts) + 1L]] <- r
    if (!opts$hits) totals[[length(totals) + 1L]] <- res$total
  }
  r <- if (length(parts) == 1L) parts[[1L]] else bind_columns(parts)
  r$seq <- idx[r$seq]
  list(idx = idx, regions = r, totals = join(totals), bad = NULL)
}

# Sequence k of a source that gives it in pieces (src$piece(k, a, b), raw
# bytes), fed to one scanner `chunk_size` bases at a time; the regions' bases are
# read afterwards, all in one go. A task's result, as scan_task() gives it.
scan_pieces <- function(src, k, opts, chunk_size, tick = function(bases) NULL) {
  n <- src$lengths[[k]]
  scanner <- new_scanner(opts)
  on.exit(native("free", scanner))
  from <- 1
  while (from <= n) {
    to <- min(n, from + chunk_size - 1)
    bytes <- src$piece(k, from, to)
    native("feed", scanner, bytes, 1, length(bytes), FALSE, to == n)
    tick(to - from + 1)
    from <- to + 1
  }
  res <- native("finish", scanner, FALSE)
  if (!res$ascii) return(list(idx = k, bad = k))
  r <- res$regions
  r$seq <- rep(as.integer(k), length(r$start))
  if (!isFALSE(opts$sequences)) {
    r$sequence <- character(length(r$start))
    if (length(r$start)) {
      bases <- src$piece(k, r$start, r$end)
      ends <- cumsum(as.numeric(r$end - r$start + 1))
      r$sequence <- vapply(seq_along(ends), function(i) rawToChar(bases[(ends[[i]] - (r$end[[i]] - r$start[[i]])):ends[[i]]]), "")
    }
  }
  list(idx = k, regions = r, totals = if (!opts$hits) res$total, bad = NULL)
}

# A long sequence k of a Biostrings set: scanned whole in the set's memory,
# or a piece at a time where that cannot be.
scan_long_set <- function(src, k, opts, chunk_size, tick) {
  res <- if (!is.null(src$long)) src$long(k, opts, chunk_size)
  if (is.null(res)) return(scan_pieces(src, k, opts, chunk_size, tick))
  tick(src$lengths[[k]])
  res
}

# Concatenates a list of vectors, without a copy when there is one.
join <- function(parts) if (length(parts) == 1L) parts[[1L]] else unlist(parts, use.names = FALSE)

# One long sequence, `chunk_size` bases per call. With `windows = TRUE` the window
# means come back too, in order.
scan_long <- function(s, n, opts, chunk_size, tick = function(bases) NULL, windows = FALSE) {
  scanner <- new_scanner(opts)
  on.exit(native("free", scanner))
  from <- 1
  means <- list()
  while (from <= n) {
    to <- min(n, from + chunk_size - 1)
    w <- native("feed", scanner, s, from, to, windows, to == n)
    if (windows) means[[length(means) + 1L]] <- w
    tick(to - from + 1)
    from <- to + 1
  }
  res <- native("finish", scanner, windows)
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
  parts <- Filter(Negate(is.null), parts)
  # (regions scanned without their bases have no sequence column)
  if (length(parts) && !any(vapply(parts, function(p) "sequence" %in% names(p), NA))) cols <- setdiff(cols, "sequence")
  # one part is taken as it is, its columns not copied
  if (length(parts) == 1L && all(cols %in% names(parts[[1L]]))) return(parts[[1L]][cols])
  out <- lapply(cols, function(col) {
    values <- unlist(lapply(parts, `[[`, col), use.names = FALSE)
    if (is.null(values)) empty[[col]] else values
  })
  names(out) <- cols
  out
}

# A progress bar over `total` bases that never outlives its count: it is
# ticked with the bases of each call, and those add up to `total`.
# An unknown total (NA: a gzip file not yet listed) shows the bases read.
progress_ticker <- function(show, total, env = parent.frame()) {
  if (!show || isTRUE(total <= 0)) return(function(bases) NULL)
  id <- cli::cli_progress_bar("Scanning", total = total, clear = TRUE, .envir = env)
  done <- 0
  function(bases) {
    # a bar that has reached its total is gone: nothing more to show
    if (bases <= 0) return(invisible())
    done <<- done + bases
    cli::cli_progress_update(id = id, set = if (is.na(total)) done else min(done, total), .envir = env)
  }
}
