# GRanges output.

# The regions as a GRanges whose seqinfo holds every input sequence (a
# genome object's own seqinfo, with its genome and circularity, when given).
# Columns beyond the regions' own (range, relative_strand) go to mcols too.
hits_granges <- function(hits, names, lengths, call = sys.call(-1L), seqinfo = NULL) {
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
  if (!is.null(seqinfo)) GenomeInfoDb::seqinfo(gr) <- seqinfo[names]
  extra <- setdiff(names(hits), c("seqname", "start", "end", "width", "strand"))
  S4Vectors::mcols(gr) <- S4Vectors::DataFrame(hits[extra], check.names = FALSE)
  gr
}
