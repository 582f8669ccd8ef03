// Conformance of the inference library: every reference fixture loads, runs and matches its output.
// The process's geometry switches (set by ctest) decide whether 3D convolutions are lowered or native.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cpu/CPUBackend.hpp"
#include "tests/fixture_manifest.hpp"

namespace {

using test_fixtures::Fixture;
using test_fixtures::readFloats;

bool switchOn(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == '1';
}

// Runs the fixture's model on its input with `threads` CPU threads; the output in
// *got. Fatal failures end the calling test.
void runFixture(const Fixture& fx, int threads, std::vector<float>* got) {
    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(fx.model.c_str()),
                                          MNN::Interpreter::destroy);
    ASSERT_NE(net, nullptr) << fx.model;
    MNN::ScheduleConfig config;
    config.type = MNN_FORWARD_CPU;
    config.numThread = threads;
    MNN::BackendConfig backend;
    backend.precision = MNN::BackendConfig::Precision_High;
    config.backendConfig = &backend;
    MNN::Session* session = net->createSession(config);
    ASSERT_NE(session, nullptr);
    MNN::Tensor* input = net->getSessionInput(session, nullptr);
    ASSERT_NE(input, nullptr);
    net->resizeTensor(input, fx.inputShape);
    net->resizeSession(session);
    int status = -1;
    ASSERT_TRUE(net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status));
    ASSERT_EQ(status, 0);

    std::vector<float> in = readFloats(fx.input);
    std::unique_ptr<MNN::Tensor> hostIn(
        MNN::Tensor::create(fx.inputShape, halide_type_of<float>(), in.data(), MNN::Tensor::CAFFE));
    ASSERT_TRUE(input->copyFromHostTensor(hostIn.get()));
    ASSERT_EQ(net->runSession(session), MNN::NO_ERROR);
    MNN::Tensor* output = net->getSessionOutput(session, nullptr);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->shape(), fx.outputShape);
    got->assign(size_t(output->elementSize()), 0.f);
    std::unique_ptr<MNN::Tensor> hostOut(
        MNN::Tensor::create(fx.outputShape, halide_type_of<float>(), got->data(), MNN::Tensor::CAFFE));
    ASSERT_TRUE(output->copyToHostTensor(hostOut.get()));
}

class Conformance : public ::testing::TestWithParam<Fixture> {};

// Within the fixture's tolerance on one and on several threads, and the same bits on all.
TEST_P(Conformance, MatchesReferenceOnEveryThreadCount) {
    const Fixture& fx = GetParam();
    // The native executions come from their own unit; without them a kept-whole op cannot run.
    const bool needConv = fx.ops.count("Convolution3D") != 0 && switchOn("VELOR_DISABLE_GEOM_CONV3D");
    const bool needDeconv = fx.ops.count("ConvTranspose3D") != 0 && switchOn("VELOR_DISABLE_GEOM_DECONV3D");
    {
        // Creating a session registers the CPU creators.
        std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(fx.model.c_str()),
                                              MNN::Interpreter::destroy);
        ASSERT_NE(net, nullptr) << fx.model;
        MNN::ScheduleConfig config;
        config.type = MNN_FORWARD_CPU;
        ASSERT_NE(net->createSession(config), nullptr);
    }
    if ((needConv && MNN::CPUBackend::getCreator(MNN::OpType_Convolution3D) == nullptr) ||
        (needDeconv && MNN::CPUBackend::getCreator(MNN::OpType_ConvTranspose3D) == nullptr)) {
        GTEST_SKIP() << "the native CPU Convolution3D / ConvTranspose3D executions are not registered in this build";
    }
    const std::vector<float> ref = readFloats(fx.output);
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
        std::vector<float> got;
        runFixture(fx, threads, &got);
        if (HasFatalFailure()) return;
        ASSERT_EQ(got.size(), ref.size());
        double worst = 0.0;
        size_t at = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
            const double d = std::fabs(static_cast<double>(got[i]) - ref[i]);
            if (!(d <= worst)) {
                worst = d;
                at = i;
            }
        }
        EXPECT_LE(worst, fx.maxError)
            << threads << " threads, element " << at << ": got " << got[at] << ", reference " << ref[at];
        if (first.empty()) {
            first = got;
            continue;
        }
        EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0)
            << threads << " threads give other bits than one thread";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Conformance, ::testing::ValuesIn(test_fixtures::manifest()),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return info.param.name; });

TEST(ConformanceManifest, IsPresent) { EXPECT_FALSE(test_fixtures::manifest().empty()) << KORVEX_FIXTURES_DIR; }

}  // namespace
