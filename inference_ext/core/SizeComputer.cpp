// Shape inference for every op the library runs.
#include "core/SizeComputer.hpp"

#include <algorithm>
#include <climits>
#include <map>

#include "core/CheckedSize.hpp"
#include "core/Conv3DParams.hpp"
#include "core/Conv3DSizes.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {

std::string SizeComputer::shapeText(const Tensor* t) {
    std::string s;
    // Lengths are joined with "x", e.g. "2x3x4". A tensor with no dimensions reads "a scalar".
    for (int i = 0; i < t->dimensions(); ++i) s += (i > 0 ? "x" : "") + std::to_string(t->length(i));
    return s.empty() ? "a scalar" : s;
}

// Ops are walked in list order; an input with no recorded factor counts as 1. A strided
// convolution multiplies the factor, and a transposed one divides it. Two stride-2 convolutions
// give 4, and a stride-2 transposed convolution after them gives 2. deepest keeps the largest
// factor seen, here 4.
std::array<int64_t, 3> SizeComputer::spatialStride(const Net* net) {
    // Per tensor, the factor its producers have shrunk each axis by; capped, as
    // only its use as advice on input sizes matters.
    constexpr int64_t kCap = int64_t(1) << 20;
    std::array<int64_t, 3> deepest{1, 1, 1};
    std::map<int, std::array<int64_t, 3>> factor;
    if (net->oplists() == nullptr) return deepest;
    for (const Op* op : *net->oplists()) {
        std::array<int64_t, 3> f{1, 1, 1};
        if (op->inputIndexes() != nullptr) {
            for (int idx : *op->inputIndexes()) {
                auto it = factor.find(idx);
                if (it == factor.end()) continue;
                for (int a = 0; a < 3; ++a) f[a] = std::max(f[a], it->second[a]);
            }
        }
        const bool conv = op->type() == OpType_Convolution3D, deconv = op->type() == OpType_ConvTranspose3D;
        const Convolution3D* c = conv || deconv ? op->main_as_Convolution3D() : nullptr;
        const auto* strides = c != nullptr && c->common() != nullptr ? c->common()->strides() : nullptr;
        if (strides != nullptr && strides->size() >= 3) {
            for (int a = 0; a < 3; ++a) {
                // A stride below 1 is treated as 1, so the division never divides by zero.
                const int64_t s = std::max(1, strides->Get(a));
                f[a] = conv ? std::min(kCap, f[a] * s) : std::max<int64_t>(1, f[a] / s);
            }
        }
        for (int a = 0; a < 3; ++a) deepest[a] = std::max(deepest[a], f[a]);
        if (op->outputIndexes() != nullptr) {
            for (int idx : *op->outputIndexes()) factor[idx] = f;
        }
    }
    return deepest;
}

bool SizeComputer::sizeIsSane(const Tensor* t) {
    const int64_t n = TensorUtils::logicalElements(t);
    // Negative counts and counts above kMaxTensorElements both fail.
    return n >= 0 && n <= kMaxTensorElements;
}

namespace {
using Shape = std::vector<int>;

// Stores the message if a destination is given. It always returns false, so callers can return its
// result directly.
bool setError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

void setOutput(Tensor* out, const Shape& shape, halide_type_t type) {
    out->buffer().type = type;
    TensorUtils::setShape(out, shape);
}

// Shapes are aligned from the right, and a result entry may only grow from 1. For 4x1x3 and 5x1
// the result starts at 1x1x1, becomes 4x1x3, then 4x5x3. Lengths 2 and 3 on one axis fail.
bool broadcastShape(const std::vector<Tensor*>& inputs, Shape* out) {
    size_t rank = 0;
    for (auto* t : inputs) rank = std::max(rank, static_cast<size_t>(t->dimensions()));
    out->assign(rank, 1);
    for (auto* t : inputs) {
        const size_t off = rank - t->dimensions();
        for (int i = 0; i < t->dimensions(); ++i) {
            int& o = (*out)[off + i];
            const int e = t->length(i);
            if (e == o || e == 1) continue;
            if (o != 1) return false;
            o = e;
        }
    }
    return true;
}

bool reshapeSize(const Op* op, const std::vector<Tensor*>& inputs, Tensor* out, std::string* error) {
    Shape dims;
    if (inputs.size() >= 2) {
        const Tensor* s = inputs[1];
        // The shape tensor must already hold host data while the session is planned.
        if (s->getType() != halide_type_of<int32_t>() || s->host<int32_t>() == nullptr || s->dimensions() > 1) {
            return setError(error, "shape input must be a 1-D int32 tensor known when the session is planned");
        }
        const int64_t n = TensorUtils::logicalElements(s);
        dims.assign(s->host<int32_t>(), s->host<int32_t>() + n);
    } else {
        const Reshape* r = op->main_as_Reshape();
        if (r == nullptr || r->dims() == nullptr) return setError(error, "missing Reshape dimensions");
        dims.assign(r->dims()->begin(), r->dims()->end());
    }
    const Tensor* in = inputs[0];
    const int64_t total = TensorUtils::logicalElements(in);
    int64_t known = 1;
    int unknown = -1;
    for (size_t i = 0; i < dims.size(); ++i) {
        // A 0 entry copies the input's length at the same position.
        if (dims[i] == 0) {
            if (static_cast<int>(i) >= in->dimensions()) return setError(error, "0 entry beyond the input's rank");
            dims[i] = in->length(static_cast<int>(i));
        }
        if (dims[i] == -1) {
            if (unknown >= 0) return setError(error, "more than one -1 entry");
            unknown = static_cast<int>(i);
            continue;
        }
        if (dims[i] < 0) return setError(error, "negative dimension");
        known = checkedMul(known, dims[i]);
        // checkedMul gives a negative result when the product overflows.
        if (known < 0) return setError(error, "element count does not fit in 64 bits");
    }
    if (unknown >= 0) {
        // Example: input 2x3x4 holds 24 elements. With dims {0,-1}, the 0 becomes 2, known is 2
        // and the -1 becomes 24/2 = 12, giving 2x12.
        if (known == 0 || total % known != 0) return setError(error, "element count does not divide");
        dims[unknown] = static_cast<int>(total / known);
    } else if (known != total) {
        return setError(error, "element count changes from " + std::to_string(total) + " to " + std::to_string(known));
    }
    // The rank limit is checked only after all entries are resolved.
    if (dims.size() > 8) return setError(error, "more than 8 dimensions");
    setOutput(out, dims, in->getType());
    return true;
}

bool convSize(const Op* op, const std::vector<Tensor*>& inputs, Tensor* out, bool transposed, std::string* error) {
    Conv3DParams p;
    if (!readConv3DParams(op, inputs[0], nullptr, &p, error)) return false;
    // The input is read as batch at axis 0 and three spatial axes at 2 to 4. The output keeps the
    // batch, takes the op's output count as its second axis and computes each spatial length.
    Shape s = {inputs[0]->length(0), p.outputCount, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const int in = inputs[0]->length(2 + i);
        s[2 + i] = transposed ? deconv3dOutputSize(in, p.kernel[i], p.stride[i], p.dilation[i], p.pad[i], p.padEnd[i],
                                                   p.outPad[i], p.same)
                              : conv3dOutputSize(in, p.kernel[i], p.stride[i], p.dilation[i], p.pad[i], p.padEnd[i],
                                                 p.same);
        if (s[2 + i] <= 0) return setError(error, "output size along an axis is not positive");
    }
    setOutput(out, s, inputs[0]->getType());
    return true;
}

// Only negative axes are shifted: -1 with rank 4 becomes 3. Callers still check the range.
int normAxis(int axis, int rank) { return axis < 0 ? axis + rank : axis; }
}  // namespace

// Only the Shape op's output value can be computed while planning.
bool SizeComputer::isShapeValued(int opType) { return opType == OpType_Shape; }

void SizeComputer::computeShapeValue(const Op* op, const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs) {
    (void)op;
    int32_t* dst = outputs[0]->host<int32_t>();
    // One int32 is written per input dimension, which fills the 1-D output sized to the input's
    // rank.
    for (int i = 0; i < inputs[0]->dimensions(); ++i) dst[i] = inputs[0]->length(i);
}

bool SizeComputer::computeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs, std::string* error) {
    const int type = op->type();
    if (outputs.empty()) return setError(error, "op has no output");
    // Select needs 3 inputs, BinaryOp needs 2, and every other op needs 1.
    const size_t minInputs = type == OpType_Select ? 3 : (type == OpType_BinaryOp ? 2 : 1);
    if (inputs.size() < minInputs) return setError(error, "op has too few inputs");
    for (auto* t : inputs) {
        for (int i = 0; i < t->dimensions(); ++i) {
            // A negative length marks a dimension that is not yet known, and it stops shape
            // computation for any op.
            if (t->length(i) < 0) return setError(error, "input shape is not fully known");
        }
    }
    Tensor* out = outputs[0];
    Tensor* in = inputs[0];
    switch (type) {
        case OpType_ConvertTensor:
        case OpType_LayerNorm:
        case OpType_Scale:
        case OpType_ReLU:
            setOutput(out, in->shape(), in->getType());
            // For a scalar LayerNorm input the output shape is set before the error is returned.
            if (type == OpType_LayerNorm && in->dimensions() == 0) return setError(error, "scalar input");
            return true;
        case OpType_Shape:
            // The output is a 1-D int32 tensor of length rank; a 2x3x4 input gives shape {3}.
            setOutput(out, {in->dimensions()}, halide_type_of<int32_t>());
            return true;
        case OpType_Reshape:
            return reshapeSize(op, inputs, out, error);
        case OpType_Convolution3D:
            return convSize(op, inputs, out, false, error);
        case OpType_ConvTranspose3D:
            return convSize(op, inputs, out, true, error);
        case OpType_Concat: {
            const Axis* a = op->main_as_Axis();
            const int rank = in->dimensions();
            // Without an Axis parameter, axis 0 is used.
            const int axis = normAxis(a != nullptr ? a->axis() : 0, rank);
            if (axis < 0 || axis >= rank) return setError(error, "axis out of range");
            Shape s = in->shape();
            // The concatenated axis is the sum of the inputs' lengths: 2x3 and 2x5 on axis 1 give
            // 2x8.
            s[axis] = 0;
            for (auto* t : inputs) {
                if (t->dimensions() != rank || t->getType() != in->getType()) {
                    return setError(error, "inputs differ in rank or type");
                }
                for (int i = 0; i < rank; ++i) {
                    if (i != axis && t->length(i) != in->length(i)) {
                        return setError(error, "inputs differ in shape (" + SizeComputer::shapeText(in) + " and " +
                                                   SizeComputer::shapeText(t) + ")");
                    }
                }
                s[axis] += t->length(axis);
            }
            setOutput(out, s, in->getType());
            return true;
        }
        case OpType_BinaryOp: {
            const BinaryOp* b = op->main_as_BinaryOp();
            if (b == nullptr) return setError(error, "missing BinaryOp parameter");
            if (inputs[0]->getType() != inputs[1]->getType()) return setError(error, "inputs differ in type");
            Shape s;
            if (!broadcastShape({inputs[0], inputs[1]}, &s)) {
                return setError(error, "shapes " + SizeComputer::shapeText(inputs[0]) + " and " +
                                           SizeComputer::shapeText(inputs[1]) + " do not broadcast");
            }
            const int o = b->opType();
            const bool compare = o == BinaryOpOperation_GREATER || o == BinaryOpOperation_GREATER_EQUAL ||
                                 o == BinaryOpOperation_LESS || o == BinaryOpOperation_EQUAL ||
                                 o == BinaryOpOperation_LESS_EQUAL;
            // Comparisons produce int32 outputs; the other operations keep the input type.
            setOutput(out, s, compare ? halide_type_of<int32_t>() : in->getType());
            return true;
        }
        case OpType_Select: {
            Shape s;
            if (!broadcastShape({inputs[0], inputs[1], inputs[2]}, &s)) {
                return setError(error, "shapes do not broadcast");
            }
            // Only the two value inputs must share a type, and the output takes their type; the
            // condition input's type is not checked.
            if (inputs[1]->getType() != inputs[2]->getType()) return setError(error, "value inputs differ in type");
            setOutput(out, s, inputs[1]->getType());
            return true;
        }
        default:
            return setError(error, "no shape computation for this op type");
    }
}

}  // namespace MNN
