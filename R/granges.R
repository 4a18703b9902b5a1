# GRanges output.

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
