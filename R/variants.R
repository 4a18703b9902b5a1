#' How variants change G4 propensity
#'
#' Applies each variant (an SNV or an indel) on its own to the reference and
#' reports how it changes the window scores and the G4 regions around it:
#' which variants create, destroy, weaken or strengthen a G-quadruplex.
#'
#' Windows a variant can change are those overlapping the bases whose run
#' score it can change, `[pos - 3, pos + nchar(ref) + 2]` in the reference
#' and `[pos - 3, pos + nchar(alt) + 2]` in the alternate sequence (a run
#' score depends on three bases on each side). Regions are those of
#' [tarn_hits()] with the same `window`, `threshold` and `ignore_case` and
#' `refine = TRUE`. Each reference sequence is scanned once; each variant
#' then reads only its neighbourhood (the changed windows and the fused
#' region chain through them), so the answer is that of splicing the allele
#' in and scanning the whole alternate sequence, at a fraction of the cost.
#'
#' @inheritParams tarn_hits
#' @param variants The variants: a data frame with columns `seqname`, `pos`
#'   (1-based), `ref` and `alt` in VCF style (bases; an indel carries its
#'   anchor base, e.g. `ref = "AG", alt = "A"`), or a GRanges (or VRanges)
#'   whose `ref` and `alt` are metadata columns (or its `ref()`, `alt()`
#'   slots). `N` and IUPAC codes in alleles score 0, as everywhere.
#' @return A data frame with one row per variant, in input order: `seqname`,
#'   `pos`, `ref`, `alt`, then
#'   * `score_before`, `score_after`: among the windows the variant can
#'     change, the window mean of largest magnitude, with its sign (the
#'     positive one on a tie of magnitude); `NA` for a sequence shorter than
#'     the window;
#'   * `delta`: `score_after - score_before`;
#'   * `max_before`, `max_after`: the `max_score` of largest magnitude among
#'     the G4s the variant touches (below) in the reference and in the
#'     alternate sequence, with its sign (positive on a tie), `NA` for none;
#'   * `effect`, one of `"lost"`, `"gained"`, `"weakened"`,
#'     `"strengthened"`, `"unchanged"` and `"none"` (below);
#'   * `regions_before`, `regions_after`: the G4s the variant touches, as
#'     `"start-end:strand"` (1-based, in the reference and in the alternate
#'     sequence), comma-separated, `""` for none.
#'
#' @section Effects:
#' An effect follows the G4s a variant touches, not where region edges fall.
#' Positions map between the reference and the alternate sequence: bases
#' before the allele keep their position, bases after it shift by
#' `nchar(alt) - nchar(ref)`, and a region's start (end) inside the allele
#' maps to the other allele's first (last) base. On each strand:
#' * `Rb`, the G4s before: the reference regions overlapping the ref
#'   allele's bases, and the reference regions overlapping the mapped-back
#'   span of any alternate region that overlaps the alt allele's bases;
#' * `Ra`, the G4s after: the alternate regions overlapping the alt allele's
#'   bases, and those overlapping the mapped span of a reference region that
#'   overlaps the ref allele's bases.
#'
#' The strand's outcome is `"none"` if both are empty, `"lost"` if only `Ra`
#' is, `"gained"` if only `Rb` is, and otherwise `"weakened"`,
#' `"strengthened"` or `"unchanged"` as the largest `|max_score|` in `Ra` is
#' lower than, higher than or equal to the largest in `Rb`. `effect` is the
#' first of `"lost"`, `"gained"`, `"weakened"`, `"strengthened"`,
#' `"unchanged"`, `"none"` that either strand has: a G4 that moves to the
#' other strand is `"lost"`, one that grows over the allele is
#' `"strengthened"` or `"unchanged"`, and a change at the edge of an intact
#' G4 that only moves the edge is `"unchanged"`.
#'
#'   A `ref` that does not match the reference at `pos` (ignoring case) is an
#'   error of class `tarnwell_ref_mismatch` (and `tarnwell_error`); unknown
#'   `seqname`s, positions outside the sequence and empty or non-base
#'   alleles are errors of class `tarnwell_bad_argument`.
#' @family G4 analysis
#' @examples
#' ref <- c(chr1 = paste0("ATATAT", "GGGTTAGGGTTAGGGTTAGGG", "ATATATATATAT"))
#' variants <- data.frame(seqname = "chr1", pos = c(8, 17, 30),
#'                        ref = c("G", "T", "A"), alt = c("A", "TGGG", "G"))
#' tarn_variants(ref, variants, window = 15)
#' @export
tarn_variants <- function(x, variants, window = 25L, threshold = 1.5, ignore_case = TRUE,
                          BPPARAM = NULL) {
  call <- sys.call()
  src <- sequence_source(x, call)
  window <- check_window(window, call)
  threshold <- check_threshold(threshold, call)
  ignore_case <- check_flag(ignore_case, "ignore_case", call)
  BPPARAM <- check_bpparam(BPPARAM, call)
  v <- variant_table(variants, call)
  n <- length(v$pos)
  seqnames <- unique_seq_names(src$names, length(src$lengths), call)
  k <- match(v$seqname, seqnames)
  if (anyNA(k)) {
    bad <- unique(v$seqname[is.na(k)])
    abort_argument("variants", "variants on the sequences of `x`",
                   sprintf("%d variant%s on unknown sequence%s (%s)", sum(is.na(k)), if (sum(is.na(k)) > 1) "s" else "",
                           if (length(bad) > 1) "s" else "", paste(encodeString(utils::head(bad, 3), quote = '"'), collapse = ", ")))
  }
  check_variant_rows(v, k, src$lengths)
  opts <- c(window, sum_bound(threshold, window), ignore_case)
  # one task per sequence with variants, in the order of the sequences
  groups <- if (n && min(k) == max(k)) stats::setNames(list(seq_len(n)), k[[1L]]) else split(seq_len(n), k)
  tasks <- lapply(names(groups), function(g) list(seq = as.integer(g), rows = groups[[g]]))
  parts <- if (!is.null(src$fasta) && (is.null(BPPARAM) || !fasta_seekable(src$fasta))) {
    # one pass over the file, one record held at a time
    seqs <- vapply(tasks, `[[`, 0L, "seq")
    fasta_each(src$fasta, seqs, function(k, s) variants_one(s, v, tasks[[match(k, seqs)]]$rows, opts))
  } else if (is.null(BPPARAM)) {
    lapply(tasks, function(task) variants_one(src$get(task$seq), v, task$rows, opts))
  } else {
    payload <- lapply(tasks, function(task) c(task, list(s = if (is.null(src$fasta)) src$get(task$seq))))
    run_tasks(payload, variants_remote, fasta = src$fasta, v = v, opts = opts, BPPARAM = BPPARAM)
  }
  res <- if (length(tasks) == 1L) parts[[1L]] else variant_rows(parts, tasks, n)
  if (!all(res$ref_ok)) {
    i <- which(!res$ref_ok)
    shown <- utils::head(i, 3)
    abort_tarnwell(sprintf("%d variant%s do%s not match the reference at `pos`: %s%s.", length(i),
                           if (length(i) > 1) "s" else "", if (length(i) > 1) "" else "es",
                           paste(sprintf("row %d (%s:%s, ref %s)", shown, v$seqname[shown], whole_text(v$pos[shown]),
                                         v$ref[shown]), collapse = ", "),
                           if (length(i) > 3) ", ..." else ""),
                   "tarnwell_ref_mismatch", rows = i)
  }
  v$pos <- as.numeric(v$pos)
  structure(c(v, res[names(effect_columns)]), class = "data.frame", row.names = .set_row_names(n))
}

# The columns tarn_variants() adds to the variants, as the native analyser
# returns them (besides ref_ok, whether each ref matches the reference).
effect_columns <- list(score_before = numeric(0), score_after = numeric(0), delta = numeric(0),
                       max_before = numeric(0), max_after = numeric(0), effect = character(0),
                       regions_before = character(0), regions_after = character(0))

# The results of several sequences' variants, put back in the rows of the
# variant table (n rows).
variant_rows <- function(parts, tasks, n) {
  cols <- c(names(effect_columns), "ref_ok")
  res <- lapply(c(effect_columns, ref_ok = list(logical(0))), function(proto) vector(typeof(proto), n))
  for (j in seq_along(tasks)) {
    for (col in cols) res[[col]][tasks[[j]]$rows] <- parts[[j]][[col]]
  }
  res
}

variants_remote <- function(task, fasta, v, opts) {
  s <- if (is.null(fasta)) task$s else fasta_source(fasta)$get(task$seq)
  variants_one(s, v, task$rows, opts)
}

# The variants in `rows` of one reference sequence, natively: one scan of the
# reference for its regions, then each variant's neighbourhood.
variants_one <- function(s, v, rows, opts) {
  pick <- function(x) if (length(rows) == length(x)) x else x[rows]
  res <- .Call(scan_lib$variants, s, as.integer(pick(v$pos)), pick(v$ref), pick(v$alt), as.numeric(opts))
  if (!res$ascii) abort_argument("x", "plain ASCII sequence text", "non-ASCII text")
  res
}

# Whole-number positions, alleles of bases and each ref inside its sequence
# (seq indexes lengths), checked natively in one pass.
check_variant_rows <- function(v, seq, lengths, call = sys.call(-1L)) {
  bad <- .Call(scan_lib$check_variants, v$pos, v$ref, v$alt, seq, as.numeric(lengths))
  if (bad[[1]]) abort_argument("variants", "whole-number positions in `pos`", describe(v$pos), call)
  if (bad[[2]] || bad[[3]]) {
    col <- if (bad[[2]]) "ref" else "alt"
    i <- if (bad[[2]]) bad[[2]] else bad[[3]]
    abort_argument("variants", sprintf("bases (IUPAC letters) in every `%s`", col),
                   sprintf("%s in row %d", describe(v[[col]][[i]]), i), call)
  }
  if (bad[[4]]) {
    i <- bad[[5]]
    abort_argument("variants", "variants whose `ref` lies inside its sequence",
                   sprintf("%d outside (the first: row %d, %s:%s)", bad[[4]], i, v$seqname[[i]], whole_text(v$pos[[i]])), call)
  }
}

# The variants as a list of seqname, pos, ref and alt, checked for form.
variant_table <- function(variants, call = sys.call(-1L)) {
  if (methods::is(variants, "GRanges")) {
    meta <- as.data.frame(S4Vectors::mcols(variants))
    allele <- function(name) {
      if (name %in% names(meta)) return(as.character(meta[[name]]))
      if (methods::.hasSlot(variants, name)) return(as.character(methods::slot(variants, name)))
      abort_argument("variants", sprintf("a GRanges with a `%s` column", name), "none", call)
    }
    variants <- data.frame(seqname = as.character(GenomicRanges::seqnames(variants)),
                           pos = BiocGenerics::start(variants), ref = allele("ref"), alt = allele("alt"),
                           stringsAsFactors = FALSE)
  }
  needed <- c("seqname", "pos", "ref", "alt")
  if (!is.data.frame(variants) || !all(needed %in% names(variants))) {
    abort_argument("variants", "a data frame with columns seqname, pos, ref and alt (or a GRanges)",
                   describe(variants), call)
  }
  # whole numbers, checked with the alleles (check_variant_rows())
  if (!is.numeric(variants$pos)) {
    abort_argument("variants", "whole-number positions in `pos`", describe(variants$pos), call)
  }
  list(seqname = as.character(variants$seqname), pos = variants$pos, ref = as.character(variants$ref),
       alt = as.character(variants$alt))
}
