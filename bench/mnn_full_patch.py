#!/usr/bin/python3
"""The whole network at a full patch on every core, layer by layer, against what the machine can do.

Run with Debian's interpreter after scripts/build, under the bench lock (the full patch takes ~6 GB):
  flock build/bench.lock /usr/bin/python3 bench/mnn_full_patch.py [--net bench_unet32] [--shape 256,256,192]
      [--threads 8] [--repeat 3] [--rounds 1] [--base OLD/mnn-run]
(build/bench.lock is the lock bench/e2e_bench.py takes; checkouts that share a machine can name one file.)
One mnn-run invocation measures, beside the network's runs: the FMA peak of one core and of --threads
cores at once (every core running one FMA loop), and the in-place streaming rate of main memory on
--threads threads; after the runs, the all-core FMA rate held over windows as long as the best run.
Reported: the whole network's rate (every op in the time) as a fraction of the all-core peak and of
that held rate; each convolution's rate as a fraction of the peak, and the most its bytes allow ("mem %":
the fraction it would reach if it took no longer than reading its input and writing its output at
the streaming rate); each LayerNorm and the 1x1x1 head against that streaming time ("x strm"); the
first run over the best. With --base, that build's mnn-run is timed on the same input in the same invocation (whole
runs only) and its output compared with ours bit for bit. The machine is shared: only figures of one
invocation compare: with --rounds, each binary runs that many processes, alternating, and the best
figures of all count. Our peak RSS includes the block of the streaming probe (four times the
last-level cache, at least 1 GiB, taken before the session's memory): it counts only when the
network needs less.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

from bench_args import cpus, parser
from mnn_bench import BIN, NETWORKS, timed

CONVS = ('Convolution3D', 'ConvTranspose3D')


def kernels_of(path):
    """(op, cin, cout, taps) of the network's Conv and ConvTranspose nodes, in graph order."""
    import onnx  # here, so that --help needs no onnx
    from onnx import numpy_helper
    m = onnx.load(path)
    init = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    out = []
    for n in m.graph.node:
        if n.op_type in ('Conv', 'ConvTranspose'):
            w = init[n.input[1]]
            ci, co = (w.shape[1], w.shape[0]) if n.op_type == 'Conv' else (w.shape[0], w.shape[1])
            out.append((n.op_type, int(ci), int(co), int(np.prod(w.shape[2:]))))
    return out


def vol(shape):
    return int(np.prod(shape[2:]))


def classify(layers, kernels):
    """Adds flop and kind to the convolution layers of an mnn-run --layers list."""
    convs = [l for l in layers if l['type'] in CONVS]
    if len(convs) != len(kernels):
        sys.exit('the .mnn has %d convolutions, the .onnx %d' % (len(convs), len(kernels)))
    for i, (l, (op, ci, co, taps)) in enumerate(zip(convs, kernels)):
        cin, cout = l['in'][0][1], l['out'][0][1]
        if (cin, cout) != (ci, co) or (op == 'Conv') != (l['type'] == 'Convolution3D'):
            sys.exit('layer %s does not match the .onnx node %d (%s %d>%d)' % (l['name'], i, op, ci, co))
        # One multiply-add per contributing (tap, output) pair, as the peers count it.
        positions = vol(l['out'][0]) if op == 'Conv' else vol(l['in'][0])
        l['flop'] = 2.0 * ci * co * taps * positions
        l['kind'] = ('first' if i == 0 else 'transposed' if op == 'ConvTranspose' else
                     'head' if taps == 1 else 'conv%d' % round(taps ** (1 / 3)))


def first_over_best(r):
    """The first run over the best of each process merged into r."""
    return r.get('first_over_best', [r['first_ms'] / r['best_ms']])


def merge(a, b):
    """Best of two (result, peak RSS) of one binary: the least times, the highest machine figures, and
    each process's first run over its best."""
    (ra, ma), (rb, mb) = a, b
    r = dict(ra)
    r['first_over_best'] = first_over_best(ra) + first_over_best(rb)
    for k in ('best_ms', 'first_ms'):
        r[k] = min(ra[k], rb[k])
    for k in ('fma_peak_gflops_one_core', 'fma_peak_gflops_all_threads', 'fma_sustained_gflops_all_threads',
              'stream_gbps'):
        if k in ra:
            r[k] = max(ra[k], rb[k])
    return r, max(ma, mb)


def main():
    ap = parser(__doc__)
    ap.add_argument('--net', default='bench_unet32')
    ap.add_argument('--shape', default='256,256,192', help='D,H,W of the one-channel input')
    ap.add_argument('--threads', type=int, default=cpus())
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--base', default='', help='an older mnn-run timed on the same input')
    ap.add_argument('--rounds', type=int, default=1, help='processes of each binary, alternating; best of all')
    a = ap.parse_args()
    dhw = [int(x) for x in a.shape.split(',')]
    model, onnx_model = (os.path.join(NETWORKS, a.net + ext) for ext in ('.mnn', '.onnx'))
    ours = os.path.join(BIN, 'mnn-run')
    for p in [model, onnx_model, ours] + ([a.base] if a.base else []):
        if not os.path.exists(p):
            sys.exit('missing ' + p)
    kernels = kernels_of(onnx_model)
    with tempfile.TemporaryDirectory() as tmp:
        src, out, layers_file = (os.path.join(tmp, n) for n in ('in.f32', 'out.f32', 'layers.jsonl'))
        np.random.default_rng(1).standard_normal(int(np.prod(dhw))).astype('<f4').tofile(src)

        def run(binary, output, extra):
            return timed([binary, '--model', model, '--input', src, '--shape', '1,1,%d,%d,%d' % tuple(dhw),
                          '--output', output, '--threads', str(a.threads), '--repeat', str(a.repeat)] + extra)

        base = res = layers = None
        same = True if a.base else None
        base_out = os.path.join(tmp, 'base.f32')
        for _ in range(a.rounds):
            if a.base:  # the base first in each round: ours then runs on a machine just as warm
                b = run(a.base, base_out, [])
                base = b if base is None else merge(base, b)
            o = run(ours, out, ['--peaks', '1', '--layers', layers_file])
            res = o if res is None else merge(res, o)
            with open(layers_file) as f:
                fresh = [json.loads(l) for l in f]
            if layers is None:
                layers = fresh
            else:
                for l, f in zip(layers, fresh):
                    l['ms'] += f['ms']
            if a.base:
                with open(out, 'rb') as f1, open(base_out, 'rb') as f2:
                    same = same and f1.read() == f2.read()
        res, rss = res
    classify(layers, kernels)
    peak = res['fma_peak_gflops_all_threads'] * 1e9
    sustained = res['fma_sustained_gflops_all_threads'] * 1e9
    stream = res['stream_gbps'] * 1e9
    best = res['best_ms'] / 1e3
    flop = sum(l.get('flop', 0) for l in layers)
    print('%s over 1x1x%s on %d threads, %d runs x %d rounds; FMA peak one core %.0f, all %d threads %.0f GFLOP/s '
          '(%d-bit), streaming %.1f GB/s' % (a.net, 'x'.join(map(str, dhw)), a.threads, a.repeat, a.rounds,
                                            res['fma_peak_gflops_one_core'], a.threads, peak / 1e9,
                                            res['fma_width'], stream / 1e9))
    print('\n%3s %-28s %-15s %-22s %8s %7s %7s %7s' % ('#', 'layer', 'type', 'out', 'best ms', '%peak', 'mem %',
                                                      'x strm'))
    rows = []
    for i, l in enumerate(layers):
        ms = min(l['ms'])
        if ms < 0.5 and 'flop' not in l:
            continue
        strm = (l['in_bytes'] + l['out_bytes']) / stream * 1e3
        frac = l['flop'] / (ms / 1e3) / peak if 'flop' in l else None
        bound = min(1.0, l['flop'] / (strm / 1e3) / peak) if 'flop' in l else None
        rows.append(dict(l, best_ms=ms, peak_fraction=frac, memory_bound_fraction=bound, over_stream=ms / strm))
        print('%3d %-28s %-15s %-22s %8.1f %7s %7s %7.2f' % (
            i, l['name'][:28], l['type'], 'x'.join(map(str, l['out'][0])), ms, '%.1f' % (100 * frac) if frac else '',
            '%.0f' % (100 * bound) if bound else '', ms / strm))
    summed = sum(min(l['ms']) for l in layers)
    whole = flop / best / peak
    ratios = first_over_best(res)
    print('\nwhole network: %.0f GFLOP in %.0f ms best (first run over the best, per process: %s; layers sum to '
          '%.0f ms): %.0f GFLOP/s, %.1f%% of the all-core peak; peak RSS %.0f MiB, arena %.0f MiB (live bound '
          '%.0f MiB)' % (flop / 1e9, res['best_ms'], ', '.join('%.2f' % x for x in ratios), summed, flop / best / 1e9,
                         100 * whole, rss, res['planned_mib'], res['live_bound_mib']))
    print('  the all-core FMA loop held %.0f GFLOP/s at best over windows as long as the best run (%.1f%% of its '
          'peak): the network ran at %.1f%% of that' % (sustained / 1e9, 100 * sustained / peak,
                                                        100 * flop / best / sustained))
    by_kind = {}
    for r in rows:
        if r.get('kind'):
            g = by_kind.setdefault(r['kind'], [0.0, 0.0])
            g[0] += r['flop']
            g[1] += r['best_ms'] / 1e3
    for k, (f, t) in sorted(by_kind.items()):
        print('  %-10s %7.0f GFLOP %8.0f ms  %5.1f%% of peak' % (k, f / 1e9, t * 1e3, 100 * f / t / peak))
    if base:
        print('base build: best %.0f ms, first over best %s, peak RSS %.0f MiB; ours/base best %.2f; outputs %s' % (
            base[0]['best_ms'], ', '.join('%.2f' % x for x in first_over_best(base[0])), base[1],
            res['best_ms'] / base[0]['best_ms'],
            'bit-identical' if same else 'DIFFER'))
    checks = [('whole network >= 85% of the all-core peak', whole >= 0.85),
              ('first run <= 1.15x best (the least of the processes)', min(ratios) <= 1.15)]
    for r in rows:
        kind = r.get('kind')
        if kind == 'conv3':
            checks.append(('%s (3x3x3) >= 85%% of peak' % r['name'], r['peak_fraction'] >= 0.85))
        elif kind in ('first', 'transposed'):
            checks.append(('%s (%s) >= 65%% of peak' % (r['name'], kind), r['peak_fraction'] >= 0.65))
        elif kind == 'head' or r['type'] == 'LayerNorm':
            checks.append(('%s (%s) <= 1.3x its streaming time' % (r['name'], kind or 'LayerNorm'),
                           r['over_stream'] <= 1.3))
    if same is not None:
        checks.append(('output bit-identical to the base build', same))
    print('\ntargets (noisy shared machine; figures of this one invocation):')
    for name, ok in checks:
        print('  %-60s %s' % (name, 'met' if ok else 'NOT met'))
    print(json.dumps(dict(net=a.net, shape=dhw, threads=a.threads, best_ms=res['best_ms'], first_over_best=ratios,
                          peak_fraction=round(whole, 3), all_core_gflops=peak / 1e9,
                          sustained_gflops=round(sustained / 1e9, 1),
                          sustained_fraction=round(flop / best / sustained, 3), stream_gbps=stream / 1e9,
                          peak_rss_mib=round(rss), base_best_ms=base[0]['best_ms'] if base else None,
                          bit_identical=same)))


if __name__ == '__main__':
    main()
