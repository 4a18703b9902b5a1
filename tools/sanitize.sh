#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a scratch library (the user's libraries are not touched) and runs the whole
# test suite in an R process with the sanitizer runtime preloaded. Any report
# from the sanitizers fails the run; leaks that R itself leaves at exit are
# suppressed by tools/lsan.supp.
#
#   bash tools/sanitize.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

flags="-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cat >"$scratch/Makevars" <<MK
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MK
mkdir "$scratch/lib"
echo "building with: $flags"
R_MAKEVARS_USER="$scratch/Makevars" R CMD INSTALL --preclean --clean --no-test-load \
  --library="$scratch/lib" "$root" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }
grep -q -- "-fsanitize=address,undefined" "$scratch/install.log" || { echo "sanitizer flags were not used" >&2; exit 1; }

asan_rt=$(g++ -print-file-name=libasan.so)
ubsan_rt=$(g++ -print-file-name=libubsan.so)
# Leaks are checked where LeakSanitizer can stop the threads (see
# tools/leak-check-works.sh); elsewhere the run would hang at its exit.
leaks=1
if ! why=$(bash tools/leak-check-works.sh g++); then
  leaks=0
  echo "leak checks are off on this machine: $why"
fi
export ASAN_OPTIONS="detect_leaks=$leaks:abort_on_error=0:exitcode=101:halt_on_error=1:detect_stack_use_after_return=0:log_path=$scratch/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$scratch/ubsan"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"
export TARNWELL_TEST_LIB="$scratch/lib" TARNWELL_SANITIZER_RUN=true
# Start R's own binary with the environment its front-end script would set, so
# that the runtime is preloaded into R alone and not into that script's helpers.
eval "$(Rscript -e 'for (v in c("R_HOME", "R_SHARE_DIR", "R_INCLUDE_DIR", "R_DOC_DIR", "LD_LIBRARY_PATH"))
  cat(sprintf("export %s=%s\n", v, shQuote(Sys.getenv(v))))')"
rc=0
LD_PRELOAD="$asan_rt $ubsan_rt" "$R_HOME/bin/exec/R" --no-echo --no-restore --vanilla \
  --file=tools/run-tests.R || rc=$?

reports=$(ls "$scratch"/asan.* "$scratch"/ubsan.* 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "sanitizer reports:" >&2
  cat $reports >&2
  echo "0 passed, 1 failed (sanitizer reports above)"
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  echo "test run failed under the sanitizers (exit $rc)" >&2
  exit "$rc"
fi
echo "no sanitizer reports"
