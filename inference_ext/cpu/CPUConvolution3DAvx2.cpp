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
    static constexpr int NV = 3;
    static constexpr int R = 4;
    static reg load(const float* p) { return _mm256_loadu_ps(p); }
    static reg set1(float v) { return _mm256_set1_ps(v); }
    static reg fma(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
    static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
};

}  // namespace

BodyInfo bodyAvx2() { return {&rows<Avx2Vec>, Avx2Vec::R, Avx2Vec::L, Avx2Vec::NV}; }

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN
