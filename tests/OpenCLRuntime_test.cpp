// The OpenCL runtime on PoCL: device choice, kernel builder, local sizes and the tuning records.
#include "opencl/OpenCLRuntime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "opencl/OpenCLProgramMap.hpp"
#include "opencl/OpenCLTuning.hpp"

namespace {

using namespace MNN::OpenCL;

const int kBufferFast = GPU_MEMORY_BUFFER | GPU_TUNE_FAST;

TEST(GpuOnly, CpuDeviceIsNotTakenByDefault) {
    // The default runtime is expected to refuse a CPU-only device, unless that environment
    // variable allows one.
    if (allowCpuDevice()) GTEST_SKIP() << "MNN_OPENCL_ALLOW_CPU_DEVICE is set";
    OpenCLRuntime rt(PRECISION_HIGH, kBufferFast, nullptr);
    EXPECT_TRUE(rt.isCreateError());
    EXPECT_NE(rt.createError().find("no GPU device"), std::string::npos) << rt.createError();
}

TEST(Runtime, StartsOnTheDefaultDevice) {
    OpenCLRuntime rt(PRECISION_LOW, kBufferFast, nullptr);
    ASSERT_FALSE(rt.isCreateError()) << rt.createError();
    EXPECT_NE(rt.context(), nullptr);
    EXPECT_NE(rt.commandQueue(), nullptr);
    EXPECT_GE(rt.maxWorkGroupSize(), 1u);
    EXPECT_GT(rt.maxAllocSize(), 0u);
    // Without half support a Low request is served at High precision.
    if (!rt.isSupportedFP16()) {
        EXPECT_EQ(rt.precision(), PRECISION_HIGH);
    }
    EXPECT_EQ(rt.memObject(), BUFFER);
    EXPECT_EQ(rt.tuneLevel(), TUNE_FAST);
}

TEST(Runtime, OutOfRangeSelectionCannotStart) {
    struct Case {
        int platform, device;
    } cases[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -3}, {1000, 1000}};
    // Every negative or too-large platform or device index must fail with an out-of-range message.
    for (const auto& c : cases) {
        DeviceSelection sel;
        sel.platformId = c.platform;
        sel.deviceId = c.device;
        OpenCLRuntime rt(PRECISION_HIGH, kBufferFast, &sel);
        EXPECT_TRUE(rt.isCreateError()) << c.platform << "," << c.device;
        EXPECT_NE(rt.createError().find("out of range"), std::string::npos) << rt.createError();
    }
}

TEST(Runtime, GpuModeBits) {
    struct Case {
        int mode;
        TuneLevel tune;
        GpuMemObject mem;
    } cases[] = {{80, TUNE_FAST, BUFFER}, {65, TUNE_NONE, BUFFER}, {72, TUNE_NORMAL, BUFFER},
                 {68, TUNE_WIDE, BUFFER}, {66, TUNE_HEAVY, BUFFER}, {16, TUNE_FAST, IMAGE},
                 {64, TUNE_FAST, BUFFER}, {128 | 1, TUNE_NONE, IMAGE}};
    // Modes 16 and 64 both give TUNE_FAST. Among these cases, only modes that include 64 select
    // buffer memory.
    for (const auto& c : cases) {
        EXPECT_EQ(tuneLevelOf(c.mode), c.tune) << c.mode;
        EXPECT_EQ(memObjectOf(c.mode), c.mem) << c.mode;
    }
}

TEST(Runtime, PrecisionMacros) {
    const std::string high = OpenCLRuntime::precisionOptions(PRECISION_HIGH);
    // The trailing space makes the search match the value float exactly, not a longer name that
    // starts with it.
    EXPECT_NE(high.find("-DFLOAT=float "), std::string::npos);
    EXPECT_EQ(high.find("MNN_SUPPORT_FP16"), std::string::npos);
    for (int p : {PRECISION_NORMAL, PRECISION_LOW}) {
        const std::string half = OpenCLRuntime::precisionOptions(p);
        EXPECT_NE(half.find("-DFLOAT=half "), std::string::npos);
        EXPECT_NE(half.find("-DMNN_SUPPORT_FP16"), std::string::npos);
        for (const char* m : {"FLOAT4=", "COMPUTE_FLOAT=", "COMPUTE_FLOAT4=", "CONVERT_COMPUTE_FLOAT=",
                              "CONVERT_COMPUTE_FLOAT4=", "CONVERT_FLOAT=", "CONVERT_FLOAT4="}) {
            EXPECT_NE(half.find(std::string("-D") + m), std::string::npos) << m;
        }
    }
    // Normal and Low both store values as half; Normal computes in float and Low computes in half.
    EXPECT_NE(OpenCLRuntime::precisionOptions(PRECISION_NORMAL).find("-DCOMPUTE_FLOAT=float "), std::string::npos);
    EXPECT_NE(OpenCLRuntime::precisionOptions(PRECISION_LOW).find("-DCOMPUTE_FLOAT=half "), std::string::npos);
}

TEST(Runtime, ProgramsCarryTheirDigests) {
    ASSERT_FALSE(MNN::OpenCLProgramMap.empty());
    // Every program source must have a matching digest of 32 lowercase hexadecimal characters.
    for (const auto& entry : MNN::OpenCLProgramMap) {
        auto md5 = MNN::OpenCLProgramMd5Map.find(entry.first);
        ASSERT_NE(md5, MNN::OpenCLProgramMd5Map.end()) << entry.first;
        EXPECT_EQ(md5->second.size(), 32u);
        EXPECT_EQ(md5->second.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(Runtime, BuildsKernelsAndRefusesUnknownOnes) {
    OpenCLRuntime rt(PRECISION_HIGH, kBufferFast, nullptr);
    ASSERT_FALSE(rt.isCreateError()) << rt.createError();
    // Empty options with the runtime's own precision give the plain build of the kernel.
    auto kernel = rt.buildKernel("unary_buf", "relu_buf", {}, rt.precision());
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->name(), "relu_buf");
    EXPECT_GE(rt.getMaxWorkGroupSize(kernel), 1u);
    EXPECT_LE(rt.getMaxWorkGroupSize(kernel), rt.maxWorkGroupSize());
    // Build failures print to stdout; the capture hides that output and is then discarded.
    testing::internal::CaptureStdout();
    EXPECT_EQ(rt.buildKernel("no_such_program", "k", {}, rt.precision()), nullptr);
    EXPECT_EQ(rt.buildKernel("unary_buf", "no_such_kernel", {}, rt.precision()), nullptr);
    // A program that does not compile with the given options yields no kernel.
    EXPECT_EQ(rt.buildKernel("unary_buf", "relu_buf", {"-DFLOAT=no_such_type"}, rt.precision()), nullptr);
    testing::internal::GetCapturedStdout();
}

TEST(LocalSize, FitsEveryLimit) {
    struct Case {
        std::vector<uint32_t> local;
        uint32_t maxGroup;
        std::vector<uint32_t> items, expected;
    } cases[] = {
        {{16, 1, 8}, 128, {1024, 1024, 1024}, {16, 1, 8}},
        {{16, 1, 8}, 64, {1024, 1024, 1024}, {16, 1, 4}},
        {{16, 4, 8}, 32, {1024, 1024, 1024}, {8, 4, 1}},
        {{16, 1, 8}, 256, {8, 1024, 4}, {8, 1, 4}},
        {{64, 64}, 1, {1024, 1024}, {1, 1}},
        {{0, 3, 1}, 256, {1024, 1024, 1024}, {1, 3, 1}},
    };
    // Expected results: each dimension is capped by its item limit and turned from 0 to 1, then
    // the last dimension shrinks first until the product fits. Example: {16,4,8} at 32 goes to
    // {8,4,1}, a product of 32; items {8,1024,4} cap {16,1,8} to {8,1,4}.
    for (const auto& c : cases) EXPECT_EQ(fitLocalSize(c.local, c.maxGroup, c.items), c.expected);
}

TEST(LocalSize, DefaultAndCandidatesStayWithinLimits) {
    const std::vector<uint32_t> items{16, 8, 4};
    for (const auto& global : std::vector<std::vector<uint32_t>>{{1, 1, 1}, {7, 300, 5}, {1000, 3}, {2, 2, 1000}}) {
        for (uint32_t maxGroup : {1u, 48u, 256u}) {
            for (TuneLevel level : {TUNE_NONE, TUNE_FAST, TUNE_NORMAL, TUNE_WIDE, TUNE_HEAVY}) {
                // Each candidate at every level must fit both the per-dimension item limits and
                // maxGroup, including maxGroup 1 and global sizes smaller than the limits.
                for (const auto& c : tuneCandidates(global, maxGroup, items, level)) {
                    uint64_t p = 1;
                    for (size_t i = 0; i < c.size(); ++i) {
                        EXPECT_LE(c[i], items[i]);
                        p *= c[i];
                    }
                    EXPECT_LE(p, maxGroup);
                }
            }
        }
    }
    // Each global size is rounded up to a multiple of its local size: 10 becomes 12 for 4, 7 stays
    // 7 for 1, and 3 becomes 4 for 2.
    EXPECT_EQ(roundUpGlobal({10, 7, 3}, {4, 1, 2}), (std::vector<uint32_t>{12, 7, 4}));
}

// Runs relu over a small buffer so that the tuner has a launch to time.
class Tuned : public ::testing::Test {
protected:
    void SetUp() override {
        // Normal tuning, so localWS2DDefault times candidates and records the one it picks.
        rt.reset(new OpenCLRuntime(PRECISION_HIGH, GPU_MEMORY_BUFFER | GPU_TUNE_NORMAL, nullptr));
        ASSERT_FALSE(rt->isCreateError()) << rt->createError();
        kernel = rt->buildKernel("unary_buf", "relu_buf", {}, PRECISION_HIGH);
        ASSERT_NE(kernel, nullptr);
        const OpenCLSymbols* s = openclSymbols();
        cl_int err = CL_SUCCESS;
        // 4096 floats, matching the count passed as argument 4.
        buf = s->clCreateBuffer(rt->context(), CL_MEM_READ_WRITE, 4096 * sizeof(float), nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        int n = 1024, count = 4096;
        float slope = 0.f;
        s->clSetKernelArg(kernel->get(), 0, sizeof(int), &n);
        // The same buffer is passed as both argument 1 and argument 2.
        s->clSetKernelArg(kernel->get(), 1, sizeof(cl_mem), &buf);
        s->clSetKernelArg(kernel->get(), 2, sizeof(cl_mem), &buf);
        s->clSetKernelArg(kernel->get(), 3, sizeof(float), &slope);
        s->clSetKernelArg(kernel->get(), 4, sizeof(int), &count);
    }
    void TearDown() override {
        // Released only if SetUp got far enough to create it.
        if (buf != nullptr) openclSymbols()->clReleaseMemObject(buf);
    }
    std::unique_ptr<OpenCLRuntime> rt;
    std::shared_ptr<KernelWrap> kernel;
    cl_mem buf = nullptr;
};

TEST_F(Tuned, TuningIsRecordedAndSurvivesTheCache) {
    const std::vector<uint32_t> gws{1024, 1};
    auto chosen = localWS2DDefault(gws, rt->getMaxWorkGroupSize(kernel), rt.get(), "relu_buf", kernel,
                                   rt->tuneLevel(), "unary_buf");
    // One tuned launch gives exactly one record, holding the chosen local size; nothing has been
    // loaded from a cache yet.
    ASSERT_EQ(rt->tuneMap().size(), 1u);
    EXPECT_EQ(rt->tuneMap().begin()->second.local, chosen);
    EXPECT_EQ(rt->loadedTuneRecords(), 0u);

    std::vector<uint8_t> data = rt->makeCache();
    // The cache is carried over to a second runtime that does not tune.
    OpenCLRuntime other(PRECISION_HIGH, GPU_MEMORY_BUFFER | GPU_TUNE_NONE, nullptr);
    ASSERT_TRUE(other.setCache(data.data(), data.size()));
    EXPECT_EQ(other.loadedTuneRecords(), 1u);
    // A recorded choice is used even when the level does not tune.
    EXPECT_EQ(localWS2DDefault(gws, rt->getMaxWorkGroupSize(kernel), &other, "relu_buf", nullptr, other.tuneLevel(),
                               "unary_buf"),
              chosen);
    // Saving the loaded records gives the same bytes back, so a load and save round trip loses
    // nothing.
    EXPECT_EQ(other.makeCache(), data);
}

TEST_F(Tuned, NoTuningLeavesNoRecord) {
    OpenCLRuntime plain(PRECISION_HIGH, GPU_MEMORY_BUFFER | GPU_TUNE_NONE, nullptr);
    // With TUNE_NONE the local size is chosen without timing, and no record is kept.
    localWS2DDefault({1024, 1}, 64, &plain, "relu_buf", kernel, plain.tuneLevel(), "unary_buf");
    EXPECT_TRUE(plain.tuneMap().empty());
}

TEST_F(Tuned, CorruptCacheIsIgnoredWithANotice) {
    localWS2DDefault({1024, 1}, 64, rt.get(), "relu_buf", kernel, rt->tuneLevel(), "unary_buf");
    const std::vector<uint8_t> good = rt->makeCache();
    std::vector<uint8_t> wrongDevice = good;
    wrongDevice[16] ^= 0x20;  // first letter of the device name
    std::vector<uint8_t> trailing = good;
    // One extra byte after the last record.
    trailing.push_back(0);
    std::vector<uint8_t> zeroLocal = good;
    // Zeroes the four bytes that start twelve from the end, so the length is unchanged and only
    // the content differs.
    std::fill(zeroLocal.end() - 12, zeroLocal.end() - 8, 0);
    // Each of these must be refused: empty data, a short magic, one byte missing, a trailing byte,
    // another device name, and the zeroed field.
    const std::vector<std::vector<uint8_t>> bad = {
        {}, {'K', 'V', 'X'}, std::vector<uint8_t>(good.begin(), good.end() - 1), trailing, wrongDevice, zeroLocal,
    };
    for (const auto& data : bad) {
        OpenCLRuntime other(PRECISION_HIGH, kBufferFast, nullptr);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(other.setCache(data.data(), data.size()));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("OpenCL tuning cache ignored"), std::string::npos);
        // A refused cache loads nothing, not even records that came before the bad part.
        EXPECT_TRUE(other.tuneMap().empty());
    }
}

}  // namespace
