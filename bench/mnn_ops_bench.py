#!/usr/bin/python3
"""Per-op-type times at 1 and all threads, session cost and the memory plan of mnn-run, in one invocation.

Run with Debian's interpreter after scripts/build:
  /usr/bin/python3 bench/mnn_ops_bench.py [--net bench_unet32] [--size 128 | --size 256,256,192]
      [--threads 1,8] [--repeat 3] [--rounds 2] [--base OLD/mnn-run]
Every round runs build/bin/mnn-run (and --base) once per thread count, in turn, so that machine load falls
on all alike; per op type and for the whole run the best over rounds and repeats is kept. Printed: the
per-op table with the speed-up and the per-thread efficiency at the largest thread count, the first run
against the best (alone and with session creation and planning), the planned arena beside the most bytes
alive at once (its lower bound) and the peak RSS. Anything past 3 GB (bench_unet32 from about 160^3) goes
under the bench lock (flock build/bench.lock).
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


def run(binary, model, src, shape, threads, repeat, out):
    """One mnn-run with per-op times: (JSON record, {op type: best ms}, peak RSS MiB)."""
    cmd = ['/usr/bin/time', '-v', binary, '--model', model, '--input', src, '--shape', ','.join(map(str, shape)),
           '--output', out, '--threads', str(threads), '--repeat', str(repeat), '--op-times', '1']
    env = dict(os.environ, VELOR_DISABLE_GEOM_CONV3D='1', VELOR_DISABLE_GEOM_DECONV3D='1')
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit('failed (%d): %s\n%s' % (r.returncode, ' '.join(cmd), r.stderr[-2000:]))
    record = json.loads([l for l in r.stdout.splitlines() if l.startswith('{')][-1])
    ops = {}
    for line in r.stderr.splitlines():
        parts = line.split()
        if len(parts) >= 2 and re.fullmatch(r'[A-Za-z0-9_]+', parts[0]):
            try:
                ops[parts[0]] = min(float(v) for v in parts[1:])
            except ValueError:
                pass
    rss = re.search(r'Maximum resident set size \(kbytes\): (\d+)', r.stderr)
    return record, ops, int(rss.group(1)) / 1024.0


def keep_best(acc, record, ops, rss):
    if acc is None:
        return dict(record=record, ops=dict(ops), rss=rss)
    if record['best_ms'] < acc['record']['best_ms']:
        acc['record'] = record
    for k, v in ops.items():
        acc['ops'][k] = min(v, acc['ops'].get(k, v))
    acc['rss'] = max(acc['rss'], rss)
    return acc


def main():
    ap = parser(__doc__)
    ap.add_argument('--net', default='bench_unet32')
    ap.add_argument('--size', default='128', help='N for N^3, or D,H,W')
    ap.add_argument('--threads', default='1,%d' % cpus())
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--rounds', type=int, default=2)
    ap.add_argument('--base', default='', help='another mnn-run (e.g. an older build) run beside ours')
    a = ap.parse_args()
    dims = [int(v) for v in a.size.split(',')]
    dims = dims * 3 if len(dims) == 1 else dims
    shape = [1, 1] + dims
    threads = [int(t) for t in a.threads.split(',')]
    bins = [('ours', os.path.join(ROOT, 'build', 'bin', 'mnn-run'))] + ([('base', a.base)] if a.base else [])
    model = os.path.join(NETWORKS, a.net + '.mnn')
    for _, b in bins:
        if not os.path.exists(b):
            sys.exit('missing ' + b + ' (build first: JOBS=3 scripts/build)')
    best = {}
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, 'in.f32')
        np.random.default_rng(1).standard_normal(int(np.prod(dims))).astype('<f4').tofile(src)
        for _ in range(a.rounds):
            for t in threads:
                for name, b in bins:
                    rec, ops, rss = run(b, model, src, shape, t, a.repeat, os.path.join(tmp, 'out.f32'))
                    best[(name, t)] = keep_best(best.get((name, t)), rec, ops, rss)
    print('%s at %s, best of %d rounds x %d runs\n' % (a.net, 'x'.join(map(str, dims)), a.rounds, a.repeat))
    print('build threads   best ms  first/best  (create+plan+first)/best  plan ms  planned MiB  bound MiB  peak RSS MiB')
    for (name, t), v in sorted(best.items()):
        r = v['record']
        lead = r.get('create_ms', float('nan')) + r.get('resize_ms', float('nan')) + r['first_ms']
        print('%-5s %7d %9.0f %11.2f %25.2f %8.0f %12s %10s %13.0f' % (
            name, t, r['best_ms'], r['first_ms'] / r['best_ms'], lead / r['best_ms'], r.get('resize_ms', float('nan')),
            r.get('planned_mib', '-'), r.get('live_bound_mib', '-'), v['rss']))
    lo, hi = threads[0], threads[-1]
    for name, _ in bins:
        one, many = best[(name, lo)], best[(name, hi)]
        total = sum(many['ops'].values())
        print('\n%s: per op type, ms at %d and %d threads (best run of each op)' % (name, lo, hi))
        print('%-18s %10s %10s %8s %12s %8s' % ('op', '%d thr' % lo, '%d thr' % hi, 'speedup', 'per thread', 'share'))
        for op in sorted(many['ops'], key=lambda k: -many['ops'][k]):
            x, y = one['ops'].get(op, 0.0), many['ops'][op]
            if x < 0.05 and y < 0.05:
                continue
            sp = x / y if y > 0 else float('nan')
            print('%-18s %10.1f %10.1f %8.2f %11.0f%% %7.1f%%' % (op, x, y, sp, 100 * sp * lo / hi, 100 * y / max(total, 1e-9)))
        sp = one['record']['best_ms'] / many['record']['best_ms']
        print('%-18s %10.1f %10.1f %8.2f %11.0f%%' % ('whole run', one['record']['best_ms'], many['record']['best_ms'], sp,
                                                     100 * sp * lo / hi))


if __name__ == '__main__':
    main()
