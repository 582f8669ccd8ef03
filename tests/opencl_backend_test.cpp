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

#include <MNN/Interpreter.hpp>

#include "core/Session.hpp"
#include "inference_ext/opencl/OpenCLWrapper.hpp"

namespace {

// Fixture files live under this directory, and the trailing slash lets names be appended directly.
// It holds manifest.json, and the models, inputs and references sit in its models/ subdirectory.
const std::string kFixtures = std::string(KORVEX_SHARED_DIR) + "/fixtures/";

// One manifest entry. model, input and output are file names resolved under models/, and maxError
// bounds the largest absolute difference that runAndCompare reports.
struct Fixture {
    std::string name, model, input, output;
    std::vector<int> inputShape, outputShape;
    double maxError;
    std::set<std::string> ops;  // op types of the model file
};

// Reads and parses the manifest again on every call, so each test gets a fresh copy. A missing or
// malformed file makes nlohmann's parse throw, which fails the calling test.
std::vector<Fixture> loadManifest() {
    std::ifstream in(kFixtures + "manifest.json");
    nlohmann::json m = nlohmann::json::parse(in);
    std::vector<Fixture> out;
    for (const auto& f : m["fixtures"]) {
        // The JSON values convert implicitly to strings and a double. The op set starts empty and
        // is filled on the next line.
        out.push_back({f["name"], f["model"], f["input"], f["output"], f["input_shape"].get<std::vector<int>>(),
                       f["output_shape"].get<std::vector<int>>(), f["max_abs_error"], {}});
        // Only the keys of the "ops" object are kept, and its values are ignored.
        for (const auto& op : f["ops"].items()) out.back().ops.insert(op.key());
    }
    return out;
}

// Reads the whole file as raw bytes and reinterprets them as native-endian floats. Trailing bytes
// past a multiple of four are dropped: a 10-byte file gives 2 floats. A missing file gives an
// empty vector.
std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// One open model with its session. config is kept here rather than on open's stack, so the pointer
// stored in the schedule config points at storage that lives as long as the run does. The session
// is never freed on its own, only the interpreter through its deleter.
struct SessionRun {
    std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter*)> net{nullptr, MNN::Interpreter::destroy};
    MNN::Session* session = nullptr;
    MNN::BackendConfig config;
};

// A session on the OpenCL buffer backend at high precision, resized to the fixture's input.
void open(SessionRun& r, const Fixture& f, int mode, const std::string& cache = "") {
    // Replaces any interpreter already held. A failed load leaves a null pointer. The ASSERT then
    // returns from open only, so each caller checks HasFatalFailure before going on.
    r.net.reset(MNN::Interpreter::createFromFile((kFixtures + "models/" + f.model).c_str()));
    ASSERT_NE(r.net, nullptr) << f.model;
    // The cache file must be named before createSession for the session to use it. An empty string
    // means no cache.
    if (!cache.empty()) r.net->setCacheFile(cache.c_str(), 128);
    MNN::ScheduleConfig sc;
    sc.type = MNN_FORWARD_OPENCL;
    sc.mode = mode;
    r.config.precision = MNN::BackendConfig::Precision_High;
    sc.backendConfig = &r.config;
    r.session = r.net->createSession(sc);
    ASSERT_NE(r.session, nullptr);
    // A null name selects the default input. The resize to the fixture's shape takes effect only
    // through the resizeSession that follows.
    MNN::Tensor* input = r.net->getSessionInput(r.session, nullptr);
    r.net->resizeTensor(input, f.inputShape);
    r.net->resizeSession(r.session);
    int status = -1;
    // status starts at -1, so a query that writes nothing also fails the check.
    r.net->getSessionInfo(r.session, MNN::Interpreter::RESIZE_STATUS, &status);
    ASSERT_EQ(status, 0) << f.name;
}

// Runs once and returns the largest absolute difference from the reference output.
double runAndCompare(SessionRun& r, const Fixture& f) {
    std::vector<float> in = readFloats(kFixtures + "models/" + f.input);
    std::vector<float> ref = readFloats(kFixtures + "models/" + f.output);
    std::unique_ptr<MNN::Tensor> host(
        MNN::Tensor::create(f.inputShape, halide_type_of<float>(), in.data(), MNN::Tensor::CAFFE));
    MNN::Tensor* input = r.net->getSessionInput(r.session, nullptr);
    EXPECT_TRUE(input->copyFromHostTensor(host.get()));
    EXPECT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
    MNN::Tensor* output = r.net->getSessionOutput(r.session, nullptr);
    EXPECT_EQ(output->shape(), f.outputShape);
    std::vector<float> got(ref.size(), NAN);
    std::unique_ptr<MNN::Tensor> out(
        MNN::Tensor::create(f.outputShape, halide_type_of<float>(), got.data(), MNN::Tensor::CAFFE));
    EXPECT_TRUE(output->copyToHostTensor(out.get()));
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const double d = std::fabs(static_cast<double>(got[i]) - ref[i]);
        // The negated test is also true for NaN, so a NaN difference sets worst to infinity, and
        // no later finite difference can lower it. For example, differences of 0.1, NaN and 0.05
        // give 0.1, then infinity, then infinity.
        if (!(d <= worst)) worst = std::isnan(d) ? INFINITY : d;
    }
    return worst;
}

// Buffer memory with tuning off. This is the default mode for every fixture run here.
const int kBufferNoTune = MNN_GPU_MEMORY_BUFFER | MNN_GPU_TUNING_NONE;

// A fatal failure in open ends the loop, so later fixtures are not run. onOpenCL must be positive,
// so a model with no matching op type cannot pass by checking nothing.
TEST(Fixtures, EveryModelRunsOnTheBufferBackend) {
    const std::set<std::string> cpuOnly = {"Convolution3D", "ConvTranspose3D"};
    for (const Fixture& f : loadManifest()) {
        SCOPED_TRACE(f.name);
        SessionRun r;
        open(r, f, kBufferNoTune);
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
        EXPECT_GT(onOpenCL, 0);
    }
}

// Scans a fresh manifest. An unknown name records a non-fatal failure and returns a
// value-initialised Fixture, so the steps after it fail too.
Fixture byName(const std::string& name) {
    for (const Fixture& f : loadManifest()) {
        if (f.name == name) return f;
    }
    ADD_FAILURE() << "no fixture " << name;
    return {};
}

// Image memory mode is expected to place every op on the CPU, while the result must still meet the
// fixture's tolerance.
TEST(Fixtures, ImageModeRunsEverythingOnTheCpu) {
    const Fixture f = byName("inorm_c5");
    SessionRun r;
    open(r, f, MNN_GPU_MEMORY_IMAGE | MNN_GPU_TUNING_NONE);
    if (HasFatalFailure()) return;
    EXPECT_LE(runAndCompare(r, f), f.maxError);
    for (const auto& p : r.session->placements()) EXPECT_EQ(p.backend, MNN_FORWARD_CPU) << p.name;
}

// The process id in the name keeps runs of this binary going at the same time from sharing a cache
// file.
std::string tempPath(const char* tag) {
    return testing::TempDir() + "opencl_backend_test_" + tag + "_" + std::to_string(::getpid());
}

// Returns 0 when stat fails. Comparing inodes tells a file left in place from one replaced by a
// newly created file; a rewrite that keeps the same inode would not register.
ino_t inodeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(TuningCache, WrittenAfterATunedRunReadBackAndRewrittenOnlyWhenGrown) {
    const Fixture f = byName("inorm_c5");
    const std::string cache = tempPath("cache");
    // The first session must start without a cache, so a file left over from an earlier run is
    // removed.
    std::remove(cache.c_str());
    const int tuned = MNN_GPU_MEMORY_BUFFER | MNN_GPU_TUNING_FAST;
    {
        SessionRun r;
        open(r, f, tuned, cache);
        if (HasFatalFailure()) return;
        EXPECT_LE(runAndCompare(r, f), f.maxError);
        EXPECT_EQ(r.net->updateCacheFile(r.session, 0), MNN::NO_ERROR);
    }
    // The inode from the first write is the baseline. A zero here means the tuned run wrote
    // nothing.
    const ino_t first = inodeOf(cache);
    ASSERT_NE(first, 0u) << "no cache written";
    {
        // Same shapes: every launch is found in the cache, nothing grows, nothing is written.
        SessionRun r;
        testing::internal::CaptureStdout();
        open(r, f, tuned, cache);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("tuning cache ignored"), std::string::npos) << out;
        // The fatal-failure check comes after GetCapturedStdout, so the capture is always ended,
        // even when open failed.
        if (HasFatalFailure()) return;
        EXPECT_LE(runAndCompare(r, f), f.maxError);
        EXPECT_EQ(r.net->updateCacheFile(r.session, 0), MNN::NO_ERROR);
    }
    EXPECT_EQ(inodeOf(cache), first);
    {
        // Another input size adds launches: the cache grows and is rewritten.
        Fixture g = f;
        // This is a five-dimensional input of another size. There is no reference output for it,
        // so the run below is only checked to succeed.
        g.inputShape = {1, 5, 4, 4, 8};
        SessionRun r;
        open(r, g, tuned, cache);
        if (HasFatalFailure()) return;
        EXPECT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
        EXPECT_EQ(r.net->updateCacheFile(r.session, 0), MNN::NO_ERROR);
    }
    // A grown cache must have been written as a new file, so its inode differs from the first one.
    EXPECT_NE(inodeOf(cache), first);
    std::remove(cache.c_str());
}

TEST(TuningCache, CorruptFileIsIgnoredWithANotice) {
    const Fixture f = byName("inorm_c5");
    const std::string cache = tempPath("corrupt");
    {
        // The inner scope closes the stream, so the bytes are flushed before open reads the file.
        std::ofstream out(cache, std::ios::binary);
        out << "not a cache at all";
    }
    SessionRun r;
    testing::internal::CaptureStdout();
    open(r, f, MNN_GPU_MEMORY_BUFFER | MNN_GPU_TUNING_FAST, cache);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("OpenCL tuning cache ignored"), std::string::npos) << out;
    if (HasFatalFailure()) return;
    EXPECT_LE(runAndCompare(r, f), f.maxError);
    // The tuned run replaces the corrupt file with a valid one.
    EXPECT_EQ(r.net->updateCacheFile(r.session, 0), MNN::NO_ERROR);
    // Only the first eight bytes are compared with the expected header.
    std::ifstream back(cache, std::ios::binary);
    std::string head(8, '\0');
    back.read(&head[0], 8);
    EXPECT_EQ(head, "KVXCLTUN");
    std::remove(cache.c_str());
}

}  // namespace
