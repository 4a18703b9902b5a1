#' Mean run score of whole sequences
#'
#' The mean per-base run score (see [TarnTranslate()]) of each sequence: a
#' quick summary of how G-rich (positive) or C-rich (negative) it is.
#'
#' @param x Sequences: a character vector, a Biostrings `XString` or
#'   `XStringSet`, or a FASTA file named by [tarn_fasta()], which is read one
#'   record at a time. Sequences must be plain ASCII text.
#' @param ignore_case If `TRUE` (the default), lower-case `g` and `c` score
#'   like `G` and `C` (genomes are often soft-masked in lower case). If
#'   `FALSE`, the bytes are scored exactly as [TarnTranslate()] does. Other
#'   letters, `N` and IUPAC codes score 0 either way.
#' @param BPPARAM `NULL` (the default) to work in this R process, or a
#'   BiocParallel back end (`MulticoreParam()`, `SnowParam()`,
#'   `BatchtoolsParam()` for SLURM, SGE, LSF and other schedulers) over whose
#'   workers the sequences (FASTA records) are spread. Results are those of
#'   the serial run, in input order. With a `MulticoreParam()`, a plain or
#'   bgzip FASTA file is read by as many threads of this R process as the
#'   back end has workers (see [tarn_fasta()]), and a character vector or a
#'   Biostrings set is scanned by as many threads, its sequences never
#'   copied to workers. For regions and scores, one long sequence, or a
#'   long record of a plain file with a faidx index beside it, is cut
#'   between the threads where no region can cross the cut.
#' @return A numeric vector along `x`, with the names of `x`; `NA` for a
#'   missing or empty sequence.
#' @family G4 analysis
#' @examples
#' tarn_score(c(promoter = "GGGTTAGGGTTAGGGTTAGGG", other = "ACGT", empty = ""))
#' tarn_score("gggaccc", ignore_case = FALSE)
#' @export
tarn_score <- function(x, ignore_case = TRUE, BPPARAM = NULL) {
  call <- sys.call()
  check_input(x, call)
  ignore_case <- check_flag(ignore_case, "ignore_case", call)
  BPPARAM <- check_bpparam(BPPARAM, call)
  opts <- scan_options(1L, ignore_case = ignore_case, hits = FALSE)
  res <- scan_input(x, opts, chunk_size_setting(), BPPARAM = BPPARAM, call = call)
  out <- res$totals / res$lengths
  out[res$lengths == 0] <- NA_real_
  names(out) <- res$names
  out
}

#' Window scores along a sequence
#'
#' The mean per-base run score of every window of `window` consecutive bases:
#' `W[i] = mean(p[i:(i + window - 1)])` for `i = 1, ..., n - window + 1`, where
#' `p` holds the per-base scores of the whole sequence (runs are never cut at
#' a window edge).
#'
#' With `from` and `to`, only the windows that lie within bases `from` to
#' `to` are computed (`W[from:(to - window + 1)]`, their run scores still
#' those of the whole sequence), and only the bases they need are read: from
#' a FASTA file with a faidx index, a 2bit file, an `Rsamtools::FaFile()`, a
#' BSgenome or a Biostrings set, those bases alone; from another FASTA file,
#' the file up to them, keeping them alone.
#'
#' @inheritParams tarn_score
#' @param x One sequence, or a genome of several with `seqname`: a string or
#'   a named character vector, a Biostrings `XString` or `XStringSet`, a
#'   FASTA file named by [tarn_fasta()], or a genome object (BSgenome,
#'   TwoBitFile, FaFile).
#' @param window The window length in bases, a whole number of at least 1.
#' @param seqname The name of the sequence (FASTA record, chromosome) to
#'   read; `NULL` (the default) when `x` holds one sequence. Sequences
#'   without a name are `seq1`, `seq2`, ... by position, as in [tarn_hits()].
#' @param from,to The first and last base (1-based) of the stretch whose
#'   windows are wanted; by default the whole sequence.
#' @return A numeric vector of length `to - from - window + 2` (`n - window
#'   + 1` for the whole sequence); empty when the stretch is shorter than the
#'   window, or the sequence empty or missing.
#' @family G4 analysis
#' @examples
#' tarn_windows("AAGGGTGGGTGGGTGGGAA", window = 5)
#' fa <- tarn_fasta(system.file("extdata", "dm3_upstream.fa", package = "Tarnwell"))
#' tarn_windows(fa, seqname = fa$names[[2]], from = 101, to = 130, window = 25)
#' @export
tarn_windows <- function(x, window = 25L, ignore_case = TRUE, seqname = NULL, from = 1, to = NULL) {
  call <- sys.call()
  region <- region_source(x, seqname, call)
  window <- check_window(window, call)
  ignore_case <- check_flag(ignore_case, "ignore_case", call)
  n <- region$length
  span <- check_span(from, to, n, call)
  last <- span[[2L]] - window + 1
  if (last < span[[1L]]) return(numeric(0))
  region_windows(region, span[[1L]], last, window, ignore_case)
}

# Bases from-to of a sequence of n bases: whole numbers, 1 <= from <= to <= n
# (to NULL: n). An empty sequence has the empty stretch 1-0.
check_span <- function(from, to, n, call = sys.call(-1L)) {
  if (is.null(to)) to <- n
  whole <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v == trunc(v)
  if (!whole(from) || from < 1 || (n > 0 && from > n)) {
    abort_argument("from", sprintf("a whole number from 1 to %s", whole_text(max(n, 1))), describe(from), call)
  }
  if (!whole(to) || to < from - 1 || to > n || (n > 0 && to < from)) {
    abort_argument("to", sprintf("a whole number from `from` (%s) to %s", whole_text(from), whole_text(n)),
                   describe(to), call)
  }
  c(as.numeric(from), as.numeric(to))
}

# Bases scanned per native call (`chunk_size`, by that name everywhere),
# between which progress is shown and interrupts are taken: the one
# default, which the exported functions' `chunk_size = 4e6` spells out for
# their documentation (a test holds them to it). The option
# tarnwell.chunk_size changes it where no `chunk_size` is taken (tests use
# small chunks to cross chunk boundaries with small inputs).
default_chunk_size <- 4e6
chunk_size_setting <- function() getOption("tarnwell.chunk_size", default_chunk_size)

# The smallest whole window sum S with S / w >= threshold. Division is
# correctly rounded and so monotone in S: comparing sums with this bound
# keeps exactly the windows whose mean reaches the threshold.
sum_bound <- function(threshold, w) {
  k <- floor(threshold * w) + (-2):2
  min(k[k / w >= threshold])
}

#' Call G-quadruplex regions on both strands
#'
#' Finds G4-prone regions with the run-score window-mean method. For a
#' sequence with per-base scores `p` (see [TarnTranslate()]) and window length
#' `w`, every window whose mean score `W[i]` has `abs(W[i]) >= threshold` is
#' kept, and:
#'
#' 1. kept windows of the same sign whose spans overlap or touch fuse into one
#'    region; windows of opposite sign never fuse, so a `"+"` and a `"-"`
#'    region may overlap;
#' 2. `max_score` is the kept window mean of largest magnitude in the region,
#'    with its sign;
#' 3. with `refine = TRUE`, bases whose score lacks the region's sign are
#'    dropped from each end, each end is then extended over adjacent bases
#'    that have it (a G run cut by a window edge is taken whole), and
#'    same-sign regions that now overlap or touch fuse again, keeping the
#'    larger `max_score`;
#' 4. `score` is the mean of `p` over the final region.
#'
#' A `"+"` region is G-rich on the given strand; a `"-"` region is C-rich,
#' so its G4 lies on the reverse strand. Coordinates are 1-based and
#' inclusive.
#'
#' Usual settings are `window = 25` with `threshold` 1.2 (sensitive), 1.5 (the
#' default, high confidence) or 2.0.
#'
#' The scan is native and reads each sequence once, in place. Sequences
#' longer than `chunk_size` are read `chunk_size` bases at a time; between
#' pieces the progress bar advances and a user interrupt stops the call. The
#' result never depends on `chunk_size`.
#'
#' @inheritParams tarn_score
#' @param window The window length in bases, a whole number of at least 1.
#' @param threshold The smallest absolute window mean that is kept, a
#'   positive number.
#' @param refine Whether to trim and extend region ends to whole runs (see
#'   above); `FALSE` reports the fused window spans.
#' @param chunk_size The piece size: the number of bases scanned per native
#'   call. Shorter sequences are scanned many at a time, in batches of about
#'   this many bases.
#' @param progress Whether to show a progress bar (in bases) while long
#'   inputs are scanned.
#' @param as The form of the result: `"data.frame"` (the default) or
#'   `"GRanges"` (needs the Bioconductor package GenomicRanges).
#' @param within `NULL` (the default) to scan whole sequences, or ranges of
#'   them to scan (promoters, peaks, gene bodies): a `GenomicRanges::GRanges`,
#'   a data frame with columns `seqname` (or `seqnames` or `chrom`), `start`,
#'   `end` (1-based, inclusive) and optionally `strand` and `name`, or the
#'   path of a BED file (plain or gzip). Only the ranges' bases are scanned
#'   (and, from a 2bit file, an indexed FASTA file or a BSgenome, only they
#'   are read). See "Within ranges" below.
#' @param range_id The name of a column of `within` (an `mcols` column of a
#'   GRanges) that identifies each range in the `range` column of the result;
#'   `NULL` (the default) takes the ranges' names (a GRanges' `names()`, a
#'   `name` column, a BED file's fourth column), or else their row numbers.
#' @param whole With `within`: `FALSE` (the default) finds the regions of
#'   each range's bases alone, as if the range were the whole sequence
#'   (regions are clipped at the range's ends); `TRUE` reports the regions of
#'   the whole sequence that overlap each range, whole, even where they reach
#'   beyond it.
#' @param sequence `TRUE` (the default) gives each region's bases in a
#'   `sequence` column; `FALSE` leaves the column out, and the bases are
#'   then never copied: for genome-wide scans whose regions go to a BED
#'   file, it saves the time and memory of a string per region.
#' @inheritParams tarn_score
#' @return A data frame with one row per region and columns `seqname` (the
#'   name of the input sequence, or `seq1`, `seq2`, ... by position when it
#'   has none), `start`, `end`, `width`, `strand` (`"+"` or `"-"`), `score`,
#'   `max_score` and `sequence` (the region's bases as given, case kept;
#'   left out with `sequence = FALSE`),
#'   ordered by input sequence and `start`. It has zero rows when nothing is
#'   found; missing, empty and shorter-than-window sequences give no rows.
#'
#'   With `as = "GRanges"`, a `GenomicRanges::GRanges` of the same regions
#'   (seqnames, ranges, strand) with metadata columns `score`, `max_score`
#'   and `sequence`, whose `seqinfo` gives the length of every input
#'   sequence, those without regions included.
#'
#'   Bad arguments are errors of class `tarnwell_bad_argument` (and
#'   `tarnwell_error`).
#'
#' @section Within ranges:
#' With `within`, the result has one row per region and range it falls in,
#' in genome coordinates (the coordinates of `x`), ordered by range and then
#' by `start`, with two more columns: `range`, the range's id (see
#' `range_id`), and `relative_strand`, `"same"` when the region's strand is
#' the range's and `"opposite"` when not (`NA` for an unstranded range). A
#' region on the `"-"` strand of a `"-"` range is a G4 on the range's own
#' strand: its `strand`, coordinates and `sequence` stay those of the
#' genome's forward strand, and scanning the range's reverse complement
#' (as `Biostrings::getSeq()` gives it for a `"-"` range) finds the same
#' regions, mirrored. Ranges may overlap, and a region in two ranges is
#' reported for each. Ranges of width 0 or shorter than the window (with
#' `whole = FALSE`) have no regions. [tarn_summary()] counts the regions of
#' each range.
#'
#' Only the bases the ranges need are read from a plain FASTA file with a
#' faidx index beside it (`samtools faidx`, `Rsamtools::indexFa()`; the
#' index must be newer than the file and list its records, and every line
#' end it places is checked), from an `Rsamtools::FaFile()` and from a 2bit
#' file (`rtracklayer::TwoBitFile()`); other files are read once, a record
#' at a time. A BSgenome gives a few ranges of a record one by one and many
#' from the record read whole.
#'
#' The ranges' bases are scanned on 2 threads (R's own and one more), each
#' reading and scanning its share of a batch of ranges; the results are the
#' same as on one. `options(tarnwell.within_threads = FALSE)` keeps the work
#' on R's thread, and a number (up to 64) asks for that many threads.
#'
#' 2bit files are read natively, both versions (version 1, with 64-bit
#' offsets, holds genomes above 4 GB) and both byte orders: soft-masked
#' bases come in lower case, as a FASTA file has them (they count as G and
#' C unless `ignore_case = FALSE`), runs of N as N. A 2bit file that is cut
#' short or inconsistent is an error of class `tarnwell_bad_twobit`.
#' @family G4 analysis
#' @examples
#' # a G4 motif on the given strand, and its reverse complement
#' x <- c(fwd = "ATATGGGTTAGGGTTAGGGTTAGGGATATATATAT",
#'        rev = "ATATCCCTAACCCTAACCCTAACCCATATATATAT")
#' tarn_hits(x, window = 15)
#'
#' fasta <- system.file("extdata", "dm3_upstream.fa", package = "Tarnwell")
#' head(tarn_hits(tarn_fasta(fasta)))
#' if (requireNamespace("GenomicRanges", quietly = TRUE)) {
#'   tarn_hits(x, window = 15, as = "GRanges")
#' }
#'
#' # many cores, or a cluster scheduler, through BiocParallel
#' \donttest{
#' if (requireNamespace("BiocParallel", quietly = TRUE)) {
#'   hits <- tarn_hits(tarn_fasta(fasta), BPPARAM = BiocParallel::SnowParam(2))
#' }
#' }
#' \dontrun{
#' # on a SLURM cluster: one job per group of records (see ?BatchtoolsParam)
#' param <- BiocParallel::BatchtoolsParam(workers = 25, cluster = "slurm",
#'                                        template = "slurm.tmpl")
#' hits <- tarn_hits(tarn_fasta("hg38.fa.gz"), threshold = 1.2, BPPARAM = param)
#' }
#' @export
tarn_hits <- function(x, window = 25L, threshold = 1.5, refine = TRUE, ignore_case = TRUE,
                      chunk_size = 4e6, progress = interactive(), as = c("data.frame", "GRanges"),
                      BPPARAM = NULL, within = NULL, range_id = NULL, whole = FALSE, sequence = TRUE) {
  call <- sys.call()
  check_input(x, call)
  as <- check_choice(as, c("data.frame", "GRanges"), "as", call)
  sequence <- check_flag(sequence, "sequence", call)
  if (as == "GRanges") check_installed("GenomicRanges", call)
  if (!is.null(within)) {
    res <- scan_within(x, within, range_id, whole, window, threshold, refine, ignore_case, chunk_size, progress,
                       BPPARAM, call, summary = FALSE)
    hits <- res$hits
    if (!sequence) hits$sequence <- NULL
    if (as == "GRanges") hits <- hits_granges(hits, res$names, res$lengths, call, res$seqinfo)
    return(hits)
  }
  # range_id and whole belong to `within`: without it, their defaults
  if (!is.null(range_id)) abort_argument("range_id", "NULL when `within` is NULL", describe(range_id), call)
  if (!identical(whole, FALSE)) abort_argument("whole", "FALSE when `within` is NULL", describe(whole), call)
  a <- check_scan_arguments(window, threshold, refine, ignore_case, chunk_size, progress, FALSE, BPPARAM, call)
  a$opts$sequences <- sequence
  res <- scan_input(x, a$opts, a$chunk_size, a$progress, a$BPPARAM, call)
  if (!sequence) res$regions$sequence <- NULL
  if (as == "data.frame") {
    return(hits_frame(res$regions, unique_seq_names(res$names, length(res$lengths), call, at = res$regions$seq)))
  }
  seqnames <- unique_seq_names(res$names, length(res$lengths), call)
  hits_granges(hits_frame(res$regions, seqnames[res$regions$seq]), seqnames, res$lengths, call, res$seqinfo)
}

# The regions r as a data frame; seqname gives each one's sequence name.
hits_frame <- function(r, seqname) {
  out <- data.frame(seqname = seqname, start = r$start, end = r$end,
                    width = r$end - r$start + 1L, strand = r$strand, score = r$score,
                    max_score = r$max_score, stringsAsFactors = FALSE)
  # (regions scanned without their bases have none)
  if (!is.null(r[["sequence"]])) out$sequence <- r[["sequence"]]
  out
}
