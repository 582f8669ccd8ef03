// The session pipeline: shape inference, lowering, backend placement with copies, memory planning and the run.
#include "core/Pipeline.hpp"

#include <cstdio>
#include <new>
#include <algorithm>
#include <set>

#include "core/GeometryComputer.hpp"
#include "core/SizeComputer.hpp"

namespace MNN {

// Held behind a pointer in OperatorInfo; CommandInfo sets only name and type, so flops reads 0 for
// the infos execute hands to callbacks.
struct OperatorInfo::Info {
    std::string name;
    std::string type;
    float flops = 0.0f;
};

OperatorInfo::OperatorInfo() : mContent(new Info) {}
OperatorInfo::~OperatorInfo() { delete mContent; }
const std::string& OperatorInfo::name() const { return mContent->name; }
const std::string& OperatorInfo::type() const { return mContent->type; }
float OperatorInfo::flops() const { return mContent->flops; }

namespace {
// Made per command in execute so the before and after callbacks see its name and type; it writes
// mContent, which the base constructor has already allocated.
class CommandInfo : public OperatorInfo {
public:
    CommandInfo(const std::string& name, const std::string& type) {
        mContent->name = name;
        mContent->type = type;
    }
};

const char* opName(const Op* op) { return op->name() != nullptr ? op->name()->c_str() : ""; }

MNN_DATA_FORMAT formatOf(const Tensor* t) { return TensorUtils::getDescribe(t)->dimensionFormat; }
}  // namespace

Pipeline::Pipeline(const Net* net, std::vector<std::unique_ptr<Tensor>>& tensors, Backend* main, Backend* backup)
    : mNet(net), mTensors(tensors), mMain(main), mBackup(backup) {}

Pipeline::~Pipeline() { clear(); }

// Tensors made here are owned by mExtraTensors until clear; unique_ptr keeps their addresses
// stable as the vector grows.
Tensor* Pipeline::makeTensor() {
    mExtraTensors.emplace_back(new Tensor(0, Tensor::CAFFE));
    return mExtraTensors.back().get();
}

// Commands and their executions go first. Only MEMORY_BACKEND tensors lose their memory and host
// pointer, so tensors of other memory types, such as the views finishPlan marks MEMORY_VIRTUAL,
// keep theirs. The backup is cleared only when it is a separate backend.
void Pipeline::clear() {
    mCommands.clear();
    auto release = [](Tensor* t) {
        auto* des = TensorUtils::getDescribe(t);
        if (des->memoryType == Tensor::InsideDescribe::MEMORY_BACKEND) {
            des->mem.reset();
            des->backend = nullptr;
            t->buffer().host = nullptr;
        }
    };
    for (auto& t : mTensors) release(t.get());
    mExtraTensors.clear();
    mCopies.clear();
    mConstCopies.clear();
    mModelFormat.clear();
    mHome.clear();
    mAlias.clear();
    mMain->onClearBuffer();
    if (mBackup != mMain) mBackup->onClearBuffer();
}

std::string Pipeline::describe(const Command& cmd) { return "op '" + cmd.name + "' (" + cmd.type + ")"; }

ErrorCode Pipeline::fail(ErrorCode code, const std::string& why) {
    mFailure = why;
    return code;
}

// Ops are walked in file order, so each op's inputs already have shapes; tensor indexes are used
// without range checks. A Const gives no command and a null home; an Input and an op without a
// geometry give one command each; any other op gives what its geometry lowers it to.
ErrorCode Pipeline::encode() {
    clear();
    mFailure.clear();
    auto ops = mNet->oplists();
    for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
        const Op* op = ops->Get(i);
        Command cmd;
        cmd.op = op;
        cmd.name = opName(op);
        cmd.type = EnumNameOpType(op->type());
        if (op->inputIndexes() != nullptr) {
            for (int idx : *op->inputIndexes()) cmd.inputs.push_back(mTensors[idx].get());
        }
        if (op->outputIndexes() != nullptr) {
            for (int idx : *op->outputIndexes()) cmd.outputs.push_back(mTensors[idx].get());
        }
        const int type = op->type();
        if (type == OpType_Const) {
            mHome[cmd.outputs[0]] = nullptr;
            continue;
        }
        if (type == OpType_Input) {
            const Input* in = op->main_as_Input();
            Tensor* t = cmd.outputs[0];
            // A negative extent, as in an input declared 1x-1x224x224 and never resized, stops
            // encoding with COMPUTE_SIZE_ERROR.
            for (int d = 0; d < t->dimensions(); ++d) {
                if (t->length(d) < 0) {
                    return fail(COMPUTE_SIZE_ERROR,
                                "input '" + cmd.name + "' has unknown dimensions; resize it before the session");
                }
            }
            if (!SizeComputer::sizeIsSane(t)) {
                return fail(COMPUTE_SIZE_ERROR, "input '" + cmd.name + "' of " + SizeComputer::shapeText(t) +
                                                    " has more than 2^40 elements");
            }
            mModelFormat[t] = in != nullptr ? in->dformat() : MNN_DATA_FORMAT_NC4HW4;
            mCommands.push_back(std::move(cmd));
            continue;
        }
        std::string error;
        bool sized = SizeComputer::computeOutputSize(op, cmd.inputs, cmd.outputs, &error);
        for (size_t o = 0; sized && o < cmd.outputs.size(); ++o) {
            if (!SizeComputer::sizeIsSane(cmd.outputs[o])) {
                sized = false;
                error = "output " + SizeComputer::shapeText(cmd.outputs[o]) + " has more than 2^40 elements";
            }
        }
        if (!sized) {
            return fail(COMPUTE_SIZE_ERROR, describe(cmd) + ": " + error);
        }
        // Model layout passes down from the first input, NCHW when there is none or it has no
        // record; a ConvertTensor takes its destination. A Reshape after an NC4HW4 Input is thus
        // recorded NC4HW4.
        MNN_DATA_FORMAT format = MNN_DATA_FORMAT_NCHW;
        if (!cmd.inputs.empty() && mModelFormat.count(cmd.inputs[0])) format = mModelFormat[cmd.inputs[0]];
        if (type == OpType_ConvertTensor && op->main_as_TensorConvertInfo() != nullptr) {
            format = op->main_as_TensorConvertInfo()->dest();
        }
        for (auto* t : cmd.outputs) mModelFormat[t] = format;
        // With its value filled in now and a null home, the output is handled like a constant: any
        // backend copy of it is made once at planning, not per run.
        if (SizeComputer::isShapeValued(type)) {
            // Shape-valued ops are evaluated now, on the host.
            Tensor* t = cmd.outputs[0];
            TensorUtils::getDescribe(t)->dimensionFormat = MNN_DATA_FORMAT_NCHW;
            TensorUtils::setLinearLayout(t);
            if (!TensorUtils::allocHostMemory(t)) return OUT_OF_MEMORY;
            SizeComputer::computeShapeValue(op, cmd.inputs, cmd.outputs);
            mHome[t] = nullptr;
            continue;
        }
        const GeometryComputer* geometry = GeometryComputer::search(type);
        if (geometry == nullptr) {
            mCommands.push_back(std::move(cmd));
            continue;
        }
        GeometryContext context;
        std::vector<Command> lowered;
        if (!geometry->onCompute(op, cmd.inputs, cmd.outputs, context, lowered)) {
            return fail(NOT_SUPPORT, describe(cmd) + ": cannot be lowered to the ops that run it");
        }
        // Lowering intermediates move into mExtraTensors so they outlive the context, recorded as
        // planar.
        for (auto& t : context.tensors()) {
            mModelFormat[t.get()] = MNN_DATA_FORMAT_NCHW;
            mExtraTensors.push_back(std::move(t));
        }
        for (auto& c : lowered) mCommands.push_back(std::move(c));
    }
    return NO_ERROR;
}

MNN_DATA_FORMAT Pipeline::modelFormat(const Tensor* t) const {
    auto it = mModelFormat.find(t);
    return it == mModelFormat.end() ? MNN_DATA_FORMAT_NCHW : it->second;
}

// No copy is needed when target works on host memory and would lay the tensor out as it already
// lies: for known data (null home) the current layout is compared; otherwise the producer must
// also be host memory and give the same layout for that model format.
bool Pipeline::readsWhereItLies(const Tensor* t, const Backend* home, const Backend* target) const {
    if (!target->hostMemory()) return false;
    const MNN_DATA_FORMAT wanted = target->tensorFormat(modelFormat(t));
    if (home == nullptr) return formatOf(t) == wanted;
    return home->hostMemory() && home->tensorFormat(modelFormat(t)) == wanted;
}

// Reuse comes in this order: the tensor itself, a copy an earlier command committed for this
// backend, then one made earlier in this attempt, so an input read twice gets a single copy. A new
// copy reaches mCopies only when the attempt succeeds.
Tensor* Pipeline::copyOf(Tensor* t, Backend* target, std::vector<std::pair<Tensor*, Tensor*>>& fresh) {
    auto it = mHome.find(t);
    Backend* home = it == mHome.end() ? nullptr : it->second;
    if (home == target || readsWhereItLies(t, home, target)) return t;
    auto cached = mCopies.find({t, target});
    if (cached != mCopies.end()) return cached->second;
    for (auto& f : fresh) {
        if (f.first == t) return f.second;
    }
    Tensor* c = makeTensor();
    TensorUtils::copyShape(t, c);
    const MNN_DATA_FORMAT model = modelFormat(t);
    TensorUtils::getDescribe(c)->dimensionFormat = target->tensorFormat(model);
    TensorUtils::setLinearLayout(c);
    mModelFormat[c] = model;
    mHome[c] = target;
    fresh.emplace_back(t, c);
    return c;
}

bool Pipeline::createExecution(Command& cmd) {
    // Each attempt keeps its copies in its own fresh list, so a backend that refuses the op leaves
    // mCopies unchanged. Outputs take the tried backend's layout before onCreate sees them; the
    // backup overwrites what the main set.
    auto tryOn = [&](Backend* bn) {
        std::vector<std::pair<Tensor*, Tensor*>> fresh;
        std::vector<Tensor*> ins;
        for (auto* t : cmd.inputs) ins.push_back(copyOf(t, bn, fresh));
        for (auto* t : cmd.outputs) {
            TensorUtils::getDescribe(t)->dimensionFormat = bn->tensorFormat(modelFormat(t));
            TensorUtils::setLinearLayout(t);
        }
        Execution* e = bn->onCreate(ins, cmd.outputs, cmd.op);
        if (e == nullptr) return false;
        for (auto& f : fresh) {
            mCopies[{f.first, bn}] = f.second;
            auto home = mHome.find(f.first);
            if (home != mHome.end() && home->second == nullptr) {
                // A constant is copied once; the memory planner leaves its copy alone.
                mConstCopies.push_back({f.first, f.second, bn});
                // With a null home the copy itself counts as known data for the commands that read
                // it later.
                mHome[f.second] = nullptr;
            } else {
                cmd.copies.push_back(f);
            }
        }
        cmd.execInputs = ins;
        cmd.backend = bn;
        cmd.execution.reset(e);
        for (auto* t : cmd.outputs) mHome[t] = bn;
        // Output 0 becomes an alias at offset 0 of the input the execution names; as a view the
        // command runs only its copies and callbacks in execute.
        const int view = e->viewOfInput();
        if (view >= 0 && view < static_cast<int>(ins.size()) && !cmd.outputs.empty()) {
            mAlias[cmd.outputs[0]] = {ins[view], 0};
            cmd.isView = true;
        }
        return true;
    };
    if (tryOn(mMain)) return true;
    if (mBackup != mMain && tryOn(mBackup)) return true;
    fail(NOT_SUPPORT, describe(cmd) + ": no backend can run it with these inputs and parameters");
    return false;
}

// Executions are created in command order because copyOf finds each input's producer through mHome
// entries set by earlier commands. skipConversions rewires inputs before the other passes look at
// them, and foldValueMaps acts only on an output aliased over its first input, so it follows
// planInPlace.
ErrorCode Pipeline::allocMemory() {
    for (auto& cmd : mCommands) {
        if (!createExecution(cmd)) return NOT_SUPPORT;
        if (!cmd.execution->valid()) {
            std::printf("Pipeline: execution invalid (OOM) for op type: %d\n", static_cast<int>(cmd.op->type()));
            cmd.execution.reset();
            return fail(OUT_OF_MEMORY, describe(cmd) + ": its execution could not get its memory");
        }
    }
    // Constant copies get STATIC buffers here; their data is copied in finishPlan, once buffers
    // have addresses.
    for (const ConstCopy& c : mConstCopies) {
        if (!c.backend->onAcquireBuffer(c.to, Backend::STATIC)) {
            return fail(OUT_OF_MEMORY, "no memory for a constant input on its backend");
        }
    }
    skipConversions();
    planInPlace();
    foldValueMaps();
    planSlices();
    mMain->onResizeBegin();
    if (mBackup != mMain) mBackup->onResizeBegin();
    return _allocForTensor(0, true);
}

namespace {
// A conversion of a tensor of its own backend from planar to packed, shape and type kept.
bool isPlanarToPacked(const Command& cmd) {
    if (cmd.op->type() != OpType_ConvertTensor || cmd.isView || !cmd.copies.empty()) return false;
    if (cmd.execInputs.size() != 1 || cmd.outputs.size() != 1) return false;
    const Tensor* in = cmd.execInputs[0];
    const Tensor* out = cmd.outputs[0];
    return formatOf(in) == MNN_DATA_FORMAT_NCHW && formatOf(out) == MNN_DATA_FORMAT_NC4HW4 &&
           in->getType() == out->getType() && in->shape() == out->shape();
}
}  // namespace

// An input produced by an earlier planar-to-packed conversion on the same backend is swapped for
// that conversion's planar input wherever the execution reads planar there. Example: A (NCHW)
// converted to B (NC4HW4) for a convolution reading planar makes it read A; with B otherwise
// unread and not kept, the conversion is erased. Indexes in conversionOf stay valid because
// erasing waits until the end.
void Pipeline::skipConversions() {
    std::map<const Tensor*, size_t> conversionOf;
    for (size_t i = 0; i < mCommands.size(); ++i) {
        Command& cmd = mCommands[i];
        for (size_t k = 0; k < cmd.execInputs.size(); ++k) {
            auto found = conversionOf.find(cmd.execInputs[k]);
            if (found == conversionOf.end() || !cmd.execution->readsPlanarInput(static_cast<int>(k))) continue;
            const Command& conversion = mCommands[found->second];
            if (conversion.backend == cmd.backend) cmd.execInputs[k] = conversion.execInputs[0];
        }
        if (isPlanarToPacked(cmd)) conversionOf[cmd.outputs[0]] = i;
    }
    // Kept tensors and copy sources count as read, so a conversion whose output is a session
    // output or goes to another backend stays.
    std::set<const Tensor*> read(mKeep.begin(), mKeep.end());
    for (const Command& cmd : mCommands) {
        read.insert(cmd.execInputs.begin(), cmd.execInputs.end());
        for (const auto& c : cmd.copies) read.insert(c.first);
    }
    mCommands.erase(std::remove_if(mCommands.begin(), mCommands.end(),
                                   [&](const Command& cmd) {
                                       return conversionOf.count(cmd.outputs.empty() ? nullptr : cmd.outputs[0]) &&
                                              !read.count(cmd.outputs[0]);
                                   }),
                    mCommands.end());
}

void Pipeline::foldValueMaps() {
    for (int j = 0; j < static_cast<int>(mCommands.size()); ++j) {
        Command& cmd = mCommands[j];
        ValueMap map;
        if (cmd.isView || cmd.outputs.size() != 1 || cmd.execInputs.empty() || !cmd.execution->valueMap(&map)) continue;
        // Only an op in place over its input: the producer's stores then replace its own.
        auto alias = mAlias.find(cmd.outputs[0]);
        if (alias == mAlias.end() || alias->second.of != cmd.execInputs[0]) continue;
        // Walking back from j, commands that are views or do not touch this buffer (as input,
        // output or either side of a copy) are skipped; the first other one must be on the same
        // backend and write the buffer through its first output, so a reader in between blocks
        // folding. Example: a convolution writing X followed by a ReLU in place over X lets the
        // convolution absorb the ReLU, which becomes a view.
        Tensor* root = rootOf(cmd.outputs[0]);
        auto touches = [&](const Command& c) {
            bool any = false;
            for (auto* t : c.execInputs) any = any || rootOf(t) == root;
            for (auto* t : c.outputs) any = any || rootOf(t) == root;
            for (auto& cp : c.copies) any = any || rootOf(cp.first) == root || rootOf(cp.second) == root;
            return any;
        };
        // The last command before it that does more than rename the buffer must be the one that wrote it.
        int w = j - 1;
        while (w >= 0 && (!touches(mCommands[w]) || mCommands[w].isView)) --w;
        if (w < 0) continue;
        Command& producer = mCommands[w];
        if (producer.backend != cmd.backend || producer.outputs.empty() || rootOf(producer.outputs[0]) != root) continue;
        if (producer.execution->absorb(map)) cmd.isView = true;
    }
}

// The backup's onResizeEnd runs only after the main one succeeds; placing is the backend whose
// plannedBytes the message reports.
ErrorCode Pipeline::finishPlan() {
    Backend* placing = mMain;
    ErrorCode code = mMain->onResizeEnd();
    if (code == NO_ERROR && mBackup != mMain) {
        placing = mBackup;
        code = mBackup->onResizeEnd();
    }
    if (code != NO_ERROR) {
        // The figure is the block that was refused, when the backend reports one.
        const int64_t refused = placing->plannedBytes();
        return fail(code, "the session's planned memory" +
                              (refused > 0 ? " (" + std::to_string(refused) + " bytes)" : std::string()) +
                              " could not be allocated");
    }
    // Constant data is copied once, now that onResizeEnd has given the STATIC buffers addresses.
    for (const ConstCopy& c : mConstCopies) {
        if (!c.backend->onCopyBuffer(c.from, c.to)) {
            return fail(INVALID_VALUE, "copying a constant input to its backend failed");
        }
    }
    // A root at host address p with an alias offset of 256 gives the alias p+256 (a null host
    // stays null); the alias also takes the root's device handle and backend, and MEMORY_VIRTUAL
    // keeps clear from releasing memory that belongs to the root.
    for (auto& a : mAlias) {
        Tensor* view = const_cast<Tensor*>(a.first);
        Tensor* r = rootOf(view);
        const int64_t offset = offsetOf(view);
        view->buffer().host = r->buffer().host != nullptr ? r->buffer().host + offset : nullptr;
        view->buffer().device = r->buffer().device;
        auto* des = TensorUtils::getDescribe(view);
        des->backend = TensorUtils::getDescribe(r)->backend;
        des->memoryType = Tensor::InsideDescribe::MEMORY_VIRTUAL;
    }
    return NO_ERROR;
}

// Both backends get onExecuteBegin and onExecuteEnd even when a command fails. A before callback
// returning false skips the whole command, its copies and after callback included; an after
// callback returning false ends the run, which still returns NO_ERROR.
ErrorCode Pipeline::execute(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after) const {
    mMain->onExecuteBegin();
    if (mBackup != mMain) mBackup->onExecuteBegin();
    ErrorCode result = NO_ERROR;
    for (const Command& cmd : mCommands) {
        CommandInfo info(cmd.name, cmd.type);
        if (before != nullptr && *before && !(*before)(cmd.inputs, &info)) continue;
        for (auto& c : cmd.copies) {
            Backend* dstB = TensorUtils::getDescribe(c.second)->backend;
            Backend* srcB = TensorUtils::getDescribe(c.first)->backend;
            // A device backend copies to and from the host; between host backends the source does.
            Backend* by = (dstB != nullptr && !dstB->hostMemory()) ? dstB : (srcB != nullptr ? srcB : dstB);
            if (by == nullptr || !by->onCopyBuffer(c.first, c.second)) {
                std::printf("MNN: copying the input of op '%s' between backends failed\n", cmd.name.c_str());
                result = INVALID_VALUE;
                break;
            }
        }
        if (result != NO_ERROR) break;
        if (!cmd.isView) {
            ErrorCode code;
            // bad_alloc becomes OUT_OF_MEMORY and any other exception INVALID_VALUE, so none
            // leaves execute.
            try {
                code = cmd.execution->onExecute(cmd.execInputs, cmd.outputs);
            } catch (const std::bad_alloc&) {
                code = OUT_OF_MEMORY;
            } catch (...) {
                code = INVALID_VALUE;
            }
            if (code != NO_ERROR) {
                std::printf("MNN: op '%s' (type %d, %s) failed with code %d\n", cmd.name.c_str(),
                            static_cast<int>(cmd.op->type()), cmd.type.c_str(), static_cast<int>(code));
                result = code;
                break;
            }
        }
        if (after != nullptr && *after && !(*after)(cmd.outputs, &info)) break;
    }
    mMain->onExecuteEnd();
    if (mBackup != mMain) mBackup->onExecuteEnd();
    return result;
}

std::vector<Placement> Pipeline::placements() const {
    std::vector<Placement> out;
    for (const Command& cmd : mCommands) {
        // Commands get a backend only in allocMemory, so the list is empty before it.
        if (cmd.backend == nullptr) continue;
        out.push_back({cmd.name, cmd.type, cmd.backend->type(), cmd.backend == mMain, cmd.isView, cmd.execution.get()});
    }
    return out;
}

// A single backend serving as both main and backup is counted once; liveBytesBound sums the same
// way.
int64_t Pipeline::plannedBytes() const {
    int64_t total = mMain->plannedBytes();
    if (mBackup != mMain) total += mBackup->plannedBytes();
    return total;
}

int64_t Pipeline::liveBytesBound() const {
    int64_t total = mMain->liveBytesBound();
    if (mBackup != mMain) total += mBackup->liveBytesBound();
    return total;
}

}  // namespace MNN
