// ReLU on the CPU, with the leaky slope of the op.
#include "cpu/CPUKernels.hpp"
#include "cpu/CPUParallel.hpp"

namespace MNN {

namespace {
class CPURelu : public Execution {
public:
    CPURelu(Backend* b, float slope) : Execution(b), mSlope(slope) {}

    // Output 0 may share input 0's memory. leakyRelu reads each element before writing it, so
    // running in place gives the same result.
    int inPlaceInput() const override { return 0; }

    // Describes this op as a leaky ReLU with its slope, so a preceding execution such as
    // CPULayerNorm's absorb can apply it itself.
    bool valueMap(ValueMap* map) const override {
        map->relu = true, map->slope = mSlope;
        return true;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const float* x = inputs[0]->host<float>();
        float* y = outputs[0]->host<float>();
        const CPUKernels& k = cpuKernels();
        // A piece has at least 16384 elements, so 10000 elements run as one call. With 1,000,000
        // elements and 4 threads, 16 pieces of 62500 are shared out.
        parallelFor(static_cast<const CPUBackend*>(backend()), TensorUtils::logicalElements(inputs[0]), 1 << 14,
                    [&](int64_t b, int64_t e) { k.leakyRelu(y + b, x + b, e - b, mSlope); });
        return NO_ERROR;
    }

private:
    float mSlope;
};

class CPUReluCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // Only input 0's type is checked.
        if (!allPlanar(inputs, outputs) || inputs[0]->getType() != halide_type_of<float>()) {
            reportDecline(op, "needs planar float tensors");
            return nullptr;
        }
        const Relu* p = op->main_as_Relu();
        // An op without Relu parameters gets slope 0, which is a plain ReLU.
        return new CPURelu(backend, p != nullptr ? p->slope() : 0.0f);
    }
};
}  // namespace

REGISTER_CPU_OP_CREATOR(CPUReluCreator, OpType_ReLU)

}  // namespace MNN
