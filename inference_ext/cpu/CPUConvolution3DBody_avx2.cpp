// AVX2 + FMA body of the CPU 3D convolutions (8-float vectors); compiled with -mavx2 -mfma.
#include <immintrin.h>

#include "cpu/CPUConvolution3DVector.hpp"

namespace MNN {
namespace conv3d {
namespace detail {
namespace {

struct Avx2Vec {
    using reg = __m256;
    static constexpr int L = 8;
    static constexpr int RV = 2;
    static constexpr int M = 6;
    static constexpr int NR = 16, CA = 12, CC = 12, CJ = 8, PG = 4;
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
    // Positions 0-7 of four interleaved channels (32 floats) into four rows.
    static void deinterleave4(const float* s, float* d0, float* d1, float* d2, float* d3) {
        // Per 128-bit lane a 4 x 4 transpose of positions (0, 2, 4, 6 | 1, 3, 5, 7),
        // then the positions put in order.
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        const __m256 v0 = load(s), v1 = load(s + 8), v2 = load(s + 16), v3 = load(s + 24);
        const __m256 t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpackhi_ps(v0, v1);
        const __m256 t2 = _mm256_unpacklo_ps(v2, v3), t3 = _mm256_unpackhi_ps(v2, v3);
        store(d0, _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, 0x44), order));
        store(d1, _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, 0xEE), order));
        store(d2, _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, 0x44), order));
        store(d3, _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, 0xEE), order));
    }
    // 16 floats into the 8 at even and the 8 at odd positions.
    static void split2(const float* s, float* even, float* odd) {
        const __m256 a = load(s), b = load(s + 8);
        store(even, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8)));
        store(odd, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8)));
    }
    // Group g (lanes 4g to 4g + 3) of the two vectors v, one after the other, to
    // dst + g * step, for the first `groups` groups.
    static void storeGroups(const reg* v, float* dst, int64_t step, int groups) {
        store(dst, _mm256_permute2f128_ps(v[0], v[1], 0x20));
        if (groups > 1) store(dst + step, _mm256_permute2f128_ps(v[0], v[1], 0x31));
    }
    // v[0..7] as the rows of an 8 x 8 matrix, transposed: per 128-bit lane a 4 x 4
    // transpose of each four rows, then the lanes exchanged.
    static void transpose(reg* v) {
        reg b[8];
        for (int g = 0; g < 2; ++g) {
            const reg a0 = _mm256_unpacklo_ps(v[4 * g], v[4 * g + 1]), a1 = _mm256_unpackhi_ps(v[4 * g], v[4 * g + 1]);
            const reg a2 = _mm256_unpacklo_ps(v[4 * g + 2], v[4 * g + 3]);
            const reg a3 = _mm256_unpackhi_ps(v[4 * g + 2], v[4 * g + 3]);
            b[4 * g] = _mm256_shuffle_ps(a0, a2, 0x44), b[4 * g + 1] = _mm256_shuffle_ps(a0, a2, 0xEE);
            b[4 * g + 2] = _mm256_shuffle_ps(a1, a3, 0x44), b[4 * g + 3] = _mm256_shuffle_ps(a1, a3, 0xEE);
        }
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm256_permute2f128_ps(b[k], b[4 + k], 0x20);
            v[4 + k] = _mm256_permute2f128_ps(b[k], b[4 + k], 0x31);
        }
    }
    static void interleave(reg a, reg b, reg* lo, reg* hi) {
        const reg u0 = _mm256_unpacklo_ps(a, b), u1 = _mm256_unpackhi_ps(a, b);
        *lo = _mm256_permute2f128_ps(u0, u1, 0x20);
        *hi = _mm256_permute2f128_ps(u0, u1, 0x31);
    }
    // Positions 0-7 of four channels (one vector each) into the packed layout: per
    // 128-bit lane a 4 x 4 transpose gives positions (0, 1, 2, 3 | 4, 5, 6, 7), then
    // the lanes are paired.
    static void interleave4(const reg* v, reg* o) {
        const reg t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
        const reg t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
        const reg u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const reg u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        o[0] = _mm256_permute2f128_ps(u0, u1, 0x20), o[1] = _mm256_permute2f128_ps(u2, u3, 0x20);
        o[2] = _mm256_permute2f128_ps(u0, u1, 0x31), o[3] = _mm256_permute2f128_ps(u2, u3, 0x31);
    }
    static void stream(float* p, reg v) { _mm256_stream_ps(p, v); }
    template <int K>
    static reg spread(reg v) { return _mm256_permute_ps(v, K * 0x55); }
    static reg andBits(reg a, reg b) { return _mm256_and_ps(a, b); }
    static void fence() { _mm_sfence(); }
};

}  // namespace

BodyInfo bodyAvx2() { return bodyInfo<Avx2Vec>(); }

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN
