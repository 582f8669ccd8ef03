// Reading a ".mnn" model: verification of the FlatBuffers buffer and of the graph it describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <MNN/ModelCheck.hpp>

#include "mnn_schema_generated.h"

namespace MNN {

// A verified model: its bytes and the root table inside them.
struct LoadedModel {
    std::vector<uint8_t> bytes;
    const Net* net = nullptr;
};

// The model in bytes, after the checks of verifyModel; null with a reason in
// *error when they fail.
std::unique_ptr<LoadedModel> loadModel(std::vector<uint8_t> bytes, std::string* error);

// True for the op types this library can run.
bool isSupportedOpType(int type);

}  // namespace MNN
