// BinaryOp on the CPU: arithmetic and comparisons with broadcasting, optional ReLU after.
#include <algorithm>
#include <cmath>

#include "cpu/CPUBroadcast.hpp"
#include "cpu/CPUKernels.hpp"

namespace MNN {

namespace {
// Applies f along each output row that forEachRow hands over. The inner strides of the two inputs
// choose one of four loops, so an input stretched along the last dimension is read as one value
// per row. Example: with a of shape [2,3] and b of shape [2,1], sa is 1 and sb is 0, so each
// 3-wide row pairs x[0..2] with the single y[0].
template <typename T, typename R, typename F>
void runRows(const CPUBackend* bn, const Broadcast& bc, const T* a, const T* b, R* out, F f) {
    // Each inner stride is 1 when the input walks the last dimension and 0 when it is stretched
    // there or the rank is 0. It is the same for every row, so it is read once.
    const int64_t sa = bc.innerStride(0), sb = bc.innerStride(1);
    forEachRow(bn, bc, [&](int64_t o, const int64_t* off, int64_t n) {
        const T* x = a + off[0];
        const T* y = b + off[1];
        R* z = out + o;
        if (sa == 1 && sb == 1) {
            for (int64_t i = 0; i < n; ++i) z[i] = f(x[i], y[i]);
        } else if (sa == 1) {
            // Only b is stretched along the row, so its one value is read before the loop.
            const T v = y[0];
            for (int64_t i = 0; i < n; ++i) z[i] = f(x[i], v);
        } else if (sb == 1) {
            const T v = x[0];
            for (int64_t i = 0; i < n; ++i) z[i] = f(v, y[i]);
        } else {
            // Both inputs are stretched, so every element of the row gets the same pair. A rank-0
            // output lands here with one row of length 1.
            for (int64_t i = 0; i < n; ++i) z[i] = f(x[0], y[0]);
        }
    });
}

// Maps opType to a lambda and runs it over all rows. o and c view the same output memory:
// arithmetic writes T values, and comparisons write 0 or 1 as int32_t. Returns false, writing
// nothing, for op types it does not list.
template <typename T>
bool dispatch(const CPUBackend* bn, int opType, const Broadcast& bc, const T* a, const T* b, Tensor* out) {
    T* o = out->host<T>();
    int32_t* c = out->host<int32_t>();
    switch (opType) {
        case BinaryOpOperation_ADD: runRows(bn, bc, a, b, o, [](T x, T y) { return x + y; }); return true;
        case BinaryOpOperation_SUB: runRows(bn, bc, a, b, o, [](T x, T y) { return x - y; }); return true;
        case BinaryOpOperation_MUL: runRows(bn, bc, a, b, o, [](T x, T y) { return x * y; }); return true;
        case BinaryOpOperation_DIV:
        case BinaryOpOperation_REALDIV:
            // Integer division by zero gives 0 instead of dividing. Floating-point types always
            // divide, so x/0 follows IEEE rules (inf or NaN).
            runRows(bn, bc, a, b, o, [](T x, T y) { return y != T(0) || std::is_floating_point<T>::value ? x / y : T(0); });
            return true;
        case BinaryOpOperation_MINIMUM: runRows(bn, bc, a, b, o, [](T x, T y) { return std::min(x, y); }); return true;
        case BinaryOpOperation_MAXIMUM: runRows(bn, bc, a, b, o, [](T x, T y) { return std::max(x, y); }); return true;
        case BinaryOpOperation_GREATER: runRows(bn, bc, a, b, c, [](T x, T y) { return int32_t(x > y); }); return true;
        case BinaryOpOperation_GREATER_EQUAL:
            runRows(bn, bc, a, b, c, [](T x, T y) { return int32_t(x >= y); });
            return true;
        case BinaryOpOperation_LESS: runRows(bn, bc, a, b, c, [](T x, T y) { return int32_t(x < y); }); return true;
        case BinaryOpOperation_LESS_EQUAL: runRows(bn, bc, a, b, c, [](T x, T y) { return int32_t(x <= y); }); return true;
        case BinaryOpOperation_EQUAL: runRows(bn, bc, a, b, c, [](T x, T y) { return int32_t(x == y); }); return true;
        default: return false;
    }
}

// Accepts exactly the op types dispatch handles, so the creator can decline any other op before an
// execution exists.
bool supported(int opType) {
    switch (opType) {
        case BinaryOpOperation_ADD: case BinaryOpOperation_SUB: case BinaryOpOperation_MUL:
        case BinaryOpOperation_DIV: case BinaryOpOperation_REALDIV: case BinaryOpOperation_MINIMUM:
        case BinaryOpOperation_MAXIMUM: case BinaryOpOperation_GREATER: case BinaryOpOperation_GREATER_EQUAL:
        case BinaryOpOperation_LESS: case BinaryOpOperation_LESS_EQUAL: case BinaryOpOperation_EQUAL:
            return true;
        default:
            return false;
    }
}

class CPUBinary : public Execution {
public:
    CPUBinary(Backend* b, int opType, bool relu, bool sameShape)
        : Execution(b), mOpType(opType), mRelu(relu), mSameShape(sameShape) {}

    // An input of the output's own shape is read at the index that is written.
    int inPlaceInput() const override { return mSameShape ? 0 : -1; }

    // The broadcast layout comes from the output shape and both inputs. Only input 0's type picks
    // the float or int32 path, and input 1 is read as that same type. The optional ReLU runs
    // afterwards, over the finished output.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const auto* bn = static_cast<const CPUBackend*>(backend());
        Tensor* out = outputs[0];
        Broadcast bc(out, {inputs[0], inputs[1]});
        const bool isFloat = inputs[0]->getType() == halide_type_of<float>();
        if (isFloat) {
            dispatch(bn, mOpType, bc, inputs[0]->host<float>(), inputs[1]->host<float>(), out);
        } else {
            dispatch(bn, mOpType, bc, inputs[0]->host<int32_t>(), inputs[1]->host<int32_t>(), out);
        }
        // Runs only when the output is float. leakyRelu with slope 0 sets negatives to 0, in
        // place, in chunks of at least 1 << 14 elements.
        if (mRelu && out->getType() == halide_type_of<float>()) {
            float* y = out->host<float>();
            const CPUKernels& k = cpuKernels();
            parallelFor(bn, TensorUtils::logicalElements(out), 1 << 14,
                        [&](int64_t b, int64_t e) { k.leakyRelu(y + b, y + b, e - b, 0.0f); });
        }
        return NO_ERROR;
    }

private:
    int mOpType;
    bool mRelu;
    // True when input 0 has the output's shape; inPlaceInput then offers input 0's buffer for the
    // output.
    bool mSameShape;
};

// Declines (returns null and reports why) for channel-packed tensors, for input-0 types other than
// float or int32, for outputs above rank 8, and for op types supported() rejects.
class CPUBinaryCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        const BinaryOp* p = op->main_as_BinaryOp();
        const halide_type_t t = inputs[0]->getType();
        if (!allPlanar(inputs, outputs) || (t != halide_type_of<float>() && t != halide_type_of<int32_t>()) ||
            outputs[0]->dimensions() > 8) {
            reportDecline(op, "needs planar float or int32 tensors");
            return nullptr;
        }
        if (!supported(p->opType())) {
            reportDecline(op, "operation " + std::to_string(p->opType()) + " is not supported");
            return nullptr;
        }
        // An activationType of 1 fuses a ReLU; any other value adds none.
        return new CPUBinary(backend, p->opType(), p->activationType() == 1,
                             inputs[0]->shape() == outputs[0]->shape());
    }
};
}  // namespace

REGISTER_CPU_OP_CREATOR(CPUBinaryCreator, OpType_BinaryOp)

}  // namespace MNN
