#!/bin/sh
# Engine benchmark: the first walk and index, and a no-change walk at start-up, of 100,000 files of
# 1 KiB in 1,000 folders, each as a ratio to find over the same tree; and the peak RSS.
# Usage: tests/bench/engine/run.sh [FOLDERS] [FILES_PER_FOLDER] [RUNS]   (from $VORLEN_BIN_DIR, else build/bin)
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
bin=${VORLEN_BIN_DIR:-$root/build/bin}
exec "$bin/engine_bench" "${1:-1000}" "${2:-100}" "${3:-3}"
