# Genome-scale output: GRanges and browser tracks.

# The regions as a GRanges whose seqinfo holds every input sequence.
hits_granges <- function(hits, names, lengths, call = sys.call(-1L)) {
  if (any(lengths > .Machine$integer.max)) {
    long <- names[lengths > .Machine$integer.max][[1L]]
    abort_argument("as", "\"data.frame\" for records longer than 2^31 - 1 bases (GRanges positions are 32-bit)",
                   sprintf("\"GRanges\" with record %s of %s bases", encodeString(long, quote = '"'),
                           format(lengths[names == long][[1L]], big.mark = ",", scientific = FALSE)), call)
  }
  gr <- GenomicRanges::GRanges(
    seqnames = factor(hits$seqname, levels = names),
    ranges = IRanges::IRanges(start = hits$start, end = hits$end),
    strand = hits$strand,
    seqlengths = stats::setNames(lengths, names)
  )
  S4Vectors::mcols(gr) <- S4Vectors::DataFrame(score = hits$score, max_score = hits$max_score,
                                               sequence = hits$sequence)
  gr
}

#' Write window scores as a browser track
#'
#' Writes the window score ([tarn_windows()]) of every sequence as a genome
#' browser track: bedGraph for a file ending in `.bedGraph` or `.bg` (plain
#' text, no extra packages), bigWig for `.bw` or `.bigWig` (through the
#' Bioconductor package rtracklayer). Each sequence is scanned piece by
#' piece and written as it goes, so memory stays bounded whatever its length.
#'
#' Window `i` (1-based, as in [tarn_windows()]) is reported over the `step`
#' bases that start at its centre base `c = i + (window - 1) %/% 2`, that is
#' the 0-based interval `[c - 1, c - 1 + step)` (cut at the sequence's end),
#' for `i = 1, 1 + step, 1 + 2 * step, ...`. In bedGraph, neighbouring
#' intervals with the same value are merged into one line. bigWig stores
#' single-precision values.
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
  src <- sequence_source(x)
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_argument("file", "the path of a .bedGraph, .bg, .bw or .bigWig file", describe(file))
  }
  format <- if (grepl("\\.(bedGraph|bg)$", file, ignore.case = TRUE)) "bedGraph" else
    if (grepl("\\.(bw|bigWig)$", file, ignore.case = TRUE)) "bigWig" else
      abort_argument("file", "the path of a .bedGraph, .bg, .bw or .bigWig file", describe(file))
  window <- check_window(window)
  step <- check_window(step, arg = "step")
  ignore_case <- check_flag(ignore_case, "ignore_case")
  progress <- check_flag(progress, "progress")
  BPPARAM <- check_bpparam(BPPARAM)
  if (format == "bigWig") check_installed("rtracklayer")
  names <- seq_names(src$names, length(src$lengths))
  chrom <- bed_chrom(names)
  if (anyDuplicated(chrom)) {
    abort_argument("x", "sequences with distinct names for a track",
                   sprintf("the name %s twice", encodeString(chrom[anyDuplicated(chrom)], quote = '"')))
  }
  opts <- scan_options(window, ignore_case = ignore_case, hits = FALSE)
  layout <- list(window = window, step = step, format = format, opts = opts,
               tmpdir = dirname(normalizePath(file, mustWork = FALSE)))

  records <- which(src$lengths >= window)
  if (is.null(BPPARAM)) {
    tick <- progress_ticker(progress, sum(src$lengths[records]))
    parts <- list(write_records(src, records, chrom, layout, tempfile("tarnwell-track-", tmpdir = layout$tmpdir),
                                tick))
  } else {
    groups <- split(records, seq_along(records) %% max(1L, BiocParallel::bpnworkers(BPPARAM) * 4L))
    groups <- groups[lengths(groups) > 0]
    groups <- lapply(groups, sort)
    payload <- lapply(groups, function(idx) {
      list(idx = idx, seqs = if (is.null(src$fasta)) src$get(idx), lengths = src$lengths[idx])
    })
    parts <- BiocParallel::bplapply(payload, write_remote, fasta = src$fasta, chrom = chrom, layout = layout,
                                    BPPARAM = BPPARAM)
    # back in input order: each part holds whole records
    parts <- parts[order(vapply(groups, `[[`, 0L, 1L))]
  }
  on.exit(unlink(order_parts(parts)))
  bad <- unlist(lapply(parts, attr, "bad"))
  if (length(bad)) abort_not_ascii(bad[[1L]])
  if (format == "bedGraph") {
    out <- file(file, "wb")
    on.exit(close(out), add = TRUE)
    writeLines(sprintf('track type=bedGraph name="G4 window score" description="mean run score, window of %d"',
                       window), out)
    for (part in order_parts(parts)) append_file(part, out)
  } else {
    wig <- tempfile("tarnwell-track-", fileext = ".wig")
    on.exit(unlink(wig), add = TRUE)
    out <- file(wig, "wb")
    for (part in order_parts(parts)) append_file(part, out)
    close(out)
    present <- src$lengths > 0
    seqinfo <- GenomeInfoDb::Seqinfo(seqnames = chrom[present], seqlengths = src$lengths[present])
    rtracklayer::wigToBigWig(wig, seqinfo, dest = file)
  }
  invisible(file)
}

# Temporary files of one group each, in input order of their first record.
order_parts <- function(parts) {
  files <- unlist(lapply(parts, function(p) attr(p, "files")))
  firsts <- unlist(lapply(parts, function(p) attr(p, "first")))
  files[order(firsts)]
}

append_file <- function(path, out) {
  con <- file(path, "rb")
  on.exit(close(con))
  repeat {
    bytes <- readBin(con, "raw", 2^20)
    if (!length(bytes)) break
    writeBin(bytes, out)
  }
}

# One group of records on a worker: its sequences, or its records of the
# FASTA file; the files it writes are on the same machine as the caller
# (BiocParallel's back ends on one machine, or a cluster's shared disk).
write_remote <- function(task, fasta, chrom, layout) {
  src <- if (is.null(fasta)) {
    list(lengths = replace(numeric(max(task$idx)), task$idx, task$lengths),
         get = function(i) task$seqs[[match(i, task$idx)]])
  } else {
    fasta_source(fasta)
  }
  write_records(src, task$idx, chrom, layout, tempfile("tarnwell-track-", tmpdir = layout$tmpdir))
}

# Writes the track lines of records `idx` to one temporary file per record;
# returns the file names (attribute "files", with "first": the record of
# each) or the first record that is not ASCII (attribute "bad").
write_records <- function(src, idx, chrom, layout, stem, tick = function(bases) NULL) {
  files <- character(0)
  for (k in idx) {
    path <- sprintf("%s-%d", stem, k)
    s <- src$get(k)
    ok <- write_record(s, src$lengths[[k]], chrom[[k]], layout, path, tick)
    if (!ok) return(structure(list(), bad = k, files = c(files, path), first = c(idx[seq_along(files)], k)))
    files <- c(files, path)
  }
  structure(list(), files = files, first = idx[seq_along(files)])
}

write_record <- function(s, n, chrom, layout, path, tick) {
  out <- file(path, "wb")
  on.exit(close(out))
  w <- layout$window
  step <- layout$step
  offset <- (w - 1L) %/% 2L  # window i is centred on base i + offset
  scanner <- new_scanner(layout$opts)
  on.exit(.Call(scan_lib$free, scanner), add = TRUE)
  pending <- NULL  # bedGraph: the last interval, which the next piece may extend
  done <- 0        # windows seen so far
  if (layout$format == "bigWig") {
    writeLines(sprintf("fixedStep chrom=%s start=%d step=%d span=%d", chrom, 1L + offset, step, step), out)
  }
  from <- 1
  piece <- default_piece
  while (from <= n) {
    to <- min(n, from + piece - 1)
    means <- .Call(scan_lib$feed, scanner, s, from, to, TRUE, to == n)
    i <- done + seq_along(means)  # window numbers (1-based)
    keep <- (i - 1) %% step == 0
    i <- i[keep]
    value <- means[keep]
    done <- done + length(means)
    if (length(i)) {
      start <- i + offset - 1  # 0-based
      end <- pmin(start + step, n)
      if (layout$format == "bedGraph") {
        pending <- write_bedgraph(out, chrom, start, end, value, pending, last = to == n)
      } else {
        write_wig(out, chrom, start, end, value, step)
      }
    } else if (to == n && !is.null(pending)) {
      pending <- write_bedgraph(out, chrom, numeric(0), numeric(0), numeric(0), pending, last = TRUE)
    }
    tick(to - from + 1)
    from <- to + 1
  }
  res <- .Call(scan_lib$finish, scanner, FALSE)
  isTRUE(res$ascii)
}

# bedGraph lines, neighbouring intervals of equal value merged; the last
# interval is held back (returned) unless this is the record's last piece.
write_bedgraph <- function(out, chrom, start, end, value, pending, last) {
  if (!is.null(pending)) {
    start <- c(pending$start, start)
    end <- c(pending$end, end)
    value <- c(pending$value, value)
  }
  runs <- rle(value)
  stop_at <- cumsum(runs$lengths)
  begin_at <- stop_at - runs$lengths + 1
  run_start <- start[begin_at]
  run_end <- end[stop_at]
  keep <- if (last) length(runs$values) else length(runs$values) - 1L
  if (keep > 0) {
    lines <- paste(chrom, format(run_start[seq_len(keep)], scientific = FALSE, trim = TRUE),
                   format(run_end[seq_len(keep)], scientific = FALSE, trim = TRUE),
                   exact_text(runs$values[seq_len(keep)]), sep = "\t")
    writeLines(lines, out)
  }
  if (last) return(NULL)
  k <- length(runs$values)
  list(start = run_start[[k]], end = run_end[[k]], value = runs$values[[k]])
}

# fixedStep lines; a last interval cut short by the sequence's end goes in a
# section of its own, whose span fits it.
write_wig <- function(out, chrom, start, end, value, step) {
  full <- end - start == step
  writeLines(exact_text(value[full]), out)
  if (any(!full)) {
    k <- which(!full)
    writeLines(c(sprintf("fixedStep chrom=%s start=%.0f step=%d span=%d", chrom, start[k] + 1, end[k] - start[k],
                         end[k] - start[k]), exact_text(value[k])), out)
  }
}

# The shortest of 15 or 17 significant digits that reads back as the same
# double.
exact_text <- function(x) {
  text <- sprintf("%.15g", x)
  off <- as.numeric(text) != x
  text[off] <- sprintf("%.17g", x[off])
  text
}
