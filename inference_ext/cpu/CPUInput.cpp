// Input and view executions: the network input, and Reshape / ConvertTensor between planar tensors.
#include <cstdio>

#include "cpu/CPUParallel.hpp"

namespace MNN {

// Writes to standard output, not through MNN_ERROR. An op without a name prints as '' with its
// type shown as both number and enum name.
void reportDecline(const Op* op, const std::string& reason) {
    std::printf("MNN: the CPU backend cannot run op '%s' (type %d, %s): %s\n",
                op->name() != nullptr ? op->name()->c_str() : "", static_cast<int>(op->type()),
                EnumNameOpType(op->type()), reason.c_str());
}

namespace {
// The input's memory is written by the user; nothing to compute.
class CPUInput : public Execution {
public:
    explicit CPUInput(Backend* b) : Execution(b) {}
    ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override { return NO_ERROR; }
};

// Output 0 shares input 0's memory: same elements in the same order.
class CPUView : public Execution {
public:
    // The backend shares the memory because viewOfInput returns 0, so execution has nothing to
    // copy.
    explicit CPUView(Backend* b) : Execution(b) {}
    ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override { return NO_ERROR; }
    int viewOfInput() const override { return 0; }
};

// A layout conversion between planar and channel-packed memory.
class CPUConvert : public Execution {
public:
    explicit CPUConvert(Backend* b) : Execution(b) {}
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // A copy that copyHost cannot perform surfaces as NOT_SUPPORT when the op is executed, not
        // when it is created.
        return static_cast<const CPUBackend*>(backend())->copyHost(inputs[0], outputs[0]) ? NO_ERROR : NOT_SUPPORT;
    }
};

class CPUInputCreator : public CPUBackend::Creator {
public:
    // Accepts every Input op whatever its tensors, since the user fills the memory.
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op*,
                        Backend* backend) const override {
        return new CPUInput(backend);
    }
};

class CPUReshapeCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // Only input 0 and the outputs are checked. Sharing keeps byte order, which matches
        // logical element order only when both sides are planar.
        if (!allPlanar({inputs[0]}, outputs)) {
            reportDecline(op, "channel-packed tensors");
            return nullptr;
        }
        return new CPUView(backend);
    }
};

class CPUConvertTensorCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op*,
                        Backend* backend) const override {
        const auto a = TensorUtils::getDescribe(inputs[0])->dimensionFormat;
        const auto b = TensorUtils::getDescribe(outputs[0])->dimensionFormat;
        // Equal formats, for example planar to planar, only reinterpret the shape, so a view is
        // enough. A planar to NC4HW4 pair needs a real conversion.
        if (a == b) return new CPUView(backend);
        return new CPUConvert(backend);
    }
};
}  // namespace

REGISTER_CPU_OP_CREATOR(CPUInputCreator, OpType_Input)
REGISTER_CPU_OP_CREATOR(CPUReshapeCreator, OpType_Reshape)
REGISTER_CPU_OP_CREATOR(CPUConvertTensorCreator, OpType_ConvertTensor)

}  // namespace MNN
