// Scale on the CPU: y = x * scale[c] + bias[c] per channel.
#include "cpu/CPUKernels.hpp"
#include "cpu/CPUParallel.hpp"

namespace MNN {

namespace {
class CPUScale : public Execution {
public:
    CPUScale(Backend* b, const float* scale, const float* bias, const Tensor* in)
        : Execution(b), mScale(scale), mBias(bias), mChannels(TensorUtils::channels(in)),
          mInner(TensorUtils::innerSize(in)) {}

    int inPlaceInput() const override { return 0; }

    bool valueMap(ValueMap* map) const override {
        map->scale = mScale, map->bias = mBias;
        map->channels = mChannels, map->inner = mInner;
        return true;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        const int64_t channels = mChannels;
        const int64_t inner = mInner;
        const int64_t planes = in->length(0) * channels;
        const float* x = in->host<float>();
        float* y = outputs[0]->host<float>();
        const CPUKernels& k = cpuKernels();
        // The flat range of batch × channel × inner elements is split over the threads without
        // regard to planes, so a piece may begin or end inside a plane; the loop below cuts each
        // piece at plane edges so that every call to the kernel uses a single channel's scale and
        // bias.
        parallelFor(static_cast<const CPUBackend*>(backend()), planes * inner, 1 << 14, [&](int64_t b, int64_t e) {
            while (b < e) {
                const int64_t plane = b / inner;
                // The sub-run ends at the end of the current plane or of the piece, whichever
                // comes first. For example, with inner = 100 and a piece [250, 420), this gives
                // [250, 300) for plane 2, then [300, 400) for plane 3, then [400, 420) for plane
                // 4.
                const int64_t end = (plane + 1) * inner < e ? (plane + 1) * inner : e;
                // Planes are numbered batch-major (plane = n × channels + c), so the remainder
                // gives the channel.
                const int64_t c = plane % channels;
                // When there is no bias, the kernel adds 0.
                k.scaleBias(y + b, x + b, end - b, mScale[c], mBias != nullptr ? mBias[c] : 0.0f);
                b = end;
            }
        });
        return NO_ERROR;
    }

private:
    // Points into the op's parameter data rather than holding a copy, so that data must outlive
    // this execution.
    const float* mScale;
    // Null when the op has no bias.
    const float* mBias;
    int64_t mChannels;
    int64_t mInner;
};

class CPUScaleCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        const Scale* p = op->main_as_Scale();
        const Tensor* in = inputs[0];
        // Declining returns null with a reason, so the op is not run by this creator.
        if (!allPlanar(inputs, outputs) || in->getType() != halide_type_of<float>() || in->dimensions() < 2) {
            reportDecline(op, "needs planar float tensors of rank 2 or more");
            return nullptr;
        }
        const int64_t c = in->length(1);
        // The scale list must cover every channel, because mScale[c] is read for c up to channels
        // - 1. A longer list is accepted, and its extra values are never read.
        if (p->scaleData() == nullptr || static_cast<int64_t>(p->scaleData()->size()) < c) {
            reportDecline(op, "scale list is shorter than the channel count");
            return nullptr;
        }
        // An empty bias list counts as no bias.
        const bool hasBias = p->biasData() != nullptr && p->biasData()->size() > 0;
        if (hasBias && static_cast<int64_t>(p->biasData()->size()) < c) {
            reportDecline(op, "bias list is shorter than the channel count");
            return nullptr;
        }
        return new CPUScale(backend, p->scaleData()->data(), hasBias ? p->biasData()->data() : nullptr, in);
    }
};
}  // namespace

REGISTER_CPU_OP_CREATOR(CPUScaleCreator, OpType_Scale)

}  // namespace MNN
