# G4s within ranges of a genome: promoters, peaks, gene bodies.
#
# Ranges come as a GRanges, a data frame or a BED file and are checked
# against the genome's sequences (within_ranges(), ranges.R). Each sequence is visited
# once: its ranges' bases are cut out (from the record in memory, a record
# of a FASTA file read once, or a genome object's getSeq()) and scanned in
# batches. Regions come back in genome coordinates, one row per region and
# range it falls in, with the range's id and the region's strand relative
# to the range.
#
# Clipped (the default): each distinct range is a sequence of its own, so a
# region is exactly what scanning the range's bases alone finds.
#
# Whole: the regions of the whole sequence that overlap a range. Ranges are
# widened by 4 w bases (at least 200) on both sides and merged where they
# meet, and each merged piece is scanned. A base's score depends on the bases up to 3 away
# and a window's on w more, so a region that ends farther than 2 w + 8 bases
# from a cut piece end is the one the whole sequence has. A piece with a
# region closer than that to a cut end is widened (four times as far) and
# scanned again until none is, at worst up to the ends of the sequence.

within_margin <- function(window) 2L * window + 8L

within_pad <- function(window) getOption("tarnwell.within_pad", max(200L, 4L * window))

hits_within <- function(x, within, range_id, whole, opts, chunk_size, progress, BPPARAM, call) {
  opts$threads <- thread_option("tarnwell.within_threads", call)
  indexed <- unlisted_index(x, call)
  pass <- if (is.null(BPPARAM) && is.null(indexed) && within_in_one_pass(x)) {
    within_pass(x, within, range_id, whole, opts, chunk_size, progress, call)
  }
  src <- if (!is.null(pass)) pass$src else within_source(x, call, indexed)
  names <- unique_seq_names(src$names, length(src$lengths), call)
  ranges <- within_ranges(within, range_id, names, src$lengths, call)
  # the rows of each sequence's ranges, in the order given (a stable order)
  by_seq <- order(ranges$seq, method = "radix")
  count <- tabulate(ranges$seq, nbins = length(names))
  last <- cumsum(count)
  tasks <- lapply(which(count > 0L), function(k) {
    rows <- by_seq[(last[[k]] - count[[k]] + 1L):last[[k]]]
    list(seq = k, rows = rows, start = ranges$start[rows], end = ranges$end[rows])
  })
  rm(by_seq)
  if (is.null(src$remote) && fasta_threads(BPPARAM)) {
    # sequences in memory would be copied to a MulticoreParam's forks: its
    # workers become threads of this process
    opts$threads <- workers_as_threads(BPPARAM, opts$threads)
    BPPARAM <- NULL
  }
  # (the pass found every range, unless some named a record by position)
  parts <- if (!is.null(pass) && pass$scanned == length(ranges$start)) {
    pass$parts
  } else if (is.null(BPPARAM) || length(tasks) < 2L) {
    tick <- progress_ticker(progress && is.null(pass), sum(ranges$end - ranges$start + 1))
    within_records(x, src, tasks, whole, opts, chunk_size, tick, call)
  } else {
    # one record per task; workers read a FASTA file or genome themselves
    tick <- progress_ticker(progress, sum(ranges$end - ranges$start + 1))
    found <- run_tasks(tasks, within_remote, x = x, whole = whole, opts = opts, chunk_size = chunk_size, BPPARAM = BPPARAM,
                       call = call)
    tick(sum(ranges$end - ranges$start + 1))
    found
  }
  rm(pass)
  rm(tasks)
  r <- bind_within(unlist(parts, recursive = FALSE))
  rm(parts)
  hits <- hits_frame(r, names[ranges$seq[r$row]])
  hits$range <- ranges$id[r$row]
  strand <- ranges$strand[r$row]
  relative <- c("opposite", "same")[(hits$strand == strand) + 1L]
  relative[strand == "*"] <- NA_character_
  hits$relative_strand <- relative
  list(hits = hits, rows = r$row, ranges = ranges, names = names, lengths = src$lengths, seqinfo = src$seqinfo)
}

# The regions of each task's ranges (task$rows, on record task$seq), the
# records visited in turn: a FASTA file's in one pass, one record held at a
# time. For each task, a list of parts: the regions' columns, with `row`,
# the range's row.
within_records <- function(x, src, tasks, whole, opts, chunk_size, tick, call) {
  one <- function(task, scan) within_task(task, src$lengths[[task$seq]], scan, whole, opts, tick)
  in_record <- function(text, k) function(a, b) scan_intervals(text, a, b, opts, chunk_size, k, call)
  if (methods::is(x, "TwoBitFile")) {
    twobit <- twobit_index(x, call)
    return(lapply(tasks, function(task) {
      k <- task$seq
      one(task, function(a, b) scan_twobit(twobit, src$names[[k]], k, a, b, opts, chunk_size, call))
    }))
  }
  indexed <- src$indexed %||% fasta_index_of(x, src, call)
  if (!is.null(indexed)) {
    return(lapply(tasks, function(task) {
      k <- task$seq
      one(task, function(a, b) scan_indexed(indexed, k, a, b, opts, chunk_size, call))
    }))
  }
  if (inherits(x, "tarnwell_fasta")) {
    seqs <- vapply(tasks, `[[`, 0L, "seq")
    task_of <- integer(max(seqs, 0))
    task_of[seqs] <- seq_along(seqs)
    return(fasta_each(x, seqs, function(k, job) one(tasks[[task_of[[k]]]], in_record(job, k)), call, text = FALSE))
  }
  lapply(tasks, function(task) {
    k <- task$seq
    if (is_genome_object(x) && !read_whole_record(task, src$lengths[[k]])) {
      name <- src$names[[k]]
      scan <- function(a, b) list(scan_fetched(genome_fetch(x, rep(name, length(a)), a, b), a, opts, chunk_size, k, call))
    } else {
      # (a record a source gives in pieces, a Biostrings set's, as raw bytes,
      # never as a string)
      scan <- in_record(if (!is.null(src$piece)) src$piece(k, 1, src$lengths[[k]]) else src$get(k), k)
    }
    one(task, scan)
  })
}

# The parts of one task (ranges task$start-task$end of a record of `len`
# bases, rows task$rows), scan(a, b) scanning intervals a-b of the record.
within_task <- function(task, len, scan, whole, opts, tick) {
  found <- if (whole) {
    list(whole_regions(task$start, task$end, len, scan, opts$window))
  } else {
    clipped_regions(task$start, task$end, scan)
  }
  tick(sum(task$end - task$start + 1))
  lapply(found, function(r) {
    r$row <- task$rows[r$row]
    r
  })
}

# Whether `within` reads FASTA file x in one pass that lists its records as
# it scans their ranges: a file whose records are not known yet, and which
# (without a faidx index that lists its records: the caller's check) must be
# read through anyway. (A stream stays refused: it cannot be read again
# should a range name a record by its position.)
within_in_one_pass <- function(x) {
  inherits(x, "tarnwell_fasta") && is.null(fasta_known(x)) && fasta_compression(x) != "stream"
}

# That pass: each record some range names is read whole as the file is read,
# and the ranges inside it scanned; the records' names and lengths are kept
# as the listing would keep them. list(src, the parts found (as
# within_records() gives them), the number of ranges scanned).
within_pass <- function(x, within, range_id, whole, opts, chunk_size, progress, call) {
  r <- ranges_columns(within, range_id, call)
  sn <- as.character(r$seqname)
  by_name <- split(seq_along(sn), sn)
  tick <- progress_ticker(progress, sum(pmax(0, r$end - r$start + 1)))
  path <- fasta_path(x)
  job <- native("fasta_text", path, fasta_stamp(x), fasta_span(x), names(by_name), NULL, NULL, path = path,
                call = call)
  on.exit(native("fasta_free", job))
  parts <- list()
  scanned <- 0L
  repeat {
    # (the record stays in the reading job, scanned there: no R string of it)
    got <- native("fasta_next", job, FALSE, path = path, call = call)
    if (is.null(got)) break
    rows <- by_name[[got$name]]
    len <- got$length
    # ranges outside the record are left for within_ranges() to report
    rows <- rows[r$start[rows] >= 1 & r$end[rows] <= len & r$end[rows] >= r$start[rows] - 1]
    if (!length(rows)) next
    k <- got$record + 1
    task <- list(seq = k, rows = rows, start = r$start[rows], end = r$end[rows])
    parts <- c(parts, within_task(task, len, function(a, b) scan_intervals(job, a, b, opts, chunk_size, k, call), whole,
                                  opts, tick))
    scanned <- scanned + length(rows)
  }
  listed <- native("fasta_listed", job)
  fasta_remember(x, listed, call)
  list(src = list(names = listed$names, lengths = listed$lengths, fasta = x, remote = x), parts = list(parts),
       scanned = scanned)
}

within_remote <- function(task, x, whole, opts, chunk_size) {
  within_records(x, within_source(x), list(task), whole, opts, chunk_size, function(bases) NULL, sys.call())[[1L]]
}

# The records to scan within: a plain FASTA file whose faidx index lists its
# records (`indexed`, unlisted_index()) is not read through to list them,
# only the ranges' bases are; any other input is the source
# sequence_source() makes.
within_source <- function(x, call = sys.call(-1L), indexed = unlisted_index(x, call)) {
  if (!is.null(indexed)) {
    return(list(names = indexed$names, lengths = indexed$index[, 1], fasta = x, remote = x, indexed = indexed))
  }
  sequence_source(x, call)
}

# From a 2bit file, an indexed FASTA file or a BSgenome, a few ranges are
# fetched one by one (about 0.1 ms each); many are cut from the record read
# whole (about 5 ns a base).
# (The option tarnwell.within_fetch, "ranges" or "records", lets tests take
# either way.)
read_whole_record <- function(task, len) {
  how <- getOption("tarnwell.within_fetch", "")
  if (how %in% c("ranges", "records")) return(how == "records")
  length(task$start) > len / 20000 || sum(task$end - task$start + 1) > len / 4
}

# A scan of intervals a-b of a record gives a list of parts, one per batch
# of about `chunk_size` bases: each the regions' columns in the record's
# coordinates, `seq` the interval each came from. The parts are bound into
# one table only where that is needed (bind_columns()), so that the regions
# of many ranges are copied once, into the result.

# The intervals a-b of a text (a string, raw bytes, or the record a FASTA
# reading job holds), each scanned on its own and in place.
scan_intervals <- function(text, a, b, opts, chunk_size, k, call) {
  routine <- if (typeof(text) == "externalptr") "fasta_ranges" else "ranges"
  lapply(plan_tasks(b - a + 1, chunk_size), function(idx) {
    read_regions(native(routine, text, as.numeric(a[idx]), as.numeric(b[idx]), opts), idx, a, b, k, call)
  })
}

# The intervals a-b of record k, their bytes read from the file through its
# index and scanned natively.
scan_indexed <- function(indexed, k, a, b, opts, chunk_size, call) {
  geometry <- indexed$index[k, c(2L, 3L, 4L, 1L)]
  lapply(plan_tasks(b - a + 1, chunk_size), function(idx) {
    res <- native("fasta_indexed", indexed$path, indexed$stamp, geometry, as.numeric(a[idx]), as.numeric(b[idx]), opts,
                  path = indexed$path, call = call)
    read_regions(res, idx, a, b, k, call)
  })
}

# The same for record k (named `name`) of a 2bit file (twobit_index()).
scan_twobit <- function(twobit, name, k, a, b, opts, chunk_size, call) {
  lapply(plan_tasks(b - a + 1, chunk_size), function(idx) {
    read_regions(twobit_read(twobit, name, a[idx], b[idx], call, opts), idx, a, b, k, call)
  })
}

# The regions a reader found in intervals idx of a-b, in the record's
# coordinates, `seq` the interval of each.
read_regions <- function(res, idx, a, b, k, call) {
  if (res$bad) abort_not_ascii(k, call)
  r <- shift_regions(res$regions, a[idx], max(b[idx], 0))
  r$seq <- idx[r$seq]
  r
}

# The same for the bases of intervals fetched as strings, starting at a.
scan_fetched <- function(bases, a, opts, chunk_size, k, call) {
  res <- scan_task(bases, seq_along(bases), as.numeric(nchar(bases, type = "bytes")), opts, chunk_size)
  if (!is.null(res$bad)) abort_not_ascii(k, call)
  shift_regions(res$regions, a, Inf)
}

# Regions r of intervals starting at a (r$seq the interval of each) in the
# record's coordinates. Positions stay integers, as in whole-sequence scans,
# where they fit: surely so when no interval ends past `reach`.
shift_regions <- function(r, a, reach) {
  if (reach <= .Machine$integer.max) {
    shift <- as.integer(a - 1)[r$seq]
  } else {
    shift <- (a - 1)[r$seq]
    if (!length(shift) || max(r$end + shift) <= .Machine$integer.max) shift <- as.integer(shift)
  }
  r$start <- r$start + shift
  r$end <- r$end + shift
  r
}

# Each distinct range scanned alone; its regions go to every range with
# the same bounds. The parts of the scan, with `row`, the range of each
# region (among start-end).
clipped_regions <- function(start, end, scan) {
  if (!anyDuplicated(start)) {
    # no two ranges alike: each region goes to one row (the caller orders
    # them). The ranges are scanned in order of start: a file is read front
    # to back.
    o <- if (is.unsorted(start)) order(start, method = "radix")
    parts <- if (is.null(o)) scan(start, end) else scan(start[o], end[o])
    return(lapply(parts, function(r) {
      r$row <- if (is.null(o)) r$seq else o[r$seq]
      r$seq <- NULL
      r
    }))
  }
  o <- order(start, end)
  s <- start[o]
  e <- end[o]
  n <- length(o)
  first <- c(TRUE, s[-1L] != s[-n] | e[-1L] != e[-n])
  distinct <- o[first]                   # one row of each distinct range
  of <- integer(n)
  of[o] <- cumsum(first)                 # each row's distinct range
  r <- bind_columns(scan(start[distinct], end[distinct]))
  if (is.unsorted(r$seq)) r <- lapply(r, `[`, order(r$seq))
  # the regions of distinct range j are rows offset[j] + 1 to offset[j] + count[j]
  count <- tabulate(r$seq, nbins = length(distinct))
  offset <- cumsum(c(0L, count))[-(length(count) + 1L)]
  idx <- sequence(count[of], from = offset[of] + 1L)
  out <- lapply(r, `[`, idx)
  out$row <- rep(seq_along(start), count[of])
  out$seq <- NULL
  list(out)
}

whole_regions <- function(start, end, len, scan, window) {
  margin <- within_margin(window)
  pad <- as.numeric(within_pad(window))
  active <- seq_along(start)  # the ranges whose pieces are not yet settled
  found <- list()
  repeat {
    pieces <- merge_intervals(pmax(1, start[active] - pad), pmin(len, end[active] + pad))
    r <- bind_columns(scan(pieces$from, pieces$to))
    # a piece is cut too close to a region when one ends within the margin
    # of a piece end that is not the sequence's
    from <- pieces$from[r$seq]
    to <- pieces$to[r$seq]
    close <- (from > 1 & r$start - from < margin) | (to < len & to - r$end < margin)
    near <- tabulate(r$seq[close], nbins = length(pieces$from)) > 0
    found[[length(found) + 1L]] <- lapply(r, `[`, which(!near[r$seq]))
    if (!any(near)) break
    active <- active[near[pieces$member]]
    pad <- pad * 4
  }
  r <- bind_columns(found)
  if (length(found) > 1L) {
    # a widened piece may overlap a settled one; both found the same regions.
    # Regions of one strand never overlap, so a start and a strand name one.
    r <- lapply(r, `[`, which(!duplicated(2 * as.numeric(r$start) + (r$strand == "-"))))
  }
  overlapping(r, start, end)
}

# Merges intervals that overlap or touch: the merged intervals in order, and
# for each input interval the merged one it lies in.
merge_intervals <- function(from, to) {
  o <- order(from)
  reach <- cummax(to[o])
  new <- c(TRUE, from[o][-1L] > reach[-length(o)] + 1)
  id <- cumsum(new)
  member <- integer(length(from))
  member[o] <- id
  # `reach` only grows: a merged interval ends at its last member's reach
  last <- c(which(new)[-1L] - 1L, length(o))
  list(from = from[o][new], to = as.numeric(reach[last]), member = member)
}

# The regions r that overlap each range start-end, one row per pair. Regions
# of one strand never overlap, so on each strand starts and ends are both
# in order and the overlapping ones are a run found by two binary searches.
overlapping <- function(r, start, end) {
  parts <- lapply(c("+", "-"), function(s) {
    on <- which(r$strand == s)
    on <- on[order(r$start[on])]
    lo <- findInterval(start - 1, r$end[on]) + 1L  # first region ending at or after start
    hi <- findInterval(end, r$start[on])           # last region starting at or before end
    n <- pmax(0L, hi - lo + 1L)
    idx <- on[sequence(n, from = lo)]
    c(lapply(r, `[`, idx), list(row = rep(seq_along(start), n)))
  })
  out <- lapply(names(parts[[1L]]), function(col) c(parts[[1L]][[col]], parts[[2L]][[col]]))
  stats::setNames(out, names(parts[[1L]]))
}

# The regions of all parts in one set of columns, in the order of the
# result: by range row, then start, "+" before "-". Each column is made
# once, in its final order (when the parts are not in that order already).
bind_within <- function(parts) {
  col <- function(name) unlist(lapply(parts, `[[`, name), use.names = FALSE)
  row <- col("row") %||% integer(0)
  start <- col("start") %||% integer(0)
  strand <- col("strand") %||% character(0)
  o <- order(row, start, strand == "-", method = "radix")
  if (!is.unsorted(o)) o <- NULL
  pick <- function(v) if (is.null(o)) v else v[o]
  out <- list(row = pick(row), start = pick(start), strand = pick(strand))
  rm(row, start, strand)
  empty <- list(end = integer(0), score = numeric(0), max_score = numeric(0), sequence = character(0))
  for (name in names(empty)) out[[name]] <- pick(col(name) %||% empty[[name]])
  out
}
