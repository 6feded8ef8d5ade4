#!/usr/bin/env bash
# Installs what is missing, builds, lays out the daemon's working directory
# and starts harlwick there with the given options, e.g.
#   bash scripts/run.sh -i eth0
#
# Settings (environment):
#   HARLWICK_HOME           working directory (default: run/ in the checkout)
#   HARLWICK_XDB            region database file to install as regiondb/regiondb.xdb
#   TESSVANE_SERVICE_HOST   host[:port] of the online geolocation service
#   REGION                  allowed region words, passed on to the daemon
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash scripts/deps.sh

options=(-DHARLWICK_TESTS=OFF -DHARLWICK_BENCH=OFF)
if [ -n "${TESSVANE_SERVICE_HOST:-}" ]; then
  options+=("-DTESSVANE_SERVICE_HOST=$TESSVANE_SERVICE_HOST")
fi
bash scripts/build.sh build-run "${options[@]}"

home=${HARLWICK_HOME:-$repo/run}
mkdir -p "$home/regiondb" "$home/Ordwell"
install -m 0755 build-run/harlwick "$home/harlwick"
install -m 0755 build-run/Ordwell/tessvane "$home/Ordwell/tessvane"
if [ -n "${HARLWICK_XDB:-}" ]; then
  install -m 0644 "$HARLWICK_XDB" "$home/regiondb/regiondb.xdb"
elif [ ! -e "$home/regiondb/regiondb.xdb" ]; then
  echo "run: no region database given; writing a starter file with the private and reserved ranges"
  build-run/make_starter_xdb "$home/regiondb/regiondb.xdb"
fi

cd "$home"
exec ./harlwick "$@"
