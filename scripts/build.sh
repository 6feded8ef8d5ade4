#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh <dir> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DHARLWICK_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
