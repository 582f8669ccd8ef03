// Pointwise (1x1x1, stride 1, no padding) 3D convolutions between channel-packed tensors, per vector width.
#ifndef MNN_CPU_CONVOLUTION3D_POINTWISE_HPP
#define MNN_CPU_CONVOLUTION3D_POINTWISE_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cpu/CPUConvolution3DColumns.hpp"

namespace MNN {
namespace conv3d {
namespace detail {

// A pointwise convolution is a product over channels at every position. Between
// channel-packed tensors a vector of L floats holds L / 4 positions of one group of four
// channels, in the input as in the output: an output vector of group go takes, per input
// channel ic, one fused multiply-add of the weights of its four channels for ic (repeated
// for every position) with the input vector of ic's group whose lanes all hold ic's value
// at their position (a shuffle within each four lanes). So the input is read once, in
// place, and every output vector written once, with no copy, summed in the order every
// body sums in: the bias, then one fused multiply-add per input channel, ic ascending.
// V is the body's vector type (CPUConvolution3DVector.hpp).
//
// The call's shape is Job::pw (PointwiseJob). The last piece also computes the positions
// past the last whole vector.

// Floats ahead of the tile at which it asks for its input planes, one cache line of
// kLineFloats at a time, past the caches it need not stay in (the input is read once):
// 2 KiB, measured on the 32 to 18 channel layer at 128^3 (best of 0.25 to 16 KiB and of
// the hints; steadiest while other processes load the memory).
constexpr int64_t kPointwisePrefetch = 512, kLineFloats = 16;

template <class V>
constexpr int pointwiseVectors(int g) {
    return pointwiseVectors(g, V::CJ, V::CA, V::NR);
}

template <class V, int G, int J, int K>
inline void pointwiseStep(typename V::reg (&acc)[G][J], const typename V::reg (&x)[J], const float* w, int64_t wStep) {
    typename V::reg p[J];
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) p[j] = V::template spread<K>(x[j]);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const typename V::reg wv = V::load(w + K * wStep + g * V::L);
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) acc[g][j] = V::fma(wv, p[j], acc[g][j]);
    }
}

// G groups (from group g0) by J vectors of output from input vector position `at`
// (floats into each group's plane).
template <class V, int G, int J>
void pointwiseTile(const Job& job, int64_t g0, int64_t at) {
    const int64_t L = V::L, wStep = job.pw.groups * L;
    typename V::reg acc[G][J];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const typename V::reg b = V::load(job.pw.bias + (g0 + g) * L);
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) acc[g][j] = b;
    }
    const float* w = job.pw.weights + g0 * L;
    for (int64_t ic = 0; ic < job.cin; ic += 4, w += 4 * wStep) {
        typename V::reg x[J];
        const float* xp = job.in + ic * job.inS + at;  // group ic / 4
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) x[j] = V::load(xp + j * L);
        for (int64_t o = 0; o < J * L; o += kLineFloats) __builtin_prefetch(xp + kPointwisePrefetch + o, 0, 0);
        const int64_t n = job.cin - ic;
        pointwiseStep<V, G, J, 0>(acc, x, w, wStep);
        if (n > 1) pointwiseStep<V, G, J, 1>(acc, x, w, wStep);
        if (n > 2) pointwiseStep<V, G, J, 2>(acc, x, w, wStep);
        if (n > 3) pointwiseStep<V, G, J, 3>(acc, x, w, wStep);
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        float* dst = job.out + (g0 + g) * 4 * job.outS + at;
        const bool masked = job.pw.mask && g0 + g == job.pw.groups - 1;
        const bool streamed = job.stream && reinterpret_cast<uintptr_t>(dst) % (4 * V::L) == 0;
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) {
            typename V::reg v = activate<V>(acc[g][j], job.relu, job.relu6);
            if (masked) v = V::andBits(v, V::load(job.pw.mask));
            if (streamed) V::stream(dst + j * L, v);
            else V::store(dst + j * L, v);
        }
    }
}

using PointwiseFn = void (*)(const Job&, int64_t, int64_t);

template <class V, int G, int J>
struct PointwiseTable {
    static void fill(PointwiseFn (*table)[V::CJ]) {
        table[G - 1][J - 1] = &pointwiseTile<V, G, J>;
        if constexpr (J > 1) PointwiseTable<V, G, J - 1>::fill(table);
        else if constexpr (G > 1) PointwiseTable<V, G - 1, pointwiseVectors<V>(G - 1)>::fill(table);
    }
};

// Positions [p0, p1) one at a time, in scalar arithmetic of the same order.
inline void pointwiseTail(const Job& job, int64_t p0, int64_t p1, int lanes) {
    for (int64_t p = p0; p < p1; ++p)
        for (int64_t oc = 0; oc < job.pw.groups * 4; ++oc) {
            float a = 0.f;  // the lanes past the last channel
            if (oc < job.cout) {
                a = job.pw.bias[(oc / 4) * lanes + oc % 4];
                for (int64_t ic = 0; ic < job.cin; ++ic)
                    a = std::fma(job.pw.weights[(ic * job.pw.groups + oc / 4) * lanes + oc % 4],
                                 job.in[(ic / 4) * 4 * job.inS + p * 4 + ic % 4], a);
                a = activateScalar(a, job.relu, job.relu6);
            }
            job.out[(oc / 4) * 4 * job.outS + p * 4 + oc % 4] = a;
        }
}

// Computes output vectors [unitBegin, unitEnd) (and, for the last piece, the positions
// after them).
template <class V>
void pointwisePiece(const Job& job, int64_t unitBegin, int64_t unitEnd, int) {
    PointwiseFn table[V::PG][V::CJ];
    PointwiseTable<V, V::PG, pointwiseVectors<V>(V::PG)>::fill(table);
    const int64_t end = std::min(unitEnd, job.pw.units);  // one unit stands for none when there is no whole vector
    for (int64_t v = unitBegin; v < end;) {
        const int64_t nj = std::min<int64_t>(job.pw.j, end - v);
        for (int64_t g0 = 0; g0 < job.pw.groups;) {
            const int64_t tiles = (job.pw.groups - g0 + job.pw.g - 1) / job.pw.g;
            const int64_t g = (job.pw.groups - g0 + tiles - 1) / tiles;
            table[g - 1][nj - 1](job, g0, v * V::L);
            g0 += g;
        }
        v += nj;
    }
    if (unitEnd >= job.pw.units) pointwiseTail(job, job.pw.units * (V::L / 4), job.outS, V::L);
    if (job.stream) V::fence();
}

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN

#endif
