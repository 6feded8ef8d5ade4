#!/usr/bin/env bash
# Installs what is missing, builds, lays out the daemon's working directory
# and starts harlwick there with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build -DHARLWICK_TESTS=OFF -DHARLWICK_BENCH=OFF
exec ./build/harlwick "$@"
