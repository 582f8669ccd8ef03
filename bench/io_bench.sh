#!/usr/bin/env bash
# Reading a 256x256x192 float32 .nii.gz onto the canonical grid and writing a uint8 .nii.gz
# label map: korvex against nibabel (load + as_closest_canonical + get_fdata; save) on the
# same files, in interleaved rounds.
# Usage: bench/io_bench.sh [BIN_FOLDER] [ROUNDS]  (build/bin and 3 by default)
case ${1:-} in -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin}
rounds=${2:-3}
tool="$bin/io_bench"
[[ -x "$tool" ]] || { echo "missing $tool: run scripts/build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/io_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$tool" --make "$work/head.nii.gz"

peer() {
  /usr/bin/python3 - "$work" <<'PY'
import sys, time
import numpy as np, nibabel as nib
d = sys.argv[1]
best_r = best_w = 1e30
for _ in range(3):
    t0 = time.perf_counter()
    img = nib.as_closest_canonical(nib.load(d + '/head.nii.gz'))
    vol = img.get_fdata(dtype=np.float32)
    best_r = min(best_r, time.perf_counter() - t0)
labels = (vol.astype(np.int32) // 20).astype(np.uint8)
src = nib.load(d + '/head.nii.gz')
for _ in range(3):
    t0 = time.perf_counter()
    nib.save(nib.Nifti1Image(labels, src.affine), d + '/peer_labels.nii.gz')
    best_w = min(best_w, time.perf_counter() - t0)
print(f"read {best_r:.4f}\nwrite {best_w:.4f}")
PY
}
field() { awk -v k="$1" '$1 == k { print $2 }'; }
min() { awk 'NR == 1 || $1 < m { m = $1 } END { print m }'; }

kr=() kw=() k1=() pr=() pw=()
for ((r = 1; r <= rounds; r++)); do
  kr+=("$("$tool" --read "$work/head.nii.gz" 3 | field seconds)")
  kw+=("$("$tool" --labels "$work/head.nii.gz" "$work/labels.nii.gz" 3 | field seconds)")
  k1+=("$(DEFLUX_LEVEL=1 "$tool" --labels "$work/head.nii.gz" "$work/labels1.nii.gz" 3 | field seconds)")
  res=$(peer)
  pr+=("$(field read <<<"$res")")
  pw+=("$(field write <<<"$res")")
  echo "round $r: korvex read ${kr[-1]} s, write ${kw[-1]} s (level 1: ${k1[-1]} s); nibabel read ${pr[-1]} s, write ${pw[-1]} s" >&2
done
a=$(printf '%s\n' "${kr[@]}" | min)
b=$(printf '%s\n' "${kw[@]}" | min)
c=$(printf '%s\n' "${pr[@]}" | min)
d=$(printf '%s\n' "${pw[@]}" | min)
e=$(printf '%s\n' "${k1[@]}" | min)
echo "threads available: $(nproc)"
echo "input: $(stat -c %s "$work/head.nii.gz") bytes gzip; korvex labels $(stat -c %s "$work/labels.nii.gz") bytes, nibabel labels $(stat -c %s "$work/peer_labels.nii.gz") bytes"
echo "read  .nii.gz to canonical float: korvex $a s, nibabel $c s"
echo "write .nii.gz uint8 labels      : korvex $b s (DEFLUX_LEVEL=1: $e s), nibabel $d s"
awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" -v e="$e" 'BEGIN {
  printf "speed-up read : %.1fx\n", c / a
  printf "speed-up write: %.1fx (level 6), %.1fx (level 1)\n", d / b, d / e }'
