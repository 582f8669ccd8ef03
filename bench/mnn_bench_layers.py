#!/usr/bin/python3
"""Per-layer benchmark of the CPU 3D convolutions against PyTorch's, in one invocation, with thread scaling.

Run with Debian's interpreter after scripts/build:
  /usr/bin/python3 bench/mnn_bench_layers.py [--net bench_unet32] [--size 128] [--threads 8] [--rounds 2]
      [--cpus 0-7] [--base OTHER/mnn_bench_conv] [--no-torch]
The layers are those of the network's ONNX file at the given cubic input size; "scr MiB" is the
scratch memory a layer takes on the most threads. Every round runs
build/bin/mnn_bench_conv (and --base, when given) on 1 and on --threads threads; best-of over the rounds.
The one-core FMA peak is measured by mnn_bench_conv in the same runs, and the same loop on all
--threads threads at once (what the machine's load and clocks leave for the thread scaling). PyTorch (torch_layers.py) runs
once per thread count. The machine is shared: only figures of one invocation compare.
Sizes past 96^3 for bench_unet32 take several GB in PyTorch: run them under the bench lock
(flock build/bench.lock).
"""
import json
import os
import subprocess
import sys

from bench_args import cpus, parser

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = os.path.join(ROOT, 'bench', 'networks')
PEERS = os.path.join(ROOT, 'bench')
PY = '/usr/bin/python3'
SHORT = {'mkldnn_convolution': 'mkldnn', 'slow_conv3d_forward': 'slow', 'slow_conv_transpose3d': 'slowT'}


def layers_of(path, size):
    """Conv / ConvTranspose layers of the network at input (1, 1, size, size, size), as mnn_bench_conv specs."""
    import onnx  # here, so that --help needs no onnx
    from onnx import helper, numpy_helper
    m = onnx.load(path)
    init = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    shapes = {m.graph.input[0].name: (1, size, size, size)}
    specs = []
    for n in m.graph.node:
        a = {x.name: helper.get_attribute_value(x) for x in n.attribute}
        s = shapes.get(n.input[0])
        if n.op_type in ('Conv', 'ConvTranspose'):
            w = init[n.input[1]]
            k, st, p = list(w.shape[2:]), a.get('strides', [1, 1, 1]), a.get('pads', [0] * 6)
            if len(set(k)) != 1 or len(set(st)) != 1 or len(set(p)) != 1:
                sys.exit('only cubic kernels, strides and pads are benchmarked: ' + n.name)
            if n.op_type == 'Conv':
                co, ci = w.shape[:2]
                o = [(s[1 + i] + 2 * p[0] - k[0]) // st[0] + 1 for i in range(3)]
                specs.append('conv:%d:%d:%d,%d,%d:%d:%d:%d' % (ci, co, *s[1:], k[0], st[0], p[0]))
            else:
                ci, co = w.shape[:2]
                op = a.get('output_padding', [0, 0, 0])[0]
                o = [(s[1 + i] - 1) * st[0] + k[0] - 2 * p[0] + op for i in range(3)]
                specs.append('deconv:%d:%d:%d,%d,%d:%d:%d:%d:%d' % (ci, co, *s[1:], k[0], st[0], p[0], op))
            shapes[n.output[0]] = (co, *o)
        elif n.op_type == 'Concat':
            ss = [shapes[i] for i in n.input]
            shapes[n.output[0]] = (sum(x[0] for x in ss), *ss[0][1:])
        else:
            shapes[n.output[0]] = s
    return specs


def run_ours(binary, specs, threads, cpus):
    cmd = ([] if not cpus else ['taskset', '-c', cpus]) + [binary, '--threads', '1,%d' % threads, '--runs', '2'] + specs
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit('failed: %s\n%s' % (' '.join(cmd), r.stderr[-2000:]))
    lines = [json.loads(l) for l in r.stdout.splitlines() if l.startswith('{')]
    return [l for l in lines if 'summary' not in l], next(l for l in lines if 'summary' in l)


def merge_best(best, rows, summary):
    if best is None:
        return rows, summary
    for b, r in zip(best[0], rows):
        for t, ms in r['ms'].items():
            b['ms'][t] = min(b['ms'][t], ms)
    for key in ('fma_peak_gflops_one_core', 'fma_peak_gflops_all_threads'):
        if isinstance(summary.get(key), dict):
            for t, v in summary[key].items():
                best[1][key][t] = max(best[1][key].get(t, 0), v)
        elif key in summary:
            best[1][key] = max(best[1].get(key, 0), summary[key])
    return best


def run_torch(net, size, threads, cpus):
    cmd = ([] if not cpus else ['taskset', '-c', cpus]) + [
        PY, os.path.join(PEERS, 'torch_layers.py'), net, str(size), str(size), str(size), str(threads), '3']
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=NETWORKS)
    if r.returncode != 0:
        sys.exit('failed: %s\n%s' % (' '.join(cmd), r.stderr[-2000:]))
    return [json.loads(l) for l in r.stdout.splitlines() if l.startswith('{')]


def label(r):
    return '%s %d>%d %dx%dx%d k%d s%d' % (r['op'], r['cin'], r['cout'], *r['in'], r['k'], r['s'])


def report(name, rows, summary, threads, torch1, torchT):
    peak = summary['fma_peak_gflops_one_core']
    one, many = '1', str(threads)
    print('\n%s (one-core FMA peak %.1f GFLOP/s, %s body)' % (name, peak, summary['body']))
    all_peak = summary.get('fma_peak_gflops_all_threads', {}).get(many)
    if all_peak:
        print('FMA loop on all %d threads at once: %.1f GFLOP/s, %.2f of %d times the one-core peak'
              % (threads, all_peak, all_peak / peak / threads, threads))
    head = '%3s %-32s %7s | %8s %7s %5s | %8s %6s %7s' % ('#', 'layer', 'GFLOP', 'ms 1t', 'GFLOP/s', '%peak',
                                                           'ms %dt' % threads, 'scale', 'scr MiB')
    if torch1:
        head += ' | %8s %7s %-8s %6s | %8s %6s' % ('torch 1t', 'GFLOP/s', 'path', 'ratio', 'torch %dt' % threads, 'ratio')
    print(head)
    for i, r in enumerate(rows):
        g = r['gflop']
        rate1 = g / r['ms'][one] * 1e3
        line = '%3d %-32s %7.2f | %8.2f %7.1f %5.1f | %8.2f %6.2f %7.1f' % (
            i, label(r), g, r['ms'][one], rate1, 100 * rate1 / peak, r['ms'][many],
            r['ms'][one] / r['ms'][many] / threads, r.get('scratch_mib', float('nan')))
        if torch1:
            t1, tT = torch1[i], torchT[i]
            line += ' | %8.2f %7.1f %-8s %6.2f | %8.2f %6.2f' % (
                t1['best_ms'], t1['gflops'], SHORT.get(t1['path'], t1['path']),
                t1['best_ms'] / r['ms'][one], tT['best_ms'], tT['best_ms'] / r['ms'][many])
        print(line)


def totals(rows, summary, threads, torch1, torchT):
    """Figures the targets are stated in."""
    peak = summary['fma_peak_gflops_one_core']
    one, many = '1', str(threads)
    out = {}
    for op in ('conv', 'deconv'):
        sel = [r for r in rows if r['op'] == op]
        if sel:
            g = sum(r['gflop'] for r in sel)
            out[op + '_peak_fraction'] = g / sum(r['ms'][one] for r in sel) * 1e3 / peak
    out['min_layer_peak_fraction'] = min(r['gflop'] / r['ms'][one] * 1e3 / peak for r in rows)
    t1 = sum(r['ms'][one] for r in rows)
    tT = sum(r['ms'][many] for r in rows)
    out['scaling_per_thread'] = t1 / tT / threads
    all_peak = summary.get('fma_peak_gflops_all_threads', {}).get(many)
    if all_peak:
        out['fma_loop_scaling_per_thread'] = all_peak / peak / threads
    if torch1:
        fast = [i for i, t in enumerate(torch1) if t['path'] == 'mkldnn_convolution']
        if fast:
            out['min_ratio_vs_mkldnn_1t'] = min(torch1[i]['best_ms'] / rows[i]['ms'][one] for i in fast)
            out['min_ratio_vs_mkldnn_%dt' % threads] = min(torchT[i]['best_ms'] / rows[i]['ms'][many] for i in fast)
    return out


def main():
    ap = parser(__doc__)
    ap.add_argument('--net', default='bench_unet32')
    ap.add_argument('--size', type=int, default=128)
    ap.add_argument('--threads', type=int, default=cpus())
    ap.add_argument('--rounds', type=int, default=2)
    ap.add_argument('--cpus', default='')
    ap.add_argument('--base', default='')
    ap.add_argument('--no-torch', action='store_true')
    a = ap.parse_args()
    onnx_model = os.path.join(NETWORKS, a.net + '.onnx')
    ours = os.path.join(ROOT, 'build', 'bin', 'mnn_bench_conv')
    for p in [onnx_model, ours] + ([a.base] if a.base else []):
        if not os.path.exists(p):
            sys.exit('missing ' + p + ' (build first: JOBS=3 scripts/build)')
    specs = layers_of(onnx_model, a.size)
    bins = [('ours', ours)] + ([('base', a.base)] if a.base else [])
    best = {name: None for name, _ in bins}
    for _ in range(a.rounds):
        for name, b in bins:
            rows, summary = run_ours(b, specs, a.threads, a.cpus)
            best[name] = merge_best(best[name], rows, summary)
    torch1 = torchT = None
    if not a.no_torch:
        torch1 = run_torch(onnx_model, a.size, 1, a.cpus)
        torchT = run_torch(onnx_model, a.size, a.threads, a.cpus)
    figures = {}
    for name, _ in bins:
        rows, summary = best[name]
        report('%s: %s at %d^3, best of %d rounds' % (name, a.net, a.size, a.rounds), rows, summary, a.threads,
               torch1, torchT)
        figures[name] = totals(rows, summary, a.threads, torch1, torchT)
    print()
    for name, f in figures.items():
        print(name + ': ' + json.dumps({k: round(v, 3) for k, v in f.items()}))
    f = figures['ours']
    checks = [('all Conv3D layers >= 70% of the one-core peak (1 thread)', f.get('conv_peak_fraction', 1) >= 0.70),
              ('ConvTranspose3D >= 50% of the one-core peak (1 thread)', f.get('deconv_peak_fraction', 1) >= 0.50),
              ('no layer below 40% of the one-core peak (1 thread)', f['min_layer_peak_fraction'] >= 0.40),
              ('%d threads: >= 85%% of the one-thread rate per thread' % a.threads, f['scaling_per_thread'] >= 0.85)]
    if 'min_ratio_vs_mkldnn_1t' in f:
        checks.append(('>= 1.5x PyTorch on every mkldnn layer (1 thread)', f['min_ratio_vs_mkldnn_1t'] >= 1.5))
        checks.append(('>= 1.5x PyTorch on every mkldnn layer (%d threads)' % a.threads,
                       f['min_ratio_vs_mkldnn_%dt' % a.threads] >= 1.5))
    print('\ntargets (noisy shared machine; figures of this one invocation):')
    for name, ok in checks:
        print('  %-60s %s' % (name, 'met' if ok else 'NOT met'))


if __name__ == '__main__':
    main()
