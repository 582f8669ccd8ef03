// Hot loops of the CPU ops, one table per instruction set, chosen once at run time.
#pragma once

#include <algorithm>
#include <cstdint>

namespace MNN {

struct CPUKernels {
    // dst[i] = src[i] >= 0 ? src[i] : slope * src[i]
    void (*leakyRelu)(float* dst, const float* src, int64_t n, float slope);
    // dst[i] = src[i] * s + b
    void (*scaleBias)(float* dst, const float* src, int64_t n, float s, float b);
    // Sum of src[0 .. n-1] (float blocks added in double).
    double (*sum)(const float* src, int64_t n);
    // Sum of (src[i] - mean)^2 (float blocks added in double).
    double (*sumSquaredDiff)(const float* src, int64_t n, float mean);
    // dst[i] = (src[i] - mean) * rstd, then * gamma[i] + beta[i] when gamma is given.
    void (*normalize)(float* dst, const float* src, int64_t n, float mean, float rstd, const float* gamma,
                      const float* beta);
    // Columns [n0, n1) of C (M rows, row stride ldc) = A B (+ bias[m]), where
    // A is M x K (row stride lda) or, transposed, K x M (row stride lda), and
    // B is K rows of stride ldb.
    void (*gemm)(const float* A, int64_t lda, bool transA, int64_t M, int64_t K, const float* B, int64_t ldb,
                 float* C, int64_t ldc, int64_t n0, int64_t n1, const float* bias);
};

// The table for this processor (AVX2 + FMA when present, else the scalar one).
const CPUKernels& cpuKernels();
// The scalar table, always available (the reference for the vector bodies).
const CPUKernels& cpuKernelsScalar();
// The AVX2 + FMA table (CPUKernels_avx2.cpp); only for processors that run it.
const CPUKernels& cpuKernelsAvx2();

}  // namespace MNN
