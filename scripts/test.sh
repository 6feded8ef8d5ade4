#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: plain, under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzz targets briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test

jobs=$(nproc)
status=0

run_suite() {
  local dir=$1; shift
  echo "=== tests: $dir ==="
  bash scripts/build.sh "$dir" "$@"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 || status=1
}

run_suite build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DHARLWICK_SANITIZE=ON -DHARLWICK_BENCH=OFF

echo "=== fuzz: build-fuzz ==="
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DHARLWICK_FUZZ=ON -DHARLWICK_TESTS=OFF -DHARLWICK_BENCH=OFF
bash fuzz/run.sh build-fuzz || status=1

exit $status
