#!/usr/bin/env bash
# Cubic resampling of a 256x256x192 float volume, 1 mm to 0.75 mm: korvex (all threads and
# one thread) against scipy.ndimage.zoom(order=3) on the same data, in interleaved rounds.
# Usage: bench/resample_bench.sh [BIN_FOLDER] [ROUNDS]  (build/bin and 3 by default)
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin}
rounds=${2:-3}
tool="$bin/resample_bench"
[[ -x "$tool" ]] || { echo "missing $tool: run scripts/build first" >&2; exit 1; }
data=$(mktemp "${TMPDIR:-/tmp}/resample_bench.XXXXXX.raw")
trap 'rm -f "$data"' EXIT
"$tool" --write "$data"

peer() {
  /usr/bin/python3 - "$data" <<'PY'
import sys, time
import numpy as np
from scipy import ndimage
vol = np.fromfile(sys.argv[1], dtype=np.float32).reshape(192, 256, 256)
zoom = (256 / 192, 341 / 256, 341 / 256)
t0 = time.perf_counter()
out = ndimage.zoom(vol, zoom, order=3)
t = time.perf_counter() - t0
assert out.shape == (256, 341, 341), out.shape
print(f"seconds {t:.4f}")
PY
}
field() { awk -v k="$1" '$1 == k { print $2 }'; }
min() { awk 'NR == 1 || $1 < m { m = $1 } END { print m }'; }

all=() one=() ref=() peak="" bound=""
for ((r = 1; r <= rounds; r++)); do
  res=$("$tool" --reps 3)
  all+=("$(field seconds <<<"$res")")
  peak=$(field peak_mib <<<"$res")
  bound=$(field bound_mib <<<"$res")
  one+=("$(OMP_NUM_THREADS=1 "$tool" --reps 2 | field seconds)")
  ref+=("$(peer | field seconds)")
  echo "round $r: korvex ${all[-1]} s, korvex 1 thread ${one[-1]} s, scipy ${ref[-1]} s" >&2
done
a=$(printf '%s\n' "${all[@]}" | min)
o=$(printf '%s\n' "${one[@]}" | min)
s=$(printf '%s\n' "${ref[@]}" | min)
echo "threads available: $(nproc)"
echo "korvex resample_cubic, all threads : $a s"
echo "korvex resample_cubic, 1 thread    : $o s"
echo "scipy.ndimage.zoom(order=3)        : $s s"
awk -v a="$a" -v o="$o" -v s="$s" 'BEGIN {
  printf "speed-up, all threads: %.1fx (target >= 10x)\n", s / a
  printf "speed-up, 1 thread   : %.1fx (target >= 1.5x)\n", s / o }'
echo "peak memory above start: $peak MiB (input + output + one working array: $bound MiB)"
