#!/bin/sh
# Client transfer throughput through vorlen-server on loopback: one 1 GiB file and 1,000 files of
# 1 MiB, uploaded (with their indexing) and downloaded (verified as they arrive, moved into place),
# each as a ratio to cp of the same data in the same run, and the client's peak RSS above idle.
# Usage: tests/bench/transfer/run.sh [BIN_DIR] [BIG_MIB] [SMALL_COUNT] [WORK_DIR]
set -eu
bin=${1:-${VORLEN_BIN_DIR:-build/bin}}
out=$(VORLEN_BIN_DIR="$bin" "$bin/transfer_bench" "${2:-1024}" "${3:-1000}" "${4:-/var/tmp}")
echo "$out" | awk '
  { v[$1] = $2 }
  END {
    big = (v["big_mib"] == 1024) ? "1 GiB" : v["big_mib"] " MiB"
    printf "upload %s / cp: %.2f\n", big, v["upload_big"] / v["cp_big"]
    printf "download %s / cp: %.2f\n", big, v["download_big"] / v["cp_big"]
    printf "upload %d x 1 MiB / cp: %.2f\n", v["small_count"], v["upload_small"] / v["cp_small"]
    printf "download %d x 1 MiB / cp: %.2f\n", v["small_count"], v["download_small"] / v["cp_small"]
    printf "client peak RSS above idle: %d MiB\n", v["rss_above_idle_kib"] / 1024
    printf "(seconds: cp %.2f / %.2f, upload %.2f / %.2f, download %.2f / %.2f)\n", v["cp_big"], v["cp_small"], v["upload_big"], v["upload_small"], v["download_big"], v["download_small"]
  }'
