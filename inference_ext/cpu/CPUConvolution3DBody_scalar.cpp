// Scalar body of the CPU 3D convolutions: the reference, and the path for processors without AVX2.
#include <cmath>

#include "cpu/CPUConvolution3DVector.hpp"

namespace MNN {
namespace conv3d {
namespace detail {
namespace {

struct ScalarVec {
    using reg = float;
    static constexpr int L = 1;
    static constexpr int RV = 4;
    static constexpr int M = 4;
    static constexpr int NR = 16, CA = 8, CC = 8, CJ = 8, PG = 1;  // no pointwise body (L < 4)
    static reg load(const float* p) { return *p; }
    static void store(float* p, reg v) { *p = v; }
    static reg set1(float v) { return v; }
    static reg fma(reg a, reg b, reg c) { return std::fma(a, b, c); }
    // a when a > b, else b (so b when either is NaN), as the instruction does.
    static reg max(reg a, reg b) { return a > b ? a : b; }
    static reg min(reg a, reg b) { return a < b ? a : b; }
    static reg keepLanes(reg v, int n) { return n > 0 ? v : 0.f; }
    static void transpose(reg*) {}
    static void interleave(reg a, reg b, reg* lo, reg* hi) { *lo = a, *hi = b; }
};

}  // namespace

BodyInfo bodyScalar() { return bodyInfo<ScalarVec>(); }

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN
