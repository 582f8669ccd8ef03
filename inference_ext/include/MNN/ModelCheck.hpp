// Checking that bytes hold a model this library can load, without loading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <MNN/MNNDefine.h>

namespace MNN {

// The checks a model load makes (the buffer, the op list, tensor indices in range,
// every tensor written once and before it is read, one Input op, every op type one
// this library runs, the parameters each op needs present) on bytes it does not keep:
// true for a model this library can load, else false with a reason in *error.
MNN_PUBLIC bool verifyModel(const uint8_t* data, size_t size, std::string* error);

}  // namespace MNN
