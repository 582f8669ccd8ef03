// The session pipeline: allocation-failure lines, failed plans never run, placement, memory reuse, fall-back.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/Session.hpp"
#include "cpu/CPUBackend.hpp"
#include "tests/mnn_test_models.hpp"

namespace {

using namespace mnntest;

// A CPU backend that refuses its n-th buffer, or makes ReLU executions invalid.
struct Faults {
    // Index, counted from 0 for each FaultyBackend, of the onAcquire call that returns nullptr
    // instead of a buffer; the default -1 never matches, because the count starts at 0 and only
    // rises.
    int refuseAt = -1;
    // When true, every ReLU execution the backend creates is replaced by one whose mValid is
    // false.
    bool invalidRelu = false;
};
// Read by FaultyBackend while a session is created, so each case sets it before open, and the test
// resets it afterwards so later sessions on kFaulty run without faults.
Faults gFaults;

// A fresh FaultyBackend comes from each HostRuntime::onCreate, so refuseAt counts from that
// backend's first acquire, not across sessions.
class FaultyBackend : public MNN::CPUBackend {
public:
    using CPUBackend::CPUBackend;
    MNN::Execution* onCreate(const std::vector<MNN::Tensor*>& inputs, const std::vector<MNN::Tensor*>& outputs,
                             const MNN::Op* op) override {
        // The normal CPU execution is built first, so an op the CPU backend cannot create still
        // returns nullptr untouched, and only a ReLU that did get an execution is swapped.
        MNN::Execution* e = CPUBackend::onCreate(inputs, outputs, op);
        if (e != nullptr && gFaults.invalidRelu && op->type() == MNN::OpType_ReLU) {
            // Only its validity flag matters to the test; its onExecute does no work and reports
            // success.
            struct Invalid : MNN::Execution {
                explicit Invalid(MNN::Backend* b) : Execution(b) { mValid = false; }
                MNN::ErrorCode onExecute(const std::vector<MNN::Tensor*>&, const std::vector<MNN::Tensor*>&) override {
                    return MNN::NO_ERROR;
                }
            };
            // The real execution is deleted here because the replacement is returned in its place.
            delete e;
            return new Invalid(this);
        }
        return e;
    }

protected:
    // mCount counts every call, refused or not, and the post-increment compares the value before
    // counting: refuseAt 0 refuses the first buffer (the Input's output, op0), 1 the second (the
    // first ReLU's, op1), as the expected reasons show.
    MNN::MemObj* onAcquire(const MNN::Tensor* tensor, StorageType type) override {
        if (mCount++ == gFaults.refuseAt) return nullptr;
        return CPUBackend::onAcquire(tensor, type);
    }

private:
    int mCount = 0;
};

// A host backend that keeps every tensor in the model's layout instead of planar.
class ModelLayoutBackend : public MNN::CPUBackend {
public:
    using CPUBackend::CPUBackend;
    // Returns the model's declared format unchanged, which keeps the NC4HW4 input of
    // TensorLayoutsAreTheBackendsChoice packed; with the plain CPU backend that test expects NCHW
    // instead.
    MNN::MNN_DATA_FORMAT tensorFormat(MNN::MNN_DATA_FORMAT model) const override { return model; }
};

// A CPURuntime whose onCreate ignores the BackendConfig and hands out a new B each time.
template <class B>
class HostRuntime : public MNN::CPURuntime {
public:
    using CPURuntime::CPURuntime;
    MNN::Backend* onCreate(const MNN::BackendConfig*) const override { return new B(this); }
};

// Registers a forward type whose sessions run on backend B (a CPU backend) with two threads.
template <class B>
void registerHostBackend(MNNForwardType type) {
    // Copies the requested info but forces CPU and two threads, so the CPURuntime base is set up
    // as a CPU runtime whatever forward type was asked for and whatever numThread the
    // ScheduleConfig held.
    struct Creator : MNN::RuntimeCreator {
        MNN::Runtime* onCreate(const MNN::Backend::Info& info) const override {
            MNN::Backend::Info cpu = info;
            cpu.type = MNN_FORWARD_CPU;
            cpu.numThread = 2;
            return new HostRuntime<B>(cpu);
        }
    };
    // Static, so the pointer given to MNNInsertExtraRuntimeCreator stays valid for the process;
    // there is one per instantiation of B.
    static Creator creator;
    MNN::MNNGetExtraRuntimeCreator(MNN_FORWARD_CPU);
    // Called at the start of each test that uses the type, so each test does its own registration.
    MNN::MNNInsertExtraRuntimeCreator(type, &creator);
}

constexpr MNNForwardType kFaulty = MNN_FORWARD_USER_0;
constexpr MNNForwardType kModelLayout = MNN_FORWARD_USER_1;

// Tensor 0 is the input; the i-th ReLU reads tensor i and writes i + 1 with slope 0.5, so the net
// has relus + 1 tensors and its output is tensor relus. Ops are named op0, op1, … in this order,
// as the reasons show.
std::vector<uint8_t> reluChain(int relus, std::vector<int> dims) {
    std::vector<OpSpec> ops = {inputOp(0, dims)};
    for (int i = 0; i < relus; ++i) ops.push_back(reluOp(i, i + 1, 0.5f));
    return buildNet(ops, relus + 1, relus);
}

// The session belongs to the interpreter, so both are carried together to keep the interpreter
// alive while the session is used.
struct Loaded {
    std::shared_ptr<MNN::Interpreter> net;
    MNN::Session* session = nullptr;
};

// The session may be nullptr, which each test asserts against. On kFaulty or kModelLayout the
// creator sets two threads whatever threads is.
Loaded open(const std::vector<uint8_t>& model, MNNForwardType type, int threads = 1) {
    Loaded l;
    l.net.reset(MNN::Interpreter::createFromBuffer(model.data(), model.size()), MNN::Interpreter::destroy);
    MNN::ScheduleConfig config;
    config.type = type;
    config.numThread = threads;
    l.session = l.net->createSession(config);
    return l;
}

// Preset to -1 so a query that writes nothing cannot pass; the tests read 0 as planned, 1 as an
// allocation or validity failure, and 2 as a planning error.
int resizeStatus(const Loaded& l) {
    int status = -1;
    l.net->getSessionInfo(l.session, MNN::Interpreter::RESIZE_STATUS, &status);
    return status;
}

// Preset to a text no test expects, so a query that writes nothing cannot pass for the empty
// reason of a successful plan.
std::string resizeReason(const Loaded& l) {
    std::string reason = "(not given)";
    l.net->getSessionInfo(l.session, MNN::Interpreter::RESIZE_REASON, &reason);
    return reason;
}

TEST(Pipeline, AllocationAndValidityFailuresPrintOneLineAndNeverRun) {
    registerHostBackend<FaultyBackend>(kFaulty);
    const struct {
        Faults faults;
        const char* line;
        const char* reason;
    } cases[] = {
        {{0, false}, "Pipeline: _allocTensor failed for output of op type: 34\n",
         "op 'op0' (Input): its output buffer could not be allocated"},
        {{1, false}, "Pipeline: _allocTensor failed for output of op type: 69\n",
         "op 'op1' (ReLU): its output buffer could not be allocated"},
        {{-1, true}, "Pipeline: execution invalid (OOM) for op type: 69\n",
         "op 'op1' (ReLU): its execution could not get its memory"},
    };
    for (const auto& c : cases) {
        // Set before open, because the faults act while the session is created and planned.
        gFaults = c.faults;
        ::testing::internal::CaptureStdout();
        // Three ReLUs give ops op0 (Input) to op3.
        Loaded l = open(reluChain(3, {1, 2, 3}), kFaulty);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_NE(l.session, nullptr);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(resizeStatus(l), 1) << c.line;
        EXPECT_EQ(resizeReason(l), c.reason);
        int ran = 0;
        // The same callback runs before and after each op; returning true lets the run go on, so
        // any op that ran would raise ran above 0.
        MNN::TensorCallBackWithInfo count = [&ran](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
            ++ran;
            return true;
        };
        ::testing::internal::CaptureStdout();
        // Anything printed during the run is captured and dropped, so it cannot mix with the next
        // case's expected line.
        EXPECT_EQ(l.net->runSessionWithCallBackInfo(l.session, count, count), MNN::OUT_OF_MEMORY);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ran, 0) << "a session whose plan failed must not run";
    }
    // Restores the defaults: refuseAt -1 and invalidRelu false.
    gFaults = Faults();
}

TEST(Pipeline, SuccessfulRunPrintsNothingAndComputes) {
    ::testing::internal::CaptureStdout();
    Loaded l = open(reluChain(2, {1, 2, 3}), MNN_FORWARD_CPU);
    ASSERT_NE(l.session, nullptr);
    ASSERT_EQ(resizeStatus(l), 0);
    // Two ReLUs of slope 0.5 scale negatives by 0.25: -4 becomes -1 and -2 becomes -0.5, while 0
    // and positives stay.
    std::vector<float> in = {-4, -2, 0, 1, 2, 3};
    std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create({1, 2, 3}, halide_type_of<float>(), in.data(),
                                                          MNN::Tensor::CAFFE));
    ASSERT_TRUE(l.net->getSessionInput(l.session, nullptr)->copyFromHostTensor(host.get()));
    ASSERT_EQ(l.net->runSession(l.session), MNN::NO_ERROR);
    ASSERT_TRUE(l.net->getSessionOutput(l.session, nullptr)->copyToHostTensor(host.get()));
    // A successful plan and run print nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(in, (std::vector<float>{-1, -0.5f, 0, 1, 2, 3}));
}

TEST(Pipeline, ReusesBuffersOnceTheirLastReaderRan) {
    // Input, then eight ReLUs over 1 MiB tensors: the input stays (the user
    // writes it), and every later ReLU writes over the buffer it reads.
    const int64_t bytes = 1 << 20;
    // 262144 floats of 4 bytes each make every tensor 1 MiB; the chain has nine tensors, so 9 MiB
    // without reuse against the 2 MiB expected.
    Loaded l = open(reluChain(8, {1, 1, int(bytes / 4)}), MNN_FORWARD_CPU);
    ASSERT_EQ(resizeStatus(l), 0);
    // plannedBytes and placements are reached on Session itself, which the Interpreter API does
    // not expose.
    auto* session = reinterpret_cast<MNN::Session*>(l.session);
    EXPECT_EQ(session->plannedBytes(), 2 * bytes);
}

TEST(Pipeline, PlacesLoweredConvolutionsOnTheCPU) {
    // This process keeps the default geometry (lowered 3D convolutions).
    unsetenv("VELOR_DISABLE_GEOM_CONV3D");
    unsetenv("VELOR_DISABLE_GEOM_DECONV3D");
    const std::string model = std::string(KORVEX_FIXTURES_DIR) + "/models/unet_nonorm.mnn";
    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(model.c_str()), MNN::Interpreter::destroy);
    ASSERT_NE(net, nullptr);
    MNN::ScheduleConfig config;
    MNN::Session* s = net->createSession(config);
    // The input is resized and the session replanned before placements are read, so they describe
    // a 1x1x8x8x8 plan.
    net->resizeTensor(net->getSessionInput(s, nullptr), {1, 1, 8, 8, 8});
    net->resizeSession(s);
    std::map<std::string, int> types;
    int views = 0;
    for (const auto& p : reinterpret_cast<MNN::Session*>(s)->placements()) {
        EXPECT_EQ(p.backend, MNN_FORWARD_CPU) << p.name;
        ++types[p.type];
        views += p.isView ? 1 : 0;
    }
    // 7 convolutions and 1 transposed convolution, each as two steps.
    EXPECT_EQ(types["Im2Col3D"], 7);
    EXPECT_EQ(types["Col2Im3D"], 1);
    // One MatMul per lowered convolution: 7 Im2Col3D plus 1 Col2Im3D gives 8.
    EXPECT_EQ(types["MatMul"], 8);
    EXPECT_EQ(types.count("Convolution3D"), 0u);
    // The number of views must equal the number of ConvertTensor placements.
    EXPECT_EQ(views, types["ConvertTensor"]) << "layout conversions between planar tensors are views";
}

TEST(Pipeline, UnavailableForwardTypeRunsOnTheCPU) {
    ::testing::internal::CaptureStdout();
    // The test expects Vulkan to be unavailable here, so the session is created on the CPU and
    // prints a notice.
    Loaded l = open(reluChain(1, {1, 4}), MNN_FORWARD_VULKAN);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(l.session, nullptr);
    EXPECT_NE(out.find("running on the CPU"), std::string::npos) << out;
    EXPECT_EQ(resizeStatus(l), 0);
    EXPECT_EQ(l.net->runSession(l.session), MNN::NO_ERROR);
}

// Tensors take the layout their backend asks for, and a copy stands only between two
// backends that lay a tensor out differently: a packed input stays packed on a backend
// that keeps the model's layouts, whose CPU ReLU (planar only) then runs on the planar
// backup through a copy.
TEST(Pipeline, TensorLayoutsAreTheBackendsChoice) {
    registerHostBackend<ModelLayoutBackend>(kModelLayout);
    // An Input op with no inputs, writing tensor 0 of shape 1x2x3 in float, declared NC4HW4.
    const OpSpec packedInput = {MNN::OpType_Input, {}, {0}, MNN::OpParameter_Input,
                                [](flatbuffers::FlatBufferBuilder& f) {
                                    return MNN::CreateInput(f, f.CreateVector(std::vector<int>{1, 2, 3}),
                                                            MNN::DataType_DT_FLOAT, MNN::MNN_DATA_FORMAT_NC4HW4)
                                        .Union();
                                }};
    const std::vector<uint8_t> model = buildNet({packedInput, reluOp(0, 1, 0.5f)}, 2, 1);
    const struct {
        MNNForwardType type;
        MNN::MNN_DATA_FORMAT input;
        // Whether the ReLU placement is on the session's main backend; on kModelLayout it runs on
        // the backup instead.
        bool reluOnMain;
    } cases[] = {
        {MNN_FORWARD_CPU, MNN::MNN_DATA_FORMAT_NCHW, true},
        {kModelLayout, MNN::MNN_DATA_FORMAT_NC4HW4, false},
    };
    for (const auto& c : cases) {
        Loaded l = open(model, c.type);
        ASSERT_NE(l.session, nullptr);
        ASSERT_EQ(resizeStatus(l), 0) << resizeReason(l);
        MNN::Tensor* input = l.net->getSessionInput(l.session, nullptr);
        EXPECT_EQ(MNN::TensorUtils::getDescribe(input)->dimensionFormat, c.input) << c.type;
        for (const auto& p : reinterpret_cast<MNN::Session*>(l.session)->placements()) {
            if (p.type == "ReLU") {
                EXPECT_EQ(p.onMain, c.reluOnMain) << c.type;
            }
        }
        std::vector<float> values = {-4, -2, 0, 1, 2, 3};
        std::unique_ptr<MNN::Tensor> host(
            MNN::Tensor::create({1, 2, 3}, halide_type_of<float>(), values.data(), MNN::Tensor::CAFFE));
        ASSERT_TRUE(input->copyFromHostTensor(host.get()));
        ASSERT_EQ(l.net->runSession(l.session), MNN::NO_ERROR);
        ASSERT_TRUE(l.net->getSessionOutput(l.session, nullptr)->copyToHostTensor(host.get()));
        // One ReLU of slope 0.5 maps -4 to -2 and -2 to -1; both cases must give the same numbers,
        // whatever layouts and copies were used.
        EXPECT_EQ(values, (std::vector<float>{-2, -1, 0, 1, 2, 3})) << c.type;
    }
}

// The CPU runtime bounds the thread count to 1..32, for a CPU session and for the
// CPU that stands in for an unavailable device, and turns that CPU's automatic count
// (0) into the host's threads; the notice names the bounded count.
TEST(Pipeline, ThreadCountIsBoundedByTheCpuRuntime) {
    const std::vector<uint8_t> model = reluChain(1, {1, 4});
    // hardware_concurrency may return 0, so the host count is clamped to 1..32: 64 cores give 32,
    // and 0 gives 1.
    const int host = std::min(std::max(static_cast<int>(std::thread::hardware_concurrency()), 1), 32);
    const std::string hostNotice =
        "running on the CPU with " + std::to_string(host) + (host == 1 ? " thread\n" : " threads\n");
    const struct {
        MNNForwardType type;
        int threads;
        int want;
        std::string notice;
    } cases[] = {
        {MNN_FORWARD_CPU, -2, 1, ""},
        {MNN_FORWARD_CPU, 3, 3, ""},
        {MNN_FORWARD_CPU, 100, 32, ""},
        {MNN_FORWARD_VULKAN, 1, 1, "running on the CPU with 1 thread\n"},
        {MNN_FORWARD_VULKAN, 100, 32, "running on the CPU with 32 threads\n"},
        {MNN_FORWARD_VULKAN, 0, host, hostNotice},
    };
    for (const auto& c : cases) {
        std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(model.data(), model.size()),
                                              MNN::Interpreter::destroy);
        MNN::ScheduleConfig config;
        config.type = c.type;
        (c.type == MNN_FORWARD_CPU ? config.numThread : config.cpuThread) = c.threads;
        ::testing::internal::CaptureStdout();
        MNN::Session* session = net->createSession(config);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_NE(session, nullptr);
        int threads = 0;
        EXPECT_TRUE(net->getSessionInfo(session, MNN::Interpreter::THREAD_NUMBER, &threads));
        EXPECT_EQ(threads, c.want) << c.threads;
        // An empty notice is found at position 0 of any output, so the CPU cases check no notice.
        EXPECT_NE(out.find(c.notice), std::string::npos) << out;
    }
}

// The library prints nothing of its own when a plan fails: the reason, naming the op,
// is the session's to give.
TEST(Pipeline, PlanningErrorsNameTheOp) {
    // Reshapes tensor 0 into tensor 1 of shape {5}; a 1x4 input holds 4 elements, so the count
    // cannot stay the same.
    auto reshape = OpSpec{MNN::OpType_Reshape, {0}, {1}, MNN::OpParameter_Reshape, [](flatbuffers::FlatBufferBuilder& f) {
                              return MNN::CreateReshape(f, f.CreateVector(std::vector<int>{5})).Union();
                          }};
    // Joins tensors 0 and 1 on axis 1; the shapes 1x2x4 and 1x2x3 differ on axis 2, which the join
    // needs equal.
    auto concat = OpSpec{MNN::OpType_Concat, {0, 1}, {2}, MNN::OpParameter_Axis,
                         [](flatbuffers::FlatBufferBuilder& f) { return MNN::CreateAxis(f, 1).Union(); }};
    const struct {
        const char* what;
        std::vector<uint8_t> model;
        const char* reason;
    } cases[] = {
        {"Reshape to another size", buildNet({inputOp(0, {1, 4}), reshape}, 2, 1),
         "op 'op1' (Reshape): element count changes from 4 to 5"},
        {"Concat of unequal spatial sizes",
         buildNet({inputOp(0, {1, 2, 4}), constOp(1, {1, 2, 3}, std::vector<float>(6)), concat}, 3, 2),
         "op 'op2' (Concat): inputs differ in shape (1x2x4 and 1x2x3)"},
        {"BinaryOp of shapes that do not broadcast",
         buildNet({inputOp(0, {1, 4}), constOp(1, {3}, {1, 2, 3}), binaryOp(0, 1, 2, MNN::BinaryOpOperation_ADD)}, 3,
                  2),
         "op 'op2' (BinaryOp): shapes 1x4 and 3 do not broadcast"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        Loaded l = open(c.model, MNN_FORWARD_CPU);
        // A planning failure prints nothing, unlike the allocation failures above, which print one
        // line each.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.what;
        ASSERT_NE(l.session, nullptr) << c.what;
        EXPECT_EQ(resizeStatus(l), 2) << c.what;
        EXPECT_EQ(resizeReason(l), c.reason) << c.what;
        // A failed plan must also make runSession fail.
        EXPECT_NE(l.net->runSession(l.session), MNN::NO_ERROR) << c.what;
    }
}

// How far the network's strided convolutions shrink each spatial axis: the multiple an
// input size must be for the branches of a U-Net to meet again.
TEST(Pipeline, InputStrideOfFixtureNetworks) {
    const struct {
        const char* model;
        std::array<int64_t, 3> stride;
    } cases[] = {
        {"conv_k3_c3to5_relu", {1, 1, 1}},
        {"conv_k3s2_c4to8", {2, 2, 2}},
        {"conv_k133_s122", {1, 2, 2}},
        {"deconv_k2s2_c8to4", {1, 1, 1}},
        {"unet_a", {4, 4, 4}},
    };
    for (const auto& c : cases) {
        const std::string path = std::string(KORVEX_FIXTURES_DIR) + "/models/" + c.model + ".mnn";
        std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(path.c_str()),
                                              MNN::Interpreter::destroy);
        ASSERT_NE(net, nullptr) << c.model;
        MNN::ScheduleConfig config;
        MNN::Session* session = net->createSession(config);
        std::array<int64_t, 3> stride{0, 0, 0};
        // Fills three int64 values, one per spatial axis; a stride of 1 means that axis is not
        // shrunk.
        ASSERT_TRUE(net->getSessionInfo(session, MNN::Interpreter::INPUT_STRIDE, stride.data()));
        EXPECT_EQ(stride, c.stride) << c.model;
    }
}

}  // namespace

namespace {

TEST(Pipeline, ImpossibleSizesFailThePlanInsteadOfOverflowing) {
    Loaded l = open(reluChain(1, {1, 4}), MNN_FORWARD_CPU);
    ASSERT_EQ(resizeStatus(l), 0);
    MNN::Tensor* input = l.net->getSessionInput(l.session, nullptr);
    // Four extents of 2^20 make 2^80 elements, far past the 2^40 limit named in the expected
    // reason.
    l.net->resizeTensor(input, {1 << 20, 1 << 20, 1 << 20, 1 << 20});
    l.net->resizeSession(l.session);
    EXPECT_EQ(resizeStatus(l), 2);
    EXPECT_EQ(resizeReason(l), "input 'op0' of 1048576x1048576x1048576x1048576 has more than 2^40 elements");
    EXPECT_NE(l.net->runSession(l.session), MNN::NO_ERROR);
    // A sane size afterwards plans and runs again.
    l.net->resizeTensor(input, {1, 8});
    l.net->resizeSession(l.session);
    EXPECT_EQ(resizeStatus(l), 0);
    EXPECT_EQ(resizeReason(l), "");
    EXPECT_EQ(l.net->runSession(l.session), MNN::NO_ERROR);
}

}  // namespace
