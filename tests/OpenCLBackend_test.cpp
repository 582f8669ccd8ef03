// The OpenCL buffer backend on PoCL: every fixture model within its tolerance, op placement,
// the tuning cache through the interpreter, and the last-error record under injected failures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "io/file_bytes.h"
#include "tests/fixture_manifest.hpp"
#include "tests/test_support.hpp"

#include <MNN/Interpreter.hpp>

#include "core/Session.hpp"
#include "opencl/OpenCLBackend.hpp"
#include "opencl/OpenCLHalf.hpp"
#include "opencl/OpenCLWrapper.hpp"

namespace {

using test_fixtures::Fixture;
using test_fixtures::readFloats;

// The 3-D convolutions stay whole, as the engine asks (set before the first session
// reads them; a value from the caller's environment is kept).
const bool kWholeConvolutions = [] {
    // The last argument 0 keeps a value already in the environment. Running this in a
    // namespace-scope initializer sets both variables before any test creates a session.
    setenv("VELOR_DISABLE_GEOM_CONV3D", "1", 0);
    setenv("VELOR_DISABLE_GEOM_DECONV3D", "1", 0);
    return true;
}();

// Holds one model and its session for a test. The interpreter is released through
// MNN::Interpreter::destroy rather than delete. The backend config lives here so that the pointer
// the schedule config takes to it stays valid while the session is made.
struct SessionRun {
    std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter*)> net{nullptr, MNN::Interpreter::destroy};
    MNN::Session* session = nullptr;
    MNN::BackendConfig config;
};

// The fixture's model and a session of it on the OpenCL backend at high precision (r.session
// null when none could be made), with a tuning cache when `cache` is given, on the device
// `selection` picks when given.
void create(SessionRun& r, const Fixture& f, int mode, const std::string& cache = "",
            MNNDeviceContext* selection = nullptr) {
    r.net.reset(MNN::Interpreter::createFromFile(f.model.c_str()));
    // An ASSERT here only returns from create, so callers must check HasFatalFailure before they
    // use r.net or r.session.
    ASSERT_NE(r.net, nullptr) << f.model;
    if (!cache.empty()) {
        // A cache path turns on the tuning cache, and updateCacheFile later writes it through
        // store_whole_file.
        r.net->setCacheFile(cache.c_str(), 128);
        r.net->setCacheWriter(velor::io::store_whole_file);
    }
    MNN::ScheduleConfig sc;
    sc.type = MNN_FORWARD_OPENCL;
    sc.mode = mode;
    r.config.precision = MNN::BackendConfig::Precision_High;
    // A null selection leaves the device choice to the runtime. A selection with an out-of-range
    // index stops OpenCL from starting, and the session falls back to the CPU (see
    // OutOfRangeDeviceRunsTheSessionOnTheCpu).
    r.config.sharedContext = selection;
    sc.backendConfig = &r.config;
    r.session = r.net->createSession(sc);
}

// A session on the OpenCL buffer backend at high precision, resized to the fixture's input.
void open(SessionRun& r, const Fixture& f, int mode, const std::string& cache = "") {
    create(r, f, mode, cache);
    // create returns early on a fatal assertion. Without this check the code below would
    // dereference a null interpreter.
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_NE(r.session, nullptr);
    MNN::Tensor* input = r.net->getSessionInput(r.session, nullptr);
    r.net->resizeTensor(input, f.inputShape);
    // Shapes take effect only in resizeSession, which also plans the ops. A RESIZE_STATUS of 0 is
    // the only result accepted.
    r.net->resizeSession(r.session);
    int status = -1;
    r.net->getSessionInfo(r.session, MNN::Interpreter::RESIZE_STATUS, &status);
    ASSERT_EQ(status, 0) << f.name;
}

// Runs once and returns the largest absolute difference from the reference output.
double runAndCompare(SessionRun& r, const Fixture& f) {
    std::vector<float> in = readFloats(f.input);
    std::vector<float> ref = readFloats(f.output);
    std::unique_ptr<MNN::Tensor> host(
        MNN::Tensor::create(f.inputShape, halide_type_of<float>(), in.data(), MNN::Tensor::CAFFE));
    MNN::Tensor* input = r.net->getSessionInput(r.session, nullptr);
    EXPECT_TRUE(input->copyFromHostTensor(host.get()));
    EXPECT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
    MNN::Tensor* output = r.net->getSessionOutput(r.session, nullptr);
    EXPECT_EQ(output->shape(), f.outputShape);
    // Filled with NaN so that an element the copy leaves unwritten counts as an infinite error
    // instead of passing by chance.
    std::vector<float> got(ref.size(), NAN);
    std::unique_ptr<MNN::Tensor> out(
        MNN::Tensor::create(f.outputShape, halide_type_of<float>(), got.data(), MNN::Tensor::CAFFE));
    EXPECT_TRUE(output->copyToHostTensor(out.get()));
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const double d = std::fabs(static_cast<double>(got[i]) - ref[i]);
        // Written as !(d <= worst) because every comparison with NaN is false, so a NaN difference
        // still gets in; it is stored as INFINITY so the tolerance check fails. Example: got {1,
        // NaN} against ref {1, 2} gives 0 and then NaN, so worst ends as infinity.
        if (!(d <= worst)) worst = std::isnan(d) ? INFINITY : d;
    }
    return worst;
}

// Buffer storage with tuning off, so these sessions choose local sizes without timing candidates.
const int kBufferNoTune = MNN_GPU_MEMORY_BUFFER | MNN_GPU_TUNING_NONE;

TEST(Fixtures, EveryModelRunsOnTheBufferBackend) {
    // Ops the engine keeps on the CPU, left out of the placement checks.
    const std::set<std::string> cpuOnly = {"Convolution3D", "ConvTranspose3D"};
    for (const Fixture& f : test_fixtures::manifest()) {
        SCOPED_TRACE(f.name);
        SessionRun r;
        open(r, f, kBufferNoTune);
        // A fatal failure in open ends the whole loop, not just the current fixture.
        if (HasFatalFailure()) return;
        EXPECT_LE(runAndCompare(r, f), f.maxError);
        int onOpenCL = 0;
        for (const auto& p : r.session->placements()) {
            // Everything but the 3-D convolutions (whole, or the ops the library
            // lowers them into, which the model file does not hold) has an OpenCL execution.
            if (cpuOnly.count(p.type) == 0 && f.ops.count(p.type) != 0) {
                EXPECT_TRUE(p.onMain) << p.name << " (" << p.type << ") ran on the CPU";
                EXPECT_EQ(p.backend, MNN_FORWARD_OPENCL) << p.name;
                ++onOpenCL;
            }
        }
        // Guards against a fixture whose ops all fall outside the filter, which would otherwise
        // pass with no placement checked.
        EXPECT_GT(onOpenCL, 0);
    }
}

TEST(Fixtures, ImageModeRunsEverythingOnTheCpu) {
    const Fixture f = test_fixtures::fixture("inorm_c5");
    SessionRun r;
    // Image memory is not served by this backend. The result must still be within tolerance, with
    // every op placed on the CPU.
    open(r, f, MNN_GPU_MEMORY_IMAGE | MNN_GPU_TUNING_NONE);
    if (HasFatalFailure()) return;
    EXPECT_LE(runAndCompare(r, f), f.maxError);
    for (const auto& p : r.session->placements()) EXPECT_EQ(p.backend, MNN_FORWARD_CPU) << p.name;
}

ino_t inodeOf(const std::string& path) {
    struct stat st;
    // 0 stands for a path that cannot be stat'ed, which the first check reads as no cache written.
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(TuningCache, WrittenAfterATunedRunReadBackAndRewrittenOnlyWhenGrown) {
    const Fixture f = test_fixtures::fixture("inorm_c5");
    const test_support::TempDir scratch("opencl_backend_test");
    const std::string cache = (scratch / "cache").string();
    const int tuned = MNN_GPU_MEMORY_BUFFER | MNN_GPU_TUNING_FAST;
    {
        SessionRun r;
        open(r, f, tuned, cache);
        if (HasFatalFailure()) return;
        EXPECT_LE(runAndCompare(r, f), f.maxError);
        // The first pass has to create the cache file from the tuned records.
        EXPECT_EQ(r.net->updateCacheFile(r.session, 0), MNN::NO_ERROR);
    }
    const ino_t first = inodeOf(cache);
    ASSERT_NE(first, 0u) << "no cache written";
    {
        // Same shapes: every launch is found in the cache, nothing grows, nothing is written.
        SessionRun r;
        // Stdout is captured around open so the test can check that no corrupt-cache notice was
        // printed. It is read back before the fatal-failure check so the capture always ends.
        testing::internal::CaptureStdout();
        open(r, f, tuned, cache);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("tuning cache ignored"), std::string::npos) << out;
        if (HasFatalFailure()) return;
        EXPECT_LE(runAndCompare(r, f), f.maxError);
        EXPECT_EQ(r.net->updateCacheFile(r.session, 0), MNN::NO_ERROR);
    }
    // A rewrite is expected to produce a new inode, so an unchanged inode means the file was left
    // in place.
    EXPECT_EQ(inodeOf(cache), first);
    {
        // Another input size adds launches: the cache grows and is rewritten.
        Fixture g = f;
        // A shape different from the fixture's, so the tuner meets launch sizes that are not yet
        // in the cache.
        g.inputShape = {1, 5, 4, 4, 8};
        SessionRun r;
        open(r, g, tuned, cache);
        if (HasFatalFailure()) return;
        // Only a run here, with no comparison, because the reference output belongs to the
        // fixture's own shape.
        EXPECT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
        EXPECT_EQ(r.net->updateCacheFile(r.session, 0), MNN::NO_ERROR);
    }
    EXPECT_NE(inodeOf(cache), first);
}

TEST(TuningCache, CorruptFileIsIgnoredWithANotice) {
    const Fixture f = test_fixtures::fixture("inorm_c5");
    const test_support::TempDir scratch("opencl_backend_test");
    const std::string cache = (scratch / "corrupt").string();
    {
        std::ofstream out(cache, std::ios::binary);
        // Text with no valid header, so loading it as a cache must fail.
        out << "not a cache at all";
    }
    SessionRun r;
    testing::internal::CaptureStdout();
    open(r, f, MNN_GPU_MEMORY_BUFFER | MNN_GPU_TUNING_FAST, cache);
    const std::string out = testing::internal::GetCapturedStdout();
    // open printed the notice while loading the cache and still went on to create a session.
    EXPECT_NE(out.find("OpenCL tuning cache ignored"), std::string::npos) << out;
    if (HasFatalFailure()) return;
    EXPECT_LE(runAndCompare(r, f), f.maxError);
    // The tuned run replaces the corrupt file with a valid one.
    EXPECT_EQ(r.net->updateCacheFile(r.session, 0), MNN::NO_ERROR);
    std::ifstream back(cache, std::ios::binary);
    std::string head(8, '\0');
    // A valid cache begins with the 8-byte magic KVXCLTUN.
    back.read(&head[0], 8);
    EXPECT_EQ(head, "KVXCLTUN");
}

// The real entry points, with chosen calls made to report a failure.
struct Injected {
    // A patched copy of the real symbol table. The members are static because the replacement
    // functions are plain function pointers and cannot carry state.
    static MNN::OpenCL::OpenCLSymbols table;
    static int failWrites;  // writes still to fail
    // While true, every clSetKernelArg reports CL_INVALID_ARG_SIZE.
    static bool failArgs;
    // Counts every clEnqueueWriteBuffer call, failed or not. The constructor does not reset it, so
    // tests zero it themselves.
    static int writes;
    static cl_int CL_API_CALL writeBuffer(cl_command_queue q, cl_mem m, cl_bool b, size_t o, size_t n, const void* p,
                                          cl_uint ne, const cl_event* e, cl_event* ev) {
        ++writes;
        // Each armed failure is used up once. The real call is skipped, so nothing reaches the
        // device.
        if (failWrites > 0) {
            --failWrites;
            return CL_OUT_OF_RESOURCES;
        }
        return MNN::OpenCL::openclRealSymbols()->clEnqueueWriteBuffer(q, m, b, o, n, p, ne, e, ev);
    }
    static cl_int CL_API_CALL setArg(cl_kernel k, cl_uint i, size_t n, const void* v) {
        // The real call still runs, so the argument is set; only the status handed back is
        // replaced.
        cl_int err = MNN::OpenCL::openclRealSymbols()->clSetKernelArg(k, i, n, v);
        return failArgs ? CL_INVALID_ARG_SIZE : err;
    }
    Injected() {
        // Copying the real table first keeps every other entry point working as before.
        table = *MNN::OpenCL::openclRealSymbols();
        table.clEnqueueWriteBuffer = writeBuffer;
        table.clSetKernelArg = setArg;
        failWrites = 0;
        failArgs = false;
        // From here on, the backend's OpenCL calls go through the patched table until the
        // destructor passes nullptr.
        MNN::OpenCL::setOpenCLSymbols(&table);
    }
    ~Injected() { MNN::OpenCL::setOpenCLSymbols(nullptr); }
};
MNN::OpenCL::OpenCLSymbols Injected::table;
int Injected::failWrites = 0;
bool Injected::failArgs = false;
int Injected::writes = 0;

// Constant inputs (Reshape's shape, and the like) reach the device when the session is
// planned: a run writes nothing to the device, and later runs still get them right.
TEST(Fixtures, ConstantsAreUploadedOnceWhenPlanned) {
    for (const char* name : {"unet_a", "unet_prelu", "inorm_c5"}) {
        SCOPED_TRACE(name);
        const Fixture f = test_fixtures::fixture(name);
        // Created before the session, so the uploads made during planning go through the counting
        // write.
        Injected inject;
        SessionRun r;
        open(r, f, kBufferNoTune);
        if (HasFatalFailure()) return;
        EXPECT_LE(runAndCompare(r, f), f.maxError);
        // Zeroed after the first compare, whose input copy may itself count as a write.
        Injected::writes = 0;
        EXPECT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
        EXPECT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
        // Neither run wrote to the device, so everything constant was already there from planning.
        EXPECT_EQ(Injected::writes, 0);
        // The compare copies the input again and must still match, which shows the constants
        // uploaded at planning were kept.
        EXPECT_LE(runAndCompare(r, f), f.maxError);
    }
}

TEST(Faults, FailedWeightUploadSendsTheOpToTheCpu) {
    const Fixture f = test_fixtures::fixture("inorm_c5");
    Injected inject;
    SessionRun r;
    // create is used rather than open because the failure must be armed before resizeSession plans
    // the ops and uploads their weights.
    create(r, f, kBufferNoTune);
    ASSERT_NE(r.session, nullptr);
    // Clears anything left by earlier tests, so the value read later comes only from this resize.
    velor_mnn_clear_last_cl_error();
    r.net->resizeTensor(r.net->getSessionInput(r.session, nullptr), f.inputShape);
    Injected::failWrites = 1;  // the Scale's factors, the first upload of the plan
    testing::internal::CaptureStdout();
    r.net->resizeSession(r.session);
    const std::string out = testing::internal::GetCapturedStdout();
    // The single armed failure was used up during the resize.
    EXPECT_EQ(Injected::failWrites, 0);
    // -5 is CL_OUT_OF_RESOURCES, the code that writeBuffer returned.
    EXPECT_NE(out.find("CL ERROR CODE : -5, info:write Scale factor buffer \n"), std::string::npos) << out;
    // The failure made during resizing stays recorded until it is cleared.
    EXPECT_EQ(velor_mnn_get_last_cl_error(), CL_OUT_OF_RESOURCES);
    velor_mnn_clear_last_cl_error();
    // After clearing, a full run leaves the record at 0 and its output still matches.
    EXPECT_LE(runAndCompare(r, f), f.maxError);
    EXPECT_EQ(velor_mnn_get_last_cl_error(), 0);
    bool scaleSeen = false;
    for (const auto& p : r.session->placements()) {
        if (p.type == "Scale") {
            scaleSeen = true;
            // The failed upload moved the Scale to the CPU, while the LayerNorm keeps its OpenCL
            // execution.
            EXPECT_EQ(p.backend, MNN_FORWARD_CPU);
        } else if (p.type == "LayerNorm") {
            EXPECT_EQ(p.backend, MNN_FORWARD_OPENCL);
        }
    }
    EXPECT_TRUE(scaleSeen);
}

TEST(Faults, FailedKernelArgumentsAreRecorded) {
    const Fixture f = test_fixtures::fixture("inorm_c5");
    Injected inject;
    SessionRun r;
    open(r, f, kBufferNoTune);
    if (HasFatalFailure()) return;
    velor_mnn_clear_last_cl_error();
    // Armed only after open, so the first resize succeeds. Only the resize to a new shape below
    // meets failing argument calls.
    Injected::failArgs = true;
    testing::internal::CaptureStdout();
    // A shape different from the fixture's, so the executions set their kernel arguments again.
    r.net->resizeTensor(r.net->getSessionInput(r.session, nullptr), {1, 5, 6, 7, 9});
    r.net->resizeSession(r.session);
    const std::string out = testing::internal::GetCapturedStdout();
    // Disarmed right after the resize, so every later call reports its real status.
    Injected::failArgs = false;
    EXPECT_NE(out.find("info:setArg LayerNormBufExecution"), std::string::npos) << out;
    EXPECT_EQ(velor_mnn_get_last_cl_error(), CL_INVALID_ARG_SIZE);
}

// Acquires buffers directly so that every storage kind and shape edge shows up in the trace.
TEST(Trace, AllocationLines) {
    const char* env = std::getenv("MNN_VRAM_TRACK");
    // Trace lines are expected only when MNN_VRAM_TRACK starts with 1; otherwise stderr must hold
    // none.
    const bool on = env != nullptr && env[0] == '1';
    // The runtime and backend are built directly, without an interpreter, so the three acquire
    // calls are the only allocations traced.
    auto runtime = std::make_shared<MNN::OpenCL::OpenCLRuntime>(MNN::OpenCL::PRECISION_HIGH, kBufferNoTune, nullptr);
    ASSERT_FALSE(runtime->isCreateError()) << runtime->createError();
    MNN::OpenCL::OpenCLBackend backend(runtime, MNN::OpenCL::PRECISION_HIGH);
    // A tensor with no dimensions holds one element, traced as 4 B with shape ().
    std::unique_ptr<MNN::Tensor> scalar(MNN::Tensor::createDevice({}, halide_type_of<float>(), MNN::Tensor::CAFFE));
    std::unique_ptr<MNN::Tensor> packed(
        MNN::Tensor::createDevice({1, 5, 2, 3}, halide_type_of<float>(), MNN::Tensor::CAFFE_C4));
    std::unique_ptr<MNN::Tensor> huge(
        MNN::Tensor::createDevice({1, 1, 1024, 1024, 2048}, halide_type_of<float>(), MNN::Tensor::CAFFE));
    // Both streams are captured: the refusal message goes to stdout and the trace lines to stderr.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(backend.onAcquireBuffer(scalar.get(), MNN::Backend::STATIC));
    EXPECT_TRUE(backend.onAcquireBuffer(packed.get(), MNN::Backend::DYNAMIC_IN_EXECUTION));
    // 2^31 elements cannot be indexed by the kernels: refused before anything is allocated.
    EXPECT_FALSE(backend.onAcquireBuffer(huge.get(), MNN::Backend::DYNAMIC));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("2147483648 elements is not supported"), std::string::npos) << out;
    if (!on) {
        EXPECT_EQ(err.find("[VRAM]"), std::string::npos) << err;
        return;
    }
    // The refused tensor leaves no line, so exactly two allocations appear, in the order they were
    // acquired.
    EXPECT_EQ(err,
              "[VRAM] alloc          4 B  STATIC   usage=0 memType=0 fmt=0 dim=0 shape=()\n"
              "[VRAM] alloc        192 B  DYN_EXEC usage=0 memType=0 fmt=2 dim=4 shape=(1,5,2,3)\n");
}

TEST(Half, ConversionTable) {
    // exact: the half value converts back to the same float.
    struct Case {
        float in;
        uint16_t bits;
        bool exact;
    } cases[] = {{0.0f, 0x0000, true},           {-0.0f, 0x8000, true},         {1.0f, 0x3C00, true},
                 {-2.5f, 0xC100, true},          {65504.0f, 0x7BFF, true},      {65520.0f, 0x7C00, false},
                 {1e-8f, 0x0000, false},         {5.9604645e-8f, 0x0001, true}, {1.0f + 1.0f / 2048, 0x3C00, false},
                 {1.0f + 3.0f / 2048, 0x3C02, false}, {INFINITY, 0x7C00, true}};
    // The cases follow IEEE half rounding. 65504 is the largest finite half, and 65520 rounds up
    // to infinity. 1e-8 is below half the smallest subnormal (5.96e-8, bits 0x0001), so it goes to
    // 0. 1+1/2048 and 1+3/2048 lie exactly halfway between neighbours and round to the even
    // mantissa, 0x3C00 and 0x3C02.
    for (const auto& c : cases) {
        EXPECT_EQ(MNN::OpenCL::floatToHalf(c.in), c.bits) << c.in;
        if (c.exact) {
            EXPECT_EQ(MNN::OpenCL::halfToFloat(c.bits), c.in) << c.in;
        }
    }
    // NaN is checked with isnan because it never compares equal to itself; its exact bit pattern
    // is not fixed here.
    EXPECT_TRUE(std::isnan(MNN::OpenCL::halfToFloat(MNN::OpenCL::floatToHalf(NAN))));
}

TEST(Faults, OutOfRangeDeviceRunsTheSessionOnTheCpu) {
    const Fixture f = test_fixtures::fixture("inorm_c5");
    MNNDeviceContext selection;
    // An index past the platforms the loader reports, so the OpenCL runtime cannot start.
    selection.platformId = 7;
    SessionRun r;
    testing::internal::CaptureStdout();
    create(r, f, kBufferNoTune, "", &selection);
    const std::string out = testing::internal::GetCapturedStdout();
    // The session is still made, on the CPU, with a notice printed instead of an error.
    ASSERT_NE(r.session, nullptr);
    EXPECT_NE(out.find("OpenCL cannot start (OpenCL platform index 7 is out of range"), std::string::npos) << out;
    r.net->resizeTensor(r.net->getSessionInput(r.session, nullptr), f.inputShape);
    r.net->resizeSession(r.session);
    EXPECT_LE(runAndCompare(r, f), f.maxError);
    for (const auto& p : r.session->placements()) EXPECT_EQ(p.backend, MNN_FORWARD_CPU) << p.name;
}

// After every op, the padding lanes of each packed OpenCL output are read back: all must be 0.
TEST(Padding, EveryProducerZeroesPaddingLanes) {
    for (const char* name : {"unet_prelu", "inorm_c5"}) {
        SCOPED_TRACE(name);
        const Fixture f = test_fixtures::fixture(name);
        SessionRun r;
        open(r, f, kBufferNoTune);
        if (HasFatalFailure()) return;
        std::vector<float> in = readFloats(f.input);
        std::unique_ptr<MNN::Tensor> host(
            MNN::Tensor::create(f.inputShape, halide_type_of<float>(), in.data(), MNN::Tensor::CAFFE));
        ASSERT_TRUE(r.net->getSessionInput(r.session, nullptr)->copyFromHostTensor(host.get()));
        int checked = 0;
        // Runs after each op on its outputs. It skips tensors not on OpenCL, not in NC4HW4, or
        // whose channel count is a multiple of 4 and so has no padding.
        auto after = [&](const std::vector<MNN::Tensor*>& outs, const MNN::OperatorInfo* info) {
            for (MNN::Tensor* t : outs) {
                auto* des = MNN::TensorUtils::getDescribe(t);
                if (des->backend == nullptr || des->backend->type() != MNN_FORWARD_OPENCL) continue;
                if (des->dimensionFormat != MNN::MNN_DATA_FORMAT_NC4HW4 || t->dimensions() < 2 || t->length(1) % 4 == 0) {
                    continue;
                }
                // The raw element count includes the padded channels. Reading int32 compares bit
                // patterns, so a -0.0 or a NaN in a padding lane also fails.
                const int64_t raw = MNN::TensorUtils::getRawElements(t);
                std::vector<int32_t> bits(raw);
                auto* rt = static_cast<MNN::OpenCL::OpenCLBackend*>(des->backend)->getOpenCLRuntime();
                EXPECT_EQ(MNN::OpenCL::openclSymbols()->clEnqueueReadBuffer(rt->commandQueue(),
                                                                          MNN::OpenCL::openCLBuffer(t), CL_TRUE, 0,
                                                                          raw * 4, bits.data(), 0, nullptr, nullptr),
                          CL_SUCCESS);
                const int64_t c = t->length(1), inner = MNN::TensorUtils::innerSize(t);
                for (int64_t i = 0; i < raw; ++i) {
                    // Each group of 4 values is one channel block, and block indices cycle through
                    // ceil(c/4) blocks per batch. Example: c = 5 and inner = 6 give 2 blocks; i =
                    // 30 has lane 2 and block (30/4/6)%2 = 1, so its channel is 4*1+2 = 6 >= 5, a
                    // padding lane that must be 0.
                    const int64_t lane = i % 4, block = (i / 4 / inner) % ((c + 3) / 4);
                    if (block * 4 + lane >= c && bits[i] != 0) {
                        ADD_FAILURE() << info->name() << " (" << info->type() << ") left lane " << lane << " at " << i;
                        // Stops checking this op at the first bad lane, so one fault gives one
                        // failure message.
                        return false;
                    }
                }
                ++checked;
            }
            return true;
        };
        // Nothing is checked before an op; returning true lets it run.
        auto before = [](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) { return true; };
        EXPECT_EQ(r.net->runSessionWithCallBackInfo(r.session, before, after, true), MNN::NO_ERROR);
        // At least one padded tensor must have been checked, or the fixture tested nothing.
        EXPECT_GT(checked, 0);
    }
}

}  // namespace
