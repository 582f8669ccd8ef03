#!/usr/bin/python3
"""Multiply-add count (as 2 FLOP) of the Conv/ConvTranspose nodes of a benchmark network (.onnx) at a given input size.
Usage: flops.py MODEL.onnx D H W; prints the count."""
import numpy as np

from bench_args import network_parser

def flops(path, D, H, W):
    import onnx  # here, so that --help needs no onnx
    from onnx import numpy_helper, helper
    m = onnx.load(path)
    init = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    shapes = {m.graph.input[0].name: (1, D, H, W)}
    total = 0
    for n in m.graph.node:
        a = {x.name: helper.get_attribute_value(x) for x in n.attribute}
        s = shapes.get(n.input[0])
        if n.op_type == 'Conv':
            w = init[n.input[1]]; co, ci = w.shape[:2]; k = w.shape[2:]
            st = a.get('strides', [1, 1, 1]); p = a.get('pads', [0] * 6); d = a.get('dilations', [1, 1, 1])
            o = [ (s[1 + i] + p[i] + p[3 + i] - (k[i] - 1) * d[i] - 1) // st[i] + 1 for i in range(3)]
            total += 2 * co * ci * int(np.prod(k)) * int(np.prod(o)); shapes[n.output[0]] = (co, *o)
        elif n.op_type == 'ConvTranspose':
            w = init[n.input[1]]; ci, co = w.shape[:2]; k = w.shape[2:]
            st = a.get('strides', [1, 1, 1]); p = a.get('pads', [0] * 6); op = a.get('output_padding', [0, 0, 0])
            o = [(s[1 + i] - 1) * st[i] + k[i] - p[i] - p[3 + i] + op[i] for i in range(3)]
            total += 2 * co * ci * int(np.prod(k)) * int(np.prod(s[1:])); shapes[n.output[0]] = (co, *o)
        elif n.op_type == 'Concat':
            ss = [shapes[i] for i in n.input]; shapes[n.output[0]] = (sum(x[0] for x in ss), *ss[0][1:])
        else:
            shapes[n.output[0]] = s
    return total

if __name__ == '__main__':
    a = network_parser(__doc__).parse_args()
    print(flops(a.model, a.D, a.H, a.W))
