// AVX-512 body of the CPU 3D convolutions (16-float vectors); compiled with -mavx512f.
#include <immintrin.h>

#include "cpu/CPUConvolution3DVector.hpp"

namespace MNN {
namespace conv3d {
namespace detail {
namespace {

struct Avx512Vec {
    using reg = __m512;
    static constexpr int L = 16;
    static constexpr int RV = 2;
    static constexpr int M = 12;
    static constexpr int NR = 32, CA = 24, CC = 24, CJ = 8, PG = 5;
    static reg load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
    static reg set1(float v) { return _mm512_set1_ps(v); }
    static reg fma(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
    // a when a > b, else b (so b when either is NaN), as the instruction does; masked
    // forms because GCC 12 warns about the plain ones' undefined pass-through.
    static reg max(reg a, reg b) { return _mm512_maskz_max_ps(0xFFFF, a, b); }
    static reg min(reg a, reg b) { return _mm512_maskz_min_ps(0xFFFF, a, b); }
    static reg keepLanes(reg v, int n) { return _mm512_maskz_mov_ps(__mmask16((1u << n) - 1u), v); }
    static void store4(float* p, reg v, int q) {
        const __m128 z = _mm_setzero_ps();
        switch (q) {
            case 0: _mm_storeu_ps(p, _mm512_mask_extractf32x4_ps(z, 0xF, v, 0)); break;
            case 1: _mm_storeu_ps(p, _mm512_mask_extractf32x4_ps(z, 0xF, v, 1)); break;
            case 2: _mm_storeu_ps(p, _mm512_mask_extractf32x4_ps(z, 0xF, v, 2)); break;
            default: _mm_storeu_ps(p, _mm512_mask_extractf32x4_ps(z, 0xF, v, 3)); break;
        }
    }
    // Positions 0-15 of four interleaved channels (64 floats) into four rows.
    static void deinterleave4(const float* s, float* d0, float* d1, float* d2, float* d3) {
        const __m512i lo = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
        const __m512i hi = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
        const __m512 v0 = load(s), v1 = load(s + 16), v2 = load(s + 32), v3 = load(s + 48);
        const __m512 t0 = _mm512_permutex2var_ps(v0, lo, v1);  // channels 0 and 1 of positions 0-7
        const __m512 t1 = _mm512_permutex2var_ps(v0, hi, v1);  // channels 2 and 3
        const __m512 t2 = _mm512_permutex2var_ps(v2, lo, v3);  // positions 8-15
        const __m512 t3 = _mm512_permutex2var_ps(v2, hi, v3);
        store(d0, _mm512_maskz_shuffle_f32x4(0xFFFF, t0, t2, 0x44));
        store(d1, _mm512_maskz_shuffle_f32x4(0xFFFF, t0, t2, 0xEE));
        store(d2, _mm512_maskz_shuffle_f32x4(0xFFFF, t1, t3, 0x44));
        store(d3, _mm512_maskz_shuffle_f32x4(0xFFFF, t1, t3, 0xEE));
    }
    // 32 floats into the 16 at even and the 16 at odd positions.
    static void split2(const float* s, float* even, float* odd) {
        const __m512i e = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i o = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        const __m512 a = load(s), b = load(s + 16);
        store(even, _mm512_permutex2var_ps(a, e, b));
        store(odd, _mm512_permutex2var_ps(a, o, b));
    }
    // Group g (lanes 4g to 4g + 3) of the four vectors v, one after the other, to
    // dst + g * step, for the first `groups` groups: a 4 x 4 transpose of 128-bit lanes.
    static void storeGroups(const reg* v, float* dst, int64_t step, int groups) {
        const reg t0 = _mm512_maskz_shuffle_f32x4(0xFFFF, v[0], v[1], 0x44);
        const reg t1 = _mm512_maskz_shuffle_f32x4(0xFFFF, v[0], v[1], 0xEE);
        const reg t2 = _mm512_maskz_shuffle_f32x4(0xFFFF, v[2], v[3], 0x44);
        const reg t3 = _mm512_maskz_shuffle_f32x4(0xFFFF, v[2], v[3], 0xEE);
        store(dst, _mm512_maskz_shuffle_f32x4(0xFFFF, t0, t2, 0x88));
        if (groups > 1) store(dst + step, _mm512_maskz_shuffle_f32x4(0xFFFF, t0, t2, 0xDD));
        if (groups > 2) store(dst + 2 * step, _mm512_maskz_shuffle_f32x4(0xFFFF, t1, t3, 0x88));
        if (groups > 3) store(dst + 3 * step, _mm512_maskz_shuffle_f32x4(0xFFFF, t1, t3, 0xDD));
    }
    // v[0..15] as the rows of a 16 x 16 matrix, transposed: per 128-bit lane a 4 x 4
    // transpose of each four rows, then a 4 x 4 transpose of the lanes.
    static void transpose(reg* v) {
        reg b[16];
        for (int g = 0; g < 4; ++g) {
            const reg a0 = _mm512_maskz_unpacklo_ps(0xFFFF, v[4 * g], v[4 * g + 1]), a1 = _mm512_maskz_unpackhi_ps(0xFFFF, v[4 * g], v[4 * g + 1]);
            const reg a2 = _mm512_maskz_unpacklo_ps(0xFFFF, v[4 * g + 2], v[4 * g + 3]);
            const reg a3 = _mm512_maskz_unpackhi_ps(0xFFFF, v[4 * g + 2], v[4 * g + 3]);
            b[4 * g] = _mm512_maskz_shuffle_ps(0xFFFF, a0, a2, 0x44), b[4 * g + 1] = _mm512_maskz_shuffle_ps(0xFFFF, a0, a2, 0xEE);
            b[4 * g + 2] = _mm512_maskz_shuffle_ps(0xFFFF, a1, a3, 0x44), b[4 * g + 3] = _mm512_maskz_shuffle_ps(0xFFFF, a1, a3, 0xEE);
        }
        for (int k = 0; k < 4; ++k) {
            const reg t0 = _mm512_maskz_shuffle_f32x4(0xFFFF, b[k], b[4 + k], 0x44);
            const reg t1 = _mm512_maskz_shuffle_f32x4(0xFFFF, b[k], b[4 + k], 0xEE);
            const reg t2 = _mm512_maskz_shuffle_f32x4(0xFFFF, b[8 + k], b[12 + k], 0x44);
            const reg t3 = _mm512_maskz_shuffle_f32x4(0xFFFF, b[8 + k], b[12 + k], 0xEE);
            v[k] = _mm512_maskz_shuffle_f32x4(0xFFFF, t0, t2, 0x88);
            v[4 + k] = _mm512_maskz_shuffle_f32x4(0xFFFF, t0, t2, 0xDD);
            v[8 + k] = _mm512_maskz_shuffle_f32x4(0xFFFF, t1, t3, 0x88);
            v[12 + k] = _mm512_maskz_shuffle_f32x4(0xFFFF, t1, t3, 0xDD);
        }
    }
    static void interleave(reg a, reg b, reg* lo, reg* hi) {
        const __m512i l = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i h = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        *lo = _mm512_permutex2var_ps(a, l, b);
        *hi = _mm512_permutex2var_ps(a, h, b);
    }
    // Positions 0-15 of four channels (one vector each) into the packed layout:
    // channels 0 and 1, and 2 and 3, interleaved, then the pairs of positions 0-3,
    // 4-7, 8-11 and 12-15 gathered.
    static void interleave4(const reg* v, reg* o) {
        const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        const __m512i q0 = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
        const __m512i q1 = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
        const __m512d a = _mm512_castps_pd(_mm512_permutex2var_ps(v[0], lo, v[1]));  // positions 0-7
        const __m512d b = _mm512_castps_pd(_mm512_permutex2var_ps(v[0], hi, v[1]));  // 8-15
        const __m512d c = _mm512_castps_pd(_mm512_permutex2var_ps(v[2], lo, v[3]));
        const __m512d d = _mm512_castps_pd(_mm512_permutex2var_ps(v[2], hi, v[3]));
        o[0] = _mm512_castpd_ps(_mm512_permutex2var_pd(a, q0, c));
        o[1] = _mm512_castpd_ps(_mm512_permutex2var_pd(a, q1, c));
        o[2] = _mm512_castpd_ps(_mm512_permutex2var_pd(b, q0, d));
        o[3] = _mm512_castpd_ps(_mm512_permutex2var_pd(b, q1, d));
    }
    static void stream(float* p, reg v) { _mm512_stream_ps(p, v); }
    template <int K>
    static reg spread(reg v) { return _mm512_maskz_permute_ps(0xFFFF, v, K * 0x55); }
    static reg andBits(reg a, reg b) {
        return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
    }
    static void fence() { _mm_sfence(); }
};

}  // namespace

BodyInfo bodyAvx512() { return bodyInfo<Avx512Vec>(); }

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN
