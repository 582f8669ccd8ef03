// Shape inference: output shapes, types and (for shape-valued ops) contents at planning time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <MNN/Tensor.hpp>

#include "mnn_schema_generated.h"

namespace MNN {

class SizeComputer {
public:
    // Sets the outputs' shapes and types from the inputs and the op. Inputs
    // whose contents decide a shape (Reshape's shape input) must hold host
    // data already. False with a reason in *error when the op's parameters do
    // not fit its inputs.
    static bool computeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs, std::string* error);
    // False when the tensor's element count is negative, overflows or exceeds kMaxTensorElements.
    static bool sizeIsSane(const Tensor* t);
    // The extents joined by "x" ("1x32x16x16x16"), "a scalar" for none.
    static std::string shapeText(const Tensor* t);
    // The most that the net's strided 3D convolutions shrink each spatial axis
    // (D, H, W) of its input by (transposed ones growing it back): the product of
    // the strides down the deepest path. Input sizes that are multiples of it
    // keep the shapes of the branches that meet again equal.
    static std::array<int64_t, 3> spatialStride(const Net* net);
    // True for the op types whose outputs are computed at planning time on
    // the host (Shape), so that later shape computations can read them.
    static bool isShapeValued(int opType);
    // Fills the outputs of a shape-valued op (host memory already given).
    static void computeShapeValue(const Op* op, const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs);
};

}  // namespace MNN
