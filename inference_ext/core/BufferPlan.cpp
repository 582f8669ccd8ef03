// The order in which a session's planned buffers are taken and given back.
#include "core/BufferPlan.hpp"

namespace MNN {

std::vector<int> bufferLastUses(const std::vector<BufferUse>& commands, int buffers) {
    std::vector<int> last(static_cast<size_t>(buffers), -1);
    for (int i = 0; i < static_cast<int>(commands.size()); ++i) {
        for (int b : commands[static_cast<size_t>(i)].touches) last[static_cast<size_t>(b)] = i;
    }
    return last;
}

BufferSteps planBuffers(const std::vector<BufferUse>& commands, int buffers, int first, bool takeInputs,
                        const std::vector<bool>& unplaced, const std::vector<bool>& kept) {
    const std::vector<int> last = bufferLastUses(commands, buffers);
    const size_t n = commands.size();
    BufferSteps steps;
    steps.takeReads.resize(n), steps.takeWrites.resize(n), steps.giveBack.resize(n);
    std::vector<bool> taken(static_cast<size_t>(buffers), false);
    auto take = [&](int b, std::vector<int>& into) {
        if (taken[static_cast<size_t>(b)] || unplaced[static_cast<size_t>(b)]) return;
        taken[static_cast<size_t>(b)] = true;
        into.push_back(b);
    };
    for (size_t i = first > 0 ? static_cast<size_t>(first) : 0; i < n; ++i) {
        const BufferUse& use = commands[i];
        if (takeInputs) {
            for (int b : use.reads) take(b, steps.takeReads[i]);
        }
        for (int b : use.writes) take(b, steps.takeWrites[i]);
        for (int b : use.touches) {
            const size_t k = static_cast<size_t>(b);
            if (last[k] != static_cast<int>(i) || kept[k] || !taken[k]) continue;
            taken[k] = false;
            steps.giveBack[i].push_back(b);
        }
    }
    return steps;
}

}  // namespace MNN
