#!/usr/bin/env bash
# The demo's labels run confined to two CPUs (taskset, as a cpuset or a batch system
# confines a job) with the automatic thread count: korvex against another build of it (an
# older one, say) and against itself given -t 2, in interleaved rounds, whole process
# against whole process. Prints each run's median wall time and the ratios.
# Usage: bench/cpu_limits_bench.sh OTHER_KORVEX [ROUNDS] [CPUS]  (ROUNDS 9 and CPUS 0,1 by default)
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
other=${1:?usage: bench/cpu_limits_bench.sh OTHER_KORVEX [ROUNDS] [CPUS]}
rounds=${2:-9}
cpus=${3:-0,1}
ours=build/bin/korvex
[[ -x "$ours" ]] || { echo "missing $ours: run scripts/build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/cpu_limits_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KORVEX_CACHE_DIR="$work/cache"

# Wall seconds of one run of the korvex at $1 with the extra options after it.
run() {
  local bin=$1
  shift
  local t0 t1
  t0=$(date +%s%N)
  taskset -c "$cpus" "$bin" -i demo/sample_head.nii.gz -o "$work/labels.nii.gz" -M demo/phantom_unet.mnn \
    -u 2 -P 64x64x64 -c cpu -q "$@" >/dev/null
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# What each build says it runs on.
for bin in "$ours" "$other"; do
  taskset -c "$cpus" "$bin" -i demo/sample_head.nii.gz -o "$work/labels.nii.gz" -M demo/phantom_unet.mnn \
    -u 2 -P 64x64x64 -c cpu 2>&1 | grep -o 'threads=[0-9]* *(auto)' | sed "s|^|$bin: |"
done
a=() b=() c=()
for ((r = 1; r <= rounds; r++)); do
  a+=("$(run "$ours")")
  b+=("$(run "$other")")
  c+=("$(run "$ours" -t 2)")
done
ma=$(printf '%s\n' "${a[@]}" | median)
mb=$(printf '%s\n' "${b[@]}" | median)
mc=$(printf '%s\n' "${c[@]}" | median)
echo "taskset -c $cpus, median of $rounds rounds:"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "  this build, automatic threads: ${ma} s"
echo "  $other, automatic threads: ${mb} s (other / this: $(ratio "$mb" "$ma"))"
echo "  this build, -t 2: ${mc} s (-t 2 / automatic: $(ratio "$mc" "$ma"))"
