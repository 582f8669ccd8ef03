// The pipeline of one session: lowering ops to commands, placing them on backends, planning memory, running.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "core/BufferPlan.hpp"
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
    ErrorCode allocMemory();
    // Gives planned buffers their addresses (backends' onResizeEnd) and points
    // views at the memory they share.
    ErrorCode finishPlan();
    ErrorCode execute(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after) const;
    // Releases every execution and planned buffer.
    void clear();

    std::vector<Placement> placements() const;
    // Bytes of the host memory planned on the session's backends, and the most
    // bytes of planned buffers alive at one time (the least any placement could need).
    int64_t plannedBytes() const;
    int64_t liveBytesBound() const;

    // Tensors whose memory is never reused (session inputs and outputs).
    void keep(Tensor* t) { mKeep.push_back(t); }

    // Why the last encode or plan failed, naming the op where one is to blame;
    // empty when none has failed since the last encode.
    const std::string& failure() const { return mFailure; }

private:
    // Where a tensor's memory lies inside another's: a view, an in-place
    // output over its input, or an input placed in its slice of a concatenation.
    struct Alias {
        Tensor* of;
        int64_t offset;  // bytes
    };

    ErrorCode _allocForTensor(int index, bool allocInput);
    // Records why planning failed and returns code.
    ErrorCode fail(ErrorCode code, const std::string& why);
    // "op 'name' (Type)".
    static std::string describe(const Command& cmd);
    Tensor* rootOf(Tensor* t) const;
    int64_t offsetOf(const Tensor* t) const;
    // Which buffers (roots, each with every tensor that shares it) each command uses;
    // roots receives the buffer of each index.
    std::vector<BufferUse> bufferUses(std::vector<Tensor*>* roots) const;
    // The last command that touches each buffer.
    std::map<Tensor*, int> lastUses() const;
    // For every buffer, the commands (ascending) that write into it.
    std::map<Tensor*, std::vector<int>> bufferWriters() const;
    std::set<Tensor*> keptRoots() const;
    // Lets executions that can write over a dying input do so.
    void planInPlace();
    // Hands executions that read planar input the planar tensor behind a
    // planar-to-packed conversion on their backend, and drops the conversions
    // that nothing reads any more.
    void skipConversions();
    // Leaves out element-wise ops in place over a buffer whose producer takes
    // their arithmetic over as it stores (Execution::absorb).
    void foldValueMaps();
    // Places the inputs of concatenations in their slices of the output.
    void planSlices();
    bool sliceable(int k, Tensor* input, Tensor* output, const std::map<Tensor*, int>& lastUse,
                   const std::map<Tensor*, std::vector<int>>& writers, const std::set<Tensor*>& kept) const;
    bool createExecution(Command& cmd);
    // The model's layout of a tensor (planar when the model gives none).
    MNN_DATA_FORMAT modelFormat(const Tensor* t) const;
    // True when target reads t, produced by home (null: data known at planning, on the
    // host), where it lies, so that it needs no copy.
    bool readsWhereItLies(const Tensor* t, const Backend* home, const Backend* target) const;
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
    // Copies of data known at planning (constants) to a backend: made once, when the
    // session is planned, into buffers of their own that live as long as the plan.
    struct ConstCopy {
        Tensor* from;
        Tensor* to;
        Backend* backend;
    };
    std::vector<ConstCopy> mConstCopies;
    // Model layout of each tensor (what a backend's tensorFormat is asked about).
    std::map<const Tensor*, MNN_DATA_FORMAT> mModelFormat;
    // Backend that produces each tensor (null: data known at planning, on the host or
    // in a constant copy).
    std::map<const Tensor*, Backend*> mHome;
    std::map<const Tensor*, Alias> mAlias;
    std::vector<Tensor*> mKeep;
    std::string mFailure;
};

}  // namespace MNN
