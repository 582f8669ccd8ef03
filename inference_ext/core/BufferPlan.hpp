// When a session's planned buffers are taken from their backends and given back:
// pure functions over the table of which buffers each command uses.
#pragma once

#include <cstddef>
#include <vector>

namespace MNN {

// The buffers (each named by an index) one command uses.
struct BufferUse {
    std::vector<int> reads;    // its copies' targets and its inputs, in order
    std::vector<int> writes;   // its outputs, in order
    std::vector<int> touches;  // every buffer it uses: its copies' sources and targets, inputs, outputs
};

// Per command, the buffers taken before it is planned (the ones it reads, then the
// ones it writes) and those given back after it, each in order.
struct BufferSteps {
    std::vector<std::vector<int>> takeReads, takeWrites, giveBack;
};

// The last command that uses each of `buffers` buffers; -1 for one no command uses.
std::vector<int> bufferLastUses(const std::vector<BufferUse>& commands, int buffers);

// From command `first` on, a buffer is taken when a command first uses it (what a
// command reads only with takeInputs), unless `unplaced` (no backend holds it), and
// given back after its last use unless `kept`.
BufferSteps planBuffers(const std::vector<BufferUse>& commands, int buffers, int first, bool takeInputs,
                        const std::vector<bool>& unplaced, const std::vector<bool>& kept);

}  // namespace MNN
