// OpenCL executions against the CPU backend on small graphs: mixed layouts, broadcasting,
// integer comparison results, general reshapes, concatenation and layer norms.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "core/Session.hpp"
#include "tests/mnn_test_models.hpp"

namespace {

using namespace mnntest;

OpSpec packedInput(int out, std::vector<int> dims) {
    return {MNN::OpType_Input, {}, {out}, MNN::OpParameter_Input, [dims](flatbuffers::FlatBufferBuilder& f) {
                return MNN::CreateInput(f, f.CreateVector(dims), MNN::DataType_DT_FLOAT, MNN::MNN_DATA_FORMAT_NC4HW4)
                    .Union();
            }};
}

OpSpec reshapeOp(int in, int out, std::vector<int> dims) {
    return {MNN::OpType_Reshape, {in}, {out}, MNN::OpParameter_Reshape, [dims](flatbuffers::FlatBufferBuilder& f) {
                return MNN::CreateReshape(f, f.CreateVector(dims)).Union();
            }};
}

OpSpec concatOp(std::vector<int> in, int out, int axis) {
    return {MNN::OpType_Concat, in, {out}, MNN::OpParameter_Axis,
            [axis](flatbuffers::FlatBufferBuilder& f) { return MNN::CreateAxis(f, axis).Union(); }};
}

OpSpec convertOp(int in, int out, MNN::MNN_DATA_FORMAT from, MNN::MNN_DATA_FORMAT to) {
    return {MNN::OpType_ConvertTensor, {in}, {out}, MNN::OpParameter_TensorConvertInfo,
            [from, to](flatbuffers::FlatBufferBuilder& f) { return MNN::CreateTensorConvertInfo(f, from, to).Union(); }};
}

OpSpec layerNormOp(int in, int out, std::vector<float> gamma, std::vector<float> beta, bool rms) {
    return {MNN::OpType_LayerNorm, {in}, {out}, MNN::OpParameter_LayerNorm,
            [gamma, beta, rms](flatbuffers::FlatBufferBuilder& f) {
                auto axis = f.CreateVector(std::vector<int>{-1});
                auto g = gamma.empty() ? 0 : f.CreateVector(gamma);
                auto b = beta.empty() ? 0 : f.CreateVector(beta);
                return MNN::CreateLayerNorm(f, axis, 1e-5f, g, b, 1, 0, rms).Union();
            }};
}

OpSpec scaleOp(int in, int out, std::vector<float> scale, std::vector<float> bias) {
    return {MNN::OpType_Scale, {in}, {out}, MNN::OpParameter_Scale, [scale, bias](flatbuffers::FlatBufferBuilder& f) {
                return MNN::CreateScale(f, static_cast<int>(scale.size()), f.CreateVector(scale), f.CreateVector(bias))
                    .Union();
            }};
}

// Produces a deterministic mix of signs and fractions that repeats with period 97 so values stay
// bounded for any n; for example i = 100 gives start + 3 * step + 0.02, since 100 % 97 = 3 and 100
// % 7 = 2.
std::vector<float> ramp(size_t n, float step, float start) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 97) + 0.01f * (i % 7);
    return v;
}

// Runs the model on one forward type; the output as floats (integer outputs converted).
std::vector<float> runOn(const std::vector<uint8_t>& model, MNNForwardType type, const std::vector<int>& shape,
                         std::vector<MNN::Placement>* placements) {
    // The interpreter is released through Interpreter::destroy rather than delete, so every early
    // return frees it.
    std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter*)> net(
        MNN::Interpreter::createFromBuffer(model.data(), model.size()), MNN::Interpreter::destroy);
    EXPECT_NE(net, nullptr);
    if (net == nullptr) return {};
    MNN::ScheduleConfig sc;
    sc.type = type;
    // OpenCL runs use buffer memory with tuning disabled, so the kernels are not auto-tuned before
    // they run.
    if (type == MNN_FORWARD_OPENCL) sc.mode = MNN_GPU_MEMORY_BUFFER | MNN_GPU_TUNING_NONE;
    MNN::BackendConfig config;
    // High precision on both backends keeps the OpenCL result within the tight tolerance the
    // caller applies.
    config.precision = MNN::BackendConfig::Precision_High;
    sc.backendConfig = &config;
    MNN::Session* session = net->createSession(sc);
    EXPECT_NE(session, nullptr);
    MNN::Tensor* input = net->getSessionInput(session, nullptr);
    // The input must be resized and the session resized before the copy, so device memory exists
    // for the given shape.
    net->resizeTensor(input, shape);
    net->resizeSession(session);
    int64_t count = 1;
    for (int d : shape) count *= d;
    // With step 0.173 and start -4 the input spans roughly -4 to 12.7, so sign-dependent ops such
    // as comparisons, select and leaky relu see both branches.
    std::vector<float> in = ramp(static_cast<size_t>(count), 0.173f, -4.0f);
    // The host tensor wraps the planar data in CAFFE (NCHW) order; copyFromHostTensor converts it
    // into whatever layout the session input uses, here packed NC4HW4.
    std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create(shape, halide_type_of<float>(), in.data(), MNN::Tensor::CAFFE));
    EXPECT_TRUE(input->copyFromHostTensor(host.get()));
    EXPECT_EQ(net->runSession(session), MNN::NO_ERROR);
    MNN::Tensor* output = net->getSessionOutput(session, nullptr);
    std::unique_ptr<MNN::Tensor> out(MNN::Tensor::createHostTensorFromDevice(output, true));
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return {};
    // Placements are read only after the run, so the caller can check which backend each op ended
    // up on.
    if (placements != nullptr) *placements = session->placements();
    std::vector<float> values(static_cast<size_t>(out->elementSize()));
    for (size_t i = 0; i < values.size(); ++i) {
        // Comparison ops yield int32 tensors, so non-float outputs are read as int32 and widened,
        // letting one float comparison cover both kinds.
        values[i] = out->getType().code == halide_type_float ? out->host<float>()[i]
                                                             : static_cast<float>(out->host<int32_t>()[i]);
    }
    return values;
}

// One graph to test: ops refers to tensors by index, tensors is how many indices the graph uses,
// and the highest index is taken as the output.
struct Case {
    const char* name;
    std::vector<OpSpec> ops;
    int tensors;
    std::vector<int> inputShape;
};

TEST(OpenCLOps, MatchTheCpuBackend) {
    const auto NC4 = MNN::MNN_DATA_FORMAT_NC4HW4, NCHW = MNN::MNN_DATA_FORMAT_NCHW;
    const std::vector<Case> cases = {
        // A reshape that changes the channel count of a packed tensor.
        {"packed reshape", {packedInput(0, {1, 6, 2, 3, 4}), reshapeOp(0, 1, {1, 9, 4, 4})}, 2, {1, 6, 2, 3, 4}},
        // Broadcast against a per-channel constant, a comparison giving integers, then select.
        {"prelu",
         {packedInput(0, {1, 5, 3, 4}), constOp(1, {5, 1, 1}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}), constOp(2, {}, {0.0f}),
          constOp(3, {}, {1.0f}), binaryOp(0, 2, 4, MNN::BinaryOpOperation_LESS),
          {MNN::OpType_Select, {4, 1, 3}, {5}, MNN::OpParameter_NONE, nullptr}, binaryOp(5, 0, 6, MNN::BinaryOpOperation_MUL)},
         7,
         {1, 5, 3, 4}},
        {"comparison output", {packedInput(0, {1, 3, 2, 5}), constOp(1, {}, {0.5f}), binaryOp(0, 1, 2, 11)}, 3,
         {1, 3, 2, 5}},
        {"maximum with relu", {packedInput(0, {2, 3, 4}), constOp(1, {4}, {1, -1, 2, -2}),
                               {MNN::OpType_BinaryOp, {0, 1}, {2}, MNN::OpParameter_BinaryOp,
                                [](flatbuffers::FlatBufferBuilder& f) {
                                    return MNN::CreateBinaryOp(f, MNN::BinaryOpOperation_SUB, MNN::DataType_DT_FLOAT, 1)
                                        .Union();
                                }}},
         3, {2, 3, 4}},
        // Joining a packed input with a planar constant along the channels.
        {"concat mixed layouts",
         {packedInput(0, {1, 3, 2, 2, 3}), constOp(1, {1, 2, 2, 2, 3}, ramp(24, 0.5f, -3.0f)), concatOp({0, 1}, 2, 1)},
         3,
         {1, 3, 2, 2, 3}},
        {"concat last axis", {packedInput(0, {1, 2, 3, 2}), constOp(1, {1, 2, 3, 1}, ramp(6, 1.0f, 0.0f)),
                              concatOp({0, 1}, 2, -1)},
         3, {1, 2, 3, 2}},
        // Joins done as device copies: planar rows along a middle axis (batch 2), and
        // packed channel blocks with a partial block last.
        {"concat planar rows",
         {packedInput(0, {2, 3, 2, 3}), convertOp(0, 1, NC4, NCHW), constOp(2, {2, 3, 1, 3}, ramp(18, 0.25f, 1.0f)),
          concatOp({1, 2}, 3, 2)},
         4,
         {2, 3, 2, 3}},
        {"concat packed blocks",
         {packedInput(0, {2, 4, 2, 3}), constOp(1, {2, 3, 2, 3}, ramp(36, -0.5f, 2.0f)), convertOp(1, 2, NCHW, NC4),
          concatOp({0, 2}, 3, 1)},
         4,
         {2, 4, 2, 3}},
        {"norm with gamma and beta",
         {packedInput(0, {1, 3, 10}), convertOp(0, 1, NC4, NCHW),
          layerNormOp(1, 2, ramp(10, 0.1f, 0.5f), ramp(10, -0.2f, 1.0f), false), convertOp(2, 3, NCHW, NC4),
          scaleOp(3, 4, {2.0f, -1.0f, 0.5f}, {0.0f, 1.0f, -1.0f}), reluOp(4, 5, 0.01f)},
         6,
         {1, 3, 10}},
        {"rms norm", {packedInput(0, {1, 2, 300}), convertOp(0, 1, NC4, NCHW), layerNormOp(1, 2, {}, {}, true)}, 3,
         {1, 2, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The CPU run is the reference; the OpenCL run also collects placements.
        const auto model = buildNet(c.ops, c.tensors, c.tensors - 1);
        std::vector<MNN::Placement> placed;
        const std::vector<float> want = runOn(model, MNN_FORWARD_CPU, c.inputShape, nullptr);
        const std::vector<float> got = runOn(model, MNN_FORWARD_OPENCL, c.inputShape, &placed);
        ASSERT_EQ(got.size(), want.size());
        // An empty reference would make the loop below pass vacuously, so it is refused.
        ASSERT_FALSE(want.empty());
        for (size_t i = 0; i < want.size(); ++i) {
            // The tolerance grows with magnitude, for example 1.3e-4 for a reference value of 12.
            ASSERT_NEAR(got[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << "element " << i;
        }
        // Every op must have run on OpenCL, so no CPU fallback can hide a missing or wrong GPU
        // kernel.
        for (const auto& p : placed) EXPECT_EQ(p.backend, MNN_FORWARD_OPENCL) << p.name << " " << p.type;
    }
}

// Host tensors in either layout go in and come out through the session's OpenCL tensors.
TEST(OpenCLOps, HostCopiesInEveryLayout) {
    // Five channels leave a partial packed block, so both layouts have padding to handle.
    const std::vector<int> shape{1, 5, 2, 3};
    const auto model = buildNet({packedInput(0, shape), reluOp(0, 1, 0.5f)}, 2, 1);
    std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter*)> net(
        MNN::Interpreter::createFromBuffer(model.data(), model.size()), MNN::Interpreter::destroy);
    ASSERT_NE(net, nullptr);
    MNN::ScheduleConfig sc;
    sc.type = MNN_FORWARD_OPENCL;
    sc.mode = MNN_GPU_MEMORY_BUFFER | MNN_GPU_TUNING_NONE;
    MNN::Session* session = net->createSession(sc);
    ASSERT_NE(session, nullptr);
    MNN::Tensor* input = net->getSessionInput(session, nullptr);
    net->resizeTensor(input, shape);
    net->resizeSession(session);
    // 30 values, one for each element of 1x5x2x3.
    const std::vector<float> planar = ramp(30, 0.37f, -5.0f);
    // All four pairs of input and output host layouts are run through one session.
    for (auto inType : {MNN::Tensor::CAFFE, MNN::Tensor::CAFFE_C4}) {
        for (auto outType : {MNN::Tensor::CAFFE, MNN::Tensor::CAFFE_C4}) {
            SCOPED_TRACE(std::to_string(inType) + "/" + std::to_string(outType));
            std::unique_ptr<MNN::Tensor> logical(
                MNN::Tensor::create(shape, halide_type_of<float>(), const_cast<float*>(planar.data()), MNN::Tensor::CAFFE));
            std::unique_ptr<MNN::Tensor> in(MNN::Tensor::create(shape, halide_type_of<float>(), nullptr, inType));
            // The planar data is first converted on the host into the layout under test, so the
            // session sees a true CAFFE_C4 tensor when that layout is chosen.
            ASSERT_TRUE(MNN::TensorUtils::copyHostData(logical.get(), in.get()));
            ASSERT_TRUE(input->copyFromHostTensor(in.get()));
            ASSERT_EQ(net->runSession(session), MNN::NO_ERROR);
            std::unique_ptr<MNN::Tensor> out(MNN::Tensor::create(shape, halide_type_of<float>(), nullptr, outType));
            ASSERT_TRUE(net->getSessionOutput(session, nullptr)->copyToHostTensor(out.get()));
            std::vector<float> got(30);
            std::unique_ptr<MNN::Tensor> back(
                MNN::Tensor::create(shape, halide_type_of<float>(), got.data(), MNN::Tensor::CAFFE));
            // The output is converted back to planar order so all four cases compare against the
            // same reference.
            ASSERT_TRUE(MNN::TensorUtils::copyHostData(out.get(), back.get()));
            for (size_t i = 0; i < got.size(); ++i) {
                // A leaky relu with slope 0.5: negatives are halved and the rest pass unchanged.
                EXPECT_FLOAT_EQ(got[i], planar[i] >= 0 ? planar[i] : 0.5f * planar[i]) << i;
            }
        }
    }
}

}  // namespace
