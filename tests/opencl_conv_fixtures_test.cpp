// The fixture models on the OpenCL buffer backend with the native 3-D convolution executions,
// and the CPU fall-back when a kernel does not build or a weight upload fails.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "core/Session.hpp"
#include "opencl/OpenCLWrapper.hpp"
#include "opencl/execution/Conv3DBufExecution.hpp"
#include "opencl/execution/Deconv3DBufExecution.hpp"
#include "tests/fixture_manifest.hpp"

namespace {

using test_fixtures::Fixture;
using test_fixtures::fixture;
using test_fixtures::manifest;
using test_fixtures::readFloats;

// PoCL's CPU device, and 3-D convolutions kept whole for the native executions;
// set before the library registers anything, without overwriting a caller's choice.
const bool kSwitchesSet = [] {
    // A third argument of 0 keeps any value already set. The lambda runs once during static
    // initialisation of this file, and the bool itself is never read.
    setenv("MNN_OPENCL_ALLOW_CPU_DEVICE", "1", 0);
    setenv("VELOR_DISABLE_GEOM_CONV3D", "1", 0);
    setenv("VELOR_DISABLE_GEOM_DECONV3D", "1", 0);
    return true;
}();

// The result of one fixture run. worst starts at infinity, so an early return fails any tolerance
// check. The three vectors run in parallel, one entry per placement at the same index.
struct Outcome {
    double worst = INFINITY;
    std::vector<MNN::Placement> placements;  // executions cleared: the session is gone
    std::vector<bool> nativeClass;           // the op got Conv3DBufExecution or Deconv3DBufExecution
    std::vector<bool> planarRead;            // a Conv3DBufExecution that read its input planar
};

// Runs a fixture once on the OpenCL buffer backend at high precision.
Outcome runFixture(const Fixture& f) {
    // f.model is opened as given, with no directory prefix. The failure checks are non-fatal, and
    // the early returns hand back the Outcome with worst at infinity.
    Outcome o;
    std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter*)> net(
        MNN::Interpreter::createFromFile(f.model.c_str()), MNN::Interpreter::destroy);
    EXPECT_NE(net, nullptr) << f.model;
    if (net == nullptr) return o;
    MNN::ScheduleConfig sc;
    sc.type = MNN_FORWARD_OPENCL;
    sc.mode = MNN_GPU_MEMORY_BUFFER | MNN_GPU_TUNING_NONE;
    MNN::BackendConfig config;
    config.precision = MNN::BackendConfig::Precision_High;
    sc.backendConfig = &config;
    MNN::Session* session = net->createSession(sc);
    EXPECT_NE(session, nullptr);
    if (session == nullptr) return o;
    MNN::Tensor* input = net->getSessionInput(session, nullptr);
    net->resizeTensor(input, f.inputShape);
    net->resizeSession(session);
    const std::vector<float> in = readFloats(f.input);
    const std::vector<float> ref = readFloats(f.output);
    // Tensor::create takes a non-const pointer, hence the cast. The input data is only read from
    // here.
    std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create(f.inputShape, halide_type_of<float>(),
                                                          const_cast<float*>(in.data()), MNN::Tensor::CAFFE));
    EXPECT_TRUE(input->copyFromHostTensor(host.get()));
    EXPECT_EQ(net->runSession(session), MNN::NO_ERROR);
    std::vector<float> got(ref.size(), NAN);
    std::unique_ptr<MNN::Tensor> out(
        MNN::Tensor::create(f.outputShape, halide_type_of<float>(), got.data(), MNN::Tensor::CAFFE));
    EXPECT_TRUE(net->getSessionOutput(session, nullptr)->copyToHostTensor(out.get()));
    // worst drops to 0 only once the run has got this far, and the loop below then takes the
    // largest difference, with NaN counted as infinity.
    o.worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const double d = std::fabs(static_cast<double>(got[i]) - ref[i]);
        if (!(d <= o.worst)) o.worst = std::isnan(d) ? INFINITY : d;
    }
    // The placements are copied while the session still exists, because the interpreter, and the
    // session with it, is destroyed when net goes out of scope at return.
    o.placements = session->placements();
    for (auto& p : o.placements) {
        // The dynamic_cast picks out the two native classes. readPlanar is asked only of a
        // Conv3DBufExecution.
        const auto* conv = dynamic_cast<const MNN::OpenCL::Conv3DBufExecution*>(p.execution);
        o.nativeClass.push_back(conv != nullptr ||
                                dynamic_cast<const MNN::OpenCL::Deconv3DBufExecution*>(p.execution) != nullptr);
        o.planarRead.push_back(conv != nullptr && conv->readPlanar());
        // The execution pointer would dangle once the session is gone, so it is cleared after the
        // class checks above have used it.
        p.execution = nullptr;
    }
    return o;
}

// Matches both op types that the native executions handle.
bool is3D(const MNN::Placement& p) { return p.type == "Convolution3D" || p.type == "ConvTranspose3D"; }

// Ops whose dilation or fused activation the OpenCL kernels do not honour run on the CPU.
const std::set<std::string> kLeftToTheCpu = {"conv_dil2_nobias", "conv_k3_c3to5_relu", "conv_relu6_c1to4",
                                             "deconv_k3s1p1_relu"};

// For every 3-D op, it must run on OpenCL exactly when the fixture is not in kLeftToTheCpu, and it
// must get a native class exactly when it runs on OpenCL. The single-op fixtures must then have
// exactly one OpenCL 3-D op, or none if listed: conv_dil2_nobias expects native == 0.
TEST(Fixtures, NativeExecutionsWithinTolerance) {
    for (const Fixture& f : manifest()) {
        SCOPED_TRACE(f.name);
        const Outcome o = runFixture(f);
        EXPECT_LE(o.worst, f.maxError);
        int native = 0;
        for (size_t i = 0; i < o.placements.size(); ++i) {
            const MNN::Placement& p = o.placements[i];
            if (!is3D(p)) continue;
            const bool onOpenCL = p.onMain && p.backend == MNN_FORWARD_OPENCL;
            EXPECT_EQ(onOpenCL, kLeftToTheCpu.count(f.name) == 0) << p.name << " (" << p.type << ")";
            EXPECT_EQ(o.nativeClass[i], onOpenCL) << p.name << " (" << p.type << ")";
            // The bool adds 0 or 1 to the count.
            native += onOpenCL;
        }
        // rfind with position 0 is a starts-with test, so only the conv_ and deconv_ single-op
        // fixtures get the count check.
        if (f.name.rfind("conv_", 0) == 0 || f.name.rfind("deconv_", 0) == 0) {
            EXPECT_EQ(native, kLeftToTheCpu.count(f.name) ? 0 : 1);
        }
    }
}

// In a converter-made U-Net every convolution whose producer is planar (the network
// input, a concatenation) can read it in place, with no conversion in front of it. By
// device, PoCL's CPU device does so only for the one-channel network input and keeps the
// conversion in front of the joins.
TEST(Fixtures, PlanarProducersFeedConvolutionsWithoutConversion) {
    using MNN::OpenCL::PlanarRead;
    // The planar-read setting is process-wide. Every check in the loop is non-fatal, so the reset
    // after it is always reached.
    for (PlanarRead mode : {PlanarRead::Always, PlanarRead::ByDevice}) {
        MNN::OpenCL::setConv3DPlanarRead(mode);
        for (const char* name : {"unet_a", "unet_prelu"}) {
            SCOPED_TRACE(std::string(name) + (mode == PlanarRead::Always ? " always" : " by device"));
            const Fixture f = fixture(name);
            const Outcome o = runFixture(f);
            EXPECT_LE(o.worst, f.maxError);
            int planar = 0, concats = 0, converted = 0;
            for (size_t i = 0; i < o.placements.size(); ++i) {
                const MNN::Placement& p = o.placements[i];
                planar += o.planarRead[i];
                concats += p.type == "Concat";
                // This counts a convolution whose entry directly follows a ConvertTensor in the
                // placement list, which is the conversion in front of it.
                converted += p.type == "Convolution3D" && i > 0 && o.placements[i - 1].type == "ConvertTensor";
            }
            EXPECT_GE(concats, 1);
            if (mode == PlanarRead::Always) {
                EXPECT_EQ(converted, 0);
                EXPECT_GE(planar, 1 + concats);  // the input, each join, and (unet_prelu) the activations
            } else {
                EXPECT_EQ(planar, 1);  // the network input
                EXPECT_GE(converted, concats);
            }
        }
    }
    // Puts back the ByDevice setting, so tests after this one see that mode.
    MNN::OpenCL::setConv3DPlanarRead(PlanarRead::ByDevice);
}

// The same for the fixtures of one prefix (run under the kernel switches).
TEST(Fixtures, SingleOps) {
    // Only the conv_ and deconv_ fixtures run here, and only the error bound is checked, not
    // placement.
    for (const Fixture& f : manifest()) {
        if (f.name.rfind("conv_", 0) != 0 && f.name.rfind("deconv_", 0) != 0) continue;
        SCOPED_TRACE(f.name);
        EXPECT_LE(runFixture(f).worst, f.maxError);
    }
}

// The switches are read once per process, so each report runs in a fresh child.
TEST(Reports, ProbeLineAndTimingTableAtExit) {
    // In threadsafe style, gtest re-executes the test binary for each death-test child. The child
    // therefore starts a new process, runs the static initialisers again, and reads the switches
    // set inside it afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // probeVar and timingVar are the environment switches the child turns on. pattern is a regular
    // expression that EXPECT_EXIT matches against the child's standard error.
    struct Case {
        const char* fixture;
        const char* probeVar;
        const char* timingVar;
        const char* pattern;
    } cases[] = {
        {"conv_k3s2_c4to8", "MNN_CONV3D_PROBE", "MNN_CONV3D_TIMING",
         "\\[Conv3D::probe\\] Cin=4 Cout=8 s=\\(2,2,2\\) out=\\(D=5,H=5,W=7\\) read_ret=0 nz=[0-9]/8 first4=.*"
         "\\[Conv3D::timing\\] shape .*  Cin=4    Cout=8    D=5   H=5   W=7   s=\\(2,2,2\\)  n=1    total=.*"
         "pct=100\\.0%.*\\[Conv3D total\\]: [0-9]+\\.[0-9] ms across 1 shapes"},
        {"deconv_k2s2_c8to4", "MNN_DECONV3D_PROBE", "MNN_DECONV3D_TIMING",
         "\\[Deconv3D::probe\\] Cin=8 Cout=4 s=\\(2,2,2\\) out=\\(D=8,H=10,W=12\\) read_ret=0 nz=8/8.*"
         "\\[Deconv3D::timing\\].*pct=100\\.0%.*\\[Deconv3D total\\]: [0-9]+\\.[0-9] ms across 1 shapes"},
    };
    // setenv with overwrite 1 runs only in the child, so the parent's environment stays untouched.
    // std::exit runs the exit-time handlers that print the timing table. Exit code 0 also requires
    // the result to be within tolerance.
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                setenv(c.probeVar, "1", 1);
                setenv(c.timingVar, "1", 1);
                const Fixture f = fixture(c.fixture);
                const bool ok = runFixture(f).worst <= f.maxError;
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), c.pattern)
            << c.fixture;
    }
}

// --- Fault injection through a replaced entry-point table ---

MNN::OpenCL::OpenCLSymbols g_real, g_fake;
// The programs whose source held g_breakKernel when they were created. Their builds are made to
// fail.
std::set<cl_program> g_broken;
// When empty, no program is broken.
std::string g_breakKernel;
// The byte count of the clEnqueueWriteBuffer call to fail. A write of any other size passes
// through to the real call.
size_t g_failWriteBytes = 0;

// Creates the real program first, then inspects only the first source string. Its length comes
// from len[0], or from strlen when len is null or the entry is 0, per OpenCL's null-terminated
// convention.
cl_program createProgram(cl_context c, cl_uint n, const char** text, const size_t* len, cl_int* err) {
    cl_program p = g_real.clCreateProgramWithSource(c, n, text, len, err);
    const std::string source(text[0], len != nullptr && len[0] != 0 ? len[0] : std::strlen(text[0]));
    // Handles of released programs come back, so each creation decides afresh.
    if (!g_breakKernel.empty() && source.find(g_breakKernel) != std::string::npos) {
        g_broken.insert(p);
    } else {
        g_broken.erase(p);
    }
    return p;
}

// A broken program fails with CL_BUILD_PROGRAM_FAILURE without reaching the real build, which
// drives the backend's build-failure path.
cl_int buildProgram(cl_program p, cl_uint n, const cl_device_id* d, const char* opts,
                    void(CL_CALLBACK* cb)(cl_program, void*), void* data) {
    if (g_broken.count(p)) return CL_BUILD_PROGRAM_FAILURE;
    return g_real.clBuildProgram(p, n, d, opts, cb, data);
}

// Every write of exactly g_failWriteBytes bytes fails with CL_OUT_OF_RESOURCES and never reaches
// the device.
cl_int writeBuffer(cl_command_queue q, cl_mem m, cl_bool block, size_t off, size_t size, const void* ptr, cl_uint n,
                   const cl_event* wait, cl_event* ev) {
    if (size == g_failWriteBytes) return CL_OUT_OF_RESOURCES;
    return g_real.clEnqueueWriteBuffer(q, m, block, off, size, ptr, n, wait, ev);
}

// Work-group limits put in place of the device's: the kernel's and the device's
// group size, and the device's per-dimension sizes.
size_t g_groupLimit = 0;
// Limits for the X, Y and Z dimensions. They apply only while g_groupLimit is nonzero.
size_t g_itemLimits[3] = {0, 0, 0};
// Maps each kernel handle to its name at creation. A reused handle is overwritten by the next
// creation, and this map is not cleared in TearDown.
std::map<cl_kernel, std::string> g_kernelNames;
std::vector<std::string> g_overLimit;  // launches past the limits
// Names of every kernel launched, checked after a run to prove that the limits applied to those
// kernels.
std::set<std::string> g_launched;

// Records the name even when the real creation fails.
cl_kernel createKernel(cl_program p, const char* name, cl_int* err) {
    cl_kernel k = g_real.clCreateKernel(p, name, err);
    g_kernelNames[k] = name;
    return k;
}

// While limits are set, answers the maximum group size and the per-dimension item sizes from the
// globals, provided the caller's buffer fits. Any other query, or no limit, goes to the real
// device. The returned-size pointer is not written on the faked path.
cl_int deviceInfo(cl_device_id d, cl_device_info what, size_t size, void* value, size_t* ret) {
    if (g_groupLimit != 0 && what == CL_DEVICE_MAX_WORK_GROUP_SIZE && size >= sizeof(size_t) && value != nullptr) {
        *static_cast<size_t*>(value) = g_groupLimit;
        return CL_SUCCESS;
    }
    // The item-size answer needs room for all three size_t values.
    if (g_groupLimit != 0 && what == CL_DEVICE_MAX_WORK_ITEM_SIZES && size >= sizeof(g_itemLimits) && value != nullptr) {
        std::memcpy(value, g_itemLimits, sizeof(g_itemLimits));
        return CL_SUCCESS;
    }
    return g_real.clGetDeviceInfo(d, what, size, value, ret);
}

// Reports g_groupLimit as the kernel's own group size, so the kernel limit and the device limit
// agree.
cl_int kernelGroupInfo(cl_kernel k, cl_device_id d, cl_kernel_work_group_info what, size_t size, void* value,
                       size_t* ret) {
    if (g_groupLimit != 0 && what == CL_KERNEL_WORK_GROUP_SIZE && size >= sizeof(size_t) && value != nullptr) {
        *static_cast<size_t*>(value) = g_groupLimit;
        return CL_SUCCESS;
    }
    return g_real.clGetKernelWorkGroupInfo(k, d, what, size, value, ret);
}

// Records every launch by name. With an explicit local size and limits set, it flags a launch
// whose product exceeds the group limit or whose single dimension exceeds its item limit. For
// group 32 with items {8,8,4}, (8,2,2) passes and (4,4,4) is flagged. The launch is forwarded
// either way, so flagged launches still run.
cl_int enqueueKernel(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t* offset, const size_t* global,
                     const size_t* local, cl_uint n, const cl_event* wait, cl_event* ev) {
    const std::string name = g_kernelNames.count(k) ? g_kernelNames[k] : "?";
    g_launched.insert(name);
    if (local != nullptr && g_groupLimit != 0) {
        size_t product = 1;
        bool over = false;
        std::string shape;
        for (cl_uint i = 0; i < dims; ++i) {
            product *= local[i];
            over = over || local[i] > g_itemLimits[i];
            shape += (i ? "," : "") + std::to_string(local[i]);
        }
        if (over || product > g_groupLimit) g_overLimit.push_back(name + " (" + shape + ")");
    }
    return g_real.clEnqueueNDRangeKernel(q, k, dims, offset, global, local, n, wait, ev);
}

// Installs a copy of the real entry points with seven functions replaced, so every OpenCL call the
// library makes passes through the wrappers above. The real table is copied first, so each wrapper
// can forward to it. TearDown clears the replacement and the injected state between tests.
class Injected : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(MNN::OpenCL::openclSymbols(), nullptr);
        g_real = *MNN::OpenCL::openclSymbols();
        g_fake = g_real;
        g_fake.clCreateProgramWithSource = createProgram;
        g_fake.clBuildProgram = buildProgram;
        g_fake.clEnqueueWriteBuffer = writeBuffer;
        g_fake.clCreateKernel = createKernel;
        g_fake.clGetDeviceInfo = deviceInfo;
        g_fake.clGetKernelWorkGroupInfo = kernelGroupInfo;
        g_fake.clEnqueueNDRangeKernel = enqueueKernel;
        MNN::OpenCL::setOpenCLSymbols(&g_fake);
    }
    void TearDown() override {
        MNN::OpenCL::setOpenCLSymbols(nullptr);
        g_broken.clear();
        g_breakKernel.clear();
        g_failWriteBytes = 0;
        g_groupLimit = 0;
        g_overLimit.clear();
        g_launched.clear();
    }
    // Looks only at the first 3-D placement and reports whether it ran on the main backend. It
    // returns false when there is none.
    static bool nativeRan(const Outcome& o) {
        for (const auto& p : o.placements)
            if (is3D(p)) return p.onMain;
        return false;
    }
};

// For each case, one kernel's source is made unbuildable. The op must leave the native path, still
// produce a result within tolerance, and print a "failed to build" notice. g_breakKernel is
// overwritten for each case.
TEST_F(Injected, KernelThatDoesNotBuildRunsOnTheCpu) {
    struct Case {
        const char* fixture;
        const char* kernel;
    } cases[] = {{"conv_k3s2_c4to8", "conv_3d_buf_opt"}, {"deconv_k2s2_c8to4", "deconv_3d_buf_nchw"}};
    for (const Case& c : cases) {
        g_breakKernel = c.kernel;
        const Fixture f = fixture(c.fixture);
        testing::internal::CaptureStdout();
        const Outcome o = runFixture(f);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(nativeRan(o)) << c.fixture;
        EXPECT_LE(o.worst, f.maxError) << c.fixture << "\n" << printed;
        EXPECT_NE(printed.find("failed to build"), std::string::npos) << printed;
    }
}

// Fails the single write whose size matches the weight buffer. The exact error line must be
// printed, the last-error record must hold CL_OUT_OF_RESOURCES, and the op must still produce a
// correct result off the native path.
TEST_F(Injected, FailedWeightUploadIsReportedAndRunsOnTheCpu) {
    struct Case {
        const char* fixture;
        size_t weightBytes;  // packed at 32-bit floats
        const char* line;
    } cases[] = {
        {"conv_k3s2_c4to8", 2u * 1 * 27 * 16 * 4, "CL ERROR CODE : -5, info:write Conv3D weight buffer \n"},
        {"deconv_k2s2_c8to4", 1u * 2 * 8 * 16 * 4, "CL ERROR CODE : -5, info:write Deconv3D weight buffer \n"},
    };
    for (const Case& c : cases) {
        g_failWriteBytes = c.weightBytes;
        // Cleared before each case, so the check below sees only this case's error.
        velor_mnn_clear_last_cl_error();
        const Fixture f = fixture(c.fixture);
        testing::internal::CaptureStdout();
        const Outcome o = runFixture(f);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        EXPECT_EQ(velor_mnn_get_last_cl_error(), CL_OUT_OF_RESOURCES);
        EXPECT_FALSE(nativeRan(o)) << c.fixture;
        EXPECT_LE(o.worst, f.maxError) << c.fixture;
    }
    // Cleared at the end, so tests after this one do not see the error.
    velor_mnn_clear_last_cl_error();
}

// Small work-group limits: every launch of a U-Net (split layer norms included)
// stays within them, and the result does not change.
TEST_F(Injected, EveryLaunchFitsSmallWorkGroupLimits) {
    // Runs the model under three group limits with the same item limits. Each run must match the
    // reference and launch nothing past the limits.
    const Fixture f = fixture("phantom_unet_tile");
    struct Case {
        size_t group;
        size_t items[3];
    } cases[] = {{8, {8, 8, 4}}, {32, {8, 8, 4}}, {64, {8, 8, 4}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        g_groupLimit = c.group;
        std::memcpy(g_itemLimits, c.items, sizeof(g_itemLimits));
        // The recorded launches are reset for each case, so each limit is judged on its own run.
        g_overLimit.clear();
        g_launched.clear();
        const Outcome o = runFixture(f);
        EXPECT_LE(o.worst, f.maxError);
        EXPECT_TRUE(g_overLimit.empty()) << g_overLimit.size() << " launches past the limits, first "
                                         << (g_overLimit.empty() ? "" : g_overLimit[0]);
        // Every one of these kernels must have launched, so the limit check covered the
        // convolution, the transposed convolution and the three split layer-norm passes.
        for (const char* k : {"conv_3d_buf_opt", "deconv_3d_buf_nchw", "layernorm_split_stats",
                              "layernorm_split_finalize", "layernorm_split_norm"}) {
            EXPECT_TRUE(g_launched.count(k)) << k;
        }
    }
}

}  // namespace
