// Layer normalisation of planar rows on buffers, one work-group per row (program "layernorm_buf").
#include "inference_ext/opencl/execution/ElementwiseBufExecution.hpp"

namespace MNN {
namespace OpenCL {
namespace {

// Gamma and beta on the device, shared by an execution and its clones.
struct LayernormResource {
    cl_mem gamma = nullptr;
    cl_mem beta = nullptr;
    bool hasGammaBeta = false;
    bool rms = false;
    float epsilon = 0.0f;
    int axisCount = 1;
    ~LayernormResource() {
        const OpenCLSymbols* s = openclSymbols();
        if (gamma != nullptr) s->clReleaseMemObject(gamma);
        if (beta != nullptr) s->clReleaseMemObject(beta);
    }
};

class LayerNormBufExecution : public CommonExecution {
public:
    LayerNormBufExecution(Backend* backend, const Op* op) : CommonExecution(backend, op) {
        const LayerNorm* p = op->main_as_LayerNorm();
        mResource = std::make_shared<LayernormResource>();
        mResource->epsilon = p->epsilon();
        mResource->rms = p->useRMSNorm();
        mResource->axisCount = p->axis() != nullptr ? static_cast<int>(p->axis()->size()) : 1;
        if (p->gamma() != nullptr && p->beta() != nullptr && p->gamma()->size() == p->beta()->size()) {
            mResource->hasGammaBeta = true;
            auto g = clBackend()->toStorage(p->gamma()->data(), p->gamma()->size());
            auto b = clBackend()->toStorage(p->beta()->data(), p->beta()->size());
            mResource->gamma = clBackend()->createUploaded(g.data(), g.size(), "LayerNorm gamma buffer");
            mResource->beta = clBackend()->createUploaded(b.data(), b.size(), "LayerNorm beta buffer");
            if (mResource->gamma == nullptr || mResource->beta == nullptr) mValid = false;
        }
    }

protected:
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        mUnits.clear();
        Tensor* in = inputs[0];
        const int rank = in->dimensions();
        int64_t inside = 1, rows = 1;
        for (int i = 0; i < rank; ++i) (i >= rank - mResource->axisCount ? inside : rows) *= in->length(i);
        if (mResource->hasGammaBeta) {
            const LayerNorm* p = mOp->main_as_LayerNorm();
            if (static_cast<int64_t>(p->gamma()->size()) != inside) return NOT_SUPPORT;
        }
        std::set<std::string> options;
        if (mResource->rms) options.insert("-DRMSNORM");
        if (mResource->hasGammaBeta) options.insert("-DGAMMA_BETA");
        // The largest power-of-two group, up to 64 items, that the kernel may run with.
        uint32_t local = 64;
        std::shared_ptr<KernelWrap> kernel;
        for (;;) {
            std::set<std::string> o = options;
            o.insert("-DLOCAL_SIZE=" + std::to_string(local));
            kernel = build("layernorm_buf", "layernorm_buf", o);
            if (kernel == nullptr) return NOT_SUPPORT;
            if (clRuntime()->getMaxWorkGroupSize(kernel) >= local || local == 1) break;
            local /= 2;
        }
        KernelArgs args(kernel);
        args.add(static_cast<cl_int>(local)).add(static_cast<cl_int>(rows));
        args.add(openCLBuffer(in)).add(openCLBuffer(outputs[0])).add(static_cast<cl_int>(inside));
        if (mResource->hasGammaBeta) args.add(mResource->gamma).add(mResource->beta);
        args.add(mResource->epsilon);
        args.check("setArg LayerNormBufExecution");
        Unit u;
        u.kernel = kernel;
        u.global = {local, static_cast<uint32_t>(rows)};
        u.local = {local, 1};
        clBackend()->recordKernel2d(kernel, u.global, u.local);
        mUnits.push_back(u);
        return NO_ERROR;
    }

private:
    std::shared_ptr<LayernormResource> mResource;
};

}  // namespace

Execution* createLayerNormBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                              Backend* backend) {
    const LayerNorm* p = op->main_as_LayerNorm();
    if (p == nullptr || inputs.size() != 1 || outputs.size() != 1) return nullptr;
    if (p->group() != 1 || (p->external() != nullptr && p->external()->size() > 0)) return nullptr;
    // Rows are read planar; packed tensors go to the CPU.
    if (isPackedTensor(inputs[0]) || isPackedTensor(outputs[0])) return nullptr;
    if (inputs[0]->getType().code != halide_type_float) return nullptr;
    // The normalised axes must be the trailing ones.
    const int rank = inputs[0]->dimensions();
    if (p->axis() != nullptr) {
        const int count = static_cast<int>(p->axis()->size());
        for (int i = 0; i < count; ++i) {
            int a = p->axis()->Get(i);
            if (a < 0) a += rank;
            if (a != rank - count + i) return nullptr;
        }
    }
    return new LayerNormBufExecution(backend, op);
}

}  // namespace OpenCL
}  // namespace MNN
