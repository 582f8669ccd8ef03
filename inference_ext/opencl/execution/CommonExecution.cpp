// The base of OpenCL executions and the tensor descriptions the layout-aware kernels take.
#include "opencl/execution/CommonExecution.hpp"

#include "opencl/OpenCLTuning.hpp"

namespace MNN {
namespace OpenCL {

CommonExecution::CommonExecution(Backend* backend, const Op* op) : Execution(backend), mOp(op) {}

// Encoding runs first so that the units exist. Copy units, and units whose local size is left to
// the driver, are not fitted. The code returned is the one from encoding, even after fitting.
ErrorCode CommonExecution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    ErrorCode code = onEncode(inputs, outputs);
    for (auto& u : mUnits) {
        if (u.kernel == nullptr || u.local.empty()) continue;
        u.local = fitLaunchLocal(u.local, clRuntime(), u.kernel);
        // The rounded global size can exceed the work count; for example, 1000 items with a local
        // size of 64 become 1024.
        u.global = roundUpGlobal(u.global, u.local);
    }
    return code;
}

ErrorCode CommonExecution::onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) {
    const OpenCLSymbols* s = openclSymbols();
    for (const auto& u : mUnits) {
        if (u.kernel == nullptr) {
            // A copy with zero bytes or zero rows enqueues nothing. One row is a flat copy, and
            // more rows use a rectangle copy with the pitches.
            if (u.copyBytes == 0 || u.copyRows == 0) continue;
            cl_int err = CL_SUCCESS;
            if (u.copyRows == 1) {
                err = s->clEnqueueCopyBuffer(clRuntime()->commandQueue(), u.copySrc, u.copyDst, u.srcOffset,
                                             u.dstOffset, u.copyBytes, 0, nullptr, nullptr);
            } else {
                const size_t from[3] = {u.srcOffset, 0, 0}, to[3] = {u.dstOffset, 0, 0};
                // The region is copyBytes wide and copyRows high, with each origin's x at its byte
                // offset. The slice pitches are 0 because the depth is 1.
                const size_t region[3] = {u.copyBytes, u.copyRows, 1};
                err = s->clEnqueueCopyBufferRect(clRuntime()->commandQueue(), u.copySrc, u.copyDst, from, to, region,
                                                 u.srcPitch, 0, u.dstPitch, 0, 0, nullptr, nullptr);
            }
            MNN_CHECK_CL_SUCCESS(err, "enqueue buffer copy");
            // The first failed enqueue stops the loop, so later units are not queued.
            if (err != CL_SUCCESS) return INVALID_VALUE;
            continue;
        }
        size_t g[3] = {1, 1, 1}, l[3] = {1, 1, 1};
        const size_t dims = u.global.size();
        // Unused dimensions stay 1, and only the first three entries of global and local are read.
        for (size_t i = 0; i < dims && i < 3; ++i) {
            g[i] = u.global[i];
            if (!u.local.empty()) l[i] = u.local[i];
        }
        // Passing a null local lets the driver choose the work-group size.
        cl_int err = s->clEnqueueNDRangeKernel(clRuntime()->commandQueue(), u.kernel->get(), static_cast<cl_uint>(dims),
                                               nullptr, g, u.local.empty() ? nullptr : l, 0, nullptr, nullptr);
        const std::string info = "enqueue " + u.kernel->name();
        MNN_CHECK_CL_SUCCESS(err, info.c_str());
        if (err != CL_SUCCESS) return INVALID_VALUE;
    }
    return NO_ERROR;
}

std::shared_ptr<KernelWrap> CommonExecution::build(const std::string& program, const std::string& kernel,
                                                   const std::set<std::string>& options) const {
    return clRuntime()->buildKernel(program, kernel, options, clBackend()->getPrecision());
}

std::shared_ptr<KernelWrap> CommonExecution::buildSized(const std::string& program, const std::string& kernel,
                                                        const std::set<std::string>& options, const char* macro,
                                                        uint32_t preferred, uint32_t* size) const {
    // Each attempt rebuilds with n set to the last fitted size. Example: a preferred size of 256
    // on a kernel limited to 128 builds with 256, learns the fit 128, rebuilds with 128, and
    // accepts that because the fit now reaches n.
    uint32_t n = preferred;
    for (;;) {
        std::set<std::string> o = options;
        o.insert(std::string("-D") + macro + "=" + std::to_string(n));
        std::shared_ptr<KernelWrap> k = build(program, kernel, o);
        if (k == nullptr) return nullptr;
        const uint32_t fit = fitLaunchLocal({n}, clRuntime(), k)[0];
        if (fit >= n) {
            *size = n;
            return k;
        }
        n = fit;
    }
}

CommonExecution::Unit CommonExecution::linearUnit(const std::shared_ptr<KernelWrap>& kernel, uint32_t count,
                                                  const std::string& program) const {
    Unit u;
    u.kernel = kernel;
    // A zero count still launches one item, since OpenCL rejects a zero global size.
    u.global = {count > 0 ? count : 1u};
    // The local size is chosen from the kernel's maximum work-group size and the backend's tune
    // level.
    u.local = localWS2DDefault({u.global[0]}, clRuntime()->getMaxWorkGroupSize(kernel), clRuntime(), kernel->name(),
                               kernel, clBackend()->getTuneLevel(), program);
    return u;
}

bool isPackedTensor(const Tensor* tensor) {
    // A tensor counts as packed only when it is stored NC4HW4 and has at least two dimensions;
    // lower ranks count as planar.
    return TensorUtils::getDescribe(tensor)->dimensionFormat == MNN_DATA_FORMAT_NC4HW4 && tensor->dimensions() >= 2;
}

TensorShapeArg shapeArg(const Tensor* tensor) {
    TensorShapeArg s;
    // Extents beyond the rank stay 1, and at most eight extents are copied.
    for (int i = 0; i < 8; ++i) s.dims.s[i] = 1;
    s.rank = tensor->dimensions();
    for (int i = 0; i < s.rank && i < 8; ++i) s.dims.s[i] = tensor->length(i);
    s.packed = isPackedTensor(tensor) ? 1 : 0;
    return s;
}

const char* storageTypeName(const Tensor* tensor) {
    // Any element type that is not float maps to "int".
    return tensor->getType().code == halide_type_float ? "FLOAT" : "int";
}

}  // namespace OpenCL
}  // namespace MNN
