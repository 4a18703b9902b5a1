#!/usr/bin/env bash
# Runs the tests that reach native code under valgrind's memcheck
# (R -d valgrind), against a build in a scratch library. Fails on any invalid read or write, any use
# of uninitialised memory, and any definitely-lost block whose allocation
# stack passes through the package's library.
#
#   bash tools/valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir "$scratch/lib"
R CMD INSTALL --preclean --clean --no-test-load --library="$scratch/lib" "$root" \
  >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }

# Under valgrind R runs some fifty times slower, so this run takes the test
# files that exercise native code (the scoring routine, its arguments and
# registration, the scanner, the variant analyser, the FASTA reader and the
# profiles on small inputs); the sanitizer run and the plain run take the
# whole suite. Garbage-collection
# torture is left to them.
export TARNWELL_TEST_LIB="$scratch/lib" TARNWELL_SKIP_GCTORTURE=true TARNWELL_SMALL_TESTS=true TARNWELL_VALGRIND=true
export TARNWELL_TEST_FILTER="${TARNWELL_TEST_FILTER:-^(translate-(scores|arguments|native|registration)|scan|variants|fasta|profile)$}"
rc=0
R -d valgrind --debugger-args="--tool=memcheck --leak-check=full --track-origins=yes \
  --num-callers=30 --log-file=$scratch/vg.%p.log" --vanilla --no-echo -f tools/run-tests.R || rc=$?

# One log per process (valgrind follows no child processes).
logs=$(ls "$scratch"/vg.*.log 2>/dev/null || true)
[ -n "$logs" ] || { echo "no valgrind log from the R process" >&2; exit 1; }
Rscript - $logs <<'RS'
blocks <- unlist(lapply(commandArgs(trailingOnly = TRUE), function(f) {
  lines <- sub("^==[0-9]+== ?", "", readLines(f))
  starts <- which(grepl("^(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|[0-9,]+ (\\(.*\\) )?bytes in [0-9,]+ blocks are definitely lost)", lines))
  vapply(starts, function(s) {
    end <- s
    while (end < length(lines) && nzchar(lines[end + 1L])) end <- end + 1L
    paste(lines[s:end], collapse = "\n")
  }, "")
}))
definite <- grepl("definitely lost", blocks)
bad <- blocks[!definite | grepl("Tarnwell", blocks)]
summary_lines <- grep("ERROR SUMMARY|definitely lost:", unlist(lapply(commandArgs(TRUE), readLines)), value = TRUE)
cat(sub("^==[0-9]+== ", "", summary_lines), sep = "\n")
cat(sprintf("memcheck: %d error blocks (%d definitely-lost blocks, %d through Tarnwell)\n",
            length(blocks), sum(definite), sum(definite & grepl("Tarnwell", blocks))))
if (length(bad)) {
  cat(bad, sep = "\n\n")
  quit(status = 1)
}
RS
[ "$rc" -eq 0 ] || { echo "test run failed under valgrind (exit $rc)" >&2; exit "$rc"; }
echo "no memcheck errors from the package"
