// Per-channel scale and bias on buffers, program "scale_buf"; the factors are uploaded once.
#include "opencl/execution/ElementwiseBufExecution.hpp"

namespace MNN {
namespace OpenCL {
namespace {

class ScaleBufExecution : public CommonExecution {
public:
    ScaleBufExecution(Backend* backend, const Op* op, bool packed) : CommonExecution(backend, op), mPacked(packed) {
        const Scale* p = op->main_as_Scale();
        const int channels = p->scaleData()->size();
        // Packed tensors take ceil(C/4)*4 factors with 0 in the padding lanes.
        const size_t padded = mPacked ? static_cast<size_t>((channels + 3) / 4 * 4) : static_cast<size_t>(channels);
        std::vector<float> scale(padded, 0.0f), bias(padded, 0.0f);
        for (int c = 0; c < channels; ++c) {
            scale[c] = p->scaleData()->Get(c);
            // A missing or shorter bias list leaves the remaining channels with bias 0.
            if (p->biasData() != nullptr && c < static_cast<int>(p->biasData()->size())) bias[c] = p->biasData()->Get(c);
        }
        auto s = clBackend()->toStorage(scale.data(), padded);
        auto b = clBackend()->toStorage(bias.data(), padded);
        mScale = clBackend()->createUploaded(s.data(), s.size(), "Scale factor buffer");
        mBias = clBackend()->createUploaded(b.data(), b.size(), "Scale bias buffer");
        // Without its factors on the device the execution cannot run.
        if (mScale == nullptr || mBias == nullptr) mValid = false;
    }
    ~ScaleBufExecution() override {
        const OpenCLSymbols* s = openclSymbols();
        if (mScale != nullptr) s->clReleaseMemObject(mScale);
        if (mBias != nullptr) s->clReleaseMemObject(mBias);
    }

protected:
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        mUnits.clear();
        Tensor* out = outputs[0];
        const char* name = mPacked ? "scale_nc4_buf" : "scale_nchw_buf";
        auto kernel = build("scale_buf", name);
        if (kernel == nullptr) return NOT_SUPPORT;
        // The grid is inner size × channels (or groups of four channels when packed) × the first
        // dimension. For example, packed with C=6 gives g1 = 2, matching the 8 uploaded factors.
        const int64_t channels = TensorUtils::channels(out);
        const uint32_t g0 = static_cast<uint32_t>(TensorUtils::innerSize(out));
        const uint32_t g1 = static_cast<uint32_t>(mPacked ? (channels + 3) / 4 : channels);
        const uint32_t g2 = static_cast<uint32_t>(out->dimensions() > 0 ? out->length(0) : 1);
        KernelArgs args(kernel);
        args.add(static_cast<cl_int>(g0)).add(static_cast<cl_int>(g1)).add(static_cast<cl_int>(g2));
        args.add(openCLBuffer(inputs[0])).add(mScale).add(mBias).add(openCLBuffer(out));
        args.check("setArg ScaleBufExecution");
        Unit u;
        u.kernel = kernel;
        u.global = {g0, g1, g2};
        // The group size comes from localWS3DDefault, bounded by the kernel's maximum work-group
        // size and the backend's tune level.
        u.local = localWS3DDefault(u.global, clRuntime()->getMaxWorkGroupSize(kernel), clRuntime(), name, kernel,
                                   clBackend()->getTuneLevel(), "scale_buf");
        mUnits.push_back(u);
        return NO_ERROR;
    }

private:
    bool mPacked;
    cl_mem mScale = nullptr;
    cl_mem mBias = nullptr;
};

}  // namespace

Execution* createScaleBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                          Backend* backend) {
    const Scale* p = op->main_as_Scale();
    if (p == nullptr || p->scaleData() == nullptr || inputs.size() != 1 || outputs.size() != 1) return nullptr;
    if (p->external() != nullptr && p->external()->size() > 0) return nullptr;
    const Tensor* out = outputs[0];
    // At least two dimensions are needed for a channel axis, and the layouts must match because
    // one kernel reads and writes a single layout.
    if (out->dimensions() < 2 || isPackedTensor(inputs[0]) != isPackedTensor(out)) return nullptr;
    if (out->getType().code != halide_type_float) return nullptr;
    // The factor count must equal the output channels, so the sizes uploaded in the constructor
    // agree with g1 at encode time.
    if (static_cast<int64_t>(p->scaleData()->size()) != TensorUtils::channels(out)) return nullptr;
    auto* e = new ScaleBufExecution(backend, op, isPackedTensor(out));
    return e;
}

}  // namespace OpenCL
}  // namespace MNN
