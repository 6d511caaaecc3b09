#!/bin/sh
# Small-request round trips through AFHTTPClient against vorlen-server, as a ratio to a plain
# socket client in the same run (and what a client paying Nagle's delay would get).
# Usage: tests/bench/http/run.sh [REQUESTS]   (programs from $VORLEN_BIN_DIR, else build/bin)
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
bin=${VORLEN_BIN_DIR:-$root/build/bin}
exec "$bin/http_bench" "$bin/vorlen-server" "${1:-2000}"
