# 2bit files (rtracklayer's TwoBitFile), listed and read natively
# (src/scan/tarn_twobit.h), whichever version of the format they are.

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
  index <- native("twobit_index", path, path = path, call = call)
  c(list(path = path), index)
}

# The bases of intervals a-b of the record named `name`, one after the
# other, as raw bytes: soft-masked bases in lower case, runs of N as N.
# With scan options, the intervals' regions instead (each interval scanned
# on its own, natively, the bases never made an R vector).
twobit_read <- function(twobit, name, a, b, call = sys.call(-1L), opts = NULL) {
  k <- match(name, twobit$names)
  if (is.na(k)) twobit_refused(twobit$path, sprintf("it has no record %s", encodeString(name, quote = '"')), call)
  got <- native("twobit_read", twobit$path, twobit$offsets[[k]], as.numeric(a), as.numeric(b), opts,
                path = twobit$path, call = call)
  if (is.null(opts)) got$bases else got
}

twobit_refused <- function(path, why, call) {
  abort_tarnwell(sprintf("Cannot read the 2bit file %s: %s.", encodeString(path, quote = '"'), why),
                 "tarnwell_bad_twobit", call, path = path)
}
