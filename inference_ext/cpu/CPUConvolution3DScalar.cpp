// Scalar body of the CPU 3D convolutions: the reference, and the path for processors without AVX2.
#include <cmath>

#include "inference_ext/cpu/CPUConvolution3DBody.hpp"

namespace MNN {
namespace conv3d {
namespace detail {
namespace {

struct ScalarVec {
    using reg = float;
    static constexpr int L = 1;
    static constexpr int NV = 4;
    static constexpr int R = 4;
    static reg load(const float* p) { return *p; }
    static reg set1(float v) { return v; }
    static reg fma(reg a, reg b, reg c) { return std::fma(a, b, c); }
    static void store(float* p, reg v) { *p = v; }
};

}  // namespace

BodyInfo bodyScalar() { return {&rows<ScalarVec>, ScalarVec::R, ScalarVec::L, ScalarVec::NV}; }

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN
