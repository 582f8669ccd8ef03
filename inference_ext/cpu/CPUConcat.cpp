// Concat on the CPU: joins planar tensors along one axis.
#include <cstring>

#include "cpu/CPUParallel.hpp"

namespace MNN {

namespace {
// Treats every tensor as outer × (axis length × inner) elements, and copies each input's rows, as
// bytes, into that input's column band of every output row.
class CPUConcat : public Execution {
public:
    CPUConcat(Backend* b, int axis, bool contiguous) : Execution(b), mAxis(axis), mContiguous(contiguous) {}

    // With nothing outside the joined axis, every input is one contiguous slice of the output.
    bool concatenatesInputs() const override { return mContiguous; }

    // Example: output [2,5,4] float, axis 1, inputs [2,2,4] and [2,3,4]. inner is 4, outer is 2
    // and outRow is 80 bytes. Input 0 has rows of 32 bytes at offset 0, and input 1 has rows of 48
    // bytes at offset 32.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        Tensor* out = outputs[0];
        const int64_t bytes = out->getType().bytes();
        int64_t outer = 1, inner = 1;
        for (int i = 0; i < mAxis; ++i) outer *= out->length(i);
        for (int i = mAxis + 1; i < out->dimensions(); ++i) inner *= out->length(i);
        const int64_t outRow = out->length(mAxis) * inner * bytes;
        int64_t offset = 0;
        for (const Tensor* in : inputs) {
            const int64_t row = in->length(mAxis) * inner * bytes;
            const uint8_t* src = in->host<uint8_t>();
            uint8_t* dst = out->host<uint8_t>() + offset;
            offset += row;
            // An input the pipeline placed in its slice is already there.
            if (src == dst) continue;
            const int64_t total = outer * row;
            parallelFor(static_cast<const CPUBackend*>(backend()), total, 1 << 18, [&](int64_t b, int64_t e) {
                // A thread's range [b,e) of the input's flat bytes may start or end mid-row. Each
                // step copies up to the row's end or the range's end, whichever comes first, so no
                // memcpy crosses into the next output row.
                while (b < e) {
                    const int64_t o = b / row, r = b % row;
                    const int64_t n = (row - r) < (e - b) ? (row - r) : (e - b);
                    std::memcpy(dst + o * outRow + r, src + o * row + r, static_cast<size_t>(n));
                    b += n;
                }
            });
        }
        return NO_ERROR;
    }

private:
    int mAxis;
    bool mContiguous;
};

class CPUConcatCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        if (!allPlanar(inputs, outputs)) {
            reportDecline(op, "channel-packed tensors");
            return nullptr;
        }
        const Axis* a = op->main_as_Axis();
        const int rank = outputs[0]->dimensions();
        // With no Axis parameter the axis is 0. A negative axis counts from the end, so -1 at rank
        // 4 gives 3.
        int axis = a != nullptr ? a->axis() : 0;
        if (axis < 0) axis += rank;
        bool contiguous = true;
        // Contiguous only when every dimension before the axis has length 1, which makes outer
        // equal to 1.
        for (int i = 0; i < axis; ++i) contiguous = contiguous && outputs[0]->length(i) == 1;
        return new CPUConcat(backend, axis, contiguous);
    }
};
}  // namespace

REGISTER_CPU_OP_CREATOR(CPUConcatCreator, OpType_Concat)

}  // namespace MNN
