#!/usr/bin/python3
"""Times one patch through the korvex MNN engine against the PyTorch peer, in one invocation.

Run after scripts/build:  /usr/bin/python3 bench/engine_bench.py [--sizes 64] [--threads 3]
[--repeat 3] [--net bench_unet16]. The machine is shared: only the ratios of one invocation count.
"""
import json
import os
import subprocess
import sys

from bench_args import parser

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = os.path.join(ROOT, 'bench', 'networks')
PEERS = os.path.join(ROOT, 'bench')
TOOL = os.path.join(ROOT, 'build', 'bin', 'engine-bench')


def last_json(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit('failed (%d): %s\n%s' % (r.returncode, ' '.join(cmd), r.stderr[-2000:]))
    return json.loads([l for l in r.stdout.splitlines() if l.startswith('{')][-1])


def main():
    ap = parser(__doc__)
    ap.add_argument('--sizes', default='64')
    ap.add_argument('--threads', default='3')
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--net', default='bench_unet16')
    a = ap.parse_args()
    if not os.path.exists(TOOL):
        sys.exit('missing %s (build first: JOBS=3 scripts/build)' % TOOL)
    print('size threads  engine best ms  first/best  torch best ms  torch/engine')
    for size in [int(s) for s in a.sizes.split(',')]:
        for threads in [int(t) for t in a.threads.split(',')]:
            eng = last_json([TOOL, os.path.join(NETWORKS, a.net + '.mnn'), str(size), str(threads), str(a.repeat)])
            peer = last_json(['/usr/bin/python3', os.path.join(PEERS, 'torch_peer.py'),
                              os.path.join(NETWORKS, a.net + '.onnx'), str(size), str(size), str(size),
                              str(threads), str(a.repeat)])
            print('%4d %7d %15.0f %11.2f %14.0f %13.2f' % (size, threads, eng['best_ms'], eng['first_ms'] / eng['best_ms'],
                                                        peer['best_ms'], peer['best_ms'] / eng['best_ms']))


if __name__ == '__main__':
    main()
