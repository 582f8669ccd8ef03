// A session: the model's tensors on the chosen backends, planned by its pipeline.
#include "core/Session.hpp"

#include <cstdio>
#include <set>

namespace MNN {

// The constructor stops early if either backend cannot be created or the tensors cannot be set up.
// mValid then stays false and no pipeline exists.
Session::Session(const Net* net, std::unique_ptr<Runtime> mainRuntime, std::unique_ptr<Runtime> backupRuntime,
                 const BackendConfig* config)
    : mNet(net), mMainRuntime(std::move(mainRuntime)), mBackupRuntime(std::move(backupRuntime)) {
    mMain.reset(mMainRuntime->onCreate(config));
    if (mMain == nullptr) return;
    if (mBackupRuntime) {
        mBackup.reset(mBackupRuntime->onCreate(config));
        if (mBackup == nullptr) return;
    }
    if (!setupTensors()) return;
    // When there is no backup runtime, the main backend fills both roles.
    mPipeline.reset(new Pipeline(net, mTensors, mMain.get(), mBackup ? mBackup.get() : mMain.get()));
    // Kept tensors are left out of in-place reuse and concatenation slicing, so the first input
    // and every output keep buffers of their own.
    if (mFirstInput != nullptr) mPipeline->keep(mFirstInput);
    for (auto& o : mOutputs) mPipeline->keep(o.second);
    mValid = true;
}

Session::~Session() {
    // The pipeline is destroyed first, while the tensors it was given still exist.
    mPipeline.reset();
    mTensors.clear();
}

bool Session::setupTensors() {
    // If the net gives no tensor count, the length of its name list is used instead.
    const int count = mNet->tensorNumber() > 0 ? mNet->tensorNumber()
                                                : static_cast<int>(mNet->tensorName() ? mNet->tensorName()->size() : 0);
    for (int i = 0; i < count; ++i) mTensors.emplace_back(new Tensor(0, Tensor::CAFFE));
    // A tensor without a name is called by its index, so tensor 7 becomes "7".
    auto nameOf = [this](int index) {
        auto names = mNet->tensorName();
        if (names != nullptr && static_cast<flatbuffers::uoffset_t>(index) < names->size()) {
            return std::string(names->Get(index)->c_str());
        }
        return std::to_string(index);
    };
    std::set<int> produced, consumed;
    for (const Op* op : *mNet->oplists()) {
        // Inputs and outputs are recorded before the skip below, so ops without outputs still
        // count as consumers.
        if (op->inputIndexes() != nullptr) consumed.insert(op->inputIndexes()->begin(), op->inputIndexes()->end());
        if (op->outputIndexes() != nullptr) produced.insert(op->outputIndexes()->begin(), op->outputIndexes()->end());
        if (op->outputIndexes() == nullptr || op->outputIndexes()->size() == 0) continue;
        // Only the first output of an Input or Const op is set up here.
        const int outIndex = op->outputIndexes()->Get(0);
        Tensor* t = mTensors[outIndex].get();
        if (op->type() == OpType_Input) {
            const Input* in = op->main_as_Input();
            std::vector<int> dims;
            if (in != nullptr && in->dims() != nullptr) dims.assign(in->dims()->begin(), in->dims()->end());
            t->setType(in != nullptr ? in->dtype() : DataType_DT_FLOAT);
            TensorUtils::setShape(t, dims);
            TensorUtils::getDescribe(t)->usage = Tensor::InsideDescribe::INPUT;
            mInputs[nameOf(outIndex)] = t;
            if (mFirstInput == nullptr) mFirstInput = t;
        } else if (op->type() == OpType_Const) {
            const Blob* b = op->main_as_Blob();
            std::vector<int> dims;
            if (b->dims() != nullptr) dims.assign(b->dims()->begin(), b->dims()->end());
            t->setType(b->dataType());
            // n is -1 when the shape cannot be set, which rejects the constant.
            const int64_t n = TensorUtils::setShape(t, dims) ? TensorUtils::logicalElements(t) : -1;
            const void* data = nullptr;
            int64_t have = 0;
            // Only float and int32 constants supply data. For other types have stays 0, so they
            // pass only when n is 0. For dims {2,3}, n is 6, and 4 floats fail the check.
            if (b->dataType() == DataType_DT_FLOAT && b->float32s() != nullptr) {
                data = b->float32s()->data();
                have = b->float32s()->size();
            } else if (b->dataType() == DataType_DT_INT32 && b->int32s() != nullptr) {
                data = b->int32s()->data();
                have = b->int32s()->size();
            }
            if (n < 0 || have < n) {
                std::printf("MNN: constant '%s' holds %lld values for %lld elements\n",
                            op->name() ? op->name()->c_str() : "", static_cast<long long>(have),
                            static_cast<long long>(n));
                return false;
            }
            // The host pointer points into the model's own data rather than a copy.
            t->buffer().host = static_cast<uint8_t*>(const_cast<void*>(data));
            auto* des = TensorUtils::getDescribe(t);
            des->memoryType = Tensor::InsideDescribe::MEMORY_OUTSIDE;
            des->usage = Tensor::InsideDescribe::CONSTANT;
        }
    }
    auto outNames = mNet->outputName();
    auto names = mNet->tensorName();
    // Outputs named by the net are matched to tensors by name. Names with no matching tensor are
    // skipped.
    if (outNames != nullptr && outNames->size() > 0 && names != nullptr) {
        for (const auto* n : *outNames) {
            for (flatbuffers::uoffset_t i = 0; i < names->size() && static_cast<int>(i) < count; ++i) {
                if (names->Get(i)->str() == n->str()) {
                    mOutputs[n->str()] = mTensors[i].get();
                    if (mFirstOutput == nullptr) mFirstOutput = mTensors[i].get();
                    break;
                }
            }
        }
    } else {
        // Without output names, the outputs are the tensors that are produced but never consumed,
        // in ascending index order. mFirstOutput is therefore the lowest such index.
        for (int i : produced) {
            if (consumed.count(i)) continue;
            mOutputs[nameOf(i)] = mTensors[i].get();
            if (mFirstOutput == nullptr) mFirstOutput = mTensors[i].get();
        }
    }
    for (auto& o : mOutputs) TensorUtils::getDescribe(o.second)->usage = Tensor::InsideDescribe::OUTPUT;
    // A session needs at least one input and one output to be usable.
    return mFirstInput != nullptr && mFirstOutput != nullptr;
}

ErrorCode Session::resize() {
    // mNeedResize is cleared even if planning fails, so run does not plan again. Instead it
    // returns the stored error until markResize is called.
    mNeedResize = false;
    mStatus = PLAN_FAILED;
    ErrorCode code = mPipeline->encode();
    if (code == NO_ERROR) code = mPipeline->allocMemory();
    if (code == NO_ERROR) code = mPipeline->finishPlan();
    mResizeError = code;
    mResizeReason.clear();
    if (code != NO_ERROR) {
        // Out-of-memory maps to ALLOC_FAILED; every other error maps to PLAN_FAILED.
        mStatus = code == OUT_OF_MEMORY ? ALLOC_FAILED : PLAN_FAILED;
        mResizeReason = mPipeline->failure();
        if (mResizeReason.empty()) mResizeReason = "planning failed with code " + std::to_string(code);
        // After a failure the pipeline is cleared.
        mPipeline->clear();
        return code;
    }
    mStatus = READY;
    return NO_ERROR;
}

ErrorCode Session::run(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after) {
    // The result of resize is not checked here; mStatus below decides whether to run.
    if (mNeedResize) resize();
    // A session whose last plan failed never runs.
    if (mStatus != READY) return mResizeError != NO_ERROR ? mResizeError : COMPUTE_SIZE_ERROR;
    return mPipeline->execute(before, after);
}

Tensor* Session::input(const char* name) const {
    // A null name selects the first input.
    if (name == nullptr) return mFirstInput;
    auto it = mInputs.find(name);
    return it == mInputs.end() ? nullptr : it->second;
}

Tensor* Session::output(const char* name) const {
    // A null name selects the first output.
    if (name == nullptr) return mFirstOutput;
    auto it = mOutputs.find(name);
    return it == mOutputs.end() ? nullptr : it->second;
}

bool Session::owns(const Tensor* t) const {
    for (auto& p : mTensors) {
        if (p.get() == t) return true;
    }
    return false;
}

int Session::cpuThreads() const {
    // The main backend is asked first; 0 means neither reports a positive thread count.
    for (const Backend* b : {mMain.get(), mBackup.get()}) {
        if (b != nullptr && b->threadNumber() > 0) return b->threadNumber();
    }
    return 0;
}

}  // namespace MNN
