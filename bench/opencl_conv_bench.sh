#!/usr/bin/env bash
# Runs bench_unet16 on OpenCL (PoCL's CPU device unless a GPU is present) with the native
# 3-D convolutions and with them on the CPU fall-back, in one process; prints one JSON line.
# Usage: bench/opencl_conv_bench.sh [SIZE] [REPEAT]  (64 and 3 by default)
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-64}
repeat=${2:-3}
exec build/bin/opencl-conv-bench bench/networks/bench_unet16.mnn "$size" "$repeat"
