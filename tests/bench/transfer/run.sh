#!/bin/sh
# Client transfer throughput through vorlen-server on loopback: one 1 GiB file and 1,000 files of
# 1 MiB, uploaded (with their indexing) and downloaded (verified as they arrive, flushed to disk,
# moved into place), each as a ratio to cp of the same data in the same run, and the client's
# peak RSS above idle. A plain cp stops at the page cache while every download is flushed to disk
# before it is renamed into place, so the ratios to cp followed by a sync of the copied files are
# printed below as well, with the CPU seconds of the client and of the service in each phase.
# Usage: tests/bench/transfer/run.sh [BIN_DIR] [BIG_MIB] [SMALL_COUNT] [WORK_DIR]
set -eu
bin=${1:-${VORLEN_BIN_DIR:-build/bin}}
out=$(VORLEN_BIN_DIR="$bin" "$bin/transfer_bench" "${2:-1024}" "${3:-1000}" "${4:-/var/tmp}")
echo "$out" | awk '
  { v[$1] = $2 }
  END {
    big = (v["big_mib"] == 1024) ? "1 GiB" : v["big_mib"] " MiB"
    n = v["small_count"]
    printf "upload %s / cp: %.2f\n", big, v["upload_big"] / v["cp_big"]
    printf "download %s / cp: %.2f\n", big, v["download_big"] / v["cp_big"]
    printf "upload %d x 1 MiB / cp: %.2f\n", n, v["upload_small"] / v["cp_small"]
    printf "download %d x 1 MiB / cp: %.2f\n", n, v["download_small"] / v["cp_small"]
    printf "client peak RSS above idle: %d MiB\n", v["rss_above_idle_kib"] / 1024
    printf "(one MD5 pass over the %s file alone / cp: %.2f; the service names a file by its MD5, so no upload can be cheaper)\n", big, v["md5_big"] / v["cp_big"]
    printf "(to cp followed by sync: upload %.2f / %.2f, download %.2f / %.2f)\n", v["upload_big"] / v["cp_sync_big"], v["upload_small"] / v["cp_sync_small"], v["download_big"] / v["cp_sync_big"], v["download_small"] / v["cp_sync_small"]
    printf "(seconds: cp+sync %.2f / %.2f, cp %.2f / %.2f, upload %.2f / %.2f of which indexing %.2f / %.2f, download %.2f / %.2f)\n", v["cp_sync_big"], v["cp_sync_small"], v["cp_big"], v["cp_small"], v["upload_big"], v["upload_small"], v["index_big"], v["index_small"], v["download_big"], v["download_small"]
    printf "(CPU seconds client / service: upload %.2f / %.2f, %.2f / %.2f; download %.2f / %.2f, %.2f / %.2f)\n", v["upload_big_client_cpu"], v["upload_big_server_cpu"], v["upload_small_client_cpu"], v["upload_small_server_cpu"], v["download_big_client_cpu"], v["download_big_server_cpu"], v["download_small_client_cpu"], v["download_small_server_cpu"]
  }'
