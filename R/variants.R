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
#' then reads only its neighbourhood (the changed windows and a window's
#' length around them) and takes the rest of the regions it touches from the
#' reference's scan, so the answer is that of splicing the allele in and
#' scanning the whole alternate sequence, at a fraction of the cost, and a
#' variant inside a G4 region of a million bases costs about as much as one
#' in a short region.
#'
#' Variants come as they are: a VCF file, a `VCF` object, its
#' `rowRanges()`, a VRanges, a GRanges or a data frame. A site with several
#' ALT alleles gives one row per ALT. Symbolic or missing ALTs (`<DEL>`,
#' `<INS:ME>`, `*`, `.`, breakends, `NA`, and an empty `""`, which is how
#' VariantAnnotation reads a missing one) cannot be spliced in: their rows
#' have `NA` scores and effect, with one warning (class
#' `tarnwell_symbolic_alt`) that counts them.
#'
#' A `ref` that does not match the reference at `pos` (ignoring case) is an
#' error of class `tarnwell_ref_mismatch` (and `tarnwell_error`): it means
#' the wrong genome. Unknown `seqname`s, positions outside the sequence, an
#' empty or missing `ref` and alleles with other than bases are errors of
#' class `tarnwell_bad_argument`.
#'
#' @inheritParams tarn_hits
#' @param variants The variants: a data frame with columns `seqname`, `pos`
#'   (1-based), `ref` and `alt` in VCF style (bases; an indel carries its
#'   anchor base, e.g. `ref = "AG", alt = "A"`) and, if it has one, an `id`
#'   (or `ID`) column that is kept; a VCF file (`.vcf`, `.vcf.gz`, `.vcf.bgz`)
#'   or `VCF` object, read through VariantAnnotation; a GRanges whose `ref` and
#'   `alt` (or VCF-style `REF` and `ALT`, one or several per site) are
#'   metadata columns; or a VRanges. Variants from ranges keep their names as
#'   `id`. `N` and IUPAC codes in alleles score 0, as everywhere.
#' @return A data frame with one row per variant (per ALT allele), in input
#'   order: `seqname`, `pos`, `id` (when the input has one), `ref`, `alt`,
#'   then
#'   * `score_before`, `score_after`: among the windows the variant can
#'     change, the window mean of largest magnitude, with its sign (the
#'     positive one on a tie of magnitude); `NA` for a sequence shorter than
#'     the window;
#'   * `delta`: the change of G4 propensity, in magnitude, on the strand of
#'     the stronger of the two windows: `score_after - score_before` when
#'     that window is positive (a G-rich `"+"` window), `score_before -
#'     score_after` when it is negative (C-rich, a G4 on the `"-"` strand).
#'     Negative means weaker, on either strand: a C>T that takes a `"-"` G4's
#'     strongest window from -2.00 to -1.68 has `delta` -0.32;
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
#' is, `"gained"` if only `Rb` is, and otherwise `"weakened"` or
#' `"strengthened"` as `Ra` is weaker or stronger than `Rb`, compared by
#' 1. the largest `|max_score|` (the strongest window),
#' 2. where that is equal, the bases the G4s cover (a G4 that shrinks is
#'    weaker, one that grows stronger),
#' 3. where those are equal too, the sum of their run scores in magnitude
#'    (a G4 whose region mean drops is weaker);
#'
#' and `"unchanged"` when all three are equal: the same G4s, as strong.
#' `effect` is the first of `"lost"`, `"gained"`, `"weakened"`,
#' `"strengthened"`, `"unchanged"`, `"none"` that either strand has: a G4
#' that moves to the other strand is `"lost"`, and a G>A that breaks the
#' first G run of a G4 (its region shrinks from 7-27 to 13-27 while its
#' strongest window stays) is `"weakened"`.
#'
#' @section Speed:
#' Each reference sequence is scanned once; each variant then rescores only
#' the bases near its allele. For a sequence of a million bases or more with
#' thousands of variants, a second thread scans the sequence while R's own
#' works out the variants far from any kept window, which need no scan, and
#' both then share the rest; the results are the same either way.
#' `options(tarnwell.variant_threads = FALSE)` keeps the work on R's thread.
#' Several sequences in memory are analysed side by side, one on each of
#' the two threads. With a `MulticoreParam()`, the work stays in this
#' process too: its workers would be copies of this process, sent the
#' variants and sending their effects back, which costs several times the
#' analysis. Sequences in memory are then analysed on as many threads as it
#' has workers, and a FASTA file's records one after another as the file is
#' read (`options(tarnwell.fasta_threads = FALSE)` gives the workers).
#' Other back ends take one task per sequence.
#'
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
  fasta <- inherits(x, "tarnwell_fasta")
  src <- if (!fasta) sequence_source(x, call)
  opts <- variant_options(window, threshold, ignore_case, call)
  BPPARAM <- check_bpparam(BPPARAM, call)
  if (fasta) {
    # a FASTA file read in one pass is listed by that pass (effects_in_pass())
    src <- if (variants_in_one_pass(x, BPPARAM)) list(fasta = x, unlisted = TRUE) else sequence_source(x, call)
  }
  v <- variant_table(variants, call)
  variant_effects(src, v, opts, BPPARAM, call)
}

# The analyser's options: window, the smallest kept window sum, case rule.
variant_options <- function(window, threshold, ignore_case, call) {
  window <- check_window(window, call)
  threshold <- check_threshold(threshold, call)
  scan_options(window, sum_bound(threshold, window), ignore_case = check_flag(ignore_case, "ignore_case", call))
}

# The effects of the variants v (variant_table()) on the sequences of src,
# as tarn_variants() returns them. Rows with a symbolic or missing ALT get
# NA, with one warning.
variant_effects <- function(src, v, opts, BPPARAM, call) {
  n <- length(v$pos)
  v$pos <- as.numeric(v$pos)
  # the rows of symbolic alleles (<DEL>, <INS:ME>), the spanning deletion
  # *, missing ones (., "", NA) and breakends, found natively: a regular
  # expression over a million alleles costs more than the analysis
  symbolic <- as.integer(native("symbolic_alts", v$alt))
  if (length(symbolic)) {
    k <- length(symbolic)
    warning(structure(class = c("tarnwell_symbolic_alt", "warning", "condition"), list(
      message = sprintf("%s with a symbolic or missing ALT (such as <DEL>, * or .) %s NA effects.",
                        count_of(k, "variant"), if (k > 1) "have" else "has"),
      call = call, rows = symbolic)))
  }
  keep <- if (length(symbolic)) seq_len(n)[-symbolic] else seq_len(n)
  w <- if (length(keep) == n) v else lapply(v[c("seqname", "pos", "ref", "alt")], `[`, keep)
  # a MulticoreParam's workers would be forks of this process, sent the
  # variants and sending their effects back, which costs several times the
  # analysis: they become threads of this process, each analysing a
  # sequence of its own
  pool <- 1L
  if (fasta_threads(BPPARAM)) {
    pool <- workers_as_threads(BPPARAM, 1L)
    BPPARAM <- NULL
  }
  res <- effects_of(src, w, opts, BPPARAM, call, rows = keep, pool = pool)
  if (length(keep) < n) {
    kept <- res
    res <- lapply(effect_columns, function(proto) rep(methods::as(NA, typeof(proto)), n))
    for (col in names(res)) res[[col]][keep] <- kept[[col]]
  }
  out <- c(v[c("seqname", "pos")], v[names(v) %in% c("id", "ID")], v[c("ref", "alt")], res[names(effect_columns)])
  structure(out, class = "data.frame", row.names = .set_row_names(n))
}

# The effects of the variants w (none symbolic) on the sequences of src;
# `rows` are their rows in the user's table, for messages. With `pool`
# above 1, sequences in memory are analysed that many at a time, each on a
# thread.
effects_of <- function(src, v, opts, BPPARAM, call, rows, pool = 1L) {
  if (isTRUE(src$unlisted)) return(effects_in_pass(src$fasta, v, opts, call, rows))
  n <- length(v$pos)
  k <- variant_seqs(src, v, call)
  check <- function() check_variant_rows(v, k, src$lengths, rows, call)
  # one task per sequence with variants, in the order of the sequences
  groups <- if (n && (length(k) == 1L || min(k) == max(k))) stats::setNames(list(seq_len(n)), k[[1L]]) else split(seq_len(n), k)
  # (by position: a lookup by name per group costs a pass over the names)
  tasks <- Map(function(g, rows) list(seq = as.integer(g), rows = rows), names(groups), groups, USE.NAMES = FALSE)
  # a reference a source gives in pieces (a Biostrings set, a 2bit file)
  # comes as raw bytes, never as a string
  reference <- function(k) if (!is.null(src$piece)) src$piece(k, 1, src$lengths[[k]]) else src$get(k)
  if (length(tasks) == 1L && is.null(src$fasta) && is.null(BPPARAM)) {
    # one sequence in memory: the analysis refuses rows that are no
    # variants of it, and only then do the checks find what is wrong with
    # them, which spares a pass over the table
    return(with_ref_check(variants_one(reference(tasks[[1L]]$seq), v, tasks[[1L]]$rows, opts, on_error = check,
                                       call = call),
                          v, rows, call))
  }
  check()
  parts <- if (!is.null(src$fasta) && (is.null(BPPARAM) || !fasta_seekable(src$fasta))) {
    # one pass over the file, one record held at a time
    seqs <- vapply(tasks, `[[`, 0L, "seq")
    task_of <- integer(max(seqs, 0))
    task_of[seqs] <- seq_along(seqs)
    fasta_each(src$fasta, seqs, function(k, job) variants_one(job, v, tasks[[task_of[[k]]]]$rows, opts, call = call),
               call, text = FALSE, scan = c(opts, threads = variant_threads()))
  } else if (is.null(BPPARAM) && length(tasks) > 1L && isTRUE(src$in_place)) {
    # several strings in memory: one native call, the sequences side by side
    threads <- if (pool > 1L) pool else variant_threads()
    variants_each(src$get(vapply(tasks, `[[`, 0L, "seq")), v, lapply(tasks, `[[`, "rows"), opts, threads, call)
  } else if (is.null(BPPARAM)) {
    lapply(tasks, function(task) variants_one(reference(task$seq), v, task$rows, opts, call = call))
  } else {
    payload <- lapply(tasks, function(task) c(task, list(s = if (is.null(src$remote)) src$get(task$seq))))
    run_tasks(payload, variants_remote, remote = src$remote, v = v, opts = opts, BPPARAM = BPPARAM, call = call)
  }
  with_ref_check(if (length(tasks) == 1L) parts[[1L]] else variant_rows(parts, tasks, n), v, rows, call)
}

# Each variant's sequence in src, by its seqname (one index for all when
# src has one sequence and every variant names it: the common case needs
# no table of names); a name src does not have is an error.
variant_seqs <- function(src, v, call) {
  seqnames <- unique_seq_names(src$names, length(src$lengths), call)
  one <- length(v$pos) && length(seqnames) == 1L && isTRUE(all(v$seqname == seqnames))
  k <- if (one) 1L else match(v$seqname, seqnames)
  if (anyNA(k)) abort_unknown_sequences("variants", "variant", v$seqname[is.na(k)], seqnames, call)
  k
}

# Whether the variants of FASTA file x are worked out in one pass over the
# file that lists its records as it goes (effects_in_pass()): a file whose
# records are not known yet, read by this process (no BPPARAM, a
# MulticoreParam, whose workers would be its forks, or a gzip file, which
# workers cannot enter in the middle). A stream stays refused
# by the listing: it cannot be read again should the checks need it.
variants_in_one_pass <- function(x, BPPARAM) {
  inherits(x, "tarnwell_fasta") && is.null(fasta_known(x)) && fasta_compression(x) != "stream" &&
    (is.null(BPPARAM) || !fasta_seekable(x) || fasta_threads(BPPARAM))
}

# The effects of the variants v on the records of FASTA file x that they
# name, each record read (and scanned) whole as the file is read, its rows
# worked out as it comes; the records' names and lengths are kept as the
# listing would keep them, which spares a pass over the file. The checks
# are those of effects_of(), with the same errors: should the analyser
# refuse a row, the file is listed and the rows checked against it; should
# a name not be met (or a record have none, and so be called by its
# position), effects_of() takes the listed file.
effects_in_pass <- function(x, v, opts, call, rows) {
  n <- length(v$pos)
  names <- if (n && isTRUE(all(v$seqname == v$seqname[[1L]]))) v$seqname[[1L]] else unique(v$seqname)
  # the reader matches names byte for byte: other names (none, NA, not
  # ASCII) are matched by R, against the listed file
  if (!n || anyNA(names) || any(grepl("[^ -~]", names, useBytes = TRUE))) {
    return(effects_of(fasta_source(x, call), v, opts, NULL, call, rows))
  }
  groups <- if (length(names) == 1L) list(seq_len(n)) else split(seq_len(n), match(v$seqname, names))
  listed_check <- function() {
    src <- fasta_source(x, call)
    check_variant_rows(v, variant_seqs(src, v, call), src$lengths, rows, call)
  }
  path <- fasta_path(x)
  job <- native("fasta_text", path, fasta_stamp(x), fasta_span(x), names, NULL, c(opts, threads = variant_threads()),
                path = path, call = call)
  on.exit(native("fasta_free", job))
  # each record's results go into their rows as they come (not all
  # records' results held first, and then the rows)
  res <- if (length(names) > 1L) empty_rows(n)
  seen <- logical(length(names))
  repeat {
    got <- native("fasta_next", job, FALSE, path = path, call = call)
    if (is.null(got)) break
    j <- match(got$name, names)
    part <- variants_one(job, v, groups[[j]], opts, on_error = listed_check, call = call)
    if (length(names) > 1L) {
      for (col in names(res)) res[[col]][groups[[j]]] <- part[[col]]
    } else {
      res <- part
    }
    rm(part)
    seen[[j]] <- TRUE
  }
  listed <- native("fasta_listed", job)
  fasta_remember(x, listed, call)
  if (!all(seen) || !all(nzchar(listed$names))) {
    return(effects_of(fasta_source(x, call), v, opts, NULL, call, rows))
  }
  with_ref_check(res, v, rows, call)
}

# The analyser's results res of the variants v, after checking that each
# ref matches the reference.
with_ref_check <- function(res, v, rows, call) {
  if (!all(res$ref_ok)) {
    i <- which(!res$ref_ok)
    shown <- utils::head(i, 3)
    abort_tarnwell(sprintf("%s do%s not match the reference at `pos`: %s%s.", count_of(length(i), "variant"),
                           if (length(i) > 1) "" else "es",
                           paste(sprintf("row %d (%s:%s, ref %s)", rows[shown], v$seqname[shown],
                                         whole_text(v$pos[shown]), v$ref[shown]), collapse = ", "),
                           if (length(i) > 3) ", ..." else ""),
                   "tarnwell_ref_mismatch", call, rows = rows[i])
  }
  res
}

# The columns tarn_variants() adds to the variants, as the native analyser
# returns them (besides ref_ok, whether each ref matches the reference).
effect_columns <- list(score_before = numeric(0), score_after = numeric(0), delta = numeric(0),
                       max_before = numeric(0), max_after = numeric(0), effect = character(0),
                       regions_before = character(0), regions_after = character(0))

# The effect labels, in the order a variant takes the first of (the native
# analyser's order).
effect_labels <- c("lost", "gained", "weakened", "strengthened", "unchanged", "none")

# The results of several sequences' variants, put back in the rows of the
# variant table (n rows).
variant_rows <- function(parts, tasks, n) {
  # a column at a time, not a sequence at a time: thousands of sequences
  # (promoters) would cost an assignment each
  at <- unlist(lapply(tasks, `[[`, "rows"), use.names = FALSE)
  res <- empty_rows(n)
  for (col in names(res)) res[[col]][at] <- unlist(lapply(parts, `[[`, col), use.names = FALSE)
  res
}

# The analyser's columns for n variants, to be filled in place.
empty_rows <- function(n) lapply(c(effect_columns, ref_ok = list(logical(0))), function(proto) vector(typeof(proto), n))

variants_remote <- function(task, remote, v, opts) {
  s <- if (is.null(remote)) task$s else sequence_source(remote)$get(task$seq)
  variants_one(s, v, task$rows, opts)
}

# The variants in `rows` of one reference sequence, natively: one scan of the
# reference for its regions, then each variant's neighbourhood. The
# reference is a string, or a FASTA reading job that holds the record
# (fasta_each(text = FALSE)). `on_error` runs when the analyser refuses a
# variant (and may raise an error of its own that says why).
variants_one <- function(s, v, rows, opts, on_error = function() NULL, call = sys.call(-1L)) {
  pick <- function(x) if (length(rows) == length(x)) x else x[rows]
  opts$threads <- variant_threads()
  routine <- if (typeof(s) == "externalptr") "fasta_variants" else "variants"
  res <- withCallingHandlers(native(routine, s, pick(v$pos), pick(v$ref), pick(v$alt), opts),
                             error = function(e) on_error())
  if (!res$ascii) abort_argument("x", "plain ASCII sequence text", "non-ASCII text", call)
  res
}

# The variants in rows[[k]] of each sequence s[[k]] (strings in memory),
# the sequences analysed side by side on `threads` threads, one each.
variants_each <- function(s, v, rows, opts, threads, call) {
  picks <- lapply(c(pos = "pos", ref = "ref", alt = "alt"), function(col) lapply(rows, function(r) v[[col]][r]))
  opts$threads <- threads
  res <- native("variants_each", as.list(s), picks$pos, picks$ref, picks$alt, opts)
  if (!all(vapply(res, `[[`, NA, "ascii"))) abort_argument("x", "plain ASCII sequence text", "non-ASCII text", call)
  res
}

# The analysis runs on two threads (the reference's scan beside the first
# rows, or beside the reading of a FASTA record), unless
# options(tarnwell.variant_threads = FALSE).
variant_threads <- function() if (isTRUE(getOption("tarnwell.variant_threads", TRUE))) 2L else 1L

# Whole-number positions, alleles of bases and each ref inside its sequence
# (seq indexes lengths), checked natively in one pass; rows are the rows of
# the user's table, for messages.
check_variant_rows <- function(v, seq, lengths, rows, call) {
  bad <- native("check_variants", v$pos, v$ref, v$alt, seq, as.numeric(lengths))
  if (bad[[1]]) abort_argument("variants", "whole-number positions in `pos`", describe(v$pos), call)
  if (bad[[2]] || bad[[3]]) {
    col <- if (bad[[2]]) "ref" else "alt"
    i <- if (bad[[2]]) bad[[2]] else bad[[3]]
    abort_argument("variants", sprintf("bases (IUPAC letters) in every `%s`", col),
                   sprintf("%s in row %d", describe(v[[col]][[i]]), rows[[i]]), call)
  }
  if (bad[[4]]) {
    i <- bad[[5]]
    abort_argument("variants", "variants whose `ref` lies inside its sequence",
                   sprintf("%d outside (the first: row %d, %s:%s)", bad[[4]], rows[[i]], v$seqname[[i]],
                           whole_text(v$pos[[i]])), call)
  }
}

# The variants as a list of seqname, pos, (id,) ref and alt, checked for
# form, one element per ALT allele.
variant_table <- function(variants, call = sys.call(-1L)) {
  if (is_vcf_path(variants)) variants <- read_vcf(variants, call)
  if (methods::is(variants, "VCF")) variants <- SummarizedExperiment::rowRanges(variants)
  if (methods::is(variants, "GRanges")) variants <- range_variants(variants, call)
  needed <- c("seqname", "pos", "ref", "alt")
  if (!is.data.frame(variants) || !all(needed %in% names(variants))) {
    abort_argument("variants", "a data frame with columns seqname, pos, ref and alt, a VCF file or a GRanges",
                   describe(variants), call)
  }
  # whole numbers, checked with the alleles (check_variant_rows())
  if (!is.numeric(variants$pos)) {
    abort_argument("variants", "whole-number positions in `pos`", describe(variants$pos), call)
  }
  v <- list(seqname = as.character(variants$seqname), pos = variants$pos, ref = as.character(variants$ref),
            alt = as.character(variants$alt))
  id <- intersect(c("id", "ID"), names(variants))
  if (length(id)) v[[id[[1L]]]] <- variants[[id[[1L]]]]
  attr(v, "site") <- attr(variants, "site")  # each row's VCF record, for writing VCF
  v
}

is_vcf_path <- function(x) {
  is.character(x) && length(x) == 1L && !is.na(x) && grepl("[.]vcf([.]b?gz)?$", x, ignore.case = TRUE)
}

read_vcf <- function(path, call) {
  check_installed("VariantAnnotation", call)
  if (!file.exists(path)) {
    abort_argument("variants", "a data frame, ranges or an existing VCF file",
                   sprintf("%s, which does not exist", encodeString(path, quote = '"')), call)
  }
  tryCatch(VariantAnnotation::readVcf(path),
           error = function(e) abort_tarnwell(sprintf("Could not read the VCF file %s: %s",
                                                      encodeString(path, quote = '"'), conditionMessage(e)),
                                              "tarnwell_bad_vcf", call))
}

# The IDs of variant ranges: their names, but NA where VariantAnnotation
# made the name up for a record without an ID ("chrom:pos_REF/ALT").
# Only names of that form (with "_" and "/") are compared with the made-up
# name, so that a VCF with real IDs costs no text per record.
vcf_ids <- function(gr) {
  id <- names(gr)
  meta <- S4Vectors::mcols(gr)
  if (is.null(id) || !all(c("REF", "ALT") %in% colnames(meta))) return(id)
  maybe <- which(grepl("_", id, fixed = TRUE) & grepl("/", id, fixed = TRUE))
  if (!length(maybe)) return(id)
  gr <- gr[maybe]
  meta <- S4Vectors::mcols(gr)
  alt <- meta$ALT
  alt <- if (methods::is(alt, "List")) S4Vectors::unstrsplit(methods::as(alt, "CharacterList"), ",")
         else as.character(alt)
  made <- sprintf("%s:%d_%s/%s", as.character(GenomicRanges::seqnames(gr)), BiocGenerics::start(gr),
                  as.character(meta$REF), alt)
  id[maybe[id[maybe] == made]] <- NA_character_
  id
}

# Variants of ranges: a VRanges (its ref() and alt()), or a GRanges with
# metadata columns ref and alt, or REF and ALT as rowRanges() of a VCF gives
# them (ALT: several per site, each a row). Names become the id column.
range_variants <- function(gr, call) {
  meta <- S4Vectors::mcols(gr)
  if (methods::is(gr, "VRanges")) {
    ref <- VariantAnnotation::ref(gr)
    alt <- VariantAnnotation::alt(gr)
  } else {
    pick <- function(names) {
      hit <- intersect(names, colnames(meta))
      if (!length(hit)) {
        abort_argument("variants", sprintf("a GRanges with a `%s` column", names[[1L]]), "none", call)
      }
      meta[[hit[[1L]]]]
    }
    ref <- pick(c("ref", "REF"))
    alt <- pick(c("alt", "ALT"))
  }
  ref <- as.character(ref)
  site <- seq_along(gr)
  if (methods::is(alt, "List") || is.list(alt)) {
    # one row per ALT; a site without any keeps one row, missing
    count <- S4Vectors::elementNROWS(alt)
    alt <- as.character(unlist(alt, use.names = FALSE))
    if (any(count == 0L)) {
      filled <- rep(NA_character_, length(gr))
      at <- which(count > 0L)
      out <- as.list(filled)
      out[at] <- split(alt, rep(at, count[at]))
      count <- pmax(count, 1L)
      alt <- unlist(out, use.names = FALSE)
    }
    site <- rep(site, count)
  } else {
    alt <- as.character(alt)
  }
  alt[!is.na(alt) & alt == ""] <- "."  # VariantAnnotation reads a missing ALT as ""
  out <- data.frame(seqname = as.character(GenomicRanges::seqnames(gr))[site],
                    pos = BiocGenerics::start(gr)[site], ref = ref[site], alt = alt, stringsAsFactors = FALSE)
  if (!is.null(names(gr))) out$id <- vcf_ids(gr)[site]
  attr(out, "site") <- site
  out
}
