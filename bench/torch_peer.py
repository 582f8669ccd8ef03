#!/usr/bin/python3
"""Runs a benchmark network (.onnx, bench/networks/) with PyTorch (CPU) as a performance peer; prints best/mean ms as JSON.
Usage: torch_peer.py MODEL.onnx D H W THREADS RUNS: RUNS passes of one random 1x1xDxHxW input on THREADS threads."""
import time, json

from bench_args import network_parser

# PyTorch and onnx are imported where they are used, so that --help needs neither.

def load(path):
    import onnx, torch
    from onnx import numpy_helper
    m = onnx.load(path)
    init = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in m.graph.initializer}
    return m, init

def forward(m, init, x):
    import torch
    import torch.nn.functional as F
    from onnx import helper
    env = dict(init); env[m.graph.input[0].name] = x
    for n in m.graph.node:
        a = {y.name: helper.get_attribute_value(y) for y in n.attribute}
        i = [env[k] for k in n.input]
        if n.op_type == 'Conv':
            p = a.get('pads', [0] * 6)
            assert p[:3] == p[3:]
            y = F.conv3d(i[0], i[1], i[2] if len(i) > 2 else None, a.get('strides', 1), p[:3], a.get('dilations', 1))
        elif n.op_type == 'ConvTranspose':
            p = a.get('pads', [0] * 6)
            y = F.conv_transpose3d(i[0], i[1], i[2] if len(i) > 2 else None, a.get('strides', 1), p[:3], a.get('output_padding', 0))
        elif n.op_type == 'InstanceNormalization':
            y = F.instance_norm(i[0], weight=i[1], bias=i[2], eps=a.get('epsilon', 1e-5))
        elif n.op_type == 'LeakyRelu':
            y = F.leaky_relu(i[0], a.get('alpha', 0.01))
        elif n.op_type == 'Relu':
            y = F.relu(i[0])
        elif n.op_type == 'PRelu':
            y = torch.where(i[0] >= 0, i[0], i[0] * i[1])
        elif n.op_type == 'Concat':
            y = torch.cat(i, dim=a['axis'])
        elif n.op_type == 'Add':
            y = i[0] + i[1]
        else:
            raise NotImplementedError(n.op_type)
        env[n.output[0]] = y
    return env[m.graph.output[0].name]

def main():
    ap = network_parser(__doc__)
    ap.add_argument('threads', type=int)
    ap.add_argument('runs', type=int)
    a = ap.parse_args()
    path, D, H, W, threads, runs = a.model, a.D, a.H, a.W, a.threads, a.runs
    import torch
    torch.set_num_threads(threads)
    m, init = load(path)
    x = torch.randn(1, 1, D, H, W)
    ts = []
    with torch.no_grad():
        for r in range(runs):
            t = time.perf_counter(); y = forward(m, init, x); ts.append((time.perf_counter() - t) * 1000)
    print(json.dumps(dict(best_ms=round(min(ts), 1), mean_ms=round(sum(ts) / len(ts), 1), threads=threads, out_shape=list(y.shape), torch=torch.__version__)))

if __name__ == '__main__':
    main()
