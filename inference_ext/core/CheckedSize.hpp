// Element and byte counts of extents that a model file or a caller declares, checked so that no product wraps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MNN {

// The most elements a tensor may have (4 TiB of floats): beyond it no plan can succeed.
constexpr int64_t kMaxTensorElements = int64_t(1) << 40;

// a * b, or -1 when either is negative or the product does not fit in 64 bits.
inline int64_t checkedMul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) return -1;
    return r;
}

// The product of n extents (1 for none), or -1 when one is negative or the product
// does not fit in 64 bits.
template <typename T>
int64_t checkedProduct(const T* extents, size_t n) {
    int64_t p = 1;
    for (size_t i = 0; i < n && p >= 0; ++i) p = checkedMul(p, static_cast<int64_t>(extents[i]));
    return p;
}

}  // namespace MNN
