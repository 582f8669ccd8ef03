// NumPy-style broadcasting over planar tensors: walks the output row by row.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/CPUParallel.hpp"

namespace MNN {

// Element strides of up to three inputs over the output's dimensions
// (0 along a stretched dimension), right-aligned as in NumPy.
struct Broadcast {
    int rank = 0;
    int64_t shape[8] = {};
    int64_t stride[3][8] = {};
    int inputs = 0;

    Broadcast(const Tensor* out, const std::vector<Tensor*>& ins) {
        rank = out->dimensions();
        inputs = static_cast<int>(ins.size());
        for (int d = 0; d < rank; ++d) shape[d] = out->length(d);
        for (int k = 0; k < inputs; ++k) {
            const Tensor* t = ins[k];
            const int off = rank - t->dimensions();
            int64_t s = 1;
            for (int d = rank - 1; d >= 0; --d) {
                const int td = d - off;
                if (td < 0) {
                    stride[k][d] = 0;
                    continue;
                }
                const int64_t e = t->length(td);
                stride[k][d] = e == 1 ? 0 : s;
                s *= e;
            }
        }
    }

    int64_t inner() const { return rank == 0 ? 1 : shape[rank - 1]; }
    int64_t rows() const {
        int64_t r = 1;
        for (int d = 0; d + 1 < rank; ++d) r *= shape[d];
        return r;
    }
    // Offsets of each input at the start of output row `row`.
    void rowOffsets(int64_t row, int64_t* offsets) const {
        for (int k = 0; k < inputs; ++k) offsets[k] = 0;
        for (int d = rank - 2; d >= 0; --d) {
            const int64_t i = row % shape[d];
            row /= shape[d];
            for (int k = 0; k < inputs; ++k) offsets[k] += i * stride[k][d];
        }
    }
    int64_t innerStride(int k) const { return rank == 0 ? 0 : stride[k][rank - 1]; }
};

// Runs fn(row, outOffset, inOffsets, innerLength) for each output row, over the threads.
template <typename Fn>
void forEachRow(const CPUBackend* bn, const Broadcast& bc, Fn fn) {
    const int64_t inner = bc.inner();
    const int64_t grain = inner >= (1 << 14) ? 1 : (1 << 14) / (inner > 0 ? inner : 1);
    parallelFor(bn, bc.rows(), grain, [&](int64_t b, int64_t e) {
        int64_t offsets[3];
        for (int64_t r = b; r < e; ++r) {
            bc.rowOffsets(r, offsets);
            fn(r * inner, offsets, inner);
        }
    });
}

}  // namespace MNN
