# One stretch of one sequence of any input, for window scores and plots of
# a region: the bases it needs are read from the input alone where the input
# allows (an indexed FASTA file, a 2bit file, an FaFile, a BSgenome, a
# Biostrings set), never the whole record as a string.

# The sequence `seqname` of x (the only one when NULL): list(name, its name
# or NULL when the input gives it none; length; fetch(a, b), its bases a to
# b as a string).
region_source <- function(x, seqname, call = sys.call(-1L)) {
  kind <- input_kind(x, call)
  if (kind == "fasta") return(fasta_region(x, seqname, call))
  if (kind == "genome") return(genome_region(x, seqname, call))
  src <- sequence_source(x, call)
  k <- pick_sequence(src$names, src$lengths, seqname, call)
  if (kind == "set" && !is.null(src$batch)) {
    fetch <- function(a, b) as.character(Biostrings::subseq(x[[k]], a, b))
  } else {
    s <- unname(src$get(k))
    fetch <- function(a, b) substr(s, a, b)
  }
  given <- if (!is.null(src$names) && !is.na(src$names[[k]]) && nzchar(src$names[[k]])) src$names[[k]]
  list(name = given, length = src$lengths[[k]], fetch = fetch)
}

# The position of sequence `seqname` among sequences named `names` (as the
# outputs name them: seq1, seq2, ... for those without a name).
pick_sequence <- function(names, lengths, seqname, call) {
  n <- length(lengths)
  if (is.null(seqname)) {
    if (n == 1L) return(1L)
    abort_argument("seqname", sprintf("the name of one of the %d sequences of `x` (%s)", n,
                                      some_of(unique_seq_names(names, n, call))), "NULL", call)
  }
  if (!is.character(seqname) || length(seqname) != 1L || is.na(seqname)) {
    abort_argument("seqname", "the name of a sequence of `x`", describe(seqname), call)
  }
  known <- unique_seq_names(names, n, call)
  k <- match(seqname, known)
  if (is.na(k)) {
    abort_argument("seqname", "the name of a sequence of `x`",
                   sprintf("%s (`x` has %s)", encodeString(seqname, quote = '"'), some_of(known)), call)
  }
  k
}

# A record of a FASTA file: bases read through its faidx index where it has
# one, else streamed from the file, only the stretch asked for kept.
fasta_region <- function(x, seqname, call) {
  # with a faidx index that lists the file's records, the file is not listed
  indexed <- fasta_index_of(x, call = call)
  rec <- if (!is.null(indexed)) list(names = indexed$names, lengths = indexed$index[, 1]) else fasta_records(x, call)
  k <- pick_sequence(rec$names, rec$lengths, seqname, call)
  fetch <- if (!is.null(indexed)) {
    function(a, b) indexed_bases(indexed, k, a, b, call)
  } else {
    function(a, b) unlist(fasta_each(x, k, function(j, text) text, call, slice = c(a, b)), use.names = FALSE)
  }
  list(name = if (nzchar(rec$names[[k]])) rec$names[[k]], length = rec$lengths[[k]], fetch = fetch)
}

# Bases a-b of record k of an indexed FASTA file (fasta_index_of()), read
# through its index, a string each.
indexed_bases <- function(indexed, k, a, b, call) {
  res <- native("fasta_bases", indexed$path, indexed$stamp, indexed$index[k, c(2L, 3L, 4L, 1L)],
                as.numeric(a), as.numeric(b), path = indexed$path, call = call)
  res[[1L]]
}

# A record of a genome object: a 2bit file read natively, the others through
# getSeq() of the stretch alone.
genome_region <- function(x, seqname, call) {
  if (methods::is(x, "TwoBitFile")) {
    twobit <- twobit_index(x, call)
    k <- pick_sequence(twobit$names, twobit$lengths, seqname, call)
    fetch <- function(a, b) rawToChar(twobit_read(twobit, twobit$names[[k]], a, b, call))
    return(list(name = twobit$names[[k]], length = as.numeric(twobit$lengths[[k]]), fetch = fetch))
  }
  info <- genome_seqinfo(x, call)
  names <- as.character(GenomeInfoDb::seqnames(info))
  k <- pick_sequence(names, GenomeInfoDb::seqlengths(info), seqname, call)
  list(name = names[[k]], length = as.numeric(GenomeInfoDb::seqlengths(info)[[k]]),
       fetch = function(a, b) genome_fetch(x, names[[k]], a, b))
}

# Windows first to last (1-based) of a region's sequence, from its bases
# alone: those the windows cover and the 3 on each side that their run
# scores depend on.
region_windows <- function(region, first, last, window, ignore_case) {
  a <- max(1, first - 3)
  b <- min(region$length, last + window - 1 + 3)
  res <- scan_long(region$fetch(a, b), b - a + 1, scan_options(window, ignore_case = ignore_case, hits = FALSE),
                   chunk_size = chunk_size_setting(), windows = TRUE)
  res$windows[seq(first - a + 1, length.out = last - first + 1)]
}

# Stretches of the records of any input, many at a time: list(names,
# lengths, read(k, a, b)), read() giving bases a[i]-b[i] (1-based,
# inclusive) of record k[i] as a string each, in the order asked, from the
# input alone where it allows (a 2bit file, an FaFile or a BSgenome); another
# FASTA file is read once, a record at a time. An indexed FASTA file gives
# its index (fasta_index_of()) in place of read().
genome_stretches <- function(x, call = sys.call(-1L)) {
  kind <- input_kind(x, call)
  by_record <- function(k, a, b, one) {
    out <- character(length(k))
    rows <- split(seq_along(k), k)
    seqs <- as.integer(names(rows))
    for (i in seq_along(rows)) out[rows[[i]]] <- one(seqs[[i]], a[rows[[i]]], b[rows[[i]]])
    out
  }
  if (kind == "fasta") {
    indexed <- fasta_index_of(x, call = call)
    if (!is.null(indexed)) {
      # the native profile reads the file itself, in its threads
      return(list(names = indexed$names, lengths = indexed$index[, 1], indexed = indexed))
    }
    rec <- fasta_records(x, call)
    read <- function(k, a, b) {
      out <- character(length(k))
      rows <- split(seq_along(k), k)
      seqs <- as.integer(names(rows))
      row_of <- integer(max(seqs, 0))
      row_of[seqs] <- seq_along(seqs)
      parts <- fasta_each(x, seqs, function(j, text) {
        at <- rows[[row_of[[j]]]]
        substring(text, a[at], b[at])
      }, call)
      for (i in seq_along(seqs)) out[rows[[i]]] <- parts[[i]]
      out
    }
    return(list(names = rec$names, lengths = rec$lengths, read = read))
  }
  if (kind == "genome" && methods::is(x, "TwoBitFile")) {
    twobit <- twobit_index(x, call)
    read <- function(k, a, b) by_record(k, a, b, function(j, a, b) {
      bytes <- twobit_read(twobit, twobit$names[[j]], a, b, call)
      ends <- cumsum(b - a + 1)
      vapply(seq_along(a), function(i) rawToChar(bytes[seq(ends[[i]] - (b[[i]] - a[[i]]), length.out = b[[i]] - a[[i]] + 1)]), "")
    })
    return(list(names = twobit$names, lengths = as.numeric(twobit$lengths), read = read))
  }
  src <- sequence_source(x, call)
  if (kind == "genome") {
    read <- function(k, a, b) genome_fetch(x, as.character(src$names)[k], a, b)
  } else {
    read <- function(k, a, b) by_record(k, a, b, function(j, a, b) substring(unname(src$get(j)), a, b))
  }
  list(names = src$names, lengths = src$lengths, read = read)
}

# Stretches a-b of records k (genome_stretches()) as raw vectors: `bytes`, a
# list of them, and for each stretch the one that holds it (`chunk`, 0-based),
# where in it the stretch begins (`at`, 0-based) and its length in bytes.
stretch_bytes <- function(genome, k, a, b) {
  s <- genome$read(k, a, b)
  list(bytes = lapply(s, charToRaw), chunk = seq_along(s) - 1, at = numeric(length(s)),
       len = as.numeric(nchar(s, type = "bytes")))
}
