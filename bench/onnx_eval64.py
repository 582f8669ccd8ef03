#!/usr/bin/python3
"""Evaluates a small U-Net ONNX graph (Conv, ConvTranspose, InstanceNormalization, activations, Add, Concat) in float64 with numpy: an exact-ish oracle.
Usage: onnx_eval64.py MODEL.onnx D H W IN.f32 OUT.f64; prints the output's shape."""
import numpy as np

from bench_args import network_parser

# onnx is imported where it is used, so that --help needs none.


def attrs(node):
    from onnx import helper
    out = {}
    for a in node.attribute:
        v = helper.get_attribute_value(a)
        out[a.name] = v.decode() if isinstance(v, bytes) else v
    return out


def conv3d(x, w, b, strides, pads, dil):
    # x (1,Ci,D,H,W), w (Co,Ci,kd,kh,kw); pads = [pd,ph,pw,ed,eh,ew]
    _, ci, D, H, W = x.shape
    co, _, kd, kh, kw = w.shape
    pb, pe = pads[:3], pads[3:]
    xp = np.pad(x[0], ((0, 0), (pb[0], pe[0]), (pb[1], pe[1]), (pb[2], pe[2])))
    od = (D + pb[0] + pe[0] - (kd - 1) * dil[0] - 1) // strides[0] + 1
    oh = (H + pb[1] + pe[1] - (kh - 1) * dil[1] - 1) // strides[1] + 1
    ow = (W + pb[2] + pe[2] - (kw - 1) * dil[2] - 1) // strides[2] + 1
    y = np.zeros((co, od, oh, ow))
    for a in range(kd):
        for bb in range(kh):
            for c in range(kw):
                sl = xp[:, a * dil[0]: a * dil[0] + (od - 1) * strides[0] + 1: strides[0],
                        bb * dil[1]: bb * dil[1] + (oh - 1) * strides[1] + 1: strides[1],
                        c * dil[2]: c * dil[2] + (ow - 1) * strides[2] + 1: strides[2]]
                y += np.einsum('oi,idhw->odhw', w[:, :, a, bb, c], sl)
    if b is not None:
        y += b[:, None, None, None]
    return y[None]


def deconv3d(x, w, b, strides, pads, outpad):
    # x (1,Ci,D,H,W), w (Ci,Co,kd,kh,kw)
    _, ci, D, H, W = x.shape
    _, co, kd, kh, kw = w.shape
    full = [(D - 1) * strides[0] + kd, (H - 1) * strides[1] + kh, (W - 1) * strides[2] + kw]
    y = np.zeros((co, full[0] + outpad[0], full[1] + outpad[1], full[2] + outpad[2]))
    for a in range(kd):
        for bb in range(kh):
            for c in range(kw):
                contrib = np.einsum('io,idhw->odhw', w[:, :, a, bb, c], x[0])
                y[:, a: a + (D - 1) * strides[0] + 1: strides[0],
                  bb: bb + (H - 1) * strides[1] + 1: strides[1],
                  c: c + (W - 1) * strides[2] + 1: strides[2]] += contrib
    pb, pe = pads[:3], pads[3:]
    y = y[:, pb[0]: y.shape[1] - pe[0], pb[1]: y.shape[2] - pe[1], pb[2]: y.shape[3] - pe[2]]
    if b is not None:
        y += b[:, None, None, None]
    return y[None]


def run(model_path, x):
    import onnx
    from onnx import numpy_helper
    m = onnx.load(model_path)
    env = {i.name: numpy_helper.to_array(i).astype(np.float64) for i in m.graph.initializer}
    env[m.graph.input[0].name] = x.astype(np.float64)
    for n in m.graph.node:
        a = attrs(n)
        ins = [env[i] if i else None for i in n.input]
        if n.op_type == 'Conv':
            k = len(ins[1].shape) - 2
            y = conv3d(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a.get('strides', [1] * k),
                       a.get('pads', [0] * 2 * k), a.get('dilations', [1] * k))
        elif n.op_type == 'ConvTranspose':
            k = len(ins[1].shape) - 2
            y = deconv3d(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a.get('strides', [1] * k),
                         a.get('pads', [0] * 2 * k), a.get('output_padding', [0] * k))
        elif n.op_type == 'InstanceNormalization':
            v = ins[0]
            mu = v.mean(axis=(2, 3, 4), keepdims=True)
            var = v.var(axis=(2, 3, 4), keepdims=True)
            y = (v - mu) / np.sqrt(var + a.get('epsilon', 1e-5))
            y = y * ins[1][None, :, None, None, None] + ins[2][None, :, None, None, None]
        elif n.op_type == 'LeakyRelu':
            y = np.where(ins[0] >= 0, ins[0], ins[0] * a.get('alpha', 0.01))
        elif n.op_type == 'Relu':
            y = np.maximum(ins[0], 0)
        elif n.op_type == 'PRelu':
            y = np.where(ins[0] >= 0, ins[0], ins[0] * ins[1][None])
        elif n.op_type == 'Concat':
            y = np.concatenate(ins, axis=a['axis'])
        elif n.op_type == 'Add':
            y = ins[0] + ins[1]
        else:
            raise NotImplementedError(n.op_type)
        env[n.output[0]] = y
    return env[m.graph.output[0].name]


if __name__ == '__main__':
    ap = network_parser(__doc__)
    ap.add_argument('input', help='the input, little-endian float32 of 1x1xDxHxW')
    ap.add_argument('output', help='where the output goes, little-endian float64')
    a = ap.parse_args()
    model, D, H, W, inp, out = a.model, a.D, a.H, a.W, a.input, a.output
    x = np.fromfile(inp, dtype='<f4').reshape(1, 1, D, H, W)
    y = run(model, x)
    y.astype('<f8').tofile(out)
    print(y.shape)
