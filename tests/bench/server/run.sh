#!/bin/sh
# File-service throughput: a 1 GiB upload (4 MiB chunks, 5 at a time, as the client sends them)
# and whole-file download through vorlen-server on loopback, as ratios to cp of the same file,
# and the server's peak RSS.
# Usage: tests/bench/server/run.sh [BIN_DIR] [SIZE_MIB]   (BIN_DIR defaults to $VORLEN_BIN_DIR, then build/bin)
set -eu
bin=${1:-${VORLEN_BIN_DIR:-build/bin}}
exec "$bin/server_bench" "$bin/vorlen-server" "${2:-1024}"
