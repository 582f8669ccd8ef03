// Geometry computers for Convolution3D and ConvTranspose3D and the switches that keep them whole.
#include "core/GeometryConv3D.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/Conv3DSizes.hpp"
#include "core/GeometryComputer.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {

namespace {
// A switch is on when its variable is set and starts with '1'.
bool switchOn(const char* name) {
    // Only the first character is tested: "1" or "10" turns the switch on, while "true" leaves it
    // off.
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == '1';
}

// Pads resolved for the tensors at hand (SAME recomputed per the op kind).
void resolvePads(Conv3DParams& p, const Tensor* in, const Tensor* out, bool transposed) {
    // Explicit pads are kept as read; only SAME is recomputed from the actual extents. Example: a
    // total of 3 gives pad 1 and padEnd 2, so the odd pixel goes at the end.
    if (!p.same) return;
    for (int i = 0; i < 3; ++i) {
        const int64_t total =
            sameTotalPad(transposed, in->length(2 + i), out->length(2 + i), p.kernel[i], p.stride[i], p.dilation[i]);
        p.pad[i] = static_cast<int>(total / 2);
        p.padEnd[i] = static_cast<int>(total - total / 2);
    }
}

// Serialises a new Op of the given type whose common table holds the resolved values, with CAFFE
// padding and group 1, so consumers read explicit pads and never recompute SAME. Weights and bias
// are not stored; they travel as input tensors.
std::shared_ptr<flatbuffers::DetachedBuffer> buildOp(int type, const Conv3DParams& p, const std::string& name) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<int> pads = {p.pad[0], p.pad[1], p.pad[2], p.padEnd[0], p.padEnd[1], p.padEnd[2]};
    auto common = CreateConvolution3DCommon(
        fbb, fbb.CreateVector(std::vector<int>(p.dilation, p.dilation + 3)),
        fbb.CreateVector(std::vector<int>(p.stride, p.stride + 3)),
        fbb.CreateVector(std::vector<int>(p.kernel, p.kernel + 3)), fbb.CreateVector(pads), PadMode_CAFFE,
        p.inputCount, p.outputCount, p.relu, p.relu6, 1, fbb.CreateVector(std::vector<int>(p.outPad, p.outPad + 3)));
    auto conv = CreateConvolution3D(fbb, common);
    auto op = CreateOp(fbb, 0, OpParameter_Convolution3D, conv.Union(), fbb.CreateString(name), 0,
                       static_cast<OpType>(type));
    fbb.Finish(op);
    return std::make_shared<flatbuffers::DetachedBuffer>(fbb.Release());
}

Command makeCommand(int type, const char* typeName, const Conv3DParams& p, const std::string& name,
                    std::vector<Tensor*> inputs, std::vector<Tensor*> outputs) {
    Command c;
    c.opBuffer = buildOp(type, p, name);
    // c.op points into opBuffer, and the command keeps that buffer alive through the shared
    // pointer, so the op stays readable for as long as the command exists.
    c.op = flatbuffers::GetRoot<Op>(c.opBuffer->data());
    c.inputs = std::move(inputs);
    c.outputs = std::move(outputs);
    c.name = name;
    c.type = typeName;
    return c;
}

// A constant tensor over model data (weights or bias), without copying.
Tensor* constTensor(GeometryContext& ctx, const float* data, std::vector<int> shape) {
    Tensor* t = ctx.makeTensor();
    TensorUtils::setShape(t, shape);
    // The host pointer borrows model memory. MEMORY_OUTSIDE tells the pipeline not to allocate or
    // free it, and CONSTANT marks it as data that is never written.
    t->buffer().host = reinterpret_cast<uint8_t*>(const_cast<float*>(data));
    auto* des = TensorUtils::getDescribe(t);
    des->memoryType = Tensor::InsideDescribe::MEMORY_OUTSIDE;
    des->usage = Tensor::InsideDescribe::CONSTANT;
    return t;
}

// Column buffers of the lowered convolution stay below this size: the output
// is computed in slabs of output depth, each with its own im2col and product.
constexpr int64_t kColumnBudget = int64_t(64) << 20;

class GeometryConv3D : public GeometryComputer {
public:
    bool onCompute(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                   GeometryContext& ctx, std::vector<Command>& commands) const override {
        Conv3DParams p;
        if (!readConv3DParams(op, inputs[0], outputs[0], &p, nullptr)) return false;
        resolvePads(p, inputs[0], outputs[0], false);
        const std::string name = op->name() != nullptr ? op->name()->str() : "";
        const Tensor* out = outputs[0];
        // K is the length of one column: Cin*kD*kH*kW, for example 16*3*3*3 = 432.
        const int K = p.inputCount * p.kernel[0] * p.kernel[1] * p.kernel[2];
        const int Do = out->length(2);
        const int64_t depthBytes = int64_t(out->length(0)) * K * out->length(3) * out->length(4) * 4;
        // The slab is the number of output depths whose columns fit the budget, clamped to [1,
        // Do]. Example: N 1, K 432 and Ho = Wo = 64 take 7,077,888 bytes per depth, so 9 depths
        // fit; Do 32 then runs slabs at d0 0, 9, 18 and 27, the last one 5 deep.
        const int slab = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(Do, kColumnBudget / depthBytes)));
        // The weights as stored, (Cout, Cin*kD*kH*kW), are the A operand of every slab's product,
        // and all slabs share this tensor and the bias tensor.
        Tensor* weights = constTensor(ctx, p.weight, {p.outputCount, K});
        Tensor* bias = p.bias != nullptr ? constTensor(ctx, p.bias, {p.outputCount}) : nullptr;
        for (int d0 = 0; d0 < Do; d0 += slab) {
            const int depth = std::min(slab, Do - d0);
            Conv3DParams part = p;
            part.outPad[0] = d0;  // lowered steps carry the slab's first output depth here
            Tensor* cols = ctx.makeTensor();
            TensorUtils::setShape(cols, {out->length(0), K, depth, out->length(3), out->length(4)});
            // The "/d<d0>" suffix is added only when there is more than one slab, so a single-slab
            // lowering keeps the op's own name.
            const std::string slabName = Do > slab ? name + "/d" + std::to_string(d0) : name;
            commands.push_back(
                makeCommand(GeometryOp_Im2Col3D, "Im2Col3D", part, slabName + "/im2col", {inputs[0]}, {cols}));
            std::vector<Tensor*> ins = {weights, cols};
            if (bias != nullptr) ins.push_back(bias);
            // Every slab's MatMul writes into the same output tensor, each into its own depth
            // range d0..d0+depth-1, which it reads from part.outPad[0].
            commands.push_back(makeCommand(GeometryOp_MatMul, "MatMul", part, slabName + "/matmul", ins, {outputs[0]}));
        }
        return true;
    }
};

class GeometryConvTranspose3D : public GeometryComputer {
public:
    bool onCompute(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                   GeometryContext& ctx, std::vector<Command>& commands) const override {
        Conv3DParams p;
        if (!readConv3DParams(op, inputs[0], outputs[0], &p, nullptr)) return false;
        resolvePads(p, inputs[0], outputs[0], true);
        const std::string name = op->name() != nullptr ? op->name()->str() : "";
        const Tensor* in = inputs[0];
        // M is the column length at each input position: Cout*kD*kH*kW.
        const int M = p.outputCount * p.kernel[0] * p.kernel[1] * p.kernel[2];
        Tensor* cols = ctx.makeTensor();
        TensorUtils::setShape(cols, {in->length(0), M, in->length(2), in->length(3), in->length(4)});
        // Weights [Cin][Cout*kvol] used transposed: columns = W^T x.
        Conv3DParams plain = p;
        // The activation is left off the product because it must follow the summing of overlapping
        // contributions and the bias in Col2Im3D, which keeps p's flags.
        plain.relu = plain.relu6 = false;
        // A transposed lowering has a single product over all input depths, so there is no slab
        // offset.
        plain.outPad[0] = 0;  // the product fills all of its columns
        commands.push_back(makeCommand(GeometryOp_MatMulTransA, "MatMul", plain, name + "/matmul",
                                       {constTensor(ctx, p.weight, {p.inputCount, M}), inputs[0]}, {cols}));
        std::vector<Tensor*> ins = {cols};
        if (p.bias != nullptr) ins.push_back(constTensor(ctx, p.bias, {p.outputCount}));
        // Col2Im3D gets p unchanged, including the op's real output pads and its activation.
        commands.push_back(makeCommand(GeometryOp_Col2Im3D, "Col2Im3D", p, name + "/col2im", ins, {outputs[0]}));
        return true;
    }
};
}  // namespace

// Has no null checks: it is valid only for ops built by buildOp, which always writes three
// kernels, strides, dilations and output pads, and six pads.
void readLoweredParams(const Op* op, Conv3DParams* p) {
    const Convolution3DCommon* c = op->main_as_Convolution3D()->common();
    for (int i = 0; i < 3; ++i) {
        p->kernel[i] = c->kernels()->Get(i);
        p->stride[i] = c->strides()->Get(i);
        p->dilation[i] = c->dilates()->Get(i);
        p->pad[i] = c->pads()->Get(i);
        p->padEnd[i] = c->pads()->Get(3 + i);
        p->outPad[i] = c->outPads()->Get(i);
    }
    p->inputCount = c->inputCount();
    p->outputCount = c->outputCount();
    p->relu = c->relu();
    p->relu6 = c->relu6();
}

void ___GeometryConv3D___create__() {
    // Both switches are read before anything is registered.
    const bool keepConv = switchOn("VELOR_DISABLE_GEOM_CONV3D");
    const bool keepDeconv = switchOn("VELOR_DISABLE_GEOM_DECONV3D");
    // When a switch is set, that op type stays unregistered, so search returns null and the op
    // reaches the backend whole.
    if (!keepConv) {
        GeometryComputer::registerGeometryComputer(std::make_shared<GeometryConv3D>(), {OpType_Convolution3D});
    }
    if (!keepDeconv) {
        GeometryComputer::registerGeometryComputer(std::make_shared<GeometryConvTranspose3D>(),
                                                   {OpType_ConvTranspose3D});
    }
}

}  // namespace MNN
