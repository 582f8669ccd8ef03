#!/bin/sh
# Runs one libFuzzer target for a bounded time over its seed corpus: run_fuzz.sh BIN SECONDS SEEDS
set -eu
bin=$1 seconds=$2 seeds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
exec "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=0 \
  -artifact_prefix="$work/" "$work" "$seeds"
