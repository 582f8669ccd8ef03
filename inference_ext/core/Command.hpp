// One planned step of a session: an op with its tensors, backend and execution.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "core/Backend.hpp"

namespace MNN {

struct Command {
    // The op as the model stores it, or one built by a geometry computer.
    const Op* op = nullptr;
    // Owns `op` when it was built.
    std::shared_ptr<flatbuffers::DetachedBuffer> opBuffer;
    std::vector<Tensor*> inputs;
    std::vector<Tensor*> outputs;
    // Name and type name given to per-operation callbacks.
    std::string name;
    std::string type;

    // Set when the session is planned.
    Backend* backend = nullptr;
    std::unique_ptr<Execution> execution;
    // The inputs as the execution sees them (copies on its backend where needed).
    std::vector<Tensor*> execInputs;
    // Copies into execInputs to make before the execution runs: (from, to).
    std::vector<std::pair<Tensor*, Tensor*>> copies;
    bool isView = false;
};

}  // namespace MNN
