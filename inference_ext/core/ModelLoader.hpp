// Reading a ".mnn" model: verification of the FlatBuffers buffer and of the graph it describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mnn_schema_generated.h"

namespace MNN {

// A verified model: its bytes and the root table inside them.
struct LoadedModel {
    std::vector<uint8_t> bytes;
    const Net* net = nullptr;
};

// Verifies the buffer and the graph (op list present, tensor indices in
// range, every tensor written once and before it is read, one Input op, every
// op type one this library runs, the parameters each op needs present).
// Null with a reason in *error otherwise.
std::unique_ptr<LoadedModel> loadModel(std::vector<uint8_t> bytes, std::string* error);

// The same checks as loadModel on bytes it does not keep: true for a model this
// library can load, else false with a reason in *error.
bool verifyModel(const uint8_t* data, size_t size, std::string* error);

// True for the op types this library can run.
bool isSupportedOpType(int type);

}  // namespace MNN
