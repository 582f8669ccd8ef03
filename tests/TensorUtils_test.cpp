// Tensor layout arithmetic: strides and element counts of declared extents, refused
// instead of wrapping when the count does not fit in 64 bits.
#include "core/TensorUtils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int k30 = 1 << 30;
constexpr int kMaxInt = 2147483647;

TEST(TensorLayout, StridesAndCountsOrRefusal) {
    const struct {
        const char* what;
        MNN::Tensor::DimensionType format;
        std::vector<int> dims;
        bool fits;
        std::vector<int64_t> strides;  // when it fits
        int64_t logical, raw;
    } cases[] = {
        {"planar", MNN::Tensor::CAFFE, {2, 3, 4}, true, {12, 4, 1}, 24, 24},
        // Packed: a batch of ceil(C/4)*4 channel planes, groups of four planes 4*S apart.
        {"packed, channels rounded up", MNN::Tensor::CAFFE_C4, {2, 5, 3}, true, {24, 12, 1}, 30, 48},
        {"scalar", MNN::Tensor::CAFFE, {}, true, {}, 1, 1},
        {"2^62 elements", MNN::Tensor::CAFFE, {k30, k30, 4}, true, {int64_t(1) << 32, 4, 1}, int64_t(1) << 62,
         int64_t(1) << 62},
        {"1x1x2^30x2^30x2^30", MNN::Tensor::CAFFE, {1, 1, k30, k30, k30}, false, {}, -1, -1},
        {"2^63 elements", MNN::Tensor::CAFFE, {k30, k30, 8}, false, {}, -1, -1},
        {"largest extents", MNN::Tensor::CAFFE, {kMaxInt, kMaxInt, kMaxInt}, false, {}, -1, -1},
        // The logical count fits; the channels rounded up to 8 do not.
        {"channel padding past 2^63", MNN::Tensor::CAFFE_C4, {1, kMaxInt, k30, 4}, false, {},
         int64_t(kMaxInt) << 32, -1},
        {"negative extent", MNN::Tensor::CAFFE, {2, -3, 4}, false, {}, -1, -1},
    };
    for (const auto& c : cases) {
        MNN::Tensor t(0, c.format);
        EXPECT_EQ(MNN::TensorUtils::setShape(&t, c.dims), c.fits) << c.what;
        EXPECT_EQ(MNN::TensorUtils::logicalElements(&t), c.logical) << c.what;
        EXPECT_EQ(MNN::TensorUtils::getRawElements(&t), c.raw) << c.what;
        for (int i = 0; i < t.dimensions(); ++i) {
            EXPECT_EQ(t.buffer().dim[i].stride, c.fits ? c.strides[i] : 0) << c.what << ", dimension " << i;
        }
    }
}

TEST(TensorLayout, HostTensorsBeyondAnyCountAreNotCreated) {
    EXPECT_EQ(MNN::Tensor::create({1, 1, k30, k30, k30}, halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE),
              nullptr);
    float data = 0.0f;
    EXPECT_EQ(MNN::Tensor::create({k30, k30, 8}, halide_type_of<float>(), &data, MNN::Tensor::CAFFE), nullptr);
    MNN::Tensor* small = MNN::Tensor::create({2, 3}, halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->size(), 24);
    MNN::Tensor::destroy(small);
}

}  // namespace
