# Installs the package from this source tree into a scratch library and runs
# its testthat suite against that installation. Ends with "N passed, N failed"
# and exits non-zero when any test fails or errors.
#
#   Rscript tools/run-tests.R            # from the package root
#
# Extra compiler flags for the build (for instance the switch that forces the
# portable scoring path) are taken from the TARNWELL_CPPFLAGS environment
# variable, as in an ordinary build. With TARNWELL_TEST_LIB set to a library
# that already holds the package, that installation is tested instead.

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
  install <- function(...) {
    system2(file.path(R.home("bin"), "R"),
            c("CMD", "INSTALL", "--preclean", "--clean", paste0("--library=", shQuote(lib)), shQuote(root)),
            ...)
  }
  if (install(stdout = FALSE, stderr = FALSE) != 0) {
    install()  # again in the foreground, so that the reason is shown
    stop("R CMD INSTALL failed")
  }
}
# A sanitizer runtime preloaded into this R process (tools/sanitize.sh) is
# meant for it alone, not for the compilers and shells that tests start.
Sys.unsetenv("LD_PRELOAD")
.libPaths(c(lib, .libPaths()))
Sys.setenv(NOT_CRAN = "true")

results <- testthat::test_dir(
  file.path(root, "tests", "testthat"),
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
