#!/usr/bin/env bash
# Whether LeakSanitizer can check for leaks on this machine, with the given
# compiler (g++ or clang++): it stops the process's threads with ptrace at
# exit, and where a sandbox forbids ptrace it waits for ever instead. A
# one-line program that leaks 33 bytes is built and run under a time limit.
# Exits 0 when the leak is reported; otherwise prints why not and exits 1.
#
#   bash tools/leak-check-works.sh g++
set -uo pipefail
cxx=${1:-g++}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

printf '#include <cstdlib>\nvoid* volatile p;\nint main() { p = std::malloc(33); p = nullptr; return 0; }\n' \
  >"$scratch/leak.cpp"
if ! "$cxx" -g -fsanitize=address "$scratch/leak.cpp" -o "$scratch/leak" >"$scratch/build.log" 2>&1; then
  echo "a program built with $cxx -fsanitize=address did not build"
  exit 1
fi
rc=0
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS= timeout -k 5 30 "$scratch/leak" >"$scratch/run.log" 2>&1 || rc=$?
if grep -q "LeakSanitizer: detected memory leaks" "$scratch/run.log"; then exit 0; fi
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
  echo "LeakSanitizer did not finish within 30 s (a sandbox that forbids ptrace makes it wait for ever)"
else
  echo "LeakSanitizer did not report a known leak (exit $rc): $(head -c 300 "$scratch/run.log" | tr '\n' ' ')"
fi
exit 1
