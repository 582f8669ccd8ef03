// Per-element executions on buffers: Input, ReLU, Scale, BinaryOp and Select.
#pragma once

#include "opencl/execution/CommonExecution.hpp"
#include "opencl/OpenCLTuning.hpp"

namespace MNN {
namespace OpenCL {

using CreateFn = Execution* (*)(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op*, Backend*);

// Ignores the tensors and always returns a new execution whose encode adds no unit, so nothing is
// launched for the network input.
Execution* createInputBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                          Backend* backend);
// These creators all share the CreateFn signature declared above, so any of them can be stored as
// a value of that pointer type.
Execution* createReluBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                         Backend* backend);
Execution* createScaleBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                          Backend* backend);
Execution* createBinaryBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                           Backend* backend);
Execution* createSelectBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                           Backend* backend);
Execution* createLayerNormBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                              Backend* backend);

}  // namespace OpenCL
}  // namespace MNN
