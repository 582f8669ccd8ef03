// The split path of the OpenCL layer norm through its execution: numerics, scratch growth, failed scratch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "core/TensorUtils.hpp"
#include "opencl/OpenCLBackend.hpp"
#include "opencl/execution/ElementwiseBufExecution.hpp"
#include "tests/mnn_test_models.hpp"

namespace {

using namespace MNN;
using namespace MNN::OpenCL;
using mnntest::OpSpec;

// A layer norm over the last axis of (1, rows, inside).
std::vector<uint8_t> layerNormNet(int inside, bool gammaBeta) {
    // The axis list {2} is the last axis of the 3-D input; gamma and beta follow index patterns
    // that the numerics test recomputes in its reference.
    OpSpec ln{OpType_LayerNorm, {0}, {1}, OpParameter_LayerNorm, [inside, gammaBeta](flatbuffers::FlatBufferBuilder& f) {
                  auto axis = f.CreateVector(std::vector<int>{2});
                  std::vector<float> g(inside), b(inside);
                  for (int i = 0; i < inside; ++i) {
                      // Gamma cycles 0.5, 1.0, 1.5 and beta 0, 0.25, 0.5, 0.75 along the row.
                      g[i] = 0.5f + (i % 3) * 0.5f;
                      b[i] = (i % 4) * 0.25f;
                  }
                  auto gv = f.CreateVector(g);
                  auto bv = f.CreateVector(b);
                  LayerNormBuilder lb(f);
                  lb.add_axis(axis);
                  lb.add_epsilon(1e-5f);
                  // Without gammaBeta the vectors are still built but never attached, so the op
                  // carries no gamma or beta.
                  if (gammaBeta) {
                      lb.add_gamma(gv);
                      lb.add_beta(bv);
                  }
                  return lb.Finish().Union();
              }};
    // The input is declared as 1 x 4 x inside; the tests resize the execution to other shapes
    // directly, so only the op's parameters matter there.
    return mnntest::buildNet({mnntest::inputOp(0, {1, 4, inside}), ln}, 2, 1);
}
// Small buffers (the scratch records) created since the last reset, by size.
OpenCLSymbols g_real, g_fake;
// Filled by createBuffer and cleared by each test before the step it measures.
std::vector<size_t> g_small;
// Request size that createBuffer refuses; TearDown sets it back to 0.
size_t g_failSize = 0;

// Replaces clCreateBuffer in the symbol table: it records every request below 4096 bytes,
// including one it then fails, and for the size in g_failSize reports
// CL_MEM_OBJECT_ALLOCATION_FAILURE and returns null; all other requests go to the real entry
// point.
cl_mem createBuffer(cl_context c, cl_mem_flags flags, size_t size, void* host, cl_int* err) {
    if (size < 4096) g_small.push_back(size);
    if (size == g_failSize) {
        if (err != nullptr) *err = CL_MEM_OBJECT_ALLOCATION_FAILURE;
        return nullptr;
    }
    return g_real.clCreateBuffer(c, flags, size, host, err);
}

class SplitExecution : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument 0 keeps any value already set in the environment.
        setenv("MNN_OPENCL_ALLOW_CPU_DEVICE", "1", 0);
        ASSERT_NE(openclSymbols(), nullptr);
        // The fake table is a copy of the real one with only clCreateBuffer replaced, installed
        // before the runtime and backend exist so their buffer creation goes through the hook.
        g_real = *openclSymbols();
        g_fake = g_real;
        g_fake.clCreateBuffer = createBuffer;
        setOpenCLSymbols(&g_fake);
        runtime = std::make_shared<OpenCLRuntime>(PRECISION_HIGH, GPU_MEMORY_BUFFER | GPU_TUNE_NONE, nullptr);
        // Without a usable device the test is skipped rather than failed.
        if (runtime->isCreateError()) GTEST_SKIP() << runtime->createError();
        backend = std::make_unique<OpenCLBackend>(runtime, PRECISION_HIGH);
    }
    void TearDown() override {
        // Tensors go first, then backend and runtime, and the hook is uninstalled only after the
        // objects created through it are gone; the globals are reset for the next test.
        tensors.clear();
        backend.reset();
        runtime.reset();
        setOpenCLSymbols(nullptr);
        g_small.clear();
        g_failSize = 0;
    }
    // Each tensor is owned by the fixture, shaped in Caffe layout and given a dynamic device
    // buffer by the backend.
    Tensor* tensor(std::vector<int> shape) {
        tensors.emplace_back(new Tensor(3, Tensor::CAFFE));
        Tensor* t = tensors.back().get();
        TensorUtils::setShape(t, shape);
        EXPECT_TRUE(backend->onAcquireBuffer(t, Backend::DYNAMIC));
        return t;
    }
    std::shared_ptr<OpenCLRuntime> runtime;
    std::unique_ptr<OpenCLBackend> backend;
    std::vector<std::unique_ptr<Tensor>> tensors;
};

TEST_F(SplitExecution, NormalisesLongRowsWithGammaAndBeta) {
    // 65540 elements per row is a multiple of 4 long enough to split, giving 9 chunks whose last
    // holds a single vector.
    const int rows = 4, inside = 65540;
    const auto net = layerNormNet(inside, true);
    const Op* op = GetNet(net.data())->oplists()->Get(1);
    Tensor* in = tensor({1, rows, inside});
    Tensor* out = tensor({1, rows, inside});
    std::unique_ptr<Execution> e(createLayerNormBuf({in}, {out}, op, backend.get()));
    ASSERT_NE(e, nullptr);
    std::mt19937 gen(3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(rows) * inside);
    // Each row is offset by 1000 times its index, so mixing statistics between rows would move
    // results far past the tolerance.
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i / inside) * 1000.0f + noise(gen);
    const OpenCLSymbols* s = openclSymbols();
    ASSERT_EQ(s->clEnqueueWriteBuffer(runtime->commandQueue(), openCLBuffer(in), CL_TRUE, 0, x.size() * 4, x.data(), 0,
                                      nullptr, nullptr),
              CL_SUCCESS);
    ASSERT_EQ(e->onResize({in}, {out}), NO_ERROR);
    ASSERT_EQ(e->onExecute({in}, {out}), NO_ERROR);
    std::vector<float> y(x.size());
    ASSERT_EQ(s->clEnqueueReadBuffer(runtime->commandQueue(), openCLBuffer(out), CL_TRUE, 0, y.size() * 4, y.data(), 0,
                                     nullptr, nullptr),
              CL_SUCCESS);
    int bad = 0;
    for (int r = 0; r < rows; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < inside; ++i) mean += x[r * inside + i];
        mean /= inside;
        for (int i = 0; i < inside; ++i) var += (x[r * inside + i] - mean) * (x[r * inside + i] - mean);
        var /= inside;
        for (int i = 0; i < inside; ++i) {
            // Reference in double with the population variance, epsilon 1e-5 and the gamma and
            // beta patterns of layerNormNet.
            const double want = (x[r * inside + i] - mean) / std::sqrt(var + 1e-5) * (0.5 + (i % 3) * 0.5) + (i % 4) * 0.25;
            // The negated comparison also counts NaN as bad; only the first five failures are
            // printed, but bad counts all of them.
            if (!(std::fabs(y[r * inside + i] - want) <= 2e-3) && bad++ < 5)
                ADD_FAILURE() << "row " << r << " element " << i << " got " << y[r * inside + i] << " want " << want;
        }
    }
    EXPECT_EQ(bad, 0);
}

// Scratch is reused when a new shape needs no more and created again only when it grows: 4 rows of
// 65536 need 4*8*12 = 384 bytes of chunk records and 4*8 = 32 of row records; 2 rows fit in these;
// 8 rows of 131072, 16 chunks each, need 1536 and 64; going back to 4 rows creates nothing.
TEST_F(SplitExecution, ScratchGrowsAndNeverShrinks) {
    const auto net = layerNormNet(65536, false);
    const Op* op = GetNet(net.data())->oplists()->Get(1);
    Tensor* small = tensor({1, 4, 65536});
    Tensor* fewer = tensor({1, 2, 65536});
    Tensor* large = tensor({1, 8, 131072});
    // The execution is created for one shape and resized to the others; input and output are the
    // same tensor.
    std::unique_ptr<Execution> e(createLayerNormBuf({small}, {small}, op, backend.get()));
    ASSERT_NE(e, nullptr);
    struct Step {
        Tensor* t;
        std::vector<size_t> created;  // scratch sizes: chunk records, row records
    } steps[] = {
        {small, {4 * 8 * 12, 4 * 8}},
        {fewer, {}},
        {large, {8 * 16 * 12, 8 * 8}},
        {small, {}},
    };
    for (const Step& st : steps) {
        g_small.clear();
        EXPECT_EQ(e->onResize({st.t}, {st.t}), NO_ERROR);
        EXPECT_EQ(g_small, st.created) << st.t->length(1) << " x " << st.t->length(2);
    }
}

TEST_F(SplitExecution, FailedScratchIsOutOfMemoryAndRetried) {
    const auto net = layerNormNet(65536, false);
    const Op* op = GetNet(net.data())->oplists()->Get(1);
    Tensor* t = tensor({1, 4, 65536});
    std::unique_ptr<Execution> e(createLayerNormBuf({t}, {t}, op, backend.get()));
    ASSERT_NE(e, nullptr);
    // 384 bytes is the chunk-record scratch for 4 rows of 8 chunks, so exactly that request fails.
    g_failSize = 4 * 8 * 12;
    testing::internal::CaptureStdout();
    // The failed scratch turns into OUT_OF_MEMORY from onResize, and a message is printed on
    // standard output.
    EXPECT_EQ(e->onResize({t}, {t}), OUT_OF_MEMORY);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("info:create LayerNorm split scratch buffer"), std::string::npos) << printed;
    // Nothing was kept, so the next encode allocates again.
    g_failSize = 0;
    g_small.clear();
    EXPECT_EQ(e->onResize({t}, {t}), NO_ERROR);
    // Both buffers are requested again, chunk records first, so nothing was kept from the failed
    // attempt.
    EXPECT_EQ(g_small, (std::vector<size_t>{4 * 8 * 12, 4 * 8}));
}

// Run in its own process with MNN_LAYERNORM_NOSPLIT=1: the single kernel, no scratch at all.
TEST_F(SplitExecution, SwitchedOffMakesNoScratch) {
    const char* v = std::getenv("MNN_LAYERNORM_NOSPLIT");
    // The same leading-'1' rule as the switch itself; without it the test is skipped.
    if (v == nullptr || v[0] != '1') GTEST_SKIP() << "needs MNN_LAYERNORM_NOSPLIT=1";
    const auto net = layerNormNet(65536, true);
    const Op* op = GetNet(net.data())->oplists()->Get(1);
    Tensor* t = tensor({1, 4, 65536});
    std::unique_ptr<Execution> e(createLayerNormBuf({t}, {t}, op, backend.get()));
    ASSERT_NE(e, nullptr);
    g_small.clear();
    EXPECT_EQ(e->onResize({t}, {t}), NO_ERROR);
    // No request below 4096 bytes during resize means no scratch was made.
    EXPECT_TRUE(g_small.empty());
}

}  // namespace
