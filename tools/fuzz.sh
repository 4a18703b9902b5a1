#!/usr/bin/env bash
# Fuzzes the run-score kernel with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang). Any crash, sanitizer report or mismatch
# against the harness's reference fails the run.
#
#   bash tools/fuzz.sh            # 60 seconds
#   FUZZ_SECONDS=600 bash tools/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cxx=$(command -v clang++ || command -v clang++-14 || true)
[ -n "$cxx" ] || { echo "clang++ not found (Debian: apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }
for path in "" "-DTARNWELL_NO_SIMD"; do
  name=fuzz_kernel${path:+_portable}
  "$cxx" -std=c++14 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer $path -Isrc tests/fuzz/fuzz_kernel.cpp -o "$scratch/$name"
done

# The seed corpus is copied so that the run adds nothing to the repository.
cp -R tests/fuzz/corpus "$scratch/corpus"
half=$(( (seconds + 1) / 2 ))
status=0
for bin in fuzz_kernel fuzz_kernel_portable; do
  echo "fuzzing $bin for ${half}s"
  (cd "$scratch" && "./$bin" -max_total_time="$half" -max_len=4096 -print_final_stats=1 \
      corpus >"$bin.log" 2>&1) || status=$?
  grep -E "^#[0-9]+.*DONE|stat::number_of_executed_units|cov:" "$scratch/$bin.log" | tail -n 2
  if [ "$status" -ne 0 ]; then
    grep -E "ERROR|SUMMARY|READ of|WRITE of" "$scratch/$bin.log" | head -n 5; tail -n 30 "$scratch/$bin.log"
    echo "0 passed, 1 failed (fuzzer finding in $bin)"
    exit 1
  fi
done
echo "no fuzzer findings"
echo "2 passed, 0 failed (fuzz targets)"
