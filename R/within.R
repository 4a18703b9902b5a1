# G4s within ranges of a genome: promoters, peaks, gene bodies.
#
# Ranges come as a GRanges, a data frame or a BED file and are checked
# against the genome's sequences (within_ranges()). Each sequence is visited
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

hits_within <- function(x, within, range_id, whole, opts, piece, progress, BPPARAM, call) {
  opts$threads <- thread_option("tarnwell.within_threads", call)
  indexed <- unlisted_index(x, call)
  pass <- if (is.null(BPPARAM) && is.null(indexed) && within_in_one_pass(x)) {
    within_pass(x, within, range_id, whole, opts, piece, progress, call)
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
  # (the pass found every range, unless some named a record by position)
  parts <- if (!is.null(pass) && pass$scanned == length(ranges$start)) {
    pass$parts
  } else if (is.null(BPPARAM) || length(tasks) < 2L) {
    tick <- progress_ticker(progress && is.null(pass), sum(ranges$end - ranges$start + 1))
    within_records(x, src, tasks, whole, opts, piece, tick, call)
  } else {
    # one record per task; workers read a FASTA file or genome themselves
    tick <- progress_ticker(progress, sum(ranges$end - ranges$start + 1))
    found <- run_tasks(tasks, within_remote, x = x, whole = whole, opts = opts, piece = piece, BPPARAM = BPPARAM,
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
within_records <- function(x, src, tasks, whole, opts, piece, tick, call) {
  one <- function(task, scan) within_task(task, src$lengths[[task$seq]], scan, whole, opts, tick)
  in_record <- function(text, k) function(a, b) scan_intervals(text, a, b, opts, piece, k, call)
  if (methods::is(x, "TwoBitFile")) {
    twobit <- twobit_index(x, call)
    return(lapply(tasks, function(task) {
      k <- task$seq
      one(task, function(a, b) scan_twobit(twobit, src$names[[k]], k, a, b, opts, piece, call))
    }))
  }
  indexed <- src$indexed %||% fasta_index_of(x, src, call)
  if (!is.null(indexed)) {
    return(lapply(tasks, function(task) {
      k <- task$seq
      one(task, function(a, b) scan_indexed(indexed, k, a, b, opts, piece, call))
    }))
  }
  if (inherits(x, "tarnwell_fasta")) {
    seqs <- vapply(tasks, `[[`, 0L, "seq")
    task_of <- integer(max(seqs, 0))
    task_of[seqs] <- seq_along(seqs)
    return(fasta_each(x, seqs, function(k, text) one(tasks[[task_of[[k]]]], in_record(text, k)), call))
  }
  lapply(tasks, function(task) {
    k <- task$seq
    if (is_genome_object(x) && !read_whole_record(task, src$lengths[[k]])) {
      name <- src$names[[k]]
      scan <- function(a, b) list(scan_fetched(genome_fetch(x, rep(name, length(a)), a, b), a, opts, piece, k, call))
    } else {
      scan <- in_record(src$get(k), k)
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
within_pass <- function(x, within, range_id, whole, opts, piece, progress, call) {
  r <- ranges_columns(within, range_id, call)
  sn <- as.character(r$seqname)
  by_name <- split(seq_along(sn), sn)
  tick <- progress_ticker(progress, sum(pmax(0, r$end - r$start + 1)))
  path <- fasta_path(x)
  job <- native("fasta_text", path, fasta_stamp(x), fasta_span(x), names(by_name), NULL, path = path, call = call)
  on.exit(native("fasta_free", job))
  parts <- list()
  scanned <- 0L
  repeat {
    got <- native("fasta_next", job, path = path, call = call)
    if (is.null(got)) break
    rows <- by_name[[got$name]]
    len <- as.numeric(nchar(got$text, type = "bytes"))
    # ranges outside the record are left for within_ranges() to report
    rows <- rows[r$start[rows] >= 1 & r$end[rows] <= len & r$end[rows] >= r$start[rows] - 1]
    if (!length(rows)) next
    k <- got$record + 1
    task <- list(seq = k, rows = rows, start = r$start[rows], end = r$end[rows])
    text <- got$text
    parts <- c(parts, within_task(task, len, function(a, b) scan_intervals(text, a, b, opts, piece, k, call), whole,
                                  opts, tick))
    scanned <- scanned + length(rows)
  }
  listed <- native("fasta_listed", job)
  fasta_remember(x, listed, call)
  list(src = list(names = listed$names, lengths = listed$lengths, fasta = x, remote = x), parts = list(parts),
       scanned = scanned)
}

within_remote <- function(task, x, whole, opts, piece) {
  within_records(x, within_source(x), list(task), whole, opts, piece, function(bases) NULL, sys.call())[[1L]]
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

# The faidx index of a FASTA file whose records are not listed yet
# (fasta_index_of()), or NULL.
unlisted_index <- function(x, call = sys.call(-1L)) {
  if (inherits(x, "tarnwell_fasta") && is.null(fasta_known(x))) fasta_index_of(x, call = call)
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
# of about `piece` bases: each the regions' columns in the record's
# coordinates, `seq` the interval each came from. The parts are bound into
# one table only where that is needed (bind_columns()), so that the regions
# of many ranges are copied once, into the result.

# The intervals a-b of a text (a string, or raw bytes), each scanned on
# its own and in place.
scan_intervals <- function(text, a, b, opts, piece, k, call) {
  lapply(plan_tasks(b - a + 1, piece), function(idx) {
    read_regions(native("ranges", text, as.numeric(a[idx]), as.numeric(b[idx]), opts), idx, a, b, k, call)
  })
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

# The intervals a-b of record k, their bytes read from the file through its
# index and scanned natively.
scan_indexed <- function(indexed, k, a, b, opts, piece, call) {
  geometry <- indexed$index[k, c(2L, 3L, 4L, 1L)]
  lapply(plan_tasks(b - a + 1, piece), function(idx) {
    res <- native("fasta_indexed", indexed$path, indexed$stamp, geometry, as.numeric(a[idx]), as.numeric(b[idx]), opts,
                  path = indexed$path, call = call)
    read_regions(res, idx, a, b, k, call)
  })
}

# The same for record k (named `name`) of a 2bit file (twobit_index()).
scan_twobit <- function(twobit, name, k, a, b, opts, piece, call) {
  lapply(plan_tasks(b - a + 1, piece), function(idx) {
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
scan_fetched <- function(bases, a, opts, piece, k, call) {
  res <- scan_task(bases, seq_along(bases), as.numeric(nchar(bases, type = "bytes")), opts, piece)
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

# The ranges of `within` as plain columns: the sequence each lies on (its
# position among `names`), start and end (1-based, inclusive), strand
# ("+", "-" or "*") and id.
within_ranges <- function(within, range_id, names, lengths, call, arg = "within") {
  r <- ranges_columns(within, range_id, call, arg)
  sn <- r$seqname
  k <- if (is.factor(sn)) match(levels(sn), names)[as.integer(sn)] else match(sn, names)
  if (anyNA(k)) abort_unknown_sequences(arg, "range", as.character(sn[is.na(k)]), names, call)
  if (min(r$start, Inf) < 1 || any(r$end - r$start < -1) || any(r$end > lengths[k])) {
    outside <- which(r$start < 1 | r$end > lengths[k] | r$end < r$start - 1)
    i <- outside[[1L]]
    abort_argument(arg, "ranges inside their sequences",
                   sprintf("%s outside (the first: row %d, %s:%s-%s on a sequence of %s bases)",
                           count_of(length(outside), "range"), i, as.character(sn[[i]]), whole_text(r$start[[i]]),
                           whole_text(r$end[[i]]), whole_text(lengths[[k[[i]]]])), call)
  }
  r$seqname <- NULL
  r$seq <- k
  r
}

# A GRanges' factor-Rle column (seqnames, strand) as a factor, without
# making a string per range.
rle_factor <- function(x) {
  v <- S4Vectors::runValue(x)
  structure(rep.int(as.integer(v), S4Vectors::runLength(x)), levels = levels(v), class = "factor")
}

# Strands as the ranges' columns hold them: "+" and "-" as they are,
# anything else ("*", ".", NA) as "*".
strand_values <- function(s) c("+", "-", "*")[match(s, c("+", "-"), nomatch = 3L)]

ranges_columns <- function(within, range_id, call, arg = "within") {
  if (!is.null(range_id) && !(is.character(range_id) && length(range_id) == 1L && !is.na(range_id))) {
    abort_argument("range_id", "NULL or the name of a column of the ranges", describe(range_id), call)
  }
  if (is.character(within) && length(within) == 1L && !is.na(within)) {
    within <- read_bed_ranges(within, call, arg)
  }
  if (methods::is(within, "GRanges")) {
    # a DataFrame: read one column, not converted whole (which makes row
    # names from the ranges' names)
    meta <- S4Vectors::mcols(within)
    strand <- rle_factor(GenomicRanges::strand(within))
    # named by a `name` column (as rtracklayer::import() reads BED), else
    # by the ranges' names
    name <- if ("name" %in% names(meta)) meta$name else names(within)
    cols <- list(seqname = rle_factor(GenomicRanges::seqnames(within)),
                 start = GenomicRanges::start(within), end = GenomicRanges::end(within),
                 strand = strand_values(levels(strand))[as.integer(strand)],
                 name = if (methods::is(name, "Rle")) as.vector(name) else name)
  } else if (is.data.frame(within)) {
    meta <- within
    seqcol <- intersect(c("seqname", "seqnames", "chrom"), names(within))[1L]
    if (is.na(seqcol) || !all(c("start", "end") %in% names(within))) {
      abort_argument(arg, "ranges with columns seqname, start and end",
                     sprintf("a data frame with columns %s", paste(names(within), collapse = ", ")), call)
    }
    seqname <- within[[seqcol]]
    strand <- if (is.null(within$strand)) rep("*", nrow(within)) else strand_values(as.character(within$strand))
    cols <- list(seqname = if (is.factor(seqname)) seqname else as.character(seqname),
                 start = within$start, end = within$end, strand = strand, name = within$name)
  } else {
    abort_argument(arg, "a GRanges, a data frame of ranges or the path of a BED file", describe(within), call)
  }
  n <- length(cols$seqname)
  whole <- function(v) is.integer(v) && !anyNA(v) || is.double(v) && !anyNA(v) && all(v == trunc(v))
  if (!whole(cols$start) || !whole(cols$end)) {
    abort_argument(arg, "ranges with whole-number start and end positions", "missing or fractional positions", call)
  }
  id <- if (!is.null(range_id)) {
    if (!range_id %in% names(meta)) {
      abort_argument("range_id", "the name of a column of the ranges",
                     sprintf("%s, which they lack", encodeString(range_id, quote = '"')), call)
    }
    v <- meta[[range_id]]
    if (methods::is(v, "Rle")) as.vector(v) else v
  } else if (!is.null(cols$name)) {
    cols$name
  } else {
    seq_len(n)
  }
  list(seqname = cols$seqname, start = as.numeric(cols$start), end = as.numeric(cols$end),
       strand = cols$strand, id = id)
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

#' G4 regions counted per range
#'
#' Scans ranges of a genome as [tarn_hits()] does with `within` and
#' summarises each range: how many regions it holds on each strand, the
#' strongest of them and the share of its bases they cover. One row per
#' range, in the order given, ready to join with expression or peak tables
#' by `range`.
#'
#' @inheritParams tarn_hits
#' @param within The ranges, as for [tarn_hits()]: a GRanges, a data frame
#'   or the path of a BED file.
#' @param as `"data.frame"` (the default), or `"GRanges"`: the ranges (the
#'   GRanges given, with its own columns, or one made from the data frame or
#'   BED file) with the summary columns added to their `mcols`.
#' @return A data frame with columns `range` (the range's id, see
#'   `range_id`), `seqname`, `start`, `end`, `width`, `strand`; `regions`,
#'   the number of regions; `regions_same` and `regions_opposite`, those on
#'   the range's strand and on the other (`NA` for an unstranded range);
#'   `regions_plus` and `regions_minus`, those on the genome's `"+"` and
#'   `"-"` strands; `max_abs_score`, the largest `abs(max_score)` of its
#'   regions (`NA` when it has none); and `fraction`, the share of the
#'   range's bases in a region of either strand (`NA` for a range of width
#'   0). With `whole = TRUE` regions may reach beyond the range; only the
#'   bases inside it count towards `fraction`.
#' @family G4 analysis
#' @examples
#' genome <- c(chr1 = paste0(strrep("AT", 20), "GGGTTAGGGTTAGGGTTAGGG", strrep("AT", 40),
#'                           "CCCTAACCCTAACCCTAACCC", strrep("AT", 20)))
#' promoters <- data.frame(seqname = "chr1", start = c(1, 100), end = c(80, 190),
#'                         strand = c("+", "-"), name = c("geneA", "geneB"))
#' tarn_summary(genome, promoters, window = 15)
#' @export
tarn_summary <- function(x, within, range_id = NULL, whole = FALSE, window = 25L, threshold = 1.5,
                         refine = TRUE, ignore_case = TRUE, chunk_size = 4e6, progress = interactive(),
                         as = c("data.frame", "GRanges"), BPPARAM = NULL) {
  call <- sys.call()
  check_input(x, call)
  as <- check_choice(as, c("data.frame", "GRanges"), "as", call)
  if (as == "GRanges") check_installed("GenomicRanges", call)
  res <- scan_within(x, within, range_id, whole, window, threshold, refine, ignore_case, chunk_size, progress,
                     BPPARAM, call)
  out <- res$summary
  if (as == "data.frame") return(out)
  gr <- if (methods::is(within, "GRanges")) {
    within
  } else {
    GenomicRanges::GRanges(out$seqname, IRanges::IRanges(out$start, out$end), strand = out$strand,
                           seqinfo = res$seqinfo %||% GenomeInfoDb::Seqinfo(res$names, res$lengths))
  }
  meta <- S4Vectors::mcols(gr)
  add <- setdiff(names(out), c("seqname", "start", "end", "width", "strand", if (!is.null(meta$range)) "range"))
  S4Vectors::mcols(gr) <- cbind(meta, S4Vectors::DataFrame(out[add], check.names = FALSE))
  gr
}

# The regions within ranges and their summary, arguments checked as
# tarn_hits() does (the command line's --within and --summary take both).
scan_within <- function(x, within, range_id = NULL, whole = FALSE, window = 25L, threshold = 1.5, refine = TRUE,
                        ignore_case = TRUE, chunk_size = 4e6, progress = FALSE, BPPARAM = NULL, call = sys.call(-1L),
                        summary = TRUE) {
  check_input(x, call)
  a <- check_scan_arguments(window, threshold, refine, ignore_case, chunk_size, progress, whole, BPPARAM, call)
  res <- hits_within(x, within, range_id, a$whole, a$opts, a$chunk_size, a$progress, a$BPPARAM, call)
  if (summary) res$summary <- summarise_ranges(res$ranges, res$hits, res$rows, res$names)
  res
}

# One row per range: the counts, the strongest region and the share of
# bases covered, from the regions (hits) and the range each came from (rows).
summarise_ranges <- function(ranges, hits, rows, names) {
  n <- length(ranges$start)
  count <- function(keep) tabulate(rows[keep], nbins = n)
  stranded <- ranges$strand != "*"
  same <- count(hits$relative_strand %in% "same")
  opposite <- count(hits$relative_strand %in% "opposite")
  best <- rep(NA_real_, n)
  if (length(rows)) {
    top <- tapply(abs(hits$max_score), rows, max)
    best[as.integer(names(top))] <- as.numeric(top)
  }
  width <- ranges$end - ranges$start + 1
  covered <- covered_bases(rows, pmax(hits$start, ranges$start[rows]), pmin(hits$end, ranges$end[rows]), n)
  # positions as integers where they fit, as tarn_hits() gives them
  position <- function(v) if (!length(v) || max(v) <= .Machine$integer.max) as.integer(v) else v
  data.frame(range = ranges$id, seqname = names[ranges$seq], start = position(ranges$start),
             end = position(ranges$end), width = position(width), strand = ranges$strand,
             regions = tabulate(rows, nbins = n),
             regions_same = ifelse(stranded, same, NA_integer_),
             regions_opposite = ifelse(stranded, opposite, NA_integer_),
             regions_plus = count(hits$strand == "+"), regions_minus = count(hits$strand == "-"),
             max_abs_score = best, fraction = ifelse(width > 0, covered / width, NA_real_),
             stringsAsFactors = FALSE)
}

# The number of bases in the union of intervals from-to of each group (1 to
# n): intervals in order within each group, merged where they overlap.
covered_bases <- function(group, from, to, n) {
  out <- numeric(n)
  if (!length(group)) return(out)
  o <- order(group, from)
  group <- group[o]
  from <- from[o]
  to <- to[o]
  # the furthest end so far within each group: one running maximum over
  # ends lifted by group, so that no group sees the ends of the one before
  lift <- (group - 1) * (max(to) + 1)
  reach <- cummax(to + lift) - lift
  prev <- c(-Inf, reach[-length(reach)])
  prev[c(TRUE, group[-1L] != group[-length(group)])] <- -Inf
  # each interval adds the bases past what the earlier ones of its group reached
  gain <- pmax(0, to - pmax(from - 1, prev))
  sums <- rowsum(gain, group)
  out[as.integer(rownames(sums))] <- sums[, 1L]
  out
}
