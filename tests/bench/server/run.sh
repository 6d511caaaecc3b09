#!/bin/sh
# File-service throughput: a 1 GiB upload (4 MiB chunks, 5 at a time, as the client sends them)
# and whole-file download through vorlen-server on loopback, as ratios to cp of the same file,
# and the server's peak RSS; then small requests per second (a page, a head check, a 4 KiB
# upload and a 4 KiB download, on one connection and on five), as ratios to a bare HTTP server.
# Usage: tests/bench/server/run.sh [BIN_DIR] [SIZE_MIB] [SECONDS_PER_SMALL_CASE]
#        (BIN_DIR defaults to $VORLEN_BIN_DIR, then build/bin)
set -eu
bin=${1:-${VORLEN_BIN_DIR:-build/bin}}
"$bin/server_bench" "$bin/vorlen-server" "${2:-1024}"
exec "$bin/server_small_bench" "$bin/vorlen-server" "${3:-2}"
