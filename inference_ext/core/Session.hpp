// A session: the runtimes and backends chosen for a schedule, the tensors of the model and their pipeline.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "core/Backend.hpp"
#include "core/Pipeline.hpp"

namespace MNN {

class Session {
public:
    // Resize states reported through RESIZE_STATUS.
    enum Status { READY = 0, ALLOC_FAILED = 1, PLAN_FAILED = 2 };

    Session(const Net* net, std::unique_ptr<Runtime> mainRuntime, std::unique_ptr<Runtime> backupRuntime,
            const BackendConfig* config);
    ~Session();

    // False when the model's tensors could not be set up.
    bool valid() const { return mValid; }
    ErrorCode resize();
    ErrorCode run(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after);
    void markResize() { mNeedResize = true; }
    bool needResize() const { return mNeedResize; }
    int resizeStatus() const { return mStatus; }
    // Why the last resize failed, naming the op where one is to blame; empty when it did not.
    const std::string& resizeReason() const { return mResizeReason; }

    Tensor* input(const char* name) const;
    Tensor* output(const char* name) const;
    const std::map<std::string, Tensor*>& inputs() const { return mInputs; }
    const std::map<std::string, Tensor*>& outputs() const { return mOutputs; }
    bool owns(const Tensor* t) const;

    Runtime* mainRuntime() const { return mMainRuntime.get(); }
    Backend* mainBackend() const { return mMain.get(); }
    int cpuThreads() const;
    std::vector<Placement> placements() const { return mPipeline->placements(); }
    // Bytes of the planned CPU arenas, and the most bytes of planned buffers
    // alive at one time (the lower bound of any placement).
    int64_t plannedBytes() const { return mPipeline->plannedBytes(); }
    int64_t liveBytesBound() const { return mPipeline->liveBytesBound(); }

private:
    bool setupTensors();

    const Net* mNet;
    std::unique_ptr<Runtime> mMainRuntime;
    std::unique_ptr<Runtime> mBackupRuntime;
    std::unique_ptr<Backend> mMain;
    std::unique_ptr<Backend> mBackup;
    std::vector<std::unique_ptr<Tensor>> mTensors;
    std::unique_ptr<Pipeline> mPipeline;
    std::map<std::string, Tensor*> mInputs;
    std::map<std::string, Tensor*> mOutputs;
    Tensor* mFirstInput = nullptr;
    Tensor* mFirstOutput = nullptr;
    bool mValid = false;
    bool mNeedResize = true;
    int mStatus = PLAN_FAILED;
    ErrorCode mResizeError = COMPUTE_SIZE_ERROR;
    std::string mResizeReason = "the session has not been resized";
};

}  // namespace MNN
