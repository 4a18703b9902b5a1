# Input sequences. Every analysis function takes a character vector or a
# Biostrings XString or XStringSet; a sequence source hides which, so that a
# Biostrings set is scanned where it keeps its bases, never copied whole.
#
# A source is a list with
#   names    the input names (NULL when there are none)
#   lengths  byte lengths, 0 for a missing sequence
#   get(i)   sequences i as a character vector
#   batch(k, piece, opts) optionally, a native batch of the sequences from
#            k on, scanned without making strings of them (set_batches())
#   in_place TRUE when get() gives the input itself, not a copy
#   remote   what a BiocParallel worker rebuilds the source from (a FASTA
#            file or a genome object), NULL when the sequences are sent
# A FASTA file named by tarn_fasta() is read record by record the same way,
# and so are genomes held by Bioconductor objects (genome_source()).
# Positions are byte positions, so sequences must be ASCII text; the
# scanner checks every byte it reads (see abort_not_ascii()).
sequence_source <- function(x, call = sys.call(-1L)) {
  kind <- input_kind(x, call)
  if (kind == "fasta") return(fasta_source(x))
  if (kind == "genome") return(genome_source(x, call))
  if (kind == "set") {
    return(list(
      names = first_word(names(x)),
      lengths = as.numeric(Biostrings::width(x)),
      get = function(i) as.character(x[i]),
      batch = set_batches(x)
    ))
  }
  if (kind == "string") {
    return(list(names = NULL, lengths = as.numeric(length(x)), get = function(i) as.character(x)))
  }
  list(
    names = names(x),
    lengths = .Call(scan_lib$lengths, x),
    get = function(i) if (length(i) == length(x)) x else x[i],
    in_place = TRUE
  )
}

# A function(k, piece, opts) that scans the sequences of a Biostrings set
# from k on, each on its own, with the result of a native batch (see
# scan_task()). The bases are read where the set keeps them: each sequence
# is `width` bytes at `start` of a raw vector of the set's pool (DNA and RNA
# sets store a code per base, decoded natively). A set laid out otherwise
# (or with the option tarnwell.set_memory FALSE, for tests) is turned into
# strings a batch at a time.
set_batches <- function(x) {
  memory <- if (!isFALSE(getOption("tarnwell.set_memory"))) tryCatch({
    ranges <- methods::slot(x, "ranges")
    codes <- Biostrings::xscodes(x)
    decode <- NULL
    if (!is.null(names(codes))) {
      decode <- rep(as.raw(0xff), 256L)  # a byte of no base: outside ASCII, refused
      decode[codes + 1L] <- charToRaw(paste(names(codes), collapse = ""))
    }
    list(pool = methods::slot(methods::slot(x, "pool"), "xp_list"), group = methods::slot(ranges, "group"),
         start = methods::slot(ranges, "start"), width = methods::slot(ranges, "width"), decode = decode)
  }, error = function(e) NULL)
  function(k, piece, opts) {
    if (!is.null(memory)) {
      res <- .Call(scan_lib$set, memory$pool, memory$group, memory$start, memory$width, k, piece, memory$decode, opts)
      if (!is.null(res)) return(res)
    }
    # strings of up to 65536 sequences at a time: the batch stops where
    # they do, and the next one starts there
    last <- min(length(x), k + 65535)
    res <- .Call(scan_lib$batch, as.character(x[k:last]), 1, piece, opts)
    res$regions$seq <- res$regions$seq + as.integer(k - 1)
    if (res$bad) res$bad <- res$bad + k - 1
    res$`next` <- res$`next` + k - 1
    res
  }
}

# What kind of input x is ("fasta", "set", "string" or "text"), or an
# error saying why it is none that the analysis functions take.
input_kind <- function(x, call = sys.call(-1L)) {
  if (inherits(x, "tarnwell_fasta")) return("fasta")
  if (is_genome_object(x)) return("genome")
  if (methods::is(x, "AAStringSet") || methods::is(x, "AAString")) {
    abort_argument("x", "DNA or RNA sequences", sprintf("protein sequences (%s)", describe(x)), call)
  }
  if (methods::is(x, "XStringSet")) return("set")
  if (methods::is(x, "XString")) return("string")
  if (!is.character(x)) {
    abort_argument("x", "a character vector, a Biostrings XString or XStringSet, a FASTA file (tarn_fasta()) or a genome (BSgenome, TwoBitFile, FaFile)",
                   describe(x), call)
  }
  if (looks_like_file(x)) {
    abort_argument("x", "sequence text",
                   sprintf("the path of a file, %s; read it with tarn_fasta()", encodeString(x, quote = '"')),
                   call)
  }
  "text"
}

# Sequence names as FASTA headers give them: leading white space dropped,
# up to the next white space.
first_word <- function(x) {
  if (is.null(x)) return(NULL)
  # only names that may hold white space go through the regular expressions
  spaced <- .Call(scan_lib$spaced, x)
  if (length(spaced)) x[spaced] <- sub("[[:space:]].*$", "", sub("^[[:space:]]+", "", x[spaced]))
  x
}

abort_not_ascii <- function(index, call = sys.call(-1L)) {
  abort_argument("x", "plain ASCII sequence text",
                 sprintf("non-ASCII text in sequence %d", index), call)
}

one_sequence <- function(x, call = sys.call(-1L)) {
  if (inherits(x, "tarnwell_fasta")) {
    rec <- fasta_records(x, call)
    if (length(rec$names) != 1L) {
      abort_argument("x", "a single sequence", sprintf("a FASTA file of %d records", length(rec$names)), call)
    }
    x <- stats::setNames(fasta_source(x, call)$get(1L), rec$names)
  }
  src <- sequence_source(x, call)
  if (length(src$lengths) != 1L) {
    abort_argument("x", "a single sequence", sprintf("%d sequences", length(src$lengths)), call)
  }
  src$get(1L)
}

# A single string that names an existing file and is not plain sequence
# letters: almost surely meant as a FASTA file, not as bases to score.
looks_like_file <- function(x) {
  length(x) == 1L && !is.na(x) && nchar(x, type = "bytes") <= 4096 &&
    grepl("[^A-Za-z*-]", x) && file.exists(x)
}

# seq_names(), where names the input gives twice are an error: a record
# would be ambiguous in GRanges, BED, tracks and variant tables alike.
# With `at`, only the names of the sequences at those positions (the ones
# that have regions), which spares making a name for every sequence of a
# large unnamed input.
unique_seq_names <- function(nm, count, call = sys.call(-1L), at = NULL) {
  if (is.null(nm) && !is.null(at)) return(sprintf("seq%d", as.integer(at)))
  if (!is.null(nm)) {
    # names that are all present, ASCII and distinct are checked natively
    twice <- .Call(scan_lib$names_check, nm)
    if (twice > 0) abort_twice(nm[[twice]], call)
    if (twice == 0) return(if (is.null(at)) nm else nm[at])
  }
  out <- seq_names(nm, count)
  twice <- anyDuplicated(out)
  if (twice) abort_twice(out[[twice]], call)
  if (is.null(at)) out else out[at]
}

abort_twice <- function(name, call) {
  abort_argument("x", "sequences with distinct names",
                 sprintf("the name %s twice", encodeString(name, quote = '"')), call)
}

# Names for the output: the input's, or seq1, seq2, ... by position for a
# sequence without one. Where that fallback is already the name of another
# input sequence, a suffix (.1, .2, ...) keeps it apart.
seq_names <- function(nm, count) {
  if (is.null(nm)) return(paste0("seq", seq_len(count)))
  unnamed <- is.na(nm) | !nzchar(nm)
  if (!any(unnamed)) return(nm)
  out <- nm
  out[unnamed] <- paste0("seq", which(unnamed))
  taken <- out[unnamed] %in% nm[!unnamed]
  if (any(taken)) {
    unique_names <- make.unique(c(nm[!unnamed], out[unnamed]))
    out[unnamed] <- unique_names[-seq_len(sum(!unnamed))]
  }
  out
}

# Genomes held by Bioconductor objects: a BSgenome, an rtracklayer
# TwoBitFile or an Rsamtools FaFile (an indexed FASTA file). Whoever made
# the object has loaded its package, so getSeq() dispatches to it.
is_genome_object <- function(x) {
  isS4(x) && (methods::is(x, "BSgenome") || methods::is(x, "TwoBitFile") || methods::is(x, "FaFile"))
}

genome_source <- function(x, call = sys.call(-1L)) {
  if (methods::is(x, "TwoBitFile")) {
    # listed once and read natively, record by record
    twobit <- twobit_index(x, call)
    info <- twobit_seqinfo(twobit, call)
    get <- function(i) {
      vapply(i, function(k) rawToChar(twobit_read(twobit, twobit$names[[k]], 1, twobit$lengths[[k]], call)), "")
    }
  } else {
    info <- genome_seqinfo(x, call)
    get <- function(i) genome_fetch(x, GenomeInfoDb::seqnames(info)[i], 1, GenomeInfoDb::seqlengths(info)[i])
  }
  list(
    names = GenomeInfoDb::seqnames(info),
    lengths = as.numeric(GenomeInfoDb::seqlengths(info)),
    get = get,
    seqinfo = info,
    remote = x
  )
}

# A 2bit file's seqinfo from its native listing, which reads files of either
# version.
twobit_seqinfo <- function(twobit, call = sys.call(-1L)) {
  check_installed("GenomicRanges", call)
  GenomeInfoDb::Seqinfo(seqnames = twobit$names, seqlengths = twobit$lengths)
}

# The records of a 2bit file (an rtracklayer TwoBitFile): its path, and
# each record's name, length and offset, read natively.
twobit_index <- function(x, call = sys.call(-1L)) {
  path <- BiocGenerics::path(x)
  index <- .Call(scan_lib$twobit_index, path)
  if (is.character(index)) twobit_refused(path, index, call)
  c(list(path = path), index)
}

# The bases of intervals a-b of the record named `name`, one after the
# other, as raw bytes: soft-masked bases in lower case, runs of N as N.
# With scan options, the intervals' regions instead (each interval scanned
# on its own, natively, the bases never made an R vector).
twobit_read <- function(twobit, name, a, b, call = sys.call(-1L), opts = NULL) {
  k <- match(name, twobit$names)
  if (is.na(k)) twobit_refused(twobit$path, sprintf("it has no record %s", encodeString(name, quote = '"')), call)
  got <- .Call(scan_lib$twobit_read, twobit$path, twobit$offsets[[k]], as.numeric(a), as.numeric(b), opts)
  if (is.character(got)) twobit_refused(twobit$path, got, call)
  if (is.null(opts)) got$bases else got
}

twobit_refused <- function(path, why, call) {
  abort_tarnwell(sprintf("Cannot read the 2bit file %s: %s.", encodeString(path, quote = '"'), why),
                 "tarnwell_bad_twobit", call, path = path)
}

genome_seqinfo <- function(x, call = sys.call(-1L)) {
  check_installed("GenomicRanges", call)
  info <- tryCatch(GenomeInfoDb::seqinfo(x), error = function(e) {
    abort_argument("x", "a genome whose sequences can be listed", conditionMessage(e), call)
  })
  if (anyNA(GenomeInfoDb::seqlengths(info))) {
    abort_argument("x", "a genome whose sequence lengths are known", "sequences of unknown length", call)
  }
  info
}

# The forward-strand bases of seqnames[k]:starts[k]-ends[k] of a genome
# object, as a character vector.
genome_fetch <- function(x, seqnames, starts, ends) {
  if (!length(seqnames)) return(character(0))
  gr <- GenomicRanges::GRanges(seqnames, IRanges::IRanges(as.integer(starts), as.integer(ends)))
  unname(as.character(Biostrings::getSeq(x, gr)))
}
