// CPU ops and helpers: LayerNorm accuracy on long rows, broadcasting ops, packing.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "core/Backend.hpp"
#include "cpu/CPUBackend.hpp"
#include "core/ChannelPacking.hpp"
#include "cpu/CPUFeatures.hpp"
#include "cpu/CPUKernels.hpp"
#include "tests/mnn_test_models.hpp"

namespace {

using namespace mnntest;

// Runs a one-input model and returns its output values.
std::vector<float> run(const std::vector<uint8_t>& model, const std::vector<int>& shape, std::vector<float> in,
                       int threads, std::vector<int>* outShape = nullptr) {
    // A model that fails to load gives an empty vector, so the callers' size checks fail instead
    // of crashing.
    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(model.data(), model.size()),
                                          MNN::Interpreter::destroy);
    if (!net) return {};
    MNN::ScheduleConfig config;
    config.numThread = threads;
    MNN::Session* s = net->createSession(config);
    MNN::Tensor* input = net->getSessionInput(s, nullptr);
    net->resizeTensor(input, shape);
    net->resizeSession(s);
    std::unique_ptr<MNN::Tensor> hostIn(MNN::Tensor::create(shape, halide_type_of<float>(), in.data(), MNN::Tensor::CAFFE));
    // A failed input copy or a failed run also returns an empty vector.
    if (!input->copyFromHostTensor(hostIn.get()) || net->runSession(s) != MNN::NO_ERROR) return {};
    MNN::Tensor* output = net->getSessionOutput(s, nullptr);
    // The host copy is made with its data, and the output's element count is taken from it.
    std::unique_ptr<MNN::Tensor> hostOut(MNN::Tensor::createHostTensorFromDevice(output, true));
    if (outShape != nullptr) *outShape = output->shape();
    const int64_t n = hostOut->elementSize();
    std::vector<float> out(static_cast<size_t>(n));
    // An int32 output, such as a comparison's, is converted value by value. That way every caller
    // compares floats, and LESS yields 1 or 0.
    if (hostOut->getType() == halide_type_of<int32_t>()) {
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(hostOut->host<int32_t>()[i]);
    } else {
        std::copy(hostOut->host<float>(), hostOut->host<float>() + n, out.begin());
    }
    return out;
}

TEST(CPULayerNorm, IsAccurateOnLongRowsWithALargeMean) {
    // Two rows of three million values around 1000: a one-pass float variance loses every digit here.
    const int rows = 2, len = 3000000;
    auto ln = OpSpec{MNN::OpType_LayerNorm, {0}, {1}, MNN::OpParameter_LayerNorm, [](flatbuffers::FlatBufferBuilder& f) {
                         return MNN::CreateLayerNorm(f, f.CreateVector(std::vector<int>{-1}), 1e-5f).Union();
                     }};
    const auto model = buildNet({inputOp(0, {1, rows, len}), ln}, 2, 1);
    // Fixed seeds make the input and therefore the measured error reproducible.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> in(static_cast<size_t>(rows) * len);
    for (auto& v : in) v = 1000.0f + noise(rng);
    for (int threads : {1, 5}) {
        const std::vector<float> out = run(model, {1, rows, len}, in, threads);
        ASSERT_EQ(out.size(), in.size());
        for (int r = 0; r < rows; ++r) {
            // The reference uses two passes in double: the mean first, then squared deviations
            // from it.
            double mean = 0, var = 0;
            for (int i = 0; i < len; ++i) mean += in[size_t(r) * len + i];
            mean /= len;
            for (int i = 0; i < len; ++i) var += std::pow(in[size_t(r) * len + i] - mean, 2);
            var /= len;
            const double rstd = 1.0 / std::sqrt(var + 1e-5);
            double worst = 0;
            // Every 997th element is checked, about 3010 samples per row, which keeps the double
            // reference cheap.
            for (int i = 0; i < len; i += 997) {
                const double want = (in[size_t(r) * len + i] - mean) * rstd;
                worst = std::max(worst, std::fabs(want - out[size_t(r) * len + i]));
            }
            // The noise has a standard deviation near 0.01, so rstd is about 100. A mean error of
            // only 2e-5 already shows up as 2e-3 in the output.
            EXPECT_LT(worst, 2e-3) << "row " << r << ", threads " << threads;
        }
    }
}

TEST(CPUOps, ElementWiseAndNormalisationAreBitIdenticalAcrossThreadCounts) {
    // Rows of 300000 values: several LayerNorm pieces per row and many pieces per thread for the rest.
    const int rows = 4, len = 300000;
    const std::vector<int> shape = {1, rows, len};
    auto ln = OpSpec{MNN::OpType_LayerNorm, {0}, {1}, MNN::OpParameter_LayerNorm, [](flatbuffers::FlatBufferBuilder& f) {
                         return MNN::CreateLayerNorm(f, f.CreateVector(std::vector<int>{-1}), 1e-5f).Union();
                     }};
    // Scale takes one scale and one bias per channel; the four values match the four rows of shape
    // {1, rows, len}.
    auto scale = OpSpec{MNN::OpType_Scale, {1}, {2}, MNN::OpParameter_Scale, [](flatbuffers::FlatBufferBuilder& f) {
                            return MNN::CreateScale(f, rows, f.CreateVector(std::vector<float>{0.5f, 2, -1, 3}),
                                                    f.CreateVector(std::vector<float>{0.25f, 0, 1, -2}))
                                .Union();
                        }};
    auto addRelu = OpSpec{MNN::OpType_BinaryOp, {3, 0}, {4}, MNN::OpParameter_BinaryOp, [](flatbuffers::FlatBufferBuilder& f) {
                              return MNN::CreateBinaryOp(f, MNN::BinaryOpOperation_ADD, MNN::DataType_DT_FLOAT, 1).Union();
                          }};
    // Select takes the condition from tensor 6 and chooses between tensors 4 and 3.
    auto select = OpSpec{MNN::OpType_Select, {6, 4, 3}, {7}};
    // Joined along the last axis: every row of the result takes a piece of each input (a copy).
    auto join = OpSpec{MNN::OpType_Concat, {7, 0}, {8}, MNN::OpParameter_Axis,
                       [](flatbuffers::FlatBufferBuilder& f) { return MNN::CreateAxis(f, 2).Union(); }};
    // Tensor flow: 0 → LayerNorm → 1 → Scale → 2 → ReLU with slope 0.125 → 3. Then 3 + 0 gives 4,
    // the constant 0.5 is 5, and 0 < 5 gives 6. Select(6, 4, 3) gives 7, and Concat(7, 0) gives 8.
    // buildNet is given the tensor count 9 and the output 8.
    const auto model = buildNet({inputOp(0, shape), ln, scale, reluOp(2, 3, 0.125f), addRelu, constOp(5, {}, {0.5f}),
                                 binaryOp(0, 5, 6, MNN::BinaryOpOperation_LESS), select, join},
                                9, 8);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(3.0f, 2.0f);
    std::vector<float> in(size_t(rows) * len);
    for (auto& v : in) v = noise(rng);
    // The result read back both planar and channel-packed (the layout conversion is split too).
    auto results = [&](int threads) {
        std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(model.data(), model.size()),
                                              MNN::Interpreter::destroy);
        MNN::ScheduleConfig config;
        config.numThread = threads;
        MNN::Session* s = net->createSession(config);
        std::unique_ptr<MNN::Tensor> hostIn(MNN::Tensor::create(shape, halide_type_of<float>(), in.data(), MNN::Tensor::CAFFE));
        EXPECT_TRUE(net->getSessionInput(s, nullptr)->copyFromHostTensor(hostIn.get()));
        EXPECT_EQ(net->runSession(s), MNN::NO_ERROR);
        const MNN::Tensor* out = net->getSessionOutput(s, nullptr);
        std::vector<std::vector<float>> got;
        // Each run's output is read back twice, once in the planar layout and once in the
        // four-channel packed layout.
        for (auto type : {MNN::Tensor::CAFFE, MNN::Tensor::CAFFE_C4}) {
            std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create(out->shape(), halide_type_of<float>(), nullptr, type));
            EXPECT_TRUE(out->copyToHostTensor(host.get()));
            // size() is divided by 4 to turn bytes into floats. The packed copy includes any
            // padding lanes.
            got.emplace_back(host->host<float>(), host->host<float>() + host->size() / 4);
        }
        return got;
    };
    const auto one = results(1);
    // The last-axis concat of two {1, 4, 300000} tensors doubles the element count.
    ASSERT_EQ(one[0].size(), in.size() * 2);
    for (int threads : {3, 8}) {
        const auto many = results(threads);
        for (size_t k = 0; k < one.size(); ++k) {
            ASSERT_EQ(many[k].size(), one[k].size());
            // memcmp demands identical bits, so even a last-bit difference from another summation
            // order fails.
            EXPECT_EQ(std::memcmp(many[k].data(), one[k].data(), one[k].size() * sizeof(float)), 0)
                << "threads " << threads << (k ? ", packed" : ", planar");
        }
    }
}

TEST(CPUBinary, BroadcastsLikeNumPy) {
    // x has shape (2, 3, 4) with values 0..23; b is a constant of the given shape.
    const struct {
        int operation;
        std::vector<int> bShape;
        std::vector<float> b;
        std::function<float(int, int, int, float)> want;  // (i, j, k, x)
    } cases[] = {
        {MNN::BinaryOpOperation_ADD, {3, 1}, {10, 20, 30}, [](int, int j, int, float x) { return x + 10 * (j + 1); }},
        {MNN::BinaryOpOperation_MUL, {}, {2}, [](int, int, int, float x) { return 2 * x; }},
        {MNN::BinaryOpOperation_SUB, {2, 1, 4}, {0, 1, 2, 3, 4, 5, 6, 7},
         [](int i, int, int k, float x) { return x - (i * 4 + k); }},
        {MNN::BinaryOpOperation_LESS, {4}, {5, 5, 15, 15}, [](int, int, int k, float x) { return x < (k < 2 ? 5 : 15) ? 1.f : 0.f; }},
        {MNN::BinaryOpOperation_MAXIMUM, {1, 1, 1}, {11}, [](int, int, int, float x) { return std::max(x, 11.f); }},
    };
    std::vector<float> x(24);
    for (int i = 0; i < 24; ++i) x[i] = float(i);
    // Each case broadcasts b against x of shape (2, 3, 4). For example, b of shape (3, 1) adds 10,
    // 20 or 30 by j, and shape (2, 1, 4) subtracts i * 4 + k.
    for (const auto& c : cases) {
        const auto model = buildNet({inputOp(0, {2, 3, 4}), constOp(1, c.bShape, c.b), binaryOp(0, 1, 2, c.operation)}, 3, 2);
        std::vector<int> shape;
        // The output shape is captured to check that broadcasting keeps x's shape.
        const std::vector<float> out = run(model, {2, 3, 4}, x, 2, &shape);
        ASSERT_EQ(out.size(), 24u) << "operation " << c.operation;
        EXPECT_EQ(shape, (std::vector<int>{2, 3, 4}));
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 4; ++k) {
                    // Row-major index of (i, j, k); for example, (1, 2, 3) gives (3 + 2) * 4 + 3 =
                    // 23.
                    const int at = (i * 3 + j) * 4 + k;
                    EXPECT_EQ(out[at], c.want(i, j, k, x[at])) << "operation " << c.operation << " at " << at;
                }
    }
}

TEST(CPUSelect, BuildsAPReluFromSelect) {
    // PReLU as the converter writes it: Select(x < 0, slope, 1) * x, slope of shape (C, 1, 1, 1).
    auto select = OpSpec{MNN::OpType_Select, {2, 3, 4}, {5}};
    const auto model = buildNet({inputOp(0, {1, 2, 1, 1, 3}), constOp(1, {}, {0}), binaryOp(0, 1, 2, MNN::BinaryOpOperation_LESS),
                                 constOp(3, {2, 1, 1, 1}, {0.25f, 0.5f}), constOp(4, {}, {1}), select,
                                 binaryOp(5, 0, 6, MNN::BinaryOpOperation_MUL)},
                                7, 6);
    // Two channels of three values each. Channel 0, with slope 0.25, maps -4, 0, 4 to -1, 0, 4.
    // Channel 1, with slope 0.5, maps -4, 2, -8 to -2, 2, -4. Zero is not below 0, so it takes the
    // factor 1.
    const std::vector<float> out = run(model, {1, 2, 1, 1, 3}, {-4, 0, 4, -4, 2, -8}, 1);
    EXPECT_EQ(out, (std::vector<float>{-1, 0, 4, -2, 2, -4}));
}

TEST(CPUKernels, LeakyReluKeepsSpecialValues) {
    const float inf = INFINITY, nan = NAN;
    const std::vector<float> in = {-2.0f, -0.0f, 0.0f, 3.0f, inf, -inf, nan, -1e-30f};
    // Without AVX2 the pointer is null and the loop below skips it, so only the scalar kernels are
    // checked.
    const MNN::CPUKernels* avx2 = MNN::cpuSupports(MNN::CPUIsa::avx2) ? &MNN::cpuKernelsAvx2() : nullptr;
    for (const MNN::CPUKernels* k : {&MNN::cpuKernelsScalar(), avx2}) {
        if (k == nullptr) continue;
        for (float slope : {0.0f, 0.01f}) {
            std::vector<float> out(in.size());
            k->leakyRelu(out.data(), in.data(), int64_t(in.size()), slope);
            for (size_t i = 0; i < in.size(); ++i) {
                // NaN must stay NaN. Since -0.0 >= 0 is true, -0.0 passes through unchanged. With
                // slope 0 the expected value is 0, not -inf * 0, which would be NaN.
                const float want = std::isnan(in[i]) ? nan : (in[i] >= 0 ? in[i] : (slope == 0 ? 0.0f : in[i] * slope));
                if (std::isnan(want)) EXPECT_TRUE(std::isnan(out[i])) << i;
                else EXPECT_EQ(out[i], want) << "x=" << in[i] << " slope=" << slope;
            }
        }
    }
}

TEST(CPUKernels, VectorBodiesMatchTheScalarReference) {
    if (!MNN::cpuSupports(MNN::CPUIsa::avx2)) GTEST_SKIP() << "no AVX2 with FMA on this host";
    const MNN::CPUKernels* avx2 = &MNN::cpuKernelsAvx2();
    const MNN::CPUKernels& ref = MNN::cpuKernelsScalar();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2, 2);
    // Odd sizes leave partial tails in every blocked loop of the vector kernel.
    const int M = 7, K = 13, N = 77;  // not multiples of any block size
    std::vector<float> A(M * K), B(K * N), bias(M), c1(M * N), c2(M * N);
    for (auto* v : {&A, &B, &bias}) for (auto& x : *v) x = u(rng);
    for (bool trans : {false, true}) {
        // A's row stride is K when it is stored M by K, and M when it is stored transposed.
        ref.gemm(A.data(), trans ? M : K, trans, M, K, B.data(), N, c1.data(), N, 0, N, bias.data());
        avx2->gemm(A.data(), trans ? M : K, trans, M, K, B.data(), N, c2.data(), N, 0, N, bias.data());
        // The tolerance allows for rounding that differs between fused multiply-adds and the
        // scalar code.
        for (int i = 0; i < M * N; ++i) EXPECT_NEAR(c1[i], c2[i], 1e-4) << i;
    }
    std::vector<float> x(1001);
    for (auto& v : x) v = u(rng);
    // 1001 floats are 125 full 8-wide vectors plus a one-element tail.
    EXPECT_NEAR(ref.sum(x.data(), 1001), avx2->sum(x.data(), 1001), 1e-3);
    EXPECT_NEAR(ref.sumSquaredDiff(x.data(), 1001, 0.3f), avx2->sumSquaredDiff(x.data(), 1001, 0.3f), 1e-3);
}

TEST(CPUPacking, RoundTripsWithZeroPaddingLanes) {
    const size_t area = 5, depth = 6;  // two groups, the second half full
    // The packed buffer starts at -1, so zeros in the padding lanes must have been written by the
    // packer.
    std::vector<float> planes(area * depth), packed(area * 8, -1), back(area * depth);
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = float(i + 1);
    int offsets[2] = {int(area), int(area)};
    MNN::MNNPackC4(packed.data(), planes.data(), area, depth, offsets);
    // A packed value sits at group * area * 4 + i * 4 + c % 4. For (c=1, i=0) that is 1, read from
    // planar index 5. For (c=5, i=3) it is 20 + 12 + 1 = 33, read from planar 28.
    EXPECT_EQ(packed[0 * 4 + 1], planes[1 * area + 0]);  // (c=1, i=0)
    EXPECT_EQ(packed[area * 4 + 3 * 4 + 1], planes[5 * area + 3]);  // (c=5, i=3)
    for (size_t i = 0; i < area; ++i) {
        // Lanes 2 and 3 of the second group would be channels 6 and 7, which do not exist.
        EXPECT_EQ(packed[area * 4 + i * 4 + 2], 0.0f);
        EXPECT_EQ(packed[area * 4 + i * 4 + 3], 0.0f);
    }
    MNN::MNNUnpackC4(back.data(), packed.data(), area, depth, offsets);
    EXPECT_EQ(back, planes);
}

TEST(CPUBackend, ASecondCreatorForATakenTypeIsRefusedAndTheFirstStays) {
    // This call triggers the registration, so ReLU has a creator before it is looked up.
    MNN::MNNGetExtraRuntimeCreator(MNN_FORWARD_CPU);  // the one-time registration
    struct Other : MNN::CPUBackend::Creator {
        MNN::Execution* onCreate(const std::vector<MNN::Tensor*>&, const std::vector<MNN::Tensor*>&, const MNN::Op*,
                                 MNN::Backend*) const override {
            return nullptr;
        }
    };
    // Static storage keeps the object valid for the whole process after its address is passed to
    // addCreator.
    static Other other;
    const MNN::CPUBackend::Creator* first = MNN::CPUBackend::getCreator(MNN::OpType_ReLU);
    ASSERT_NE(first, nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(MNN::CPUBackend::addCreator(MNN::OpType_ReLU, &other));
    // The refusal's stdout message is compared verbatim, wording included.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: 69 type has be added\n");
    // The refused call must leave the first registered creator in place.
    EXPECT_EQ(MNN::CPUBackend::getCreator(MNN::OpType_ReLU), first);
}

}  // namespace
