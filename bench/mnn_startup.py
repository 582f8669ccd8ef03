#!/usr/bin/python3
"""Times what a fresh process pays before its runs reach full speed: createSession, resizeSession, the first
run and the best of several, for bench_unet32 at 128^3 and 192x192x128, on 1 and all threads, and prints
(create+resize+first)/best beside an older build's.

Run with Debian's interpreter after scripts/build:  flock build/bench.lock /usr/bin/python3
bench/mnn_startup.py [--shapes 128,128,128:192,192,128] [--threads 1,8] [--repeat 3] [--base OLD/mnn-run].
fresh_ms is the time the host takes to fault in the planned arena's size of fresh memory on the same
threads (measured by mnn-run after its runs): no first run can cost less than best + fresh_ms.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

from bench_args import cpus, parser

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = os.path.join(ROOT, 'bench', 'networks')


def run(binary, model, src, shape, threads, repeat, out, extra=()):
    cmd = [binary, '--model', model, '--input', src, '--shape', '1,1,' + ','.join(map(str, shape)),
           '--output', out, '--threads', str(threads), '--repeat', str(repeat)] + list(extra)
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit('failed (%d): %s\n%s%s' % (r.returncode, ' '.join(cmd), r.stdout[-2000:], r.stderr[-2000:]))
    return json.loads([l for l in r.stdout.splitlines() if l.startswith('{')][-1])


def main():
    ap = parser(__doc__)
    ap.add_argument('--net', default='bench_unet32')
    ap.add_argument('--shapes', default='128,128,128:192,192,128', help='D,H,W shapes, colon-separated')
    ap.add_argument('--threads', default='1,%d' % cpus())
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--base', default='', help='another mnn-run (e.g. an older build) timed beside ours')
    a = ap.parse_args()
    ours = os.path.join(ROOT, 'build', 'bin', 'mnn-run')
    model = os.path.join(NETWORKS, a.net + '.mnn')
    for p in [ours, model] + ([a.base] if a.base else []):
        if not os.path.exists(p):
            sys.exit('missing ' + p)
    builds = [('ours', ours)] + ([('base', a.base)] if a.base else [])
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'out.f32')
        for shape in [tuple(int(v) for v in s.split(',')) for s in a.shapes.split(':')]:
            src = os.path.join(tmp, 'in.f32')
            np.random.default_rng(1).standard_normal(int(np.prod(shape))).astype('<f4').tofile(src)
            for threads in [int(t) for t in a.threads.split(',')]:
                for name, binary in builds:
                    r = run(binary, model, src, shape, threads, a.repeat, out,
                            ['--fresh-touch', '1'] if name == 'ours' else [])
                    create, resize = r.get('create_ms', float('nan')), r.get('resize_ms', float('nan'))
                    row = dict(build=name, shape='x'.join(map(str, shape)), threads=threads, create_ms=create,
                               resize_ms=resize, first_ms=r['first_ms'], best_ms=r['best_ms'],
                               ratio=round((create + resize + r['first_ms']) / r['best_ms'], 3),
                               fresh_ms=r.get('fresh_touch_ms', float('nan')),
                               first_faults=r.get('first_faults'), resize_faults=r.get('resize_faults'),
                               planned_mib=r.get('planned_mib'))
                    rows.append(row)
                    print(json.dumps(row), flush=True)
    print('\nbuild shape        threads  create  resize    first     best  (c+r+f)/best  fresh  (c+r+f-fresh)/best')
    for r in rows:
        print('%-5s %-12s %7d %7.1f %7.1f %8.0f %8.0f %13.3f %6.0f %19.3f' % (
            r['build'], r['shape'], r['threads'], r['create_ms'], r['resize_ms'], r['first_ms'], r['best_ms'],
            r['ratio'], r['fresh_ms'],
            (r['create_ms'] + r['resize_ms'] + r['first_ms'] - r['fresh_ms']) / r['best_ms']))
    print('\ntargets (noisy shared machine; ratios of this one invocation):')
    for r in rows:
        if r['build'] != 'ours':
            continue
        case = '%s %d thr' % (r['shape'], r['threads'])
        print('  %-50s %s' % (case + ' (create+resize+first)/best <= 1.1', 'met' if r['ratio'] <= 1.1 else 'NOT met'))
        if r['shape'] == '192x192x128':
            print('  %-50s %s' % (case + ' resizeSession < 0.5 s', 'met' if r['resize_ms'] < 500 else 'NOT met'))


if __name__ == '__main__':
    main()
