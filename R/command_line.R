#' The command line
#'
#' `tarn_command_line()` is the `tarnwell` command installed with the package
#' (`system.file("exec", "tarnwell", package = "Tarnwell")`), which calls it
#' with its arguments: G4 regions as BED and window-score tracks from a FASTA
#' file, variant effects from a VCF, and the web app. Run `tarnwell --help`
#' for the options. Every output is written whole or not at all, two outputs
#' on one path (or an output over the input) are refused, and errors name
#' the command line's own options.
#'
#' @param args The arguments, as the shell gives them.
#' @return The exit status, invisibly: 0 on success, 1 on any error (after
#'   printing `tarnwell: ` and the reason on standard error).
#' @family G4 analysis
#' @examples
#' fa <- system.file("extdata", "dm3_upstream.fa", package = "Tarnwell")
#' status <- tarn_command_line(c(fa, "--window", "25", "--quiet"))
#' @export
tarn_command_line <- function(args = commandArgs(trailingOnly = TRUE)) {
  status <- tryCatch({
    cli_dispatch(as.character(args))
    0L
  }, tarnwell_cli_error = function(e) {
    cli_say(conditionMessage(e))
    1L
  }, error = function(e) {
    cli_say(cli_message(e))
    1L
  })
  invisible(status)
}

cli_usage <- "Usage: tarnwell FASTA [options]
       tarnwell variants FASTA VCF [-o OUT.vcf[.gz]] [--tsv FILE] [options]
       tarnwell profile FASTA --around BED [--tsv FILE] [--plot FILE] [options]
       tarnwell app [--port N]

Finds G-quadruplex regions on both strands of every record of FASTA (plain,
gzip or bgzip; - for standard input) and writes them as BED, and/or writes
the window scores as a track.

Options (--name VALUE or --name=VALUE):
  --bed FILE          write the regions as BED6 to FILE (- for standard output;
                      FILE.gz is written gzip-compressed)
  --track FILE        write window scores to FILE (.bedGraph, .bg or .bw)
  --within FILE       scan only the ranges of the BED file FILE (promoters,
                      peaks, genes); --bed then holds the regions found in
                      them, each once, in genome coordinates
  --whole             with --within: the genome's whole regions that overlap
                      each range, not the regions of its bases alone
  --summary FILE      with --within: one tab-separated line per range (its
                      regions on each strand, the strongest, the share of
                      its bases in regions); - for standard output,
                      FILE.gz gzip-compressed
  --window N          window length in bases (default 25)
  --threshold X       smallest absolute window mean kept, above 0, at most 4
                      (default 1.5; 1.2 is sensitive, 2.0 strict)
  --step N            bases between track values (default 1)
  --no-refine         report fused window spans, not refined regions
  --case-sensitive    score lower-case (soft-masked) g and c as 0
  --workers N         records read and scanned in parallel by N processes
                      (G4 regions of a plain or bgzip file: N threads),
                      1 to the number of cores (default 1; needs BiocParallel;
                      a plain gzip file is read by one process)
  --quiet             no progress or summary on standard error
  --version           show the version
  -h, --help          show this help

With neither --bed nor --track, the regions are written as BED to standard
output.

tarnwell variants works out how each variant of VCF (.vcf, .vcf.gz) changes
the G4s of FASTA (see ?tarn_variants in R), and writes
  -o FILE             the VCF with INFO fields TARN_EFFECT, TARN_DELTA,
                      TARN_MAX_BEFORE and TARN_MAX_AFTER (FILE.gz: bgzip
                      with a tabix index)
  --tsv FILE          the effects as a tab-separated table (- for standard
                      output, the default without -o; FILE.gz is written
                      gzip-compressed)
with --window, --threshold, --case-sensitive, --workers and --quiet as above.

tarnwell profile works out the G4 profile around the ranges of the BED file
(see ?tarn_profile in R: positions in each range's direction from its 5'
end, on its own strand and on the other), and writes
  --tsv FILE          the profile as a tab-separated table (- for standard
                      output, the default without --plot)
  --plot FILE         the figure, as PDF or PNG (by the name's ending)
  --flank N           bases on each side of the anchor (default 1000)
  --bin N             bases in a bin (default 10)
  --shuffles N        also the profile of N dinucleotide shuffles (default 0)
with --window, --threshold, --case-sensitive and --quiet as above.

tarnwell app starts the web app (needs the R package shiny) and prints its
address; --port N listens on port N (default: a free one).

Every output is written whole or not at all; two outputs on one path are
refused. The exit status is 0 on success and 1 on any error."

# A line on standard error, "tarnwell: " first.
cli_say <- function(...) cat("tarnwell: ", ..., "\n", sep = "", file = stderr())

# An error of the command line itself: its message is printed as it is.
cli_fail <- function(...) {
  stop(structure(class = c("tarnwell_cli_error", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

# The message of an error raised by the package's functions, in the command
# line's terms: their arguments become the options and files that set them.
cli_message <- function(e) {
  msg <- conditionMessage(e)
  fun <- if (is.call(conditionCall(e))) as.character(conditionCall(e)[[1L]])[[1L]] else ""
  file <- switch(fun, tarn_write_bed = "--bed", tarn_write_track = "--track", tarn_write_vcf = "-o", "FILE")
  names <- c("sequences of `x`" = "records of FASTA", "`x`" = "FASTA", "`variants`" = "VCF",
             "`window`" = "--window", "`threshold`" = "--threshold", "`step`" = "--step", "`within`" = "--within",
             "`BPPARAM`" = "--workers", "`file`" = file, "`pos`" = "POS", "`ref`" = "REF", "`alt`" = "ALT")
  for (k in seq_along(names)) msg <- gsub(names(names)[[k]], names[[k]], msg, fixed = TRUE)
  msg
}

cli_dispatch <- function(args) {
  if (!length(args)) {
    cat(cli_usage, "\n", file = stderr())
    cli_fail("no FASTA file given (see --help)")
  }
  if (any(args %in% c("-h", "--help"))) return(cat(cli_usage, "\n"))
  if (any(args == "--version")) return(cat("tarnwell", format(utils::packageVersion("Tarnwell")), "\n"))
  if (args[[1]] == "app") return(cli_app(args[-1]))
  mode <- if (args[[1]] %in% c("variants", "profile")) args[[1]] else "regions"
  o <- cli_options(if (mode != "regions") args[-1] else args, mode)
  switch(mode, variants = cli_variants(o), profile = cli_profile(o), regions = cli_regions(o))
}

cli_app <- function(rest) {
  port <- NULL
  if (length(rest)) {
    if (grepl("^--port=", rest[[1]])) rest <- c("--port", sub("^--port=", "", rest[[1]]), rest[-1])
    if (rest[[1]] != "--port" || length(rest) != 2L) cli_fail("tarnwell app takes only --port N")
    port <- suppressWarnings(as.numeric(rest[[2]]))
    if (is.na(port) || port != round(port) || port < 1 || port > 65535) {
      cli_fail("--port must be a whole number from 1 to 65535, not ", rest[[2]])
    }
  }
  if (!requireNamespace("shiny", quietly = TRUE)) cli_fail("the app needs the R package shiny (install.packages(\"shiny\"))")
  tarn_app(port = port, launch_browser = FALSE)
}

# The options of a run, as a list: the files given (fasta, vcf) and each
# option by its name without dashes.
cli_options <- function(args, mode) {
  variants <- mode == "variants"
  o <- list(window = "25", threshold = "1.5", step = "1", workers = "1", flank = "1000", bin = "10", shuffles = "0")
  flags <- c("--case-sensitive", "--quiet", if (mode == "regions") c("--no-refine", "--whole"))
  valued <- c("--window", "--threshold", "--workers",
              switch(mode, variants = c("-o", "--tsv"), profile = c("--around", "--tsv", "--plot", "--flank", "--bin",
                                                                    "--shuffles"),
                     c("--bed", "--track", "--step", "--within", "--summary")))
  i <- 1
  while (i <= length(args)) {
    a <- args[[i]]
    value <- NULL
    if (grepl("^--[^=]+=", a)) {  # --name=value
      value <- sub("^--[^=]+=", "", a)
      a <- sub("=.*$", "", a)
    }
    if (a %in% flags) {
      if (!is.null(value)) cli_fail("option ", a, " takes no value")
      o[[sub("^--?", "", a)]] <- TRUE
    } else if (a %in% valued) {
      if (is.null(value)) {
        if (i == length(args)) cli_fail("option ", a, " needs a value")
        value <- args[[i + 1]]
        i <- i + 1
      }
      o[[sub("^--?", "", a)]] <- value
    } else if (startsWith(a, "-") && a != "-") {
      cli_fail("unknown option ", a, " (see --help)")
    } else if (is.null(o$fasta)) {
      o$fasta <- a
    } else if (variants && is.null(o$vcf)) {
      o$vcf <- a
    } else {
      cli_fail(if (variants) "one FASTA and one VCF file at a time" else "one FASTA file at a time", "; got also ", a)
    }
    i <- i + 1
  }
  if (is.null(o$fasta)) cli_fail("no FASTA file given (see --help)")
  if (variants && is.null(o$vcf)) cli_fail("no VCF file given (see --help)")
  o$quiet <- isTRUE(o$quiet)
  o
}

# The value of option `name` as a number (a whole one unless whole = FALSE).
cli_number <- function(o, name, whole = TRUE) {
  v <- suppressWarnings(as.numeric(o[[name]]))
  if (is.na(v) || (whole && v != round(v))) {
    cli_fail("--", name, " must be a ", if (whole) "whole " else "", "number, not ", o[[name]])
  }
  v
}

# The BiocParallel back end for --workers, or NULL for one.
cli_workers <- function(o) {
  workers <- cli_number(o, "workers")
  cores <- max(1L, parallel::detectCores(), na.rm = TRUE)
  if (workers < 1 || workers > cores) {
    cli_fail("--workers must be a whole number from 1 to ", cores, " (this machine's cores), not ", o$workers)
  }
  if (workers == 1) return(NULL)
  if (!requireNamespace("BiocParallel", quietly = TRUE)) cli_fail("--workers needs the R package BiocParallel")
  if (.Platform$OS.type == "unix") BiocParallel::MulticoreParam(workers) else BiocParallel::SnowParam(workers)
}

# Output files (options named by `options`, "-" left out): each folder must
# exist, and no two may be one file, nor any the input, before any work.
cli_outputs <- function(o, options) {
  given <- unlist(o[options])
  given <- given[given != "-"]
  for (path in given) {
    if (!dir.exists(dirname(path))) cli_fail("cannot write ", path, ": the folder ", dirname(path), " does not exist")
  }
  inputs <- c("the FASTA file" = if (o$fasta != "-") o$fasta, "the VCF file" = o$vcf)
  paths <- c(given, inputs)
  labels <- c(paste0(ifelse(nchar(names(given)) == 1L, "-", "--"), names(given)), names(inputs))
  k <- anyDuplicated(normalizePath(paths, mustWork = FALSE))
  if (k) {
    j <- match(normalizePath(paths[[k]], mustWork = FALSE), normalizePath(paths, mustWork = FALSE))
    cli_fail(labels[[j]], " and ", labels[[k]], " name the same file, ", paths[[k]],
             ": give each output a file of its own")
  }
}

cli_profile <- function(o) {
  if (is.null(o$around)) cli_fail("tarnwell profile needs --around BED (the anchors)")
  if (!file.exists(o$around)) cli_fail("cannot read ", o$around, ": no such file")
  tsv <- if (is.null(o$plot) && is.null(o$tsv)) "-" else o$tsv
  if (!is.null(o$plot) && !grepl("[.](pdf|png)$", o$plot, ignore.case = TRUE)) {
    cli_fail("--plot must name a .pdf or .png file, not ", o$plot)
  }
  cli_outputs(c(o, list(tsv = tsv)), c("tsv", "plot"))
  shuffles <- cli_number(o, "shuffles")
  x <- tarn_fasta(if (o$fasta == "-") "/dev/stdin" else o$fasta)
  p <- tarn_profile(x, o$around, flank = cli_number(o, "flank"), bin = cli_number(o, "bin"),
                    window = cli_number(o, "window"), threshold = cli_number(o, "threshold", whole = FALSE),
                    ignore_case = !isTRUE(o[["case-sensitive"]]), background = if (shuffles > 0) "shuffle" else "none",
                    shuffles = max(1, shuffles))
  if (!is.null(tsv)) write_tsv(as.data.frame(unclass(p), stringsAsFactors = FALSE), tsv)
  if (!is.null(o$plot)) write_figure(o$plot, function() plot(p))
  if (o$quiet) return(invisible())
  cli_say(sprintf("profile of %s around the anchors of %s", count_of(attr(p, "profile")$anchors, "anchor"), o$around))
  wrote <- c(if (!identical(tsv, "-")) tsv, o$plot)
  if (length(wrote)) cli_say("wrote ", paste(wrote, collapse = ", "))
}

# A figure drawn by draw() into `file` (PDF or PNG by its name, 7 by 4
# inches), whole or not at all: drawn into a temporary file beside it and
# renamed over it.
write_figure <- function(file, draw, call = sys.call(-1L)) {
  png <- grepl("[.]png$", file, ignore.case = TRUE)
  temp <- partial_name(file, if (png) ".png" else ".pdf", 0L, call)
  remove_on_exit(temp)
  if (png) grDevices::png(temp, width = 7, height = 4, units = "in", res = 150) else grDevices::pdf(temp, width = 7, height = 4)
  ok <- FALSE
  tryCatch({
    draw()
    ok <- TRUE
  }, finally = grDevices::dev.off())
  if (ok) replace_file(temp, file, "the finished figure could not be renamed over it", call)
  invisible(file)
}

cli_variants <- function(o) {
  tsv <- if (is.null(o$o) && is.null(o$tsv)) "-" else o$tsv
  cli_outputs(c(o, list(tsv = tsv)), c("o", "tsv"))
  x <- tarn_fasta(if (o$fasta == "-") "/dev/stdin" else o$fasta)
  args <- list(x, o$vcf, window = cli_number(o, "window"), threshold = cli_number(o, "threshold", whole = FALSE),
               ignore_case = !isTRUE(o[["case-sensitive"]]), BPPARAM = cli_workers(o))
  effects <- withCallingHandlers(
    if (is.null(o$o)) do.call(tarn_variants, args) else do.call(tarn_write_vcf, c(args, file = o$o)),
    warning = function(w) {
      if (!o$quiet) cli_say(conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (!is.null(tsv)) write_tsv(effects, tsv)
  if (o$quiet) return(invisible())
  counts <- table(factor(effects$effect, effect_labels))
  cli_say(sprintf("%s: %s", count_of(nrow(effects), "variant"),
                  paste(counts[counts > 0], names(counts)[counts > 0], collapse = ", ")))
  wrote <- c(o$o, if (!identical(tsv, "-")) tsv)
  if (length(wrote)) cli_say("wrote ", paste(wrote, collapse = ", "))
}

cli_regions <- function(o) {
  from_stdin <- o$fasta == "-"
  if (from_stdin && !is.null(o$bed) && !is.null(o$track)) {
    cli_fail("standard input can be read once: give --bed or --track, not both")
  }
  if (is.null(o$within) && (!is.null(o$summary) || isTRUE(o$whole))) cli_fail("--summary and --whole need --within")
  if (!is.null(o$within) && !is.null(o$track)) cli_fail("--track covers whole records: give --within or --track, not both")
  if (!is.null(o$within) && !file.exists(o$within)) cli_fail("cannot read ", o$within, ": no such file")
  if (identical(o$bed, "-") && identical(o$summary, "-")) cli_fail("--bed and --summary cannot both go to standard output")
  bed <- if (is.null(o$bed) && is.null(o$track) && is.null(o$summary)) "-" else o$bed
  o$bed <- bed
  cli_outputs(o, c("bed", "track", "summary"))
  progress <- !o$quiet && isatty(stderr())
  x <- tarn_fasta(if (from_stdin) "/dev/stdin" else o$fasta)
  param <- cli_workers(o)
  window <- cli_number(o, "window")
  ignore_case <- !isTRUE(o[["case-sensitive"]])
  wrote <- character(0)
  if (!is.null(o$track)) {
    tarn_write_track(x, o$track, window = window, step = cli_number(o, "step"), ignore_case = ignore_case,
                     BPPARAM = param, progress = progress)
    wrote <- c(wrote, o$track)
  }
  threshold <- cli_number(o, "threshold", whole = FALSE)
  refine <- !isTRUE(o[["no-refine"]])
  if (!is.null(o$within)) {
    res <- scan_within(x, o$within, whole = isTRUE(o$whole), window = window, threshold = threshold, refine = refine,
                       ignore_case = ignore_case, progress = progress, BPPARAM = param, call = quote(tarn_hits()))
    hits <- res$hits
    # a region in several ranges is one line of the BED file
    hits <- hits[!duplicated(hits[c("seqname", "start", "end", "strand")]), ]
    hits <- hits[order(match(hits$seqname, res$names), hits$start, hits$strand != "+"), ]
    if (!is.null(bed)) tarn_write_bed(hits, bed)
    if (!is.null(o$summary)) write_tsv(res$summary, o$summary)
    if (!o$quiet) {
      cli_say(sprintf("%s in %d of %s", count_of(nrow(hits), "region"), sum(res$summary$regions > 0),
                      count_of(nrow(res$summary), "range")))
    }
    wrote <- c(wrote, if (!is.null(bed) && bed != "-") bed, if (!identical(o$summary, "-")) o$summary)
  } else if (!is.null(bed)) {
    hits <- tarn_hits(x, window = window, threshold = threshold, refine = refine, ignore_case = ignore_case,
                      progress = progress, BPPARAM = param, sequence = FALSE)
    tarn_write_bed(hits, bed)
    if (!o$quiet) cli_say(sprintf("%s in %s", count_of(nrow(hits), "region"), count_of(length(x$names), "record")))
    if (bed != "-") wrote <- c(wrote, bed)
  }
  if (!o$quiet && length(wrote)) cli_say("wrote ", paste(wrote, collapse = ", "))
}
