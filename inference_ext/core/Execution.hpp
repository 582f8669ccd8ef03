// The executable form of one operation on one backend.
#pragma once

#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/Tensor.hpp>

#include "mnn_schema_generated.h"

namespace MNN {

class Backend;

// An element-wise op that maps each float value on its own: y = x * scale[c] +
// bias[c] (when scale is given), then the leaky ReLU of `slope` (when relu is
// set). The channel c of the linear element e is (e / inner) % channels.
struct ValueMap {
    const float* scale = nullptr;
    const float* bias = nullptr;  // null: 0
    int64_t channels = 1;
    int64_t inner = 1;
    bool relu = false;
    float slope = 0.0f;
};

class Execution {
public:
    explicit Execution(Backend* backend) : mBackEnd(backend) {}
    virtual ~Execution() = default;
    Execution(const Execution&) = delete;
    Execution& operator=(const Execution&) = delete;

    // Called when the session is planned, after the output shapes are known and
    // the tensors have memory; may acquire and release scratch buffers.
    virtual ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
        (void)inputs;
        (void)outputs;
        return NO_ERROR;
    }
    virtual ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) = 0;
    virtual bool onClone(Backend* backend, const Op* op, Execution** dst) {
        (void)backend;
        (void)op;
        (void)dst;
        return false;
    }

    // False when the execution could not be set up (for example out of memory).
    bool valid() const { return mValid; }
    Backend* backend() const { return mBackEnd; }

    // Index of the input whose memory output 0 shares unchanged (a view: the
    // pipeline then allocates nothing for the output and onExecute does
    // nothing), or -1.
    virtual int viewOfInput() const { return -1; }

    // Index of an input whose memory output 0 may take over when nothing reads
    // that input afterwards (the execution then reads and writes one buffer,
    // each element read before it is written), or -1.
    virtual int inPlaceInput() const { return -1; }

    // True when output 0 is its inputs laid one after another in memory (a
    // concatenation with nothing outside the joined axis). The pipeline may then
    // place inputs in their slices of the output, so that their producers write
    // there; onExecute copies only the inputs it finds elsewhere.
    virtual bool concatenatesInputs() const { return false; }

    // True when input `index`, given in the packed layout at creation, may instead
    // be the planar (NCHW) tensor of the same shape: the execution reads either, and
    // the pipeline then leaves out a planar-to-packed conversion in front of it.
    virtual bool readsPlanarInput(int index) const {
        (void)index;
        return false;
    }

    // The op as a value map of input 0, or false when it is not one.
    virtual bool valueMap(ValueMap* map) const {
        (void)map;
        return false;
    }
    // Applies the map to output 0 as it is stored, after whatever it applies
    // already, with exactly the arithmetic of the op it replaces; false when it
    // cannot. The pipeline then leaves that op out.
    virtual bool absorb(const ValueMap& map) {
        (void)map;
        return false;
    }

protected:
    bool mValid = true;

private:
    Backend* mBackEnd;
};

}  // namespace MNN
