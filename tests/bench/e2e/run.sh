#!/bin/sh
# End-to-end sync benchmark: two long-running vorlen-sync clients on one account through
# vorlen-server on loopback. The latency of a small edit from one folder to the other (median), and
# the time for 10,000 x 4 KiB, 1,000 x 1 MiB and one 1 GiB file to be complete in the second folder,
# each as a ratio to rsync -a of the same folder in the same run; how the time per file grows from
# 10,000 to 100,000 files of 1 KiB against 1,000 to 10,000, and the clients' peak RSS; with each
# process's CPU time and the machine's load.
# Usage: tests/bench/e2e/run.sh [--quick] [--edits N] [--cases LIST] [--work-dir DIR] [--keep] [--perf DIR]
#        (programs from $VORLEN_BIN_DIR, else build/bin; --help says more)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export PYTHONDONTWRITEBYTECODE=1
exec python3 "$here/e2e_bench.py" "$@"
