// The loop bodies behind CPUKernels, written once and compiled per instruction set.
// Included inside a namespace by CPUKernels.cpp (baseline) and CPUKernels_avx2.cpp.

#include <algorithm>
#include <cstdint>

inline void leakyRelu(float* dst, const float* src, int64_t n, float slope) {
    // Written with max and min, which vectorise without trapping comparisons:
    // max(x, 0) + slope * min(x, 0) is x for x >= 0, slope * x below, NaN for NaN.
    if (slope == 0.0f) {
        // When slope is 0, one max per element replaces the max, min and multiply of the general
        // loop.
        for (int64_t i = 0; i < n; ++i) dst[i] = std::max(src[i], 0.0f);
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        const float x = src[i];
        dst[i] = std::max(x, 0.0f) + slope * std::min(x, 0.0f);
    }
}

// Each element is read before it is written, so dst may equal src, as LayerNorm's in-place store
// relies on.
inline void scaleBias(float* dst, const float* src, int64_t n, float s, float b) {
    for (int64_t i = 0; i < n; ++i) dst[i] = src[i] * s + b;
}

// Float partial sums restart every kBlock values and each block's total is added in double, which
// bounds float rounding growth. kLanes independent accumulators break the serial add chain so the
// lane loop can vectorise.
constexpr int64_t kBlock = 4096;
constexpr int kLanes = 16;

// For n = 4100: the first block has m = 4096 and runs 256 lane steps. The second has m = 4, skips
// the lane loop and adds its four values in the tail. n <= 0 returns 0.
inline double sum(const float* src, int64_t n) {
    double total = 0.0;
    for (int64_t i0 = 0; i0 < n; i0 += kBlock) {
        const int64_t m = n - i0 < kBlock ? n - i0 : kBlock;
        const float* x = src + i0;
        float acc[kLanes] = {};
        int64_t i = 0;
        for (; i + kLanes <= m; i += kLanes) {
            for (int j = 0; j < kLanes; ++j) acc[j] += x[i + j];
        }
        double s = 0.0;
        for (int j = 0; j < kLanes; ++j) s += acc[j];
        for (; i < m; ++i) s += x[i];
        total += s;
    }
    return total;
}

// Called with mean 0, this gives the plain sum of squares, which RMS LayerNorm uses. Tail
// deviations are formed in double.
inline double sumSquaredDiff(const float* src, int64_t n, float mean) {
    double total = 0.0;
    for (int64_t i0 = 0; i0 < n; i0 += kBlock) {
        const int64_t m = n - i0 < kBlock ? n - i0 : kBlock;
        const float* x = src + i0;
        float acc[kLanes] = {};
        int64_t i = 0;
        for (; i + kLanes <= m; i += kLanes) {
            for (int j = 0; j < kLanes; ++j) {
                const float d = x[i + j] - mean;
                acc[j] += d * d;
            }
        }
        double s = 0.0;
        for (int j = 0; j < kLanes; ++j) s += acc[j];
        for (; i < m; ++i) {
            const double d = static_cast<double>(x[i]) - mean;
            s += d * d;
        }
        total += s;
    }
    return total;
}

inline void normalize(float* dst, const float* src, int64_t n, float mean, float rstd, const float* gamma,
                      const float* beta) {
    // beta is read whenever gamma is non-null, so the two must be passed together.
    if (gamma == nullptr) {
        for (int64_t i = 0; i < n; ++i) dst[i] = (src[i] - mean) * rstd;
        return;
    }
    for (int64_t i = 0; i < n; ++i) dst[i] = (src[i] - mean) * rstd * gamma[i] + beta[i];
}

constexpr int64_t kCols = 32;

// Four rows of C over one block of at most kCols columns.
inline void gemmBlock(const float* A, int64_t lda, bool transA, int64_t m0, int64_t rows, int64_t K, const float* B,
                      int64_t ldb, float* C, int64_t ldc, int64_t c0, int64_t cols, const float* bias) {
    // Each accumulator row starts at its bias. Padding rows (r >= rows) start at 0 and are never
    // stored.
    float acc[4][kCols];
    for (int64_t r = 0; r < 4; ++r) {
        const float b = (r < rows && bias != nullptr) ? bias[m0 + r] : 0.0f;
        for (int64_t j = 0; j < kCols; ++j) acc[r][j] = b;
    }
    for (int64_t k = 0; k < K; ++k) {
        float a[4];
        for (int64_t r = 0; r < 4; ++r) {
            // Padding rows use 0 instead of reading A past row M. When transA is set, element (m,
            // k) lies at k * lda + m.
            a[r] = r < rows ? (transA ? A[k * lda + m0 + r] : A[(m0 + r) * lda + k]) : 0.0f;
        }
        const float* b = B + k * ldb + c0;
        // A full block uses the constant bound kCols so the inner loop has a fixed trip count. A
        // partial last block loops only to cols.
        if (cols == kCols) {
            for (int64_t r = 0; r < 4; ++r) {
                for (int64_t j = 0; j < kCols; ++j) acc[r][j] += a[r] * b[j];
            }
        } else {
            for (int64_t r = 0; r < 4; ++r) {
                for (int64_t j = 0; j < cols; ++j) acc[r][j] += a[r] * b[j];
            }
        }
    }
    // C is overwritten, not added to, and only real rows and columns are written.
    for (int64_t r = 0; r < rows; ++r) {
        float* c = C + (m0 + r) * ldc + c0;
        for (int64_t j = 0; j < cols; ++j) c[j] = acc[r][j];
    }
}

// Columns are cut into blocks of 32 and rows into groups of 4, and each block reruns the whole K
// loop. For M = 6 and [0, 40): column blocks of 32 and 8, row groups of 4 and 2. Disjoint [n0, n1)
// ranges write disjoint parts of C, so callers can split columns across threads.
inline void gemm(const float* A, int64_t lda, bool transA, int64_t M, int64_t K, const float* B, int64_t ldb, float* C,
                 int64_t ldc, int64_t n0, int64_t n1, const float* bias) {
    for (int64_t c0 = n0; c0 < n1; c0 += kCols) {
        const int64_t cols = n1 - c0 < kCols ? n1 - c0 : kCols;
        for (int64_t m0 = 0; m0 < M; m0 += 4) {
            const int64_t rows = M - m0 < 4 ? M - m0 : 4;
            gemmBlock(A, lda, transA, m0, rows, K, B, ldb, C, ldc, c0, cols, bias);
        }
    }
}
