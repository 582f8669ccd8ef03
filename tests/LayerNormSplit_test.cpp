// The split layer-norm kernels of layernorm_buf on PoCL against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "opencl/execution/LayerNormSplit.hpp"
#include "tests/opencl_conv_harness.hpp"

namespace {

using namespace convtest;

// One case: rows of inside elements drawn as mean plus noise times a unit normal; rms selects the
// RMS variant and gammaBeta the affine step.
struct SplitCase {
    const char* what;
    int rows, inside;
    float mean, noise;
    bool rms, gammaBeta;
};

// Runs the three kernels as the split encode launches them; returns the output
// and the chunk records.
std::vector<float> runSplit(const SplitCase& c, const std::vector<float>& x, const std::vector<float>& gamma,
                            const std::vector<float>& beta, float eps, std::vector<float>* chunkStats) {
    // Scratch sizes come from the same geometry the execution uses: 12 bytes per chunk per row for
    // chunk records and 8 per row for row records.
    const LayerNormSplitGeometry g = layerNormSplitGeometry(c.rows, c.inside);
    std::set<std::string> opts = {"-DSPLIT_LOCAL=256"};
    if (c.rms) opts.insert("-DRMSNORM");
    if (c.gammaBeta) opts.insert("-DGAMMA_BETA");
    auto stats = runtime()->buildKernel("layernorm_buf", "layernorm_split_stats", opts, PRECISION_HIGH);
    auto fin = runtime()->buildKernel("layernorm_buf", "layernorm_split_finalize", opts, PRECISION_HIGH);
    auto norm = runtime()->buildKernel("layernorm_buf", "layernorm_split_norm", opts, PRECISION_HIGH);
    // If any kernel fails to build, an empty result is returned, which fails the size check in the
    // caller.
    EXPECT_TRUE(stats && fin && norm);
    if (!(stats && fin && norm)) return {};
    DeviceBuffer in(x);
    DeviceBuffer out(x.size() * 4);
    DeviceBuffer chunk(g.chunkStatBytes);
    DeviceBuffer row(g.rowStatBytes);
    // Without gamma and beta, four-float placeholder buffers are made but never passed to the norm
    // kernel.
    DeviceBuffer gm(c.gammaBeta ? gamma : std::vector<float>(4));
    DeviceBuffer bt(c.gammaBeta ? beta : std::vector<float>(4));
    setArgs(stats->get(), {in, chunk, g.inside4, kSplitChunk4, g.chunks});
    // Stats runs one work-group of kSplitLocal items per chunk per row and writes chunk records;
    // finalize merges each row's chunks into its row record; norm then covers inside4 vectors per
    // row. Each launch reads what the previous one wrote, so the order is fixed.
    launch(stats->get(), {size_t(g.chunks) * kSplitLocal, size_t(c.rows)}, {size_t(kSplitLocal), 1});
    setArgs(fin->get(), {chunk, row, g.chunks, c.rows, eps});
    launch(fin->get(), {size_t(c.rows), 1}, {size_t(kSplitMergeLocal), 1});
    std::vector<Arg> nargs = {g.inside4, c.rows, in, out, row};
    if (c.gammaBeta) {
        nargs.push_back(gm);
        nargs.push_back(bt);
    }
    nargs.push_back(g.inside4);
    setArgs(norm->get(), nargs);
    launch(norm->get(), {size_t(g.inside4), size_t(c.rows)}, {size_t(kSplitLocal), 1});
    if (chunkStats != nullptr) *chunkStats = chunk.read();
    return out.read();
}

TEST(LayerNormSplitKernels, MatchTheReference) {
    if (runtime() == nullptr) GTEST_SKIP() << "no OpenCL device";
    // The 1e4 mean with unit noise checks that a small variance survives beside a large mean;
    // all-zero input has variance 0, so each output is just beta.
    const SplitCase cases[] = {
        {"32 rows of 8 chunks", 32, 65536, 0.0f, 1.0f, false, false},
        {"large mean, unit noise", 3, 65536 * 4, 1e4f, 1.0f, false, true},
        {"9 chunks, last of one vector", 2, 65540, 0.5f, 2.0f, false, true},
        {"zeros", 2, 65536, 0.0f, 0.0f, false, true},
        {"rms", 4, 65536, 0.5f, 1.0f, true, false},
        {"rms with gamma and beta", 2, 65540, 0.0f, 1.0f, true, true},
    };
    const float eps = 1e-5f;
    for (const SplitCase& c : cases) {
        // The generator is reseeded for each case, so every case draws the same reproducible
        // sequence.
        std::mt19937 gen(5);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::vector<float> x(static_cast<size_t>(c.rows) * c.inside);
        for (float& v : x) v = c.mean + c.noise * noise(gen);
        std::vector<float> gamma(c.inside), beta(c.inside);
        for (int i = 0; i < c.inside; ++i) {
            gamma[i] = 0.5f + (i % 7) * 0.25f;
            beta[i] = (i % 5) * 0.1f - 0.2f;
        }
        std::vector<float> chunks;
        const auto got = runSplit(c, x, gamma, beta, eps, &chunks);
        ASSERT_EQ(got.size(), x.size()) << c.what;
        int bad = 0;
        for (int r = 0; r < c.rows; ++r) {
            double mean = 0.0, var = 0.0;
            const float* row = x.data() + static_cast<size_t>(r) * c.inside;
            // For RMS the mean stays 0, so var becomes the mean square.
            if (!c.rms) {
                for (int i = 0; i < c.inside; ++i) mean += row[i];
                mean /= c.inside;
            }
            for (int i = 0; i < c.inside; ++i) var += (row[i] - mean) * (row[i] - mean);
            var /= c.inside;
            const double rs = 1.0 / std::sqrt(var + eps);
            for (int i = 0; i < c.inside; ++i) {
                double want = (row[i] - mean) * rs;
                if (c.gammaBeta) want = want * gamma[i] + beta[i];
                const float g = got[static_cast<size_t>(r) * c.inside + i];
                // The tolerance grows with the expected magnitude: 2e-3 times (1 + |want|).
                if (!(std::fabs(g - want) <= 2e-3 * (1.0 + std::fabs(want))) && bad++ < 5)
                    ADD_FAILURE() << c.what << ": row " << r << " element " << i << " got " << g << " want " << want;
            }
        }
        EXPECT_EQ(bad, 0) << c.what;
        // Each chunk record is three floats, the first being its element count: chunk 0 holds 2048
        // vectors, 8192 elements, and with 65540 elements the ninth holds 65540 - 8*8192 = 4.
        if (c.inside == 65540) {
            // The last chunk of each row holds one vector.
            const int nchunks = layerNormSplitGeometry(c.rows, c.inside).chunks;
            EXPECT_EQ(nchunks, 9);
            EXPECT_EQ(chunks[(nchunks - 1) * 3], 4.0f);
            EXPECT_EQ(chunks[0], 8192.0f);
        }
    }
}

}  // namespace
