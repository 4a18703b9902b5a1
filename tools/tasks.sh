#!/usr/bin/env bash
# The developer's tasks in one place; .ci/run calls the same targets.
#
#   bash tools/tasks.sh test                  # the testthat suite (tools/run-tests.R)
#   bash tools/tasks.sh native                # every native test, vector and portable builds
#   bash tools/tasks.sh native-one FILE [FLAGS...]   # one of tests/kernel/*_test.cpp
#   bash tools/tasks.sh track [FLAGS...]      # the threaded track writer's test (-O2 by default)
#   bash tools/tasks.sh shares [FLAGS...]     # the threaded shares of a FASTA file (-O2 by default)
#   bash tools/tasks.sh bigwig [FLAGS...]     # the bigWig writer on 1 to 4 threads (-O2 by default)
#   bash tools/tasks.sh aside [FLAGS...]      # the variant reference's scan on a thread of its own
#   bash tools/tasks.sh batch [FLAGS...]      # sequences in memory spread over threads, long ones cut
#   bash tools/tasks.sh sanitize              # the suite under ASan and UBSan (tools/sanitize.sh)
#   bash tools/tasks.sh valgrind              # native-code tests under memcheck (tools/valgrind.sh)
#   bash tools/tasks.sh fuzz                  # libFuzzer, FUZZ_SECONDS in all (tools/fuzz.sh)
#   bash tools/tasks.sh bench [NAME...]       # benchmark scripts of inst/bench (all, or bench-NAME.R)
#   bash tools/tasks.sh format [--check]      # clang-format the C++ (or list what it would change)
#   bash tools/tasks.sh ci                    # the whole CI run (.ci/run)
set -euo pipefail
cd "$(dirname "$0")/.."

# the C++ that .clang-format covers (RcppExports.cpp is generated)
cxx_files() {
  ls src/*.cpp src/*.h src/scan/*.cpp src/scan/*.h tests/kernel/*.cpp tests/kernel/*.h tests/fuzz/*.cpp |
    grep -v '^src/RcppExports.cpp$'
}

# Builds and runs one native test; its last line is "N passed, N failed".
native_one() {
  local src=$1
  shift
  local out
  out=$(mktemp)
  g++ -std=gnu++14 -O2 -Wall -Wextra -Isrc -Isrc/scan -Itests/kernel "$@" "$src" -o "$out" && "$out"
  local rc=$?
  rm -f "$out"
  return $rc
}

# A native test with threads and zlib (the track writer's, the shares', the
# bigWig writer's, the reference scan's);
# flags default to -O2.
threaded_one() {
  local src=$1
  shift
  [ $# -gt 0 ] || set -- -O2
  local out
  out=$(mktemp)
  g++ -std=gnu++14 -Wall -Wextra -pthread -Isrc/scan -Itests/kernel "$@" "$src" -o "$out" -lz -ldl &&
    TSAN_OPTIONS=halt_on_error=1:exitcode=66 "$out"
  local rc=$?
  rm -f "$out"
  return $rc
}
track() { threaded_one tests/kernel/track_test.cpp "$@"; }
# records' bases cut from 512 bases on and read 4096 at a time, so that
# the test's short records are cut and read in many pieces
shares() {
  [ $# -gt 0 ] || set -- -O2
  threaded_one tests/kernel/shares_test.cpp -DTARNWELL_SPLIT_BYTES=512 -DTARNWELL_RANGE_CHUNK=4096 "$@"
}
bigwig() { threaded_one tests/kernel/bigwig_test.cpp "$@"; }
aside() { threaded_one tests/kernel/aside_test.cpp "$@"; }
# pieces cut from 64 bytes on, so that short test pieces are cut too
batch() {
  [ $# -gt 0 ] || set -- -O2
  threaded_one tests/kernel/batch_test.cpp -DTARNWELL_SPLIT_BYTES=64 "$@"
}

task=${1:-}
[ $# -gt 0 ] && shift
case $task in
  test) Rscript tools/run-tests.R "$@" ;;
  native)
    for t in kernel_test scan_test profile_test; do
      native_one "tests/kernel/$t.cpp"
      native_one "tests/kernel/$t.cpp" -DTARNWELL_NO_SIMD
    done
    track
    shares
    bigwig
    aside
    batch
    ;;
  native-one) native_one "$@" ;;
  track) track "$@" ;;
  shares) shares "$@" ;;
  bigwig) bigwig "$@" ;;
  aside) aside "$@" ;;
  batch) batch "$@" ;;
  sanitize) bash tools/sanitize.sh "$@" ;;
  valgrind) bash tools/valgrind.sh "$@" ;;
  fuzz) bash tools/fuzz.sh "$@" ;;
  bench)
    if [ $# -eq 0 ]; then set -- $(ls inst/bench/bench-*.R | sed 's|.*/bench-||; s|\.R$||'); fi
    for name in "$@"; do
      echo "== bench-$name.R"
      Rscript "inst/bench/bench-$name.R"
    done
    ;;
  format)
    command -v clang-format >/dev/null || { echo "clang-format not found (Debian: apt-get install clang-format)" >&2; exit 1; }
    if [ "${1:-}" = --check ]; then
      status=0
      for f in $(cxx_files); do
        if ! clang-format "$f" | cmp -s "$f" -; then echo "$f"; status=1; fi
      done
      exit $status
    fi
    cxx_files | xargs clang-format -i
    ;;
  ci) bash .ci/run "$@" ;;
  *)
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
    [ -z "$task" ] || { echo "unknown task: $task" >&2; exit 2; }
    ;;
esac
