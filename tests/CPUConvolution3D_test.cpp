// The CPU Convolution3D / ConvTranspose3D executions inside a session: ops they cannot run fail the plan, runs repeat.
// Runs with VELOR_DISABLE_GEOM_CONV3D=1 and VELOR_DISABLE_GEOM_DECONV3D=1 (set by ctest), so the ops stay whole.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/Session.hpp"
#include "cpu/CPUArena.hpp"
#include "cpu/CPUConvolution3DKernel.hpp"
#include "tests/mnn_test_models.hpp"

namespace {

using namespace mnntest;

// kernels, strides and pads go into the model as given, so their lengths can be wrong on purpose.
// The valid specs use both six and three pad entries.
struct ConvSpec {
    const char* name;
    MNN::OpType type;
    std::vector<int> kernels, strides, pads;
    int outputCount, group;
    int inputCount;      // 0 = not given
    int weightCount;     // values in the weight list
    int biasCount;       // 0 = no bias list
    const char* reason;  // part of the expected message; null = valid
};

void PrintTo(const ConvSpec& c, std::ostream* os) { *os << c.name; }

// The op reads tensor 0 and writes tensor 1. Its weights repeat (i % 17 - 8) * 0.01, so they lie
// in [-0.08, 0.08] and outputs differ from one another.
OpSpec convOp(const ConvSpec& c) {
    return {c.type, {0}, {1}, MNN::OpParameter_Convolution3D, [c](flatbuffers::FlatBufferBuilder& f) {
                std::vector<float> w(size_t(c.weightCount));
                for (size_t i = 0; i < w.size(); ++i) w[i] = 0.01f * float(int(i % 17) - 8);
                std::vector<float> b(size_t(c.biasCount), 0.25f);
                auto common = MNN::CreateConvolution3DCommon(
                    f, f.CreateVector(std::vector<int>{1, 1, 1}), f.CreateVector(c.strides), f.CreateVector(c.kernels),
                    f.CreateVector(c.pads), MNN::PadMode_CAFFE, c.inputCount, c.outputCount, false, false, c.group);
                auto weights = f.CreateVector(w);
                // An offset of 0 leaves the FlatBuffers field unset, so when biasCount is 0 the op
                // has no bias list at all.
                auto bias = c.biasCount ? f.CreateVector(b) : 0;
                return MNN::CreateConvolution3D(f, common, weights, bias).Union();
            }};
}

struct Planned {
    std::shared_ptr<MNN::Interpreter> net;
    MNN::Session* session = nullptr;
    // -1 until the session's resize status is read, and 0 once planning succeeded.
    int status = -1;
    std::string log;  // what was printed while planning, then the session's reason
};

// Plans a two-op net (input 1x2x4x5x6, then the op) on `threads` CPU threads.
Planned plan(const ConvSpec& c, int threads) {
    Planned r;
    const std::vector<uint8_t> model = buildNet({inputOp(0, {1, 2, 4, 5, 6}), convOp(c)}, 2, 1);
    r.net.reset(MNN::Interpreter::createFromBuffer(model.data(), model.size()), MNN::Interpreter::destroy);
    MNN::ScheduleConfig config;
    config.type = MNN_FORWARD_CPU;
    // Only createSession runs while output is captured, so messages printed during planning end up
    // in log, where the failure checks search for them.
    config.numThread = threads;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.session = r.net->createSession(config);
    r.log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    r.net->getSessionInfo(r.session, MNN::Interpreter::RESIZE_STATUS, &r.status);
    std::string reason;
    // The stored reason is appended to the printed text, so the op name and reason are found
    // whether the session printed them or kept them.
    r.net->getSessionInfo(r.session, MNN::Interpreter::RESIZE_REASON, &reason);
    r.log += reason;
    return r;
}

// Fills the input through a CAFFE-layout host tensor with values in [-1, 1.75] and runs the
// session. The output is copied back in CAFFE layout, so the comparison does not depend on the
// backend's internal layout.
std::vector<float> runOnce(Planned& r) {
    MNN::Tensor* in = r.net->getSessionInput(r.session, nullptr);
    std::unique_ptr<MNN::Tensor> host(new MNN::Tensor(in, MNN::Tensor::CAFFE));
    for (int i = 0; i < host->elementSize(); ++i) host->host<float>()[i] = float(i % 23) * 0.125f - 1.f;
    EXPECT_TRUE(in->copyFromHostTensor(host.get()));
    EXPECT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
    MNN::Tensor* out = r.net->getSessionOutput(r.session, nullptr);
    std::unique_ptr<MNN::Tensor> result(new MNN::Tensor(out, MNN::Tensor::CAFFE));
    EXPECT_TRUE(out->copyToHostTensor(result.get()));
    return std::vector<float>(result->host<float>(), result->host<float>() + result->elementSize());
}

const auto kConv = MNN::OpType_Convolution3D;
const auto kDeconv = MNN::OpType_ConvTranspose3D;
// Weight counts are outputCount * 2 input channels * kernel volume for convolutions, and 2 *
// outputCount * kernel volume for transposed ones. Each invalid spec differs in exactly one place:
// weights one short, bias, group, stride, kernel rank, input channel count, or an overflowing
// count.
const ConvSpec kSpecs[] = {
    {"conv_valid", kConv, {3, 3, 3}, {1, 1, 2}, {1, 1, 1, 1, 1, 1}, 5, 1, 2, 5 * 2 * 27, 5, nullptr},
    {"deconv_valid", kDeconv, {2, 3, 2}, {2, 1, 2}, {0, 1, 0}, 3, 1, 0, 2 * 3 * 12, 0, nullptr},
    {"conv_short_weights", kConv, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 5, 1, 0, 5 * 2 * 27 - 1, 5, "weight list"},
    {"deconv_short_weights", kDeconv, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, 4, 1, 0, 2 * 4 * 8 - 1, 0, "weight list"},
    {"conv_short_bias", kConv, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 4, 1, 0, 8, 3, "bias"},
    {"conv_group2", kConv, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 4, 2, 0, 8, 0, "group"},
    {"conv_zero_stride", kConv, {1, 1, 1}, {1, 0, 1}, {0, 0, 0}, 4, 1, 0, 8, 0, "stride"},
    {"deconv_zero_w_stride", kDeconv, {2, 2, 2}, {2, 2, 0}, {0, 0, 0}, 4, 1, 0, 64, 0, "stride"},
    {"conv_two_kernel_sizes", kConv, {1, 1}, {1, 1, 1}, {0, 0, 0}, 4, 1, 0, 8, 0, "kernel"},
    {"conv_input_count_mismatch", kConv, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, 4, 1, 3, 12, 0, "channels"},
    // 2^20 x 2 x 2^64 wraps to 0 weights needed.
    {"conv_weight_count_wraps", kConv, {1 << 21, 1 << 21, 1 << 22}, {1, 1, 1}, {0, 0, 0}, 1 << 20, 1, 0, 8, 0,
     "weight count"},
};

class NativeConv3D : public ::testing::TestWithParam<ConvSpec> {};

TEST_P(NativeConv3D, PlansOnlyOpsItCanRunAndRepeatsRunsExactly) {
    const char* conv = std::getenv("VELOR_DISABLE_GEOM_CONV3D");
    const char* deconv = std::getenv("VELOR_DISABLE_GEOM_DECONV3D");
    // Both switches must start with '1'. Any other value or an unset variable skips the test
    // instead of failing it.
    if (!conv || conv[0] != '1' || !deconv || deconv[0] != '1') GTEST_SKIP() << "geometry switches are not on";
    const ConvSpec& c = GetParam();
    // Planning and running are repeated for 1 and 3 threads, so each outcome has to hold for
    // either thread count.
    for (int threads : {1, 3}) {
        Planned r = plan(c, threads);
        if (c.reason != nullptr) {
            EXPECT_NE(r.status, 0) << r.log;
            // The message must name the failing op as 'op1' and contain the spec's reason word.
            EXPECT_NE(r.log.find("op 'op1'"), std::string::npos) << r.log;
            EXPECT_NE(r.log.find(c.reason), std::string::npos) << r.log;
            // A session whose plan failed must also refuse to run.
            EXPECT_NE(r.net->runSession(r.session), MNN::NO_ERROR);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.log;
        const std::vector<float> first = runOnce(r);
        // A second run on the same session must give identical floats, so anything kept between
        // runs, such as the arena or the scratch, must not change the results.
        const std::vector<float> second = runOnce(r);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first, second);
    }
}

// The kernel's scratch is planned in the session's arena: the planned bytes are the
// input's and the output's (kept for the caller) and the scratch beside them.
TEST(NativeConv3DMemory, PlannedBytesHoldTheScratch) {
    const char* conv = std::getenv("VELOR_DISABLE_GEOM_CONV3D");
    if (!conv || conv[0] != '1') GTEST_SKIP() << "geometry switches are not on";
    const ConvSpec& c = kSpecs[0];  // 1x2x4x5x6 -> 1x5x4x5x3
    namespace k = MNN::conv3d;
    k::Params p;
    for (int a = 0; a < 3; ++a) p.kernel[a] = c.kernels[a], p.stride[a] = c.strides[a], p.pad[a] = c.pads[a];
    k::Shape s;
    s.cin = 2, s.din = 4, s.hin = 5, s.win = 6, s.cout = 5, s.dout = 4, s.hout = 5, s.wout = 3;
    const std::vector<float> w(size_t(c.weightCount), 0.f);
    // Weights are packed for the CPU's own isa. The equality below holds only when the session's
    // execution asks for this same scratch size.
    const k::PackedWeights pw = k::packWeights(w.data(), 5, 2, 27, false, MNN::cpuIsa());
    for (int threads : {1, 3}) {
        Planned r = plan(c, threads);
        ASSERT_EQ(r.status, 0) << r.log;
        size_t scratch = 0;
        ASSERT_EQ(k::scratchSize(k::Kind::convolution, p, s, pw, threads, &scratch), k::Status::ok);
        // The input 1x2x4x5x6 holds 240 floats and the output 1x5x4x5x3 holds 300, each at 4 bytes
        // and rounded to the arena's alignment. The scratch is rounded the same way and added on
        // top.
        const int64_t tensors = MNN::CPUArena::alignedSize(2 * 120 * 4) + MNN::CPUArena::alignedSize(5 * 60 * 4);
        EXPECT_EQ(reinterpret_cast<MNN::Session*>(r.session)->plannedBytes(),
                  tensors + MNN::CPUArena::alignedSize(int64_t(scratch)))
            << threads << " threads";
    }
}

// Each instance is named after ConvSpec::name.
INSTANTIATE_TEST_SUITE_P(Ops, NativeConv3D, ::testing::ValuesIn(kSpecs),
                         [](const ::testing::TestParamInfo<ConvSpec>& i) { return std::string(i.param.name); });

}  // namespace
