# Installs the package from this source tree into a scratch library and runs
# its testthat suite against that installation. Ends with "N passed, N failed"
# and exits non-zero when any test fails or errors.
#
#   Rscript tools/run-tests.R            # from the package root
#
# Extra compiler flags for the build (for instance the switch that forces the
# portable scoring path) are taken from the TARNWELL_CPPFLAGS environment
# variable, as in an ordinary build, and checked to reach every compiled
# file. With TARNWELL_TEST_LIB set to a library that already holds the
# package, that installation is tested instead.

args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(if (length(args)) args[[1]] else ".")
if (!file.exists(file.path(root, "DESCRIPTION"))) {
  stop("run this from the package root, or pass the root as the first argument")
}

lib <- Sys.getenv("TARNWELL_TEST_LIB")
if (nzchar(lib)) {
  # a library that already holds an instrumented build (see tools/sanitize.sh)
  if (!dir.exists(file.path(lib, "Tarnwell"))) stop("no Tarnwell in TARNWELL_TEST_LIB=", lib)
} else {
  lib <- tempfile("tarnwell-lib-")
  dir.create(lib)
  log <- tempfile("tarnwell-install-", fileext = ".log")
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--clean", paste0("--library=", shQuote(lib)),
                      shQuote(root)), stdout = log, stderr = log)
  if (status != 0) {
    writeLines(readLines(log))
    stop("R CMD INSTALL failed")
  }
  # extra flags must reach every compiled source of both libraries
  flags <- Sys.getenv("TARNWELL_CPPFLAGS")
  if (nzchar(flags)) {
    compiles <- grep(" -c [^ ]+\\.cpp", readLines(log), value = TRUE)
    sources <- sub(".* -c ([^ ]+\\.cpp).*", "\\1", compiles)
    missing <- sources[!grepl(flags, compiles, fixed = TRUE)]
    if (length(compiles) < 4L || length(missing)) {
      writeLines(readLines(log))
      stop("TARNWELL_CPPFLAGS=", flags, " did not reach: ", paste(c(missing, "(no sources)")[1L], collapse = ", "))
    }
    cat(sprintf("built with TARNWELL_CPPFLAGS=%s: %s\n", flags, paste(sources, collapse = ", ")))
  }
}
# A sanitizer runtime preloaded into this R process (tools/sanitize.sh) is
# meant for it alone, not for the compilers and shells that tests start.
Sys.unsetenv("LD_PRELOAD")
.libPaths(c(lib, .libPaths()))
# child R processes (socket workers, the command-line script) load the
# installation under test too
Sys.setenv(NOT_CRAN = "true", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))

# TARNWELL_TEST_FILTER: a regular expression that picks test files by name
# (as testthat's `filter`), for instance for the valgrind run.
filter <- Sys.getenv("TARNWELL_TEST_FILTER")
results <- testthat::test_dir(
  file.path(root, "tests", "testthat"),
  filter = if (nzchar(filter)) filter else NULL,
  package = "Tarnwell",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1L else 0L)
