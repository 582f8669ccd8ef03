// The pipeline's memory plan: which tensors share a buffer (views, in-place outputs, concatenation slices)
// and when each buffer is taken from and given back to its backend.
#include <algorithm>
#include <cstdio>

#include "core/Pipeline.hpp"

namespace MNN {

// Plans how tensors share memory and when each buffer is held. mAlias maps a tensor to the tensor
// whose memory it uses, plus an offset; following these links ends at a root, which owns the
// buffer. bufferUses numbers the roots in the order commands first reach them and records what
// each command reads, writes and touches; lastUses and bufferWriters are derived from it.
// planInPlace lets an output take over an input buffer that is read for the last time, and
// planSlices places concatenation inputs inside the output's buffer. _allocForTensor reads mAlias
// when it runs, so aliases added afterwards are not reflected in the buffers it acquired.
Tensor* Pipeline::rootOf(Tensor* t) const {
    for (auto it = mAlias.find(t); it != mAlias.end(); it = mAlias.find(t)) t = it->second.of;
    return t;
}

int64_t Pipeline::offsetOf(const Tensor* t) const {
    int64_t offset = 0;
    // Offsets add up along the chain: if a lies at 16 inside b and b lies at 100 inside c,
    // offsetOf(a) is 116.
    for (auto it = mAlias.find(t); it != mAlias.end(); it = mAlias.find(t)) {
        offset += it->second.offset;
        t = it->second.of;
    }
    return offset;
}

std::vector<BufferUse> Pipeline::bufferUses(std::vector<Tensor*>* roots) const {
    std::map<Tensor*, int> index;
    // Each root gets a dense index the first time it is reached, through any alias, and roots[k]
    // holds the root for index k. Every tensor that shares a buffer therefore maps to the same
    // index.
    auto id = [&](Tensor* t) {
        Tensor* r = rootOf(t);
        auto it = index.find(r);
        if (it != index.end()) return it->second;
        roots->push_back(r);
        return index[r] = static_cast<int>(roots->size()) - 1;
    };
    std::vector<BufferUse> uses(mCommands.size());
    for (size_t i = 0; i < mCommands.size(); ++i) {
        const Command& cmd = mCommands[i];
        BufferUse& u = uses[i];
        // Both tensors of a copy pair are touched, but only the second one is also listed as read.
        for (auto& c : cmd.copies) {
            u.touches.push_back(id(c.first));
            u.touches.push_back(id(c.second));
            u.reads.push_back(id(c.second));
        }
        for (auto* t : cmd.execInputs) {
            u.reads.push_back(id(t));
            u.touches.push_back(id(t));
        }
        // Outputs are recorded as writes even for view commands; bufferWriters leaves those out.
        for (auto* t : cmd.outputs) {
            u.writes.push_back(id(t));
            u.touches.push_back(id(t));
        }
    }
    return uses;
}

std::map<Tensor*, int> Pipeline::lastUses() const {
    std::vector<Tensor*> roots;
    const std::vector<BufferUse> uses = bufferUses(&roots);
    // bufferLastUses gives one last-command index per buffer index; here the result is re-keyed by
    // root tensor.
    const std::vector<int> last = bufferLastUses(uses, static_cast<int>(roots.size()));
    std::map<Tensor*, int> lastUse;
    for (size_t k = 0; k < roots.size(); ++k) lastUse[roots[k]] = last[k];
    return lastUse;
}

std::map<Tensor*, std::vector<int>> Pipeline::bufferWriters() const {
    std::map<Tensor*, std::vector<int>> writers;
    for (int i = 0; i < static_cast<int>(mCommands.size()); ++i) {
        const Command& cmd = mCommands[i];
        for (auto& c : cmd.copies) writers[rootOf(c.second)].push_back(i);
        // A view's outputs share memory without writing it, so they do not count as writers. Its
        // copies still do, because they are handled above.
        if (cmd.isView) continue;
        for (auto* t : cmd.outputs) writers[rootOf(t)].push_back(i);
    }
    return writers;
}

std::set<Tensor*> Pipeline::keptRoots() const {
    std::set<Tensor*> kept;
    for (auto* t : mKeep) kept.insert(rootOf(t));
    return kept;
}

void Pipeline::planInPlace() {
    // This map is updated as aliases are made, so later commands see the merged lifetimes.
    std::map<Tensor*, int> lastUse = lastUses();
    for (int i = 0; i < static_cast<int>(mCommands.size()); ++i) {
        Command& cmd = mCommands[i];
        // inPlaceInput names the input the execution may overwrite; a negative value means none.
        const int k = cmd.execution->inPlaceInput();
        if (cmd.isView || k < 0 || k >= static_cast<int>(cmd.execInputs.size()) || cmd.outputs.empty()) continue;
        Tensor* out = cmd.outputs[0];
        Tensor* root = rootOf(cmd.execInputs[k]);
        auto home = mHome.find(root);
        // This command must be the last user of the input's buffer, and the buffer must belong to
        // its backend. If command i+2 still reads the root, lastUse is i+2 rather than i, so the
        // buffer is not reused.
        if (home == mHome.end() || home->second != cmd.backend || lastUse[root] != i) continue;
        // A kept output may take over a buffer (which is then kept), a kept input may not be overwritten.
        if (keptRoots().count(root) || mAlias.count(out)) continue;
        // Another input over the same memory might be read after it is overwritten.
        bool shared = false;
        for (int j = 0; j < static_cast<int>(cmd.execInputs.size()); ++j) {
            shared = shared || (j != k && rootOf(cmd.execInputs[j]) == root);
        }
        if (shared) continue;
        const auto* rd = TensorUtils::getDescribe(root);
        const auto* od = TensorUtils::getDescribe(out);
        // The output takes the whole buffer at offset 0, so its layout format and size must match
        // the root's exactly.
        if (rd->dimensionFormat != od->dimensionFormat || root->size() != out->size()) continue;
        mAlias[out] = {cmd.execInputs[k], 0};
        // Example: the input's last use is this command, 3, and the output is read until 7. The
        // root then lives until 7, so a command at 5 will not overwrite it in place.
        lastUse[root] = std::max(lastUse[root], lastUse[out]);
    }
}

bool Pipeline::sliceable(int k, Tensor* input, Tensor* output, const std::map<Tensor*, int>& lastUse,
                         const std::map<Tensor*, std::vector<int>>& writers, const std::set<Tensor*>& kept) const {
    Tensor* root = rootOf(input);
    // The input must cover its whole root buffer from offset 0. A root that already is the output
    // is rejected so that no alias link points back to the output.
    if (root == output || offsetOf(input) != 0 || input->size() != root->size()) return false;
    if (input->getType() != output->getType() || kept.count(root) != 0) return false;
    // Buffers in NC4HW4 format are never sliced.
    if (TensorUtils::getDescribe(root)->dimensionFormat == MNN_DATA_FORMAT_NC4HW4) return false;
    auto home = mHome.find(root);
    if (home == mHome.end() || home->second != mCommands[k].backend) return false;
    // Nothing may write into the input's buffer once the concatenation has read it,
    auto w = writers.find(root);
    // Writers are pushed in command order, so back() is the last writer. With writers {2, 9} and a
    // concatenation at 5, the write at 9 rejects the slice.
    if (w != writers.end() && !w->second.empty() && w->second.back() > k) return false;
    // nor read it after the output's buffer is written again (an op in place over the output).
    const int last = lastUse.at(root);
    // The concatenation itself writes the output, so writers holds an entry for it. If the output
    // is written again at 8 while the input is last read at 10, the slice is rejected.
    for (int i : writers.at(output)) {
        if (i > k && last >= i) return false;
    }
    return true;
}

void Pipeline::planSlices() {
    for (int k = 0; k < static_cast<int>(mCommands.size()); ++k) {
        Command& cmd = mCommands[k];
        if (cmd.isView || cmd.outputs.size() != 1 || !cmd.execution->concatenatesInputs()) continue;
        Tensor* out = cmd.outputs[0];
        // Only an output that owns its buffer can hold slices.
        if (rootOf(out) != out) continue;
        // Earlier slices moved buffers: look at the plan as it stands now.
        const std::map<Tensor*, int> lastUse = lastUses();
        const std::map<Tensor*, std::vector<int>> writers = bufferWriters();
        const std::set<Tensor*> kept = keptRoots();
        std::map<Tensor*, int> uses;
        for (auto* t : cmd.execInputs) ++uses[rootOf(t)];
        std::vector<std::pair<Tensor*, int64_t>> slices;
        int64_t offset = 0;
        for (auto* t : cmd.execInputs) {
            // One buffer cannot lie in two slices.
            if (uses[rootOf(t)] == 1 && sliceable(k, t, out, lastUse, writers, kept)) slices.emplace_back(rootOf(t), offset);
            // The offset advances past every input, sliced or not, so each slice sits where its
            // bytes fall in the output. Inputs of 40, 24 and 8 land at offsets 0, 40 and 64.
            offset += t->size();
        }
        // Aliases are added after the loop, so each sliceable check for this concatenation sees
        // the plan from before any of its slices.
        for (auto& s : slices) mAlias[s.first] = {out, s.second};
    }
}

ErrorCode Pipeline::_allocForTensor(int index, bool allocInput) {
    std::vector<Tensor*> roots;
    const std::vector<BufferUse> uses = bufferUses(&roots);
    const std::set<Tensor*> kept = keptRoots();
    std::vector<bool> unplaced(roots.size()), keep(roots.size());
    for (size_t k = 0; k < roots.size(); ++k) {
        auto home = mHome.find(roots[k]);
        // A root with no home backend, or a null one, is passed to planBuffers as unplaced.
        unplaced[k] = home == mHome.end() || home->second == nullptr;
        keep[k] = kept.count(roots[k]) != 0;
    }
    // planBuffers lists, for each command, which buffers to take before it reads, which to take
    // before it writes, and which to give back after it.
    const BufferSteps steps =
        planBuffers(uses, static_cast<int>(roots.size()), index, allocInput, unplaced, keep);
    // onAcquireBuffer returns false when the home backend cannot provide the buffer.
    auto acquire = [&](int b) { return mHome[roots[b]]->onAcquireBuffer(roots[b], Backend::DYNAMIC); };
    // Commands before index are neither given buffers nor resized again.
    for (int i = index; i < static_cast<int>(mCommands.size()); ++i) {
        Command& cmd = mCommands[i];
        const int type = static_cast<int>(cmd.op->type());
        for (int b : steps.takeReads[i]) {
            if (acquire(b)) continue;
            std::printf("Pipeline: _allocTensor failed for input of op type: %d\n", type);
            return fail(OUT_OF_MEMORY, describe(cmd) + ": an input buffer could not be allocated");
        }
        for (int b : steps.takeWrites[i]) {
            if (acquire(b)) continue;
            std::printf("Pipeline: _allocTensor failed for output of op type: %d\n", type);
            return fail(OUT_OF_MEMORY, describe(cmd) + ": its output buffer could not be allocated");
        }
        // A device buffer is known once acquired: give it to a view at once, so
        // that later executions can bind it when they are resized.
        for (auto* t : cmd.outputs) {
            if (rootOf(t) != t) t->buffer().device = rootOf(t)->buffer().device;
        }
        // Resizing happens after this command's buffers are acquired and before those it read for
        // the last time are given back.
        ErrorCode code = cmd.execution->onResize(cmd.execInputs, cmd.outputs);
        if (code != NO_ERROR) {
            return fail(code, describe(cmd) + ": its execution failed to resize (code " +
                                  std::to_string(static_cast<int>(code)) + ")");
        }
        // Buffers whose last reader was this command go back to their backend.
        for (int b : steps.giveBack[i]) mHome[roots[b]]->onReleaseBuffer(roots[b], Backend::DYNAMIC);
    }
    return NO_ERROR;
}

}  // namespace MNN
