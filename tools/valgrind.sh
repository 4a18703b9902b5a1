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
# The files run in two R processes at once, of about equal time (memcheck
# runs a process's threads one at a time, so one process keeps one core
# busy); TARNWELL_TEST_FILTER, where set, is run as one.
export TARNWELL_TEST_LIB="$scratch/lib" TARNWELL_SKIP_GCTORTURE=true TARNWELL_SMALL_TESTS=true TARNWELL_VALGRIND=true
if [ -n "${TARNWELL_TEST_FILTER:-}" ]; then
  groups=("$TARNWELL_TEST_FILTER")
else
  groups=('^(variants|translate-(scores|arguments|native|registration))$' '^(fasta|profile|scan)$')
fi
pids=()
for i in "${!groups[@]}"; do
  TARNWELL_TEST_FILTER="${groups[$i]}" R -d valgrind --debugger-args="--tool=memcheck --leak-check=full \
    --track-origins=yes --num-callers=30 --log-file=$scratch/vg.%p.log" --vanilla --no-echo \
    -f tools/run-tests.R >"$scratch/run.$i.out" 2>&1 &
  pids+=($!)
done
rc=0
passed=0
failed=0
skipped=0
for i in "${!groups[@]}"; do
  wait "${pids[$i]}" || rc=$?
  cat "$scratch/run.$i.out"
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$scratch/run.$i.out" | tail -n 1 || true)
  [ -n "$line" ] || { echo "the test run of ${groups[$i]} printed no counts" >&2; failed=$((failed + 1)); continue; }
  passed=$((passed + $(echo "$line" | sed -E 's/^([0-9]+) passed.*/\1/')))
  failed=$((failed + $(echo "$line" | sed -E 's/^[0-9]+ passed, ([0-9]+) failed.*/\1/')))
  s=$(echo "$line" | sed -nE 's/.*, ([0-9]+) skipped.*/\1/p')
  skipped=$((skipped + ${s:-0}))
done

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
echo "$passed passed, $failed failed, $skipped skipped (under memcheck, ${#groups[@]} processes)"
[ "$rc" -eq 0 ] || { echo "test run failed under valgrind (exit $rc)" >&2; exit "$rc"; }
echo "no memcheck errors from the package"
