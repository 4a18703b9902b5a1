#!/usr/bin/env bash
# Fuzzes the run-score kernel, the G4 scanner, the variant analyser and the
# FASTA parser and the 2bit reader with
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer (clang),
# each built with its vector path and with the portable one. Any crash,
# sanitizer report or mismatch against the harness's reference fails the run.
#
#   bash tools/fuzz.sh            # 60 seconds in all
#   FUZZ_SECONDS=600 bash tools/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# any clang++ will do: the unversioned one, else the newest versioned one
cxx=$(command -v clang++ || ls /usr/bin/clang++-[0-9]* 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$cxx" ] || { echo "clang++ not found (Debian: apt-get install clang libclang-rt-dev)" >&2; exit 1; }

# the ten builds run side by side; any failed build fails the run
targets=()
pids=()
for harness in fuzz_kernel fuzz_scan fuzz_variants fuzz_fasta fuzz_twobit; do
  for path in "" "-DTARNWELL_NO_SIMD"; do
    name=$harness${path:+_portable}
    # the scanner's block of 64 bases lets short inputs reach its compaction
    block=""
    case $harness in fuzz_scan|fuzz_variants) block="-DTARNWELL_SCAN_BLOCK=64" ;; esac
    "$cxx" -std=c++14 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
      -fno-omit-frame-pointer $path $block -Isrc -Isrc/scan -Itests/kernel "tests/fuzz/$harness.cpp" -o "$scratch/$name" -lz -ldl &
    pids+=($!)
    targets+=("$name")
  done
done
for pid in "${pids[@]}"; do
  wait "$pid" || { echo "0 passed, 1 failed (a fuzz harness did not build)"; exit 1; }
done

# libFuzzer checks for leaks where LeakSanitizer can stop the threads (see
# tools/leak-check-works.sh); elsewhere it would hang at its first check.
leaks=1
if ! why=$(bash tools/leak-check-works.sh "$cxx"); then
  leaks=0
  echo "leak checks are off on this machine: $why"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"  # (and at exit)
fi

# The seed corpora are copied so that the runs add nothing to the repository.
cp -R tests/fuzz/corpus "$scratch/fuzz_kernel.corpus"
cp -R tests/fuzz/scan_corpus "$scratch/fuzz_scan.corpus"
cp -R tests/fuzz/variants_corpus "$scratch/fuzz_variants.corpus"
cp -R tests/fuzz/fasta_corpus "$scratch/fuzz_fasta.corpus"
cp -R tests/fuzz/twobit_corpus "$scratch/fuzz_twobit.corpus"
share=$(( (seconds + ${#targets[@]} - 1) / ${#targets[@]} ))
for bin in "${targets[@]}"; do
  corpus="$scratch/${bin%_portable}.corpus"
  echo "fuzzing $bin for ${share}s"
  status=0
  (cd "$scratch" && "./$bin" -max_total_time="$share" -detect_leaks="$leaks" -max_len=4096 -print_final_stats=1 \
      "$corpus" >"$bin.log" 2>&1) || status=$?
  grep -E "stat::number_of_executed_units|cov:" "$scratch/$bin.log" | tail -n 2
  if [ "$status" -ne 0 ]; then
    grep -E "ERROR|SUMMARY|READ of|WRITE of" "$scratch/$bin.log" | head -n 5; tail -n 30 "$scratch/$bin.log"
    echo "0 passed, 1 failed (fuzzer finding in $bin)"
    exit 1
  fi
done
echo "no fuzzer findings"
echo "${#targets[@]} passed, 0 failed (fuzz targets)"
