// Geometry computers: rewrite an op into simpler operations before it reaches a backend.
#pragma once

#include <memory>
#include <vector>

#include "core/Command.hpp"

namespace MNN {

// What a geometry computer may ask of the pipeline while it lowers an op.
class GeometryContext {
public:
    // A new intermediate tensor owned by the session (shape set by the caller).
    Tensor* makeTensor();
    // Tensors made so far; taken over by the pipeline.
    std::vector<std::unique_ptr<Tensor>>& tensors() { return mTensors; }

private:
    std::vector<std::unique_ptr<Tensor>> mTensors;
};

class GeometryComputer {
public:
    virtual ~GeometryComputer() = default;
    // Appends the commands that compute the op's outputs from its inputs (all
    // shapes known); false when the op cannot be lowered.
    virtual bool onCompute(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           GeometryContext& context, std::vector<Command>& commands) const = 0;

    // Registers a computer for op types; a type keeps its first computer.
    static void registerGeometryComputer(std::shared_ptr<GeometryComputer> comp, std::vector<int> type);
    // The computer for an op type, or null: the op then reaches the backend whole.
    static const GeometryComputer* search(int type);
    // Runs the generated registration list once per process.
    static void init();
};

// The list of geometry registrations (one function per computer unit).
void registerGeometryOps();
void ___GeometryConv3D___create__();

}  // namespace MNN
