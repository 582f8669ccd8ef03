// LayerNorm on the CPU: mean and variance over long rows in cache-sized pieces, split across the threads.
#include <algorithm>
#include <cmath>
#include <vector>

#include "cpu/CPUKernels.hpp"
#include "cpu/CPUParallel.hpp"

namespace MNN {

namespace {
// Rows are cut into pieces of this many values, so that a few long rows
// still spread over every thread.
constexpr int64_t kPiece = 1 << 16;

class CPULayerNorm : public Execution {
public:
    CPULayerNorm(Backend* b, const LayerNorm* p, int64_t rows, int64_t rowSize)
        : Execution(b), mRows(rows), mRowSize(rowSize) {
        mEpsilon = p->epsilon();
        mRMS = p->useRMSNorm();
        if (p->gamma() != nullptr && p->beta() != nullptr) {
            mGamma = p->gamma()->data();
            mBeta = p->beta()->data();
        }
    }

    int inPlaceInput() const override { return 0; }

    // Rows are cut into fixed pieces of kPiece values. One pass takes each
    // piece's sum and, while the piece is still in cache, its squared
    // deviations; the pieces of a row are then merged in order (in double), so
    // the statistics do not depend on the thread count. A second pass normalises.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const auto* bn = static_cast<const CPUBackend*>(backend());
        const CPUKernels& k = cpuKernels();
        const float* x = inputs[0]->host<float>();
        float* y = outputs[0]->host<float>();
        const int64_t pieces = (mRowSize + kPiece - 1) / kPiece;
        const int64_t items = mRows * pieces;
        auto range = [&](int64_t item, int64_t* begin, int64_t* len) {
            const int64_t row = item / pieces, piece = item % pieces;
            *begin = row * mRowSize + piece * kPiece;
            *len = mRowSize - piece * kPiece < kPiece ? mRowSize - piece * kPiece : kPiece;
        };
        // Per piece: its mean and the sum of squared deviations from it.
        std::vector<double> pieceMean(static_cast<size_t>(items), 0.0), pieceM2(static_cast<size_t>(items));
        parallelFor(bn, items, 1, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                int64_t off, len;
                range(i, &off, &len);
                if (mRMS) {
                    pieceM2[i] = k.sumSquaredDiff(x + off, len, 0.0f);
                    continue;
                }
                const double m = k.sum(x + off, len) / len;
                const float mf = static_cast<float>(m);
                // Deviations from the float mean, moved to the exact one.
                pieceM2[i] = k.sumSquaredDiff(x + off, len, mf) - len * (m - mf) * (m - mf);
                pieceMean[i] = m;
            }
        });
        std::vector<float> mean(static_cast<size_t>(mRows)), rstd(static_cast<size_t>(mRows));
        for (int64_t r = 0; r < mRows; ++r) {
            double n = 0.0, m = 0.0, m2 = 0.0;
            for (int64_t p = 0; p < pieces; ++p) {
                int64_t off, len;
                range(r * pieces + p, &off, &len);
                const double nb = static_cast<double>(len), mb = pieceMean[r * pieces + p];
                const double delta = mb - m, total = n + nb;
                m += delta * nb / total;
                m2 += pieceM2[r * pieces + p] + delta * delta * n * nb / total;
                n = total;
            }
            mean[r] = static_cast<float>(m);
            rstd[r] = static_cast<float>(1.0 / std::sqrt(std::max(m2, 0.0) / mRowSize + mEpsilon));
        }
        parallelFor(bn, items, 1, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                int64_t off, len;
                range(i, &off, &len);
                store(k, y, x, off, len, off - (i / pieces) * mRowSize, mean[i / pieces], rstd[i / pieces]);
            }
        });
        return NO_ERROR;
    }

    // A per-channel scale of a row's channel, then a leaky ReLU, taken over
    // from the ops that followed (a row lies within one channel).
    bool absorb(const ValueMap& map) override {
        if (map.relu && mMap.relu) return false;
        if (map.scale != nullptr && (mMap.scale != nullptr || mMap.relu || map.inner % mRowSize != 0)) return false;
        if (map.scale != nullptr) {
            mMap.scale = map.scale, mMap.bias = map.bias;
            mMap.channels = map.channels, mMap.inner = map.inner;
        }
        if (map.relu) mMap.relu = true, mMap.slope = map.slope;
        return true;
    }

private:
    // Normalises [off, off + len) of the tensor (inRow: where it starts in its
    // row) and applies the taken-over ops, a cache-sized run at a time with the
    // kernels those ops use themselves.
    void store(const CPUKernels& k, float* y, const float* x, int64_t off, int64_t len, int64_t inRow, float mean,
               float rstd) const {
        constexpr int64_t kRun = 4096;
        const int64_t c = (off / mMap.inner) % mMap.channels;
        for (int64_t at = 0; at < len; at += kRun) {
            const int64_t n = len - at < kRun ? len - at : kRun;
            float* out = y + off + at;
            k.normalize(out, x + off + at, n, mean, rstd, mGamma != nullptr ? mGamma + inRow + at : nullptr,
                        mBeta != nullptr ? mBeta + inRow + at : nullptr);
            if (mMap.scale != nullptr) k.scaleBias(out, out, n, mMap.scale[c], mMap.bias != nullptr ? mMap.bias[c] : 0.0f);
            if (mMap.relu) k.leakyRelu(out, out, n, mMap.slope);
        }
    }


    int64_t mRows;
    int64_t mRowSize;
    float mEpsilon = 0.0f;
    bool mRMS = false;
    const float* mGamma = nullptr;
    const float* mBeta = nullptr;
    ValueMap mMap;
};

class CPULayerNormCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        const LayerNorm* p = op->main_as_LayerNorm();
        const Tensor* in = inputs[0];
        if (!allPlanar(inputs, outputs) || in->getType() != halide_type_of<float>()) {
            reportDecline(op, "needs planar float tensors");
            return nullptr;
        }
        if (p->group() != 1) {
            reportDecline(op, "group " + std::to_string(p->group()) + " is not supported");
            return nullptr;
        }
        if (p->external() != nullptr && p->external()->size() > 0) {
            reportDecline(op, "external parameters are not supported");
            return nullptr;
        }
        const int rank = in->dimensions();
        int first = rank;
        if (p->axis() == nullptr || p->axis()->size() == 0) {
            reportDecline(op, "no axis given");
            return nullptr;
        }
        for (int a : *p->axis()) {
            const int axis = a < 0 ? a + rank : a;
            if (axis < 0 || axis >= rank) {
                reportDecline(op, "axis out of range");
                return nullptr;
            }
            if (axis < first) first = axis;
        }
        if (first + static_cast<int>(p->axis()->size()) != rank) {
            reportDecline(op, "only trailing axes can be normalised");
            return nullptr;
        }
        int64_t rowSize = 1;
        for (int i = first; i < rank; ++i) rowSize *= in->length(i);
        const int64_t rows = rowSize > 0 ? TensorUtils::logicalElements(in) / rowSize : 0;
        const bool affine = p->gamma() != nullptr && p->beta() != nullptr;
        if (affine && (static_cast<int64_t>(p->gamma()->size()) < rowSize ||
                       static_cast<int64_t>(p->beta()->size()) < rowSize)) {
            reportDecline(op, "gamma or beta is shorter than the normalised size");
            return nullptr;
        }
        return new CPULayerNorm(backend, p, rows, rowSize);
    }
};
}  // namespace

REGISTER_CPU_OP_CREATOR(CPULayerNormCreator, OpType_LayerNorm)

}  // namespace MNN
