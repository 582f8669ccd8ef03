#!/usr/bin/python3
"""Per-layer peer: times every Conv and ConvTranspose of a benchmark network (.onnx) in PyTorch (CPU), one layer at a time.
Usage: torch_layers.py MODEL.onnx D H W THREADS [REPEAT]. Prints one JSON line per layer, in network order:
index, op, input and output shape, kernel, stride, GFLOP, best ms, GFLOP/s, and the kernel path PyTorch took
("mkldnn" is its optimised convolution; "slow_conv3d" / "slow_conv_transpose3d" are its fall-backs)."""
import time, json

from bench_args import network_parser
from torch_peer import load, forward

def main():
    ap = network_parser(__doc__)
    ap.add_argument('threads', type=int)
    ap.add_argument('repeat', type=int, nargs='?', default=5)
    a = ap.parse_args()
    path, D, H, W, threads, repeat = a.model, a.D, a.H, a.W, a.threads, a.repeat
    import torch  # here, so that --help needs neither PyTorch nor onnx
    from onnx import helper
    torch.set_num_threads(threads)
    m, init = load(path)
    env = dict(init)
    with torch.no_grad():
        env[m.graph.input[0].name] = torch.randn(1, 1, D, H, W)
        idx = 0
        for n in m.graph.node:  # replay the network to get each layer's real input, timing the convolutions
            a = {y.name: helper.get_attribute_value(y) for y in n.attribute}
            i = [env[k] for k in n.input]
            fake = type(m)(); fake.graph.CopyFrom(m.graph); del fake.graph.node[:]; fake.graph.node.extend([n])  # this node alone
            del fake.graph.output[:]; fake.graph.output.add().name = n.output[0]
            fake.graph.input[0].name = n.input[0]
            run = lambda: forward(fake, {**init, **{k: env[k] for k in n.input}}, i[0])
            if n.op_type in ('Conv', 'ConvTranspose'):
                y = run()
                ts = []
                for _ in range(repeat):
                    t = time.perf_counter(); run(); ts.append(time.perf_counter() - t)
                with torch.autograd.profiler.profile() as prof:
                    run()
                keys = {e.key for e in prof.key_averages()}
                kind = next((k.split('::')[1] for k in ('aten::mkldnn_convolution', 'aten::slow_conv3d_forward',
                                                          'aten::slow_conv_transpose3d') if k in keys), 'other')
                w = i[1]
                macs = y.numel() * (w.shape[1] * w.shape[2] * w.shape[3] * w.shape[4]) if n.op_type == 'Conv' \
                    else i[0].numel() * w.shape[1] * w.shape[2] * w.shape[3] * w.shape[4]
                best = min(ts)
                print(json.dumps(dict(index=idx, op=n.op_type, input=list(i[0].shape), output=list(y.shape),
                                      kernel=list(w.shape[2:]), stride=a.get('strides', [1, 1, 1]),
                                      gflop=round(2 * macs / 1e9, 3), best_ms=round(best * 1e3, 2),
                                      gflops=round(2 * macs / 1e9 / best, 1), path=kind)))
                idx += 1
                env[n.output[0]] = y
            else:
                env[n.output[0]] = run()

if __name__ == '__main__':
    main()
