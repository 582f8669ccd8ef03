// Layer normalisation of planar rows on buffers, one work-group per row (program "layernorm_buf").
#include "opencl/execution/ElementwiseBufExecution.hpp"
#include "opencl/execution/LayerNormSplit.hpp"

#include <cstdio>
#include <cstdlib>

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
    // Scalar settings are copied out of the op once here; gamma and beta are converted by
    // toStorage and uploaded only when both exist with equal lengths. Whether that length matches
    // a row is checked in onEncode, because the row length depends on the input shape.
    LayerNormBufExecution(Backend* backend, const Op* op) : CommonExecution(backend, op) {
        const LayerNorm* p = op->main_as_LayerNorm();
        mResource = std::make_shared<LayernormResource>();
        mResource->epsilon = p->epsilon();
        mResource->rms = p->useRMSNorm();
        // With no axis list, only the last axis forms a row.
        mResource->axisCount = p->axis() != nullptr ? static_cast<int>(p->axis()->size()) : 1;
        if (p->gamma() != nullptr && p->beta() != nullptr && p->gamma()->size() == p->beta()->size()) {
            mResource->hasGammaBeta = true;
            auto g = clBackend()->toStorage(p->gamma()->data(), p->gamma()->size());
            auto b = clBackend()->toStorage(p->beta()->data(), p->beta()->size());
            mResource->gamma = clBackend()->createUploaded(g.data(), g.size(), "LayerNorm gamma buffer");
            mResource->beta = clBackend()->createUploaded(b.data(), b.size(), "LayerNorm beta buffer");
            // A failed upload marks the execution invalid, while hasGammaBeta stays true.
            if (mResource->gamma == nullptr || mResource->beta == nullptr) mValid = false;
        }
    }
    // The split scratch buffers belong to this execution alone, unlike gamma and beta in
    // mResource. Release is skipped when there is no symbol table.
    ~LayerNormBufExecution() override {
        const OpenCLSymbols* s = openclSymbols();
        if (s == nullptr) return;
        if (mChunkStats != nullptr) s->clReleaseMemObject(mChunkStats);
        if (mRowStats != nullptr) s->clReleaseMemObject(mRowStats);
    }

protected:
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        mUnits.clear();
        Tensor* in = inputs[0];
        const int rank = in->dimensions();
        int64_t inside = 1, rows = 1;
        // Each axis at index rank - axisCount or later multiplies inside, and each earlier axis
        // multiplies rows. For example, shape [2,3,4,5] with axisCount 2 gives inside 20 and rows
        // 6.
        for (int i = 0; i < rank; ++i) (i >= rank - mResource->axisCount ? inside : rows) *= in->length(i);
        if (mResource->hasGammaBeta) {
            const LayerNorm* p = mOp->main_as_LayerNorm();
            // In that example gamma must hold exactly 20 values, or the op is refused for this
            // shape.
            if (static_cast<int64_t>(p->gamma()->size()) != inside) return NOT_SUPPORT;
        }
        // The environment variable is read once and cached for the process, so setting it later
        // has no effect.
        static int s_nosplit = -1;
        if (s_nosplit < 0) {
            const char* v = std::getenv("MNN_LAYERNORM_NOSPLIT");
            s_nosplit = (v != nullptr && v[0] == '1') ? 1 : 0;
        }
        const int64_t gammaCount = mResource->hasGammaBeta ? mOp->main_as_LayerNorm()->gamma()->size() : 0;
        // encodeSplit takes int counts, so both counts must fit. For example, inside 131072 takes
        // the split, while 65534, or any length not divisible by 4, stays on the one-kernel path.
        if (layerNormTakesSplit(s_nosplit == 1, inside, gammaCount) && rows <= INT32_MAX && inside <= INT32_MAX) {
            return encodeSplit(in, outputs[0], static_cast<int>(rows), static_cast<int>(inside));
        }
        std::set<std::string> options;
        if (mResource->rms) options.insert("-DRMSNORM");
        if (mResource->hasGammaBeta) options.insert("-DGAMMA_BETA");
        // The largest power-of-two group, up to 256 items, that the kernel may run with.
        uint32_t local = 256;
        // local is read back after the build and used both as the first argument and as the group
        // width, so the compiled LOCAL_SIZE and the launch agree.
        std::shared_ptr<KernelWrap> kernel =
            buildSized("layernorm_buf", "layernorm_buf", options, "LOCAL_SIZE", local, &local);
        if (kernel == nullptr) return NOT_SUPPORT;
        KernelArgs args(kernel);
        args.add(static_cast<cl_int>(local)).add(static_cast<cl_int>(rows));
        args.add(openCLBuffer(in)).add(openCLBuffer(outputs[0])).add(static_cast<cl_int>(inside));
        // Gamma and beta are bound only when -DGAMMA_BETA was compiled in, keeping the argument
        // order aligned with the kernel's signature.
        if (mResource->hasGammaBeta) args.add(mResource->gamma).add(mResource->beta);
        args.add(mResource->epsilon);
        args.check("setArg LayerNormBufExecution");
        Unit u;
        u.kernel = kernel;
        // The x extent equals one group, so each row gets exactly one work-group. For example,
        // rows 6 with local 256 launch six groups of 256 items.
        u.global = {local, static_cast<uint32_t>(rows)};
        u.local = {local, 1};
        clBackend()->recordKernel2d(kernel, u.global, u.local);
        mUnits.push_back(u);
        return NO_ERROR;
    }

private:
    // Long rows: per-chunk statistics, a per-row merge, an element-wise pass.
    ErrorCode encodeSplit(Tensor* input, Tensor* output, int rows, int inside);
    // Replaces a scratch buffer smaller than need; false (capacity 0) when that fails.
    bool growScratch(cl_mem* buffer, uint64_t* capacity, uint64_t need);

    std::shared_ptr<LayernormResource> mResource;
    // The scratch buffers only grow. They are kept across encodes while their byte capacity (the
    // fields below) covers the current geometry.
    cl_mem mChunkStats = nullptr;
    cl_mem mRowStats = nullptr;
    uint64_t mChunkStatsBytes = 0;
    uint64_t mRowStatsBytes = 0;
};

// An existing buffer is kept when it is large enough. Otherwise it is released before the new one
// is created, so its contents are not carried over, and a failure leaves it null with capacity 0,
// which the destructor then skips.
bool LayerNormBufExecution::growScratch(cl_mem* buffer, uint64_t* capacity, uint64_t need) {
    if (*buffer != nullptr && *capacity >= need) return true;
    const OpenCLSymbols* s = openclSymbols();
    if (*buffer != nullptr) s->clReleaseMemObject(*buffer);
    *buffer = nullptr;
    *capacity = 0;
    cl_int err = CL_SUCCESS;
    cl_mem mem = s->clCreateBuffer(clRuntime()->context(), CL_MEM_READ_WRITE, need, nullptr, &err);
    MNN_CHECK_CL_SUCCESS(err, "create LayerNorm split scratch buffer");
    if (err != CL_SUCCESS || mem == nullptr) {
        if (mem != nullptr) s->clReleaseMemObject(mem);
        return false;
    }
    *buffer = mem;
    *capacity = need;
    return true;
}

ErrorCode LayerNormBufExecution::encodeSplit(Tensor* input, Tensor* output, int rows, int inside) {
    // For example, rows 4 and inside 131072 give inside4 32768, 16 chunks, 16*4*12 = 768
    // chunk-stat bytes and 4*8 = 32 row-stat bytes.
    const LayerNormSplitGeometry g = layerNormSplitGeometry(rows, inside);
    // If the first buffer grows and the second fails, the first stays allocated for a later
    // encode.
    if (!growScratch(&mChunkStats, &mChunkStatsBytes, g.chunkStatBytes) ||
        !growScratch(&mRowStats, &mRowStatsBytes, g.rowStatBytes)) {
        std::printf("LayerNorm: the split scratch buffers (%llu and %llu bytes) could not be allocated\n",
                    static_cast<unsigned long long>(g.chunkStatBytes), static_cast<unsigned long long>(g.rowStatBytes));
        return OUT_OF_MEMORY;
    }
    std::set<std::string> options;
    if (mResource->rms) options.insert("-DRMSNORM");
    if (mResource->hasGammaBeta) options.insert("-DGAMMA_BETA");
    // The units run in order: stats writes mChunkStats, finalize merges that into mRowStats, and
    // norm reads mRowStats.
    mUnits.resize(3);
    const uint32_t mergeLocal = kSplitMergeLocal;
    const cl_int inside4 = g.inside4, chunks = g.chunks, chunk4 = kSplitChunk4, nrows = rows;
    cl_int status = CL_SUCCESS;

    // The statistics reduction is compiled for its group size; the other two kernels
    // are built with the same options, so one program serves all three.
    uint32_t local = kSplitLocal;
    auto stats = buildSized("layernorm_buf", "layernorm_split_stats", options, "SPLIT_LOCAL", kSplitLocal, &local);
    if (stats == nullptr) return NOT_SUPPORT;
    // local may come back below kSplitLocal. This define passes the value actually built to
    // finalize and norm.
    options.insert("-DSPLIT_LOCAL=" + std::to_string(local));
    KernelArgs a0(stats);
    a0.add(openCLBuffer(input)).add(mChunkStats).add(inside4).add(chunk4).add(chunks);
    status |= a0.status();
    // One group of local items handles each chunk along x, and rows run along y. For example, 16
    // chunks with local 256 give an x extent of 4096.
    mUnits[0] = {stats, {static_cast<uint32_t>(chunks) * local, static_cast<uint32_t>(rows)}, {local, 1}};
    clBackend()->recordKernel2d(stats, mUnits[0].global, mUnits[0].local);

    auto finalize = build("layernorm_buf", "layernorm_split_finalize", options);
    if (finalize == nullptr) return NOT_SUPPORT;
    KernelArgs a1(finalize);
    // Epsilon enters at the merge, since each row record holds 1 / sqrt(var + eps).
    a1.add(mChunkStats).add(mRowStats).add(chunks).add(nrows).add(mResource->epsilon);
    status |= a1.status();
    // rows is rounded up to a multiple of 64; for example, 100 rows give 128 items. nrows is
    // passed so the items past the last row can be told apart.
    const uint32_t mergeItems = (static_cast<uint32_t>(rows) + mergeLocal - 1) / mergeLocal * mergeLocal;
    mUnits[1] = {finalize, {mergeItems, 1}, {mergeLocal, 1}};
    clBackend()->recordKernel2d(finalize, mUnits[1].global, mUnits[1].local);

    auto norm = build("layernorm_buf", "layernorm_split_norm", options);
    if (norm == nullptr) return NOT_SUPPORT;
    KernelArgs a2(norm);
    a2.add(inside4).add(nrows).add(openCLBuffer(input)).add(openCLBuffer(output)).add(mRowStats);
    if (mResource->hasGammaBeta) a2.add(mResource->gamma).add(mResource->beta);
    a2.add(inside4);
    status |= a2.status();
    // The OR of the three statuses is nonzero only if some setArg failed, so one report covers all
    // three.
    if (status != CL_SUCCESS) MNN_CHECK_CL_SUCCESS(status, "setArg LayerNormBufExecution split");
    // One work item per four-value vector along x, and one row per y index.
    mUnits[2] = {norm, {static_cast<uint32_t>(g.inside4), static_cast<uint32_t>(rows)}, {local, 1}};
    clBackend()->recordKernel2d(norm, mUnits[2].global, mUnits[2].local);
    return NO_ERROR;
}

}  // namespace

// Returning nullptr declines the op, so it runs elsewhere.
Execution* createLayerNormBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                              Backend* backend) {
    const LayerNorm* p = op->main_as_LayerNorm();
    if (p == nullptr || inputs.size() != 1 || outputs.size() != 1) return nullptr;
    // Grouped normalisation and weights held in external storage are declined.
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
            // For example, rank 4 with axes {-2,-1} maps to 2 and 3, which equal 4-2+0 and 4-2+1,
            // so it is accepted. Axes {1,3} are refused because 1 is not 2.
            if (a != rank - count + i) return nullptr;
        }
    }
    return new LayerNormBufExecution(backend, op);
}

}  // namespace OpenCL
}  // namespace MNN
