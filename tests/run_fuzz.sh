#!/bin/sh
# Runs one libFuzzer target for a bounded time over its seed corpus: run_fuzz.sh BIN SECONDS SEEDS
# The corpus it grows goes to a temporary folder (in TMPDIR when set), removed when it ends; the
# input of a crash is written to the working folder, as for the other fuzz targets.
set -eu
bin=$1 seconds=$2 seeds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
"$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=0 "$work" "$seeds"
