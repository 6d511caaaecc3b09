#!/bin/sh
# Runs every fuzz target for a bounded time over its seed corpus. Builds nothing: configure and
# build a clang build with -DVORLEN_FUZZ=ON first (see the repository README / scripts/test).
#
#   tests/fuzz/run.sh [BUILD_DIR] [SECONDS]    defaults: build-fuzz, 20
#
# New inputs found during the run go to a temporary folder, so the checked-in corpus stays small.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-fuzz}
seconds=${2:-20}
targets="fuzz_protocol_responses fuzz_inflate fuzz_query_string fuzz_multipart fuzz_server_binary fuzz_server_multipart fuzz_server_range fuzz_server_json fuzz_server_headers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in $targets; do
    binary="$build/fuzz/$target"
    if [ ! -x "$binary" ]; then
        echo "run.sh: $binary is missing (build the vorlen_fuzzers target)" >&2
        exit 2
    fi
    mkdir -p "$work/$target"
    echo "== $target (${seconds}s)"
    if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$work/$target-" \
        "$work/$target" "$here/corpus/$target" >"$work/$target.log" 2>&1; then
        echo "run.sh: $target failed; last lines of its log:" >&2
        tail -n 40 "$work/$target.log" >&2
        for artifact in "$work/$target"-*; do
            [ -e "$artifact" ] && cp "$artifact" "$build/fuzz/" && echo "run.sh: reproducer kept in $build/fuzz/$(basename "$artifact")" >&2
        done
        status=1
    else
        grep -E 'stat::number_of_executed_units|Done' "$work/$target.log" | tail -n 2 || true
    fi
done
exit $status
