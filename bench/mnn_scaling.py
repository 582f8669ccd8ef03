#!/usr/bin/python3
"""Thread scaling and first-run cost of mnn-run builds, interleaved in one invocation.

Run with Debian's interpreter:  /usr/bin/python3 bench/mnn_scaling.py [--size 64] [--threads 1,2,4,8]
[--rounds 5] [--cpus 4-7] [BASE_MNN_RUN ...]. Every round runs each binary at each thread count once, in
turn, so that machine load falls on all alike; medians over the rounds are printed. With --cpus the runs
are pinned with taskset. The first binary is build/bin/mnn-run; others are compared against it.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

from bench_args import parser

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = os.path.join(ROOT, 'bench', 'networks')


def main():
    ap = parser(__doc__)
    ap.add_argument('--size', type=int, default=64)
    ap.add_argument('--threads', default='1,2,4')
    ap.add_argument('--rounds', type=int, default=5)
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--cpus', default='')
    ap.add_argument('--net', default='bench_unet16')
    ap.add_argument('others', nargs='*')
    a = ap.parse_args()
    bins = [os.path.join(ROOT, 'build', 'bin', 'mnn-run')] + a.others
    threads = [int(t) for t in a.threads.split(',')]
    res = {(b, t): [] for b in bins for t in threads}
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, 'in.f32')
        np.random.default_rng(1).standard_normal(a.size ** 3).astype('<f4').tofile(src)
        for _ in range(a.rounds):
            for t in threads:
                for b in bins:
                    cmd = ([] if not a.cpus else ['taskset', '-c', a.cpus]) + [
                        b, '--model', os.path.join(NETWORKS, a.net + '.mnn'), '--input', src, '--shape',
                        '1,1,%d,%d,%d' % ((a.size,) * 3), '--output', os.path.join(tmp, 'out.f32'),
                        '--threads', str(t), '--repeat', str(a.repeat)]
                    r = subprocess.run(cmd, capture_output=True, text=True)
                    if r.returncode != 0:
                        sys.exit('failed: %s\n%s' % (' '.join(cmd), r.stderr[-2000:]))
                    res[(b, t)].append(json.loads(r.stdout.strip().splitlines()[-1]))
    one = {b: statistics.median(x['best_ms'] for x in res[(b, threads[0])]) for b in bins}
    print('binary threads  median best ms  vs %d thread(s)  median first/best' % threads[0])
    for b in bins:
        for t in threads:
            best = statistics.median(x['best_ms'] for x in res[(b, t)])
            fb = statistics.median(x['first_ms'] / x['best_ms'] for x in res[(b, t)])
            print('%s %3d %12.1f %14.2f %14.2f' % (os.path.basename(os.path.dirname(os.path.dirname(b))) + '/' +
                                                   os.path.basename(b), t, best, one[b] / best, fb))


if __name__ == '__main__':
    main()
