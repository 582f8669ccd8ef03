// The vector type of a body of the CPU 3D convolutions: what each body's unit
// (CPUConvolution3DBody_<set>.cpp) defines, checked when it is compiled, and the body
// table built from it.
#ifndef MNN_CPU_CONVOLUTION3D_VECTOR_HPP
#define MNN_CPU_CONVOLUTION3D_VECTOR_HPP

#include <cstdint>

#include "cpu/CPUConvolution3DPointwise.hpp"

namespace MNN {
namespace conv3d {
namespace detail {

// The hot loops (CPUConvolution3DBody.hpp, CPUConvolution3DColumns.hpp and
// CPUConvolution3DPointwise.hpp) are templates on a vector type V local to each body's
// unit, so every body keeps its own copy, compiled with that unit's flags. V gives:
//
//   reg                          a vector of L floats
//   L                            floats per vector: 1, or a multiple of 4
//   RV                           vectors per block of output channels (B = RV L channels)
//   M                            output columns of the widest channel tile (RV M accumulators)
//   NR                           vector registers
//   CA, CC, CJ                   column tiles: at most CA accumulators, CC channels, CJ vectors
//   PG                           groups of four channels of the widest pointwise tile
//   load(p), store(p, v)         L floats from or to p, unaligned
//   set1(x)                      x in every lane
//   fma(a, b, c)                 a b + c with one rounding
//   max(a, b), min(a, b)         a when a > b (a < b), else b: so b when either is NaN
//   keepLanes(v, n)              v with lanes n and on set to 0
//   transpose(v)                 v[0 .. L - 1] as the rows of an L x L matrix, transposed
//   interleave(a, b, lo, hi)     a and b lane by lane into lo, then hi
//
// and, when L >= 4 (channel-packed tensors and the pointwise body):
//
//   store4(p, v, q)              lanes 4q .. 4q + 3 to p
//   deinterleave4(s, d0 .. d3)   L positions of four interleaved channels into four rows
//   split2(s, even, odd)         2L floats into the L at even and the L at odd positions
//   storeGroups(v, dst, step, g) group k (lanes 4k .. 4k + 3) of the L / 4 vectors v, one
//                                after the other, to dst + k step, for the first g groups
//   interleave4(v, o)            L positions of four channels (one vector each) into four
//                                vectors of the packed layout
//   spread<k>(v)                 lane k of every group of four to all four
//   andBits(a, b)                bitwise and
//   stream(p, v)                 a store past the caches, to an address aligned to 4L bytes
//   fence()                      orders those stores before what follows
//
// Every body sums in the same order (the bias, then one fused multiply-add per tap in
// the order ic, kd, kh, kw), so every body gives the same bits.
template <class V>
constexpr bool isVectorType() {
    using R = typename V::reg;
    static_assert(V::L == 1 || V::L % 4 == 0, "L is 1 or a multiple of 4");
    static_assert(V::RV >= 1 && V::M >= 1 && V::RV * V::M <= V::NR, "a channel tile's accumulators fit the registers");
    static_assert(V::CA >= 1 && V::CA <= V::NR && V::CC >= 1 && V::CJ >= 1, "column tiles fit the registers");
    static_assert(V::PG >= 1, "a pointwise tile holds a group at least");
    // Each member as a function of exactly this type: a mismatch does not compile. Only
    // the types are checked; the pointers' values are never looked at.
    R (*load)(const float*) = &V::load;
    void (*store)(float*, R) = &V::store;
    R (*set1)(float) = &V::set1;
    R (*fma)(R, R, R) = &V::fma;
    R (*max)(R, R) = &V::max;
    R (*min)(R, R) = &V::min;
    R (*keepLanes)(R, int) = &V::keepLanes;
    void (*transpose)(R*) = &V::transpose;
    void (*interleave)(R, R, R*, R*) = &V::interleave;
    (void)load, (void)store, (void)set1, (void)fma, (void)max, (void)min, (void)keepLanes;
    (void)transpose, (void)interleave;
    if constexpr (V::L >= 4) {
        void (*store4)(float*, R, int) = &V::store4;
        void (*deinterleave4)(const float*, float*, float*, float*, float*) = &V::deinterleave4;
        void (*split2)(const float*, float*, float*) = &V::split2;
        void (*storeGroups)(const R*, float*, int64_t, int) = &V::storeGroups;
        void (*interleave4)(const R*, R*) = &V::interleave4;
        R (*spread)(R) = &V::template spread<0>;
        R (*andBits)(R, R) = &V::andBits;
        void (*stream)(float*, R) = &V::stream;
        void (*fence)() = &V::fence;
        (void)store4, (void)deinterleave4, (void)split2, (void)storeGroups, (void)interleave4, (void)spread, (void)andBits;
        (void)stream, (void)fence;
    }
    return true;
}

// The body of one vector type: its piece functions and the sizes the driver plans with.
template <class V>
BodyInfo bodyInfo() {
    static_assert(isVectorType<V>());
    PieceFn pointwise = nullptr;
    if constexpr (V::L >= 4) pointwise = &pointwisePiece<V>;
    return {&tiledPiece<V, ChannelTiles>, &tiledPiece<V, ColumnTiles>, pointwise, V::RV * V::L, V::L, V::M * V::RV,
            V::CA, V::CC, V::CJ, V::NR, V::PG};
}

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN

#endif
