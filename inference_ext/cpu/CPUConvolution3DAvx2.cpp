// AVX2 + FMA body of the CPU 3D convolutions (8-float vectors); compiled with -mavx2 -mfma.
#include <immintrin.h>

#include "inference_ext/cpu/CPUConvolution3DBody.hpp"

namespace MNN {
namespace conv3d {
namespace detail {
namespace {

struct Avx2Vec {
    using reg = __m256;
    static constexpr int L = 8;
    static constexpr int RV = 2;
    static constexpr int M = 6;
    static reg load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
    static reg set1(float v) { return _mm256_set1_ps(v); }
    static reg fma(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
    // a when a > b, else b (so b when either is NaN), as the instruction does.
    static reg max(reg a, reg b) { return _mm256_max_ps(a, b); }
    static reg min(reg a, reg b) { return _mm256_min_ps(a, b); }
    static reg keepLanes(reg v, int n) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(n), lane)));
    }
    static void store4(float* p, reg v, int q) {
        _mm_storeu_ps(p, q == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1));
    }
};

}  // namespace

BodyInfo bodyAvx2() { return {&piece<Avx2Vec>, Avx2Vec::RV * Avx2Vec::L, Avx2Vec::L, Avx2Vec::M}; }

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN
