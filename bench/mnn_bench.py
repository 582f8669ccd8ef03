#!/usr/bin/python3
"""Benchmarks mnn-run against the ONNX Runtime and PyTorch peers on the benchmark networks in one invocation
and prints the ratios.

Run with Debian's interpreter after scripts/build:  /usr/bin/python3 bench/mnn_bench.py [--sizes 64,128]
[--threads 1,8] [--repeat 3] [--net bench_unet16,bench_unet32] [--base OLD/mnn-run] [--ort DIR] [--no-torch].
ONNX Runtime is taken from DIR/node_modules (default build/ort; install it there with
npm install --prefix build/ort --ignore-scripts onnxruntime-node@1.30.0); without it its column is left out.
Each case runs ours, ONNX Runtime and PyTorch one after another, each a fresh process (time and peak memory of
the whole process). The machine is shared: only ratios from one invocation mean anything. bench_unet32 past
96^3 takes several GB in PyTorch: run it under the bench lock (flock build/bench.lock). Per-layer figures:
bench/mnn_bench_layers.py and, for the whole network at a full patch, bench/mnn_full_patch.py.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

from bench_args import cpus, parser

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = os.path.join(ROOT, 'bench', 'networks')
PEERS = os.path.join(ROOT, 'bench')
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
    ap = parser(__doc__)
    ap.add_argument('--sizes', default='64,96')
    ap.add_argument('--threads', default='1,%d' % cpus())
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--net', default='bench_unet16', help='one network or several, comma-separated')
    ap.add_argument('--base', default='', help='another mnn-run (e.g. an older build) timed beside ours')
    ap.add_argument('--ort', default=os.path.join(ROOT, 'build', 'ort'),
                    help='folder whose node_modules holds onnxruntime-node (default build/ort)')
    ap.add_argument('--no-torch', action='store_true')
    a = ap.parse_args()
    ort_env = dict(os.environ, NODE_PATH=os.path.join(a.ort, 'node_modules'))
    has_ort = os.path.isdir(os.path.join(a.ort, 'node_modules', 'onnxruntime-node'))
    if not has_ort:
        print('no onnxruntime-node under %s: the ONNX Runtime column is left out' % a.ort, file=sys.stderr)
    mnn_run = os.path.join(BIN, 'mnn-run')
    for p in [mnn_run] + ([a.base] if a.base else []):
        if not os.path.exists(p):
            sys.exit('missing ' + p + ' (build first: JOBS=3 scripts/build)')
    env = dict(os.environ)
    env.setdefault('VELOR_DISABLE_GEOM_CONV3D', '1')
    env.setdefault('VELOR_DISABLE_GEOM_DECONV3D', '1')
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        ort_env['TMPDIR'] = tmp  # where ONNX Runtime leaves its session and log files, removed with tmp
        for net in a.net.split(','):
            model = os.path.join(NETWORKS, net + '.mnn')
            onnx_model = os.path.join(NETWORKS, net + '.onnx')
            for p in (model, onnx_model):
                if not os.path.exists(p):
                    sys.exit('missing ' + p)
            for size in [int(s) for s in a.sizes.split(',')]:
                src = os.path.join(tmp, 'in%d.f32' % size)
                np.random.default_rng(1).standard_normal(size ** 3).astype('<f4').tofile(src)
                flop = int(subprocess.run([PY, os.path.join(PEERS, 'flops.py'), onnx_model, str(size), str(size),
                                           str(size)], capture_output=True, text=True, check=True).stdout.split()[-1])
                for threads in [int(t) for t in a.threads.split(',')]:
                    def mnn(binary):
                        return timed([binary, '--model', model, '--input', src, '--shape', '1,1,%d,%d,%d' % ((size,) * 3),
                                      '--output', os.path.join(tmp, 'out.f32'), '--threads', str(threads),
                                      '--repeat', str(a.repeat)], env)
                    ours, ours_rss = mnn(mnn_run)
                    base = mnn(a.base)[0] if a.base else None
                    best = float(ours['best_ms'])
                    first = float(ours.get('first_ms', best))
                    row = dict(net=net, size=size, threads=threads, mnn_best_ms=best, mnn_first_ms=first,
                               first_over_best=round(first / best, 2), mnn_gflops=round(flop / best / 1e6, 1),
                               mnn_peak_mib=round(ours_rss))
                    if has_ort:
                        ort, ort_rss = timed(['node', os.path.join(PEERS, 'ort_peer.js'), onnx_model, str(size),
                                              str(size), str(size), str(threads), str(a.repeat), src], ort_env)
                        row.update(ort_best_ms=ort['best_ms'], ort_first_ms=ort['first_ms'],
                                   ort_speedup=round(ort['best_ms'] / best, 2), ort_peak_mib=round(ort_rss))
                    if not a.no_torch:
                        peer, peer_rss = timed([PY, os.path.join(PEERS, 'torch_peer.py'), onnx_model, str(size),
                                                str(size), str(size), str(threads), str(a.repeat)])
                        row.update(torch_best_ms=peer['best_ms'], speedup=round(peer['best_ms'] / best, 2),
                                   torch_gflops=round(flop / peer['best_ms'] / 1e6, 1), torch_peak_mib=round(peer_rss))
                    if base:
                        row['base_best_ms'] = float(base['best_ms'])
                        row['base_over_ours'] = round(float(base['best_ms']) / best, 2)
                    rows.append(row)
                    print(json.dumps(row), flush=True)
    cols = [('mnn best', lambda r: '%.0f' % r['mnn_best_ms']), ('first/best', lambda r: '%.2f' % r['first_over_best']),
            ('GFLOP/s', lambda r: '%.1f' % r['mnn_gflops']), ('peak MiB', lambda r: '%d' % r['mnn_peak_mib'])]
    if has_ort:
        cols += [('ort best', lambda r: '%.0f' % r['ort_best_ms']), ('ort/mnn', lambda r: '%.2f' % r['ort_speedup']),
                 ('ort MiB', lambda r: '%d' % r['ort_peak_mib'])]
    if not a.no_torch:
        cols += [('torch best', lambda r: '%.0f' % r['torch_best_ms']), ('torch/mnn', lambda r: '%.2f' % r['speedup']),
                 ('torch MiB', lambda r: '%d' % r['torch_peak_mib'])]
    if a.base:
        cols += [('base best', lambda r: '%.0f' % r['base_best_ms']), ('base/mnn', lambda r: '%.2f' % r['base_over_ours'])]
    print('\n%-12s %4s %7s ' % ('net', 'size', 'threads') + ' '.join('%10s' % c[0] for c in cols))
    for r in rows:
        print('%-12s %4d %7d ' % (r['net'], r['size'], r['threads']) + ' '.join('%10s' % c[1](r) for c in cols))
    allt = max(r['threads'] for r in rows)
    checks = []
    for r in rows:
        case = '%s %d^3 %d thr' % (r['net'], r['size'], r['threads'])
        full = r['threads'] == allt and allt > 1
        if has_ort and r['size'] >= 128:
            want = 4.0 if full else 2.0
            checks.append(('%s >= %.0fx ONNX Runtime' % (case, want), r['ort_speedup'] >= want))
        if not a.no_torch:
            want = 1.5 if full else 0.8
            checks.append(('%s speedup over torch >= %.1f' % (case, want), r['speedup'] >= want))
            checks.append(('%s peak memory below torch' % case, r['mnn_peak_mib'] < r['torch_peak_mib']))
        if has_ort:
            checks.append(('%s peak memory below ONNX Runtime' % case, r['mnn_peak_mib'] < r['ort_peak_mib']))
        if a.base:
            checks.append(('%s not slower than the base build' % case, r['base_over_ours'] >= 1.0))
        checks.append(('%s first run <= 1.2x best' % case, r['first_over_best'] <= 1.2))
    print('\ntargets (noisy shared machine; ratios of this one invocation):')
    for name, ok in checks:
        print('  %-60s %s' % (name, 'met' if ok else 'NOT met'))


if __name__ == '__main__':
    main()
