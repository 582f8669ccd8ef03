// Select on the CPU: y = cond != 0 ? a : b with broadcasting over all three inputs.
#include "cpu/CPUBroadcast.hpp"

namespace MNN {

namespace {
template <typename C, typename T>
void selectRows(const CPUBackend* bn, const Broadcast& bc, const C* c, const T* a, const T* b, T* y) {
    // An inner stride is applied per element along a row, so a stride of 0 repeats one value of
    // that input across the whole row, which is how a broadcast input is read.
    const int64_t sc = bc.innerStride(0), sa = bc.innerStride(1), sb = bc.innerStride(2);
    // For each row, o is the output's start offset, off holds the start offsets of the condition
    // and the two value inputs, and n is the row length.
    forEachRow(bn, bc, [&](int64_t o, const int64_t* off, int64_t n) {
        const C* pc = c + off[0];
        const T* pa = a + off[1];
        const T* pb = b + off[2];
        T* py = y + o;
        // The condition is compared with zero in its own type. For a float condition, -0.0 selects
        // b, while NaN selects a because NaN != 0 is true.
        for (int64_t i = 0; i < n; ++i) py[i] = pc[i * sc] != C(0) ? pa[i * sa] : pb[i * sb];
    });
}

class CPUSelect : public Execution {
public:
    explicit CPUSelect(Backend* b) : Execution(b) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const auto* bn = static_cast<const CPUBackend*>(backend());
        Broadcast bc(outputs[0], inputs);
        // Only the types of the condition and of the first value input are checked. The second
        // value input and the output are read with the first value input's type.
        const bool condFloat = inputs[0]->getType() == halide_type_of<float>();
        const bool valFloat = inputs[1]->getType() == halide_type_of<float>();
        if (valFloat) {
            if (condFloat) {
                selectRows(bn, bc, inputs[0]->host<float>(), inputs[1]->host<float>(), inputs[2]->host<float>(),
                           outputs[0]->host<float>());
            } else {
                selectRows(bn, bc, inputs[0]->host<int32_t>(), inputs[1]->host<float>(), inputs[2]->host<float>(),
                           outputs[0]->host<float>());
            }
        } else {
            if (condFloat) {
                selectRows(bn, bc, inputs[0]->host<float>(), inputs[1]->host<int32_t>(), inputs[2]->host<int32_t>(),
                           outputs[0]->host<int32_t>());
            } else {
                selectRows(bn, bc, inputs[0]->host<int32_t>(), inputs[1]->host<int32_t>(),
                           inputs[2]->host<int32_t>(), outputs[0]->host<int32_t>());
            }
        }
        return NO_ERROR;
    }
};

class CPUSelectCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto ok = [](const Tensor* t) {
            return t->getType() == halide_type_of<float>() || t->getType() == halide_type_of<int32_t>();
        };
        // Outputs with more than 8 dimensions are declined as well.
        if (!allPlanar(inputs, outputs) || !ok(inputs[0]) || !ok(inputs[1]) || outputs[0]->dimensions() > 8) {
            reportDecline(op, "needs planar float or int32 tensors");
            return nullptr;
        }
        return new CPUSelect(backend);
    }
};
}  // namespace

REGISTER_CPU_OP_CREATOR(CPUSelectCreator, OpType_Select)

}  // namespace MNN
