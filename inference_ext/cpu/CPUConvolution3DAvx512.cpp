// AVX-512 body of the CPU 3D convolutions (16-float vectors); compiled with -mavx512f.
#include <immintrin.h>

#include "inference_ext/cpu/CPUConvolution3DBody.hpp"

namespace MNN {
namespace conv3d {
namespace detail {
namespace {

struct Avx512Vec {
    using reg = __m512;
    static constexpr int L = 16;
    static constexpr int NV = 3;
    static constexpr int R = 8;
    static reg load(const float* p) { return _mm512_loadu_ps(p); }
    static reg set1(float v) { return _mm512_set1_ps(v); }
    static reg fma(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
    static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
};

}  // namespace

BodyInfo bodyAvx512() { return {&rows<Avx512Vec>, Avx512Vec::R, Avx512Vec::L, Avx512Vec::NV}; }

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN
