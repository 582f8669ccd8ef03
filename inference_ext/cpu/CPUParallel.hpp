// Splitting a range of work over the CPU backend's threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "cpu/CPUBackend.hpp"

namespace MNN {

// Runs fn(begin, end) over [0, n) in contiguous pieces of at least `grain`
// items on the backend's pool: with several threads up to four pieces per
// thread, taken in turn (shareUnits), so that a thread held up by the machine
// does not hold up the whole op.
inline void parallelFor(const CPUBackend* bn, int64_t n, int64_t grain,
                        const std::function<void(int64_t, int64_t)>& fn) {
    if (n <= 0) return;
    const int threads = bn->threadNumber();
    int64_t pieces = threads > 1 ? int64_t(threads) * 4 : 1;
    if (grain < 1) grain = 1;
    if (pieces > (n + grain - 1) / grain) pieces = (n + grain - 1) / grain;
    if (pieces <= 1) {
        fn(0, n);
        return;
    }
    const int64_t step = (n + pieces - 1) / pieces;
    shareUnits(onPool(bn->threadPool()), static_cast<int>(std::min<int64_t>(threads, pieces)), n, step,
               [&fn](int64_t b, int64_t e, int) { fn(b, e); });
}

// True when every tensor is planar (not channel-packed).
inline bool allPlanar(const std::vector<Tensor*>& a, const std::vector<Tensor*>& b) {
    for (const auto* list : {&a, &b}) {
        for (const Tensor* t : *list) {
            if (TensorUtils::getDescribe(t)->dimensionFormat == MNN_DATA_FORMAT_NC4HW4) return false;
        }
    }
    return true;
}

// Reports why a creator declined an op (the pipeline then names the op).
void reportDecline(const Op* op, const std::string& reason);

}  // namespace MNN
