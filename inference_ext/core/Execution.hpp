// The executable form of one operation on one backend.
#pragma once

#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/Tensor.hpp>

#include "mnn_schema_generated.h"

namespace MNN {

class Backend;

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

protected:
    bool mValid = true;

private:
    Backend* mBackEnd;
};

}  // namespace MNN
