#!/bin/sh
# Store benchmark: 100,000 nodes under 1,000 folders; per-path, children and full-walk query times.
# Usage: tests/bench/store/run.sh [FOLDERS] [FILES_PER_FOLDER]   (from $VORLEN_BIN_DIR, else build/bin)
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
bin=${VORLEN_BIN_DIR:-$root/build/bin}
exec "$bin/store_bench" "${1:-1000}" "${2:-100}"
