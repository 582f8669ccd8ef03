// The pipeline of one session: lowering ops to commands, placing them on backends, planning memory, running.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "core/Command.hpp"

namespace MNN {

// Where one command landed (for tests and diagnostics).
struct Placement {
    std::string name;
    std::string type;
    MNNForwardType backend;
    // False when the command ran on the session's backup backend.
    bool onMain;
    bool isView;
    // The execution the op got (owned by the session).
    const Execution* execution;
};

class Pipeline {
public:
    // tensors: the model's tensors, owned by the session; main and backup may
    // be the same backend.
    Pipeline(const Net* net, std::vector<std::unique_ptr<Tensor>>& tensors, Backend* main, Backend* backup);
    ~Pipeline();

    // Shape inference and lowering into commands.
    ErrorCode encode();
    // Creates each command's execution (on the main backend, else the backup),
    // with the copies between backends, then plans memory (_allocForTensor).
    ErrorCode allocMemory(bool firstMalloc, bool forbidReplace);
    // Gives planned buffers their addresses (backends' onResizeEnd) and points
    // views at the memory they share.
    ErrorCode finishPlan();
    ErrorCode execute(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after) const;
    // Releases every execution and planned buffer.
    void clear();

    std::vector<Placement> placements() const;
    int64_t plannedBytes() const;

private:
    ErrorCode _allocForTensor(int index, bool allocInput);
    Tensor* rootOf(Tensor* t) const;
    // The last command that touches each buffer (views counted with their root).
    std::map<Tensor*, int> lastUses() const;
    // Lets executions that can write over a dying input do so.
    void planInPlace();
    // Hands executions that read planar input the planar tensor behind a
    // planar-to-packed conversion on their backend, and drops the conversions
    // that nothing reads any more.
    void skipConversions();
    bool createExecution(Command& cmd);
    Tensor* copyOf(Tensor* t, Backend* target, std::vector<std::pair<Tensor*, Tensor*>>& fresh);
    Tensor* makeTensor();

    const Net* mNet;
    std::vector<std::unique_ptr<Tensor>>& mTensors;
    Backend* mMain;
    Backend* mBackup;
    std::vector<Command> mCommands;
    // Tensors made while planning (lowering intermediates, backend copies).
    std::vector<std::unique_ptr<Tensor>> mExtraTensors;
    // Backend copies already made: (tensor, backend) -> copy.
    std::map<std::pair<Tensor*, Backend*>, Tensor*> mCopies;
    // Model layout of each tensor (what a non-CPU backend is given).
    std::map<const Tensor*, MNN_DATA_FORMAT> mModelFormat;
    // Backend that produces each tensor (null: host data known at planning).
    std::map<const Tensor*, Backend*> mHome;
    // For a view, the tensor whose memory it shares.
    std::map<const Tensor*, Tensor*> mViewRoot;
    // Tensors whose memory is never reused (session inputs and outputs).
    std::vector<Tensor*> mKeep;

public:
    void keep(Tensor* t) { mKeep.push_back(t); }
};

}  // namespace MNN
