// Small models built in memory for the inference library's tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "mnn_schema_generated.h"

namespace mnntest {

// One op by tensor indices; when param is null, buildNet stores an empty parameter offset.
struct OpSpec {
    MNN::OpType type;
    std::vector<int> inputs;
    std::vector<int> outputs;
    MNN::OpParameter paramType = MNN::OpParameter_NONE;
    std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)> param = nullptr;
};

// A model with `tensors` tensors named t0, t1, ... whose output is the tensor `output`.
inline std::vector<uint8_t> buildNet(const std::vector<OpSpec>& ops, int tensors, int output) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<MNN::Op>> list;
    // Ops are named op0, op1, … in the order given.
    int n = 0;
    for (const auto& s : ops) {
        // The parameter table is built before this op's vectors and the op itself, because a
        // FlatBufferBuilder cannot start one table while another is open.
        auto p = s.param ? s.param(fbb) : flatbuffers::Offset<void>();
        auto in = fbb.CreateVector(s.inputs);
        auto out = fbb.CreateVector(s.outputs);
        auto name = fbb.CreateString("op" + std::to_string(n++));
        list.push_back(MNN::CreateOp(fbb, in, s.paramType, p, name, out, s.type));
    }
    std::vector<std::string> names;
    // The output index must lie in [0, tensors); for tensors=4 and output=3 the names are t0..t3
    // and the output is "t3".
    for (int i = 0; i < tensors; ++i) names.push_back("t" + std::to_string(i));
    auto net = MNN::CreateNet(fbb, 0, 0, 0, fbb.CreateVector(list),
                              fbb.CreateVectorOfStrings(std::vector<std::string>{names[output]}), 0, 0,
                              fbb.CreateVectorOfStrings(names), tensors);
    fbb.Finish(net);
    // Copies the finished bytes out, so the result outlives the builder.
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

inline OpSpec inputOp(int out, std::vector<int> dims) {
    return {MNN::OpType_Input, {}, {out}, MNN::OpParameter_Input, [dims](flatbuffers::FlatBufferBuilder& f) {
                return MNN::CreateInput(f, f.CreateVector(dims), MNN::DataType_DT_FLOAT, MNN::MNN_DATA_FORMAT_NCHW)
                    .Union();
            }};
}

inline OpSpec reluOp(int in, int out, float slope = 0.0f) {
    return {MNN::OpType_ReLU, {in}, {out}, MNN::OpParameter_Relu,
            [slope](flatbuffers::FlatBufferBuilder& f) { return MNN::CreateRelu(f, slope).Union(); }};
}

inline OpSpec constOp(int out, std::vector<int> dims, std::vector<float> values) {
    // The dims and values vectors are created before BlobBuilder starts the table, since no vector
    // may be created inside an open table.
    return {MNN::OpType_Const, {}, {out}, MNN::OpParameter_Blob, [dims, values](flatbuffers::FlatBufferBuilder& f) {
                auto d = f.CreateVector(dims);
                auto v = f.CreateVector(values);
                MNN::BlobBuilder b(f);
                b.add_dims(d);
                b.add_dataType(MNN::DataType_DT_FLOAT);
                b.add_float32s(v);
                return b.Finish().Union();
            }};
}

// Inputs are passed in the order a, b.
inline OpSpec binaryOp(int a, int b, int out, int operation) {
    return {MNN::OpType_BinaryOp, {a, b}, {out}, MNN::OpParameter_BinaryOp,
            [operation](flatbuffers::FlatBufferBuilder& f) { return MNN::CreateBinaryOp(f, operation).Union(); }};
}

}  // namespace mnntest
