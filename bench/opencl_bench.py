#!/usr/bin/env python3
"""Benchmarks the OpenCL buffer backend against the CPU backend (and the PyTorch peer) in one invocation.

Run with Debian's interpreter after scripts/build:  /usr/bin/python3 bench/opencl_bench.py [--sizes 48,64]
[--threads 4] [--repeat 3]. Without a GPU the OpenCL side runs on PoCL's CPU device (the developer setting
MNN_OPENCL_ALLOW_CPU_DEVICE=1), so the ratio then measures the backend's own overhead: layout kernels, copies
to and from the CPU executions of the 3-D convolutions. Only ratios from one invocation mean anything.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.normpath(os.path.join(ROOT, '..', 'shared', 'bench'))
BIN = os.path.join(ROOT, 'build', 'bin')


def run(cmd, env):
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit('failed (%d): %s\n%s%s' % (r.returncode, ' '.join(cmd), r.stdout[-2000:], r.stderr[-2000:]))
    return json.loads([l for l in r.stdout.splitlines() if l.startswith('{')][-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--sizes', default='48,64')
    ap.add_argument('--threads', type=int, default=4)
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--net', default='bench_unet16')
    ap.add_argument('--no-peer', action='store_true')
    a = ap.parse_args()
    env = dict(os.environ, MNN_OPENCL_ALLOW_CPU_DEVICE='1', VELOR_DISABLE_GEOM_CONV3D='1',
               VELOR_DISABLE_GEOM_DECONV3D='1')
    model = os.path.join(BENCH, a.net + '.mnn')
    with tempfile.TemporaryDirectory() as tmp:
        for size in [int(s) for s in a.sizes.split(',')]:
            x = np.random.default_rng(0).standard_normal((1, 1, size, size, size), dtype=np.float32)
            inp = os.path.join(tmp, 'in.f32')
            x.tofile(inp)
            res, outs = {}, {}
            for dev in ('cpu', 'opencl'):
                outs[dev] = os.path.join(tmp, dev + '.f32')
                res[dev] = run([os.path.join(BIN, 'mnn-run'), '--model', model, '--input', inp, '--shape',
                                '1,1,%d,%d,%d' % (size, size, size), '--output', outs[dev], '--device', dev,
                                '--threads', str(a.threads), '--repeat', str(a.repeat)], env)
            diff = float(np.abs(np.fromfile(outs['cpu'], np.float32) - np.fromfile(outs['opencl'], np.float32)).max())
            line = {'net': a.net, 'size': size, 'cpu_best_ms': res['cpu']['best_ms'],
                    'opencl_best_ms': res['opencl']['best_ms'],
                    'opencl_over_cpu': round(res['opencl']['best_ms'] / res['cpu']['best_ms'], 3),
                    'max_abs_diff': diff}
            if not a.no_peer:
                peer = run(['/usr/bin/python3', os.path.join(BENCH, 'torch_peer.py'), os.path.join(BENCH, a.net + '.onnx'),
                            str(size), str(size), str(size), str(a.threads), str(a.repeat)], env)
                line['torch_best_ms'] = peer['best_ms']
                line['opencl_over_torch'] = round(res['opencl']['best_ms'] / peer['best_ms'], 3)
            print(json.dumps(line), flush=True)


if __name__ == '__main__':
    main()
