#!/usr/bin/env python3
"""Benchmarks mnn-run against the PyTorch peer on bench_unet16 in one invocation and prints the ratios.

Run with Debian's interpreter after scripts/build:  /usr/bin/python3 bench/mnn_bench.py [--sizes 64,96]
[--threads 1,8] [--repeat 3]. The machine is shared: only ratios from one invocation mean anything.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.path.normpath(os.path.join(ROOT, '..', 'shared'))
BENCH = os.path.join(SHARED, 'bench')
BIN = os.path.join(ROOT, 'build', 'bin')
PY = '/usr/bin/python3'


def timed(cmd, env=None):
    """Runs cmd under /usr/bin/time -v; returns (last JSON line of stdout, peak RSS in MiB)."""
    r = subprocess.run(['/usr/bin/time', '-v'] + cmd, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit('failed (%d): %s\n%s%s' % (r.returncode, ' '.join(cmd), r.stdout[-2000:], r.stderr[-2000:]))
    lines = [l for l in r.stdout.splitlines() if l.startswith('{')]
    if not lines:
        sys.exit('no JSON line from: ' + ' '.join(cmd) + '\n' + r.stdout[-2000:])
    rss = re.search(r'Maximum resident set size \(kbytes\): (\d+)', r.stderr)
    return json.loads(lines[-1]), (int(rss.group(1)) / 1024.0 if rss else float('nan'))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--sizes', default='64,96')
    ap.add_argument('--threads', default='1,%d' % os.cpu_count())
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--net', default='bench_unet16')
    a = ap.parse_args()
    model = os.path.join(BENCH, a.net + '.mnn')
    onnx_model = os.path.join(BENCH, a.net + '.onnx')
    mnn_run = os.path.join(BIN, 'mnn-run')
    for p in (model, onnx_model, mnn_run):
        if not os.path.exists(p):
            sys.exit('missing ' + p + ' (build first: JOBS=3 scripts/build)')
    env = dict(os.environ)
    env.setdefault('VELOR_DISABLE_GEOM_CONV3D', '1')
    env.setdefault('VELOR_DISABLE_GEOM_DECONV3D', '1')
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for size in [int(s) for s in a.sizes.split(',')]:
            src = os.path.join(tmp, 'in%d.f32' % size)
            np.random.default_rng(1).standard_normal(size ** 3).astype('<f4').tofile(src)
            flop = int(subprocess.run([PY, os.path.join(BENCH, 'flops.py'), onnx_model, str(size), str(size), str(size)],
                                      capture_output=True, text=True, check=True).stdout.split()[-1])
            for threads in [int(t) for t in a.threads.split(',')]:
                mnn, mnn_rss = timed([mnn_run, '--model', model, '--input', src, '--shape', '1,1,%d,%d,%d' % ((size,) * 3),
                                      '--output', os.path.join(tmp, 'out.f32'), '--threads', str(threads),
                                      '--repeat', str(a.repeat)], env)
                peer, peer_rss = timed([PY, os.path.join(BENCH, 'torch_peer.py'), onnx_model, str(size), str(size),
                                        str(size), str(threads), str(a.repeat)])
                best = float(mnn['best_ms'])
                first = float(mnn.get('first_ms', best))
                rows.append(dict(size=size, threads=threads, mnn_best_ms=best, mnn_first_ms=first,
                                 torch_best_ms=peer['best_ms'], speedup=round(peer['best_ms'] / best, 2),
                                 first_over_best=round(first / best, 2),
                                 mnn_gflops=round(flop / best / 1e6, 1), torch_gflops=round(flop / peer['best_ms'] / 1e6, 1),
                                 mnn_peak_mib=round(mnn_rss), torch_peak_mib=round(peer_rss)))
                print(json.dumps(rows[-1]), flush=True)
        kernels = os.path.join(BIN, 'mnn_bench_conv')
        if os.path.exists(kernels):
            r = subprocess.run([kernels, str(max(int(s) for s in a.sizes.split(','))), '1', '2'],
                               capture_output=True, text=True, check=True)
            k = json.loads(r.stdout.strip().splitlines()[-1])
            print('3D convolution layers on one thread (%s body): %.1f GFLOP/s of a measured one-core FMA peak of %.1f'
                  ' GFLOP/s (%.0f%%)' % (k['body'], k['total_gflops'], k['fma_peak_gflops_one_core'],
                                         100 * k['per_core_fraction_of_peak']))
    print('\nsize threads  mnn best  first/best  torch best  speedup  GFLOP/s mnn/torch  peak MiB mnn/torch')
    for r in rows:
        print('%4d %7d %9.0f %11.2f %11.0f %8.2f %10.1f/%-8.1f %9d/%d' % (
            r['size'], r['threads'], r['mnn_best_ms'], r['first_over_best'], r['torch_best_ms'], r['speedup'],
            r['mnn_gflops'], r['torch_gflops'], r['mnn_peak_mib'], r['torch_peak_mib']))
    allt = max(r['threads'] for r in rows)
    checks = []
    for r in rows:
        want = 1.5 if r['threads'] == allt and allt > 1 else 0.8
        checks.append(('%d^3 %d thr speedup >= %.1f' % (r['size'], r['threads'], want), r['speedup'] >= want))
        checks.append(('%d^3 %d thr first run <= 1.2x best' % (r['size'], r['threads']), r['first_over_best'] <= 1.2))
        checks.append(('%d^3 %d thr peak memory below torch' % (r['size'], r['threads']),
                       r['mnn_peak_mib'] < r['torch_peak_mib']))
    print('\ntargets (noisy shared machine; ratios of this one invocation):')
    for name, ok in checks:
        print('  %-40s %s' % (name, 'met' if ok else 'NOT met'))


if __name__ == '__main__':
    main()
