#!/usr/bin/python3
"""Benchmarks the OpenCL buffer backend against the CPU backend (and the PyTorch peer) in one invocation.

Run with Debian's interpreter after scripts/build:  /usr/bin/python3 bench/opencl_bench.py [--sizes 48,64]
[--threads 4] [--repeat 3] [--op-times] [--no-driver] [--layouts [--rounds 3] [--base [LABEL=]OLD/mnn-run,...]].
--op-times prints the per-op table of the OpenCL run (each op waited for) and the share of the ops other than
the convolutions and layer norms; --no-driver times --device opencl with an ICD loader that finds no driver,
which must run as fast as the CPU run; --layouts times the OpenCL run with the convolutions reading planar
producers as the device decides, always, and never (the conversion kept), and older builds with --base,
alternating in rounds (with --op-times also their per-op tables). Without a GPU the OpenCL side runs on PoCL's CPU device (the developer setting
MNN_OPENCL_ALLOW_CPU_DEVICE=1), so the ratio then measures the backend's own overhead: layout kernels, copies
to and from the CPU executions of the 3-D convolutions. Only ratios from one invocation mean anything.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

from bench_args import parser

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = os.path.join(ROOT, 'bench', 'networks')
PEERS = os.path.join(ROOT, 'bench')
BIN = os.path.join(ROOT, 'build', 'bin')


def run(cmd, env, stderr_out=None):
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit('failed (%d): %s\n%s%s' % (r.returncode, ' '.join(cmd), r.stdout[-2000:], r.stderr[-2000:]))
    if stderr_out is not None:
        stderr_out.append(r.stderr)
    return json.loads([l for l in r.stdout.splitlines() if l.startswith('{')][-1])


# Ops that do the network's arithmetic; everything else only moves or rescales data.
CORE_OPS = ('Convolution3D', 'ConvTranspose3D', 'LayerNorm')


def op_table(stderr):
    """Per-op-type milliseconds of mnn-run --op-times: the median over the runs after the first."""
    table = {}
    for line in stderr.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        try:
            ms = [float(v) for v in parts[1:]]
        except ValueError:
            continue
        ms = sorted(ms[1:] if len(ms) > 1 else ms)
        table[parts[0]] = ms[len(ms) // 2]
    return table


def print_op_table(label, table):
    total = sum(table.values()) or 1.0
    print('%s: per-op time (ms, median run)' % label)
    for name, ms in sorted(table.items(), key=lambda kv: -kv[1]):
        print('  %-18s %9.1f  %5.1f%%' % (name, ms, 100.0 * ms / total))
    other = sum(ms for name, ms in table.items() if name not in CORE_OPS)
    print('  %-18s %9.1f  %5.1f%%  (all but %s)' % ('[other ops]', other, 100.0 * other / total, ', '.join(CORE_OPS)))
    return round(100.0 * other / total, 1)


def layout_rounds(a, env, model, inp, size, tmp):
    """The OpenCL run by planar-read mode (and an older build), alternating; prints a table, returns its rows."""
    variants = [('never', [os.path.join(BIN, 'mnn-run'), '--planar-read', 'never']),
                ('device', [os.path.join(BIN, 'mnn-run'), '--planar-read', 'device']),
                ('always', [os.path.join(BIN, 'mnn-run'), '--planar-read', 'always'])]
    for i, spec in enumerate(reversed([b for b in a.base.split(',') if b])):
        label, _, path = spec.rpartition('=')
        variants.insert(0, (label or 'base%d' % i, [path]))
    common = ['--model', model, '--input', inp, '--shape', '1,1,%d,%d,%d' % (size, size, size), '--device', 'opencl',
              '--threads', str(a.threads)]
    best = {name: [] for name, _ in variants}
    ops = {name: [] for name, _ in variants}
    for _ in range(a.rounds):
        for name, cmd in variants:
            out = os.path.join(tmp, 'layout_%s.f32' % name)
            best[name].append(run(cmd + common + ['--output', out, '--repeat', str(a.repeat)], env)['best_ms'])
            if a.op_times:
                errs = []
                run(cmd + common + ['--output', out, '--repeat', str(a.repeat + 1), '--op-times', '1'], env, errs)
                ops[name].append(op_table(errs[0]))
    ref = np.fromfile(os.path.join(tmp, 'layout_never.f32'), np.float32)
    print('%s %d^3 opencl by planar read (%d rounds, best of %d runs each; ms)' % (a.net, size, a.rounds, a.repeat))
    print('  %-12s %9s %9s %9s' % ('variant', 'median', 'min', 'max') +
          ('  %9s %9s %7s' % ('conv3d', 'convert', 'other%') if a.op_times else '') + '  bits vs never')
    rows = []
    for name, _ in variants:
        b = sorted(best[name])
        row = {'variant': name, 'median_ms': b[len(b) // 2], 'min_ms': b[0], 'max_ms': b[-1]}
        text = '  %-12s %9.1f %9.1f %9.1f' % (name, row['median_ms'], b[0], b[-1])
        if a.op_times:
            med = lambda key: sorted(t.get(key, 0.0) for t in ops[name])[len(ops[name]) // 2]
            share = sorted(100.0 * sum(v for k, v in t.items() if k not in CORE_OPS) / (sum(t.values()) or 1.0)
                           for t in ops[name])[len(ops[name]) // 2]
            row.update(conv3d_ms=med('Convolution3D'), convert_ms=med('ConvertTensor'), other_pct=round(share, 1))
            text += '  %9.1f %9.1f %7.1f' % (row['conv3d_ms'], row['convert_ms'], share)
        same = np.array_equal(np.fromfile(os.path.join(tmp, 'layout_%s.f32' % name), np.float32), ref)
        row['same_bits_as_never'] = bool(same)
        rows.append(row)
        print(text + '  %s' % ('same' if same else 'differ'))
    return rows


def main():
    ap = parser(__doc__)
    ap.add_argument('--sizes', default='48,64')
    ap.add_argument('--threads', type=int, default=4)
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--net', default='bench_unet16')
    ap.add_argument('--no-peer', action='store_true')
    ap.add_argument('--op-times', action='store_true',
                    help='also run OpenCL with per-op times (each op waited for) and print the table')
    ap.add_argument('--no-driver', action='store_true',
                    help='also run --device opencl with an ICD loader that finds no driver (falls back to the CPU)')
    ap.add_argument('--layouts', action='store_true',
                    help='time OpenCL by planar-read mode (device, always, never) in alternating rounds')
    ap.add_argument('--rounds', type=int, default=3)
    ap.add_argument('--base', default='', help='older mnn-run builds timed beside the planar-read modes: [LABEL=]PATH, comma-separated')
    a = ap.parse_args()
    env = dict(os.environ, MNN_OPENCL_ALLOW_CPU_DEVICE='1', VELOR_DISABLE_GEOM_CONV3D='1',
               VELOR_DISABLE_GEOM_DECONV3D='1')
    model = os.path.join(NETWORKS, a.net + '.mnn')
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
            if a.no_driver:
                empty = os.path.join(tmp, 'no_vendors')
                os.makedirs(empty, exist_ok=True)
                outs['nodriver'] = os.path.join(tmp, 'nodriver.f32')
                res['nodriver'] = run([os.path.join(BIN, 'mnn-run'), '--model', model, '--input', inp, '--shape',
                                       '1,1,%d,%d,%d' % (size, size, size), '--output', outs['nodriver'], '--device',
                                       'opencl', '--threads', str(a.threads), '--repeat', str(a.repeat)],
                                      dict(env, OCL_ICD_VENDORS=empty))
            op_share = None
            if a.op_times:
                errs = []
                run([os.path.join(BIN, 'mnn-run'), '--model', model, '--input', inp, '--shape',
                     '1,1,%d,%d,%d' % (size, size, size), '--output', os.path.join(tmp, 'ops.f32'), '--device',
                     'opencl', '--threads', str(a.threads), '--repeat', str(a.repeat + 1), '--op-times', '1'], env, errs)
                op_share = print_op_table('%s %d^3 opencl' % (a.net, size), op_table(errs[0]))
            diff = float(np.abs(np.fromfile(outs['cpu'], np.float32) - np.fromfile(outs['opencl'], np.float32)).max())
            line = {'net': a.net, 'size': size, 'cpu_best_ms': res['cpu']['best_ms'],
                    'opencl_best_ms': res['opencl']['best_ms'],
                    'opencl_over_cpu': round(res['opencl']['best_ms'] / res['cpu']['best_ms'], 3),
                    'max_abs_diff': diff}
            if op_share is not None:
                line['opencl_other_ops_pct'] = op_share
            if a.no_driver:
                line['nodriver_best_ms'] = res['nodriver']['best_ms']
                line['nodriver_threads'] = res['nodriver']['threads']
                line['nodriver_over_cpu'] = round(res['nodriver']['best_ms'] / res['cpu']['best_ms'], 3)
            if not a.no_peer:
                peer = run(['/usr/bin/python3', os.path.join(PEERS, 'torch_peer.py'), os.path.join(NETWORKS, a.net + '.onnx'),
                            str(size), str(size), str(size), str(a.threads), str(a.repeat)], env)
                line['torch_best_ms'] = peer['best_ms']
                line['opencl_over_torch'] = round(res['opencl']['best_ms'] / peer['best_ms'], 3)
            if a.layouts:
                line['layouts'] = layout_rounds(a, env, model, inp, size, tmp)
            print(json.dumps(line), flush=True)


if __name__ == '__main__':
    main()
