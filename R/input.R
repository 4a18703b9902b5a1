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
# Sequences in memory follow the rules of FASTA records (checked_text()):
# white space is skipped, so positions count bases alone, and any byte that
# is no base is an error; names are cut at their first white space.
sequence_source <- function(x, call = sys.call(-1L), threads = 1L) {
  kind <- input_kind(x, call)
  if (kind == "fasta") return(fasta_source(x))
  if (kind == "genome") return(genome_source(x, call))
  if (kind == "set") {
    layout <- set_layout(x)
    if (is.null(names(Biostrings::xscodes(x))) && !set_clean(x, layout, call)) {
      # white space in a set of plain bytes: its sequences as text, without it
      return(sequence_source(stats::setNames(as.character(x), names(x)), call))
    }
    return(list(
      names = first_word(names(x)),
      lengths = as.numeric(Biostrings::width(x)),
      get = function(i) as.character(x[i]),
      batch = set_batches(x, layout),
      # a long sequence is read where the set keeps it, a piece at a time
      # (bases a-b of sequence k as raw bytes), never made a string whole
      piece = if (!is.null(layout)) set_pieces(x, layout),
      # and scanned whole there, in one native call (NULL if it cannot be)
      long = if (!is.null(layout)) set_long(layout)
    ))
  }
  if (kind == "string") x <- as.character(x)
  x <- checked_text(x, call, threads)
  list(
    names = first_word(names(x)),
    lengths = native("lengths", x),
    get = function(i) if (length(i) == length(x)) x else x[i],
    in_place = TRUE
  )
}

# Sequence text as the scanner reads it: white space taken out of the
# sequences that have any (the others are kept as they are, uncopied); a
# byte that is no base (see src/scan/tarn_bases.h) is an error that names
# the sequence and the position.
checked_text <- function(x, call = sys.call(-1L), threads = 1L) {
  found <- native("check_text", x, threads)
  if (is.null(found)) return(x)
  if (!is.null(found$bad)) refuse_text(names(x), found, call)
  k <- found$spaced
  x[k] <- native("strip_space", x[k])
  x
}

# Whether the sequences of a set of plain bytes (a BStringSet) hold bases
# alone; FALSE when they hold white space too, an error for any other byte.
set_clean <- function(x, layout, call) {
  found <- if (!is.null(layout)) native("check_set", layout$pool, layout$group, layout$start, layout$width)
  if (is.null(layout) || identical(found, NA)) found <- native("check_text", as.character(x), 1L)
  if (is.null(found)) return(TRUE)
  if (!is.null(found$bad)) refuse_text(names(x), found, call)
  FALSE
}

# The error for the first byte that is no base (found by check_text: the
# sequence, the byte's position and the byte), or for protein.
refuse_text <- function(nm, found, call) {
  k <- found$bad[[1L]]
  name <- if (!is.null(nm) && !is.na(nm[[k]]) && nzchar(nm[[k]])) sprintf(" (%s)", encodeString(first_word(nm[[k]]), quote = '"'))
  seq <- sprintf("sequence %d%s", k, if (is.null(name)) "" else name)
  at <- whole_text(found$bad[[2L]])
  byte <- byte_text(found$bad[[3L]])
  if (isTRUE(found$protein)) {
    abort_protein(sprintf("%s has amino-acid codes, such as %s at position %s", seq, byte, at), call)
  }
  abort_argument("x", "DNA or RNA sequences (IUPAC nucleotide codes, gaps and white space)",
                 sprintf("%s at position %s of %s", byte, at, seq), call)
}

# Protein given where DNA or RNA is needed: one condition class, whatever
# the input (text, a Biostrings set, a FASTA file).
abort_protein <- function(what, call) {
  abort_tarnwell(sprintf("`x` must be DNA or RNA sequences, not protein: %s.", what),
                 c("tarnwell_protein", "tarnwell_bad_argument"), call, argument = "x")
}

# A byte as messages name it, as the FASTA reader names them.
byte_text <- function(b) {
  b <- as.integer(b)
  if (b >= 0x30 && b <= 0x39) return(sprintf("a digit ('%s')", rawToChar(as.raw(b))))
  if (b < 0x20 || b == 0x7f) return(sprintf("a control byte (0x%02X)", b))
  if (b >= 0x80) return(sprintf("a byte outside ASCII (0x%02X)", b))
  sprintf("the character '%s'", rawToChar(as.raw(b)))
}

# A function(k, piece, opts) that scans the sequences of a Biostrings set
# from k on, each on its own, with the result of a native batch (see
# scan_task()). The bases are read where the set keeps them: each sequence
# is `width` bytes at `start` of a raw vector of the set's pool (DNA and RNA
# sets store a code per base, decoded natively). A set laid out otherwise
# (or with the option tarnwell.set_memory FALSE, for tests) is turned into
# strings a batch at a time.
set_batches <- function(x, memory = set_layout(x)) {
  function(k, chunk_size, opts) {
    if (!is.null(memory)) {
      res <- native("set", memory$pool, memory$group, memory$start, memory$width, k, chunk_size, memory$decode, opts)
      if (!is.null(res)) return(res)
    }
    # strings of up to 65536 sequences at a time: the batch stops where
    # they do, and the next one starts there
    last <- min(length(x), k + 65535)
    res <- native("batch", as.character(x[k:last]), 1, chunk_size, opts)
    res$regions$seq <- res$regions$seq + as.integer(k - 1)
    if (res$bad) res$bad <- res$bad + k - 1
    res$`next` <- res$`next` + k - 1
    res
  }
}

# A function(k, a, b): bases a-b of sequence k of a Biostrings set (one
# run of bases after another for vectors a and b) as raw bytes, read from
# where the set keeps them (see set_batches()), or as text where it keeps
# them otherwise.
set_pieces <- function(x, memory) {
  function(k, a, b) {
    got <- native("set_bytes", memory$pool, memory$group, memory$start, memory$width, k, as.numeric(a), as.numeric(b),
                  memory$decode)
    if (!is.null(got)) return(got)
    s <- as.character(x[[k]])
    charToRaw(paste(substring(s, a, b), collapse = ""))
  }
}

# A function(k, opts, chunk_size) that scans sequence k of a Biostrings set
# whole where the set keeps it (see set_batches()): list(regions, totals,
# bad), as scan_pieces() gives it, or NULL where the set is laid out
# otherwise.
set_long <- function(memory) {
  function(k, opts, chunk_size) {
    res <- native("set_one", memory$pool, memory$group, memory$start, memory$width, k, chunk_size, memory$decode, opts)
    if (is.null(res)) return(NULL)
    list(regions = res$regions, totals = if (!opts$hits) res$total, bad = if (res$bad) k)
  }
}

# Where a Biostrings set keeps its bases (see set_batches()), or NULL.
set_layout <- function(x) {
  if (isFALSE(getOption("tarnwell.set_memory"))) return(NULL)
  tryCatch({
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
}

# What kind of input x is ("fasta", "set", "string" or "text"), or an
# error saying why it is none that the analysis functions take.
input_kind <- function(x, call = sys.call(-1L)) {
  if (inherits(x, "tarnwell_fasta")) return("fasta")
  if (is_genome_object(x)) return("genome")
  if (methods::is(x, "AAStringSet") || methods::is(x, "AAString")) abort_protein(sprintf("it is %s", describe(x)), call)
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
  if (looks_like_path(x) && !exists_quietly(x)) {
    abort_tarnwell(sprintf("`x` looks like the path of a file, but there is no such file: %s.",
                           encodeString(x, quote = '"')),
                   c("tarnwell_no_file", "tarnwell_bad_argument"), call, argument = "x", path = x)
  }
  "text"
}

# A single string that reads as a path rather than bases: it has a "/",
# starts with "~", or ends in the extension of a sequence or compressed file.
looks_like_path <- function(x) {
  length(x) == 1L && !is.na(x) && nchar(x, type = "bytes") <= 4096 &&
    (grepl("/", x, fixed = TRUE) || startsWith(x, "~") ||
       grepl("[.](fa|fasta|fas|fna|ffn|frn|fsa|fastq|fq|seq|txt|2bit|gz|bgz|bz2|xz|zip)$", x, ignore.case = TRUE))
}

# Sequence names as FASTA headers give them: leading white space dropped,
# up to the next white space.
first_word <- function(x) {
  if (is.null(x)) return(NULL)
  # only names that may hold white space go through the regular expressions
  spaced <- native("spaced", x)
  if (length(spaced)) x[spaced] <- sub("[[:space:]].*$", "", sub("^[[:space:]]+", "", x[spaced]))
  x
}

abort_not_ascii <- function(index, call = sys.call(-1L)) {
  abort_argument("x", "plain ASCII sequence text",
                 sprintf("non-ASCII text in sequence %d", index), call)
}

# A single string that names an existing file and is not plain sequence
# letters: almost surely meant as a FASTA file, not as bases to score.
looks_like_file <- function(x) {
  length(x) == 1L && !is.na(x) && nchar(x, type = "bytes") <= 4096 &&
    grepl("[^A-Za-z*-]", x) && exists_quietly(x)
}

# Whether a file of that name exists; text that this session's encoding
# cannot write names none (file.exists() says so with a warning).
exists_quietly <- function(x) suppressWarnings(file.exists(x))

# seq_names(), where names the input gives twice are an error: a record
# would be ambiguous in GRanges, BED, tracks and variant tables alike.
# With `at`, only the names of the sequences at those positions (the ones
# that have regions), which spares making a name for every sequence of a
# large unnamed input.
unique_seq_names <- function(nm, count, call = sys.call(-1L), at = NULL) {
  if (is.null(nm) && !is.null(at)) {
    # one name per sequence, indexed, when there are more regions than
    # sequences: sprintf() per region costs more
    return(if (count <= length(at)) paste0("seq", seq_len(count))[at] else sprintf("seq%d", as.integer(at)))
  }
  if (!is.null(nm)) {
    # names that are all present, ASCII and distinct are checked natively
    twice <- native("names_check", nm)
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
# sequence without one, the one rule of every function and input (the
# native track writer names a FASTA record without a name so too). A given
# name that is also the fallback of a sequence without one is then a name
# given twice (unique_seq_names()).
seq_names <- function(nm, count) {
  if (is.null(nm)) return(paste0("seq", seq_len(count)))
  unnamed <- is.na(nm) | !nzchar(nm)
  if (!any(unnamed)) return(nm)
  out <- nm
  out[unnamed] <- paste0("seq", which(unnamed))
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
    # listed once and read natively, record by record; a long record a
    # piece at a time (piece(k, a, b): its bases a-b as raw bytes), never
    # whole, so that records of more than 2^31 - 1 bases read too
    twobit <- twobit_index(x, call)
    fits <- all(twobit$lengths <= .Machine$integer.max)
    get <- function(i) {
      vapply(i, function(k) rawToChar(twobit_read(twobit, twobit$names[[k]], 1, twobit$lengths[[k]], call)), "")
    }
    return(list(names = twobit$names, lengths = as.numeric(twobit$lengths), get = get,
                piece = function(k, a, b) twobit_read(twobit, twobit$names[[k]], a, b, call),
                seqinfo = if (fits) twobit_seqinfo(twobit, call), remote = x))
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
