#!/bin/sh
# Indexing benchmark: vlcid against md5sum on a 1 GiB file in the page cache.
# Usage: tests/bench/index/run.sh [SIZE_MIB] [RUNS]   (programs from $VORLEN_BIN_DIR, else build/bin)
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
bin=${VORLEN_BIN_DIR:-$root/build/bin}
exec "$bin/index_bench" "$bin/vlcid" "${1:-1024}" "${2:-5}"
