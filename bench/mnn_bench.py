#!/usr/bin/env python3
"""Benchmarks mnn-run against the PyTorch peer on the benchmark networks in one invocation and prints the ratios.

Run with Debian's interpreter after scripts/build:  /usr/bin/python3 bench/mnn_bench.py [--sizes 64,96]
[--threads 1,8] [--repeat 3] [--net bench_unet16,bench_unet32] [--base OLD/mnn-run]. The machine is shared:
only ratios from one invocation mean anything. bench_unet32 past 96^3 takes several GB in PyTorch: run it
under flock /tmp/korvex-bigmem.lock. Per-layer figures: bench/mnn_bench_layers.py.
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
    ap.add_argument('--net', default='bench_unet16', help='one network or several, comma-separated')
    ap.add_argument('--base', default='', help='another mnn-run (e.g. an older build) timed beside ours')
    a = ap.parse_args()
    mnn_run = os.path.join(BIN, 'mnn-run')
    for p in [mnn_run] + ([a.base] if a.base else []):
        if not os.path.exists(p):
            sys.exit('missing ' + p + ' (build first: JOBS=3 scripts/build)')
    env = dict(os.environ)
    env.setdefault('VELOR_DISABLE_GEOM_CONV3D', '1')
    env.setdefault('VELOR_DISABLE_GEOM_DECONV3D', '1')
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for net in a.net.split(','):
            model = os.path.join(BENCH, net + '.mnn')
            onnx_model = os.path.join(BENCH, net + '.onnx')
            for p in (model, onnx_model):
                if not os.path.exists(p):
                    sys.exit('missing ' + p)
            for size in [int(s) for s in a.sizes.split(',')]:
                src = os.path.join(tmp, 'in%d.f32' % size)
                np.random.default_rng(1).standard_normal(size ** 3).astype('<f4').tofile(src)
                flop = int(subprocess.run([PY, os.path.join(BENCH, 'flops.py'), onnx_model, str(size), str(size),
                                           str(size)], capture_output=True, text=True, check=True).stdout.split()[-1])
                for threads in [int(t) for t in a.threads.split(',')]:
                    def mnn(binary):
                        return timed([binary, '--model', model, '--input', src, '--shape', '1,1,%d,%d,%d' % ((size,) * 3),
                                      '--output', os.path.join(tmp, 'out.f32'), '--threads', str(threads),
                                      '--repeat', str(a.repeat)], env)
                    ours, ours_rss = mnn(mnn_run)
                    base = mnn(a.base)[0] if a.base else None
                    peer, peer_rss = timed([PY, os.path.join(BENCH, 'torch_peer.py'), onnx_model, str(size), str(size),
                                            str(size), str(threads), str(a.repeat)])
                    best = float(ours['best_ms'])
                    first = float(ours.get('first_ms', best))
                    row = dict(net=net, size=size, threads=threads, mnn_best_ms=best, mnn_first_ms=first,
                               torch_best_ms=peer['best_ms'], speedup=round(peer['best_ms'] / best, 2),
                               first_over_best=round(first / best, 2),
                               mnn_gflops=round(flop / best / 1e6, 1), torch_gflops=round(flop / peer['best_ms'] / 1e6, 1),
                               mnn_peak_mib=round(ours_rss), torch_peak_mib=round(peer_rss))
                    if base:
                        row['base_best_ms'] = float(base['best_ms'])
                        row['base_speedup'] = round(peer['best_ms'] / float(base['best_ms']), 2)
                    rows.append(row)
                    print(json.dumps(row), flush=True)
    print('\nnet          size threads  mnn best  first/best  torch best  speedup  GFLOP/s mnn/torch  peak MiB mnn/torch'
          + ('  base best  base speedup' if a.base else ''))
    for r in rows:
        print('%-12s %4d %7d %9.0f %11.2f %11.0f %8.2f %10.1f/%-8.1f %9d/%d' % (
            r['net'], r['size'], r['threads'], r['mnn_best_ms'], r['first_over_best'], r['torch_best_ms'], r['speedup'],
            r['mnn_gflops'], r['torch_gflops'], r['mnn_peak_mib'], r['torch_peak_mib'])
            + ('  %9.0f %12.2f' % (r['base_best_ms'], r['base_speedup']) if a.base else ''))
    allt = max(r['threads'] for r in rows)
    checks = []
    for r in rows:
        case = '%s %d^3 %d thr' % (r['net'], r['size'], r['threads'])
        want = 1.5 if r['threads'] == allt and allt > 1 else 0.8
        checks.append(('%s speedup >= %.1f' % (case, want), r['speedup'] >= want))
        if a.base:
            checks.append(('%s speedup not below the base build\'s' % case, r['speedup'] >= r['base_speedup']))
        checks.append(('%s first run <= 1.2x best' % case, r['first_over_best'] <= 1.2))
        checks.append(('%s peak memory below torch' % case, r['mnn_peak_mib'] < r['torch_peak_mib']))
    print('\ntargets (noisy shared machine; ratios of this one invocation):')
    for name, ok in checks:
        print('  %-60s %s' % (name, 'met' if ok else 'NOT met'))


if __name__ == '__main__':
    main()
