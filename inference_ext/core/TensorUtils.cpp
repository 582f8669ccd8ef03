// Tensor helpers: shapes, strides for each layout, host memory and layout-converting host copies.
#include "core/TensorUtils.hpp"

#include <cstdlib>
#include <cstring>

#include "core/ChannelPacking.hpp"
#include "core/CheckedSize.hpp"

namespace MNN {

// The dim array is not resized, so the shape may have no more entries than it holds; createDevice
// checks this.
bool TensorUtils::setShape(Tensor* tensor, const std::vector<int>& shape) {
    auto& b = tensor->buffer();
    b.dimensions = static_cast<int>(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        b.dim[i].extent = shape[i];
        b.dim[i].min = 0;
        b.dim[i].flags = 0;
    }
    return setLinearLayout(tensor);
}

bool TensorUtils::setLinearLayout(Tensor* tensor) {
    auto& b = tensor->buffer();
    const bool packed = getDescribe(tensor)->dimensionFormat == MNN_DATA_FORMAT_NC4HW4 && b.dimensions >= 2;
    int64_t stride = 1;
    bool fits = true;
    // Walks from the innermost dimension outward, so each stride is the product of the extents
    // inside it. For {1,5,2,3} in NC4HW4: dims 3 and 2 get strides 1 and 3. Dim 1 gets 4*6=24 (one
    // group of four channel planes) and counts 8 padded channels, so dim 0 gets 48.
    for (int i = b.dimensions - 1; i >= 0; --i) {
        b.dim[i].stride = stride;
        int64_t extent = b.dim[i].extent;
        if (packed && i == 1) {
            // Channel groups of four, each a plane of 4*S floats.
            b.dim[i].stride = checkedMul(stride, 4);
            // Pads channels to a multiple of four; a negative extent stays negative.
            extent = extent < 0 ? -1 : (extent + 3) / 4 * 4;
            fits = fits && b.dim[i].stride >= 0;
        }
        stride = checkedMul(stride, extent);
        fits = fits && stride >= 0;
        // Stops at the first failure; the strides written so far are cleared below.
        if (!fits) break;
    }
    if (fits) return true;
    // Extents whose element count does not fit in 64 bits: no stride would address them.
    for (int i = 0; i < b.dimensions; ++i) b.dim[i].stride = 0;
    return false;
}

void TensorUtils::copyShape(const Tensor* source, Tensor* dest, bool copyFormat) {
    auto& d = dest->buffer();
    const auto& s = source->buffer();
    d.dimensions = s.dimensions;
    d.type = s.type;
    for (int i = 0; i < s.dimensions; ++i) d.dim[i] = s.dim[i];
    if (copyFormat) getDescribe(dest)->dimensionFormat = getDescribe(source)->dimensionFormat;
    setLinearLayout(dest);
}

int64_t TensorUtils::logicalElements(const Tensor* tensor) {
    int64_t n = 1;
    // Stops once the count turns negative, so a -1 from overflow or a negative extent comes back
    // unchanged.
    for (int i = 0; i < tensor->dimensions() && n >= 0; ++i) n = checkedMul(n, tensor->length(i));
    return n;
}

int64_t TensorUtils::channels(const Tensor* tensor) { return tensor->dimensions() >= 2 ? tensor->length(1) : 1; }

int64_t TensorUtils::innerSize(const Tensor* tensor) {
    int64_t n = 1;
    for (int i = 2; i < tensor->dimensions() && n >= 0; ++i) n = checkedMul(n, tensor->length(i));
    return n;
}

int64_t TensorUtils::getRawElements(const Tensor* tensor) {
    if (getDescribe(tensor)->dimensionFormat == MNN_DATA_FORMAT_NC4HW4 && tensor->dimensions() >= 2) {
        const int64_t c = channels(tensor);
        if (c < 0) return -1;
        // Channels round up to a multiple of four: {2,5,3,3} packed holds 2*8*9=144 elements
        // against 90 logical ones.
        return checkedMul(checkedMul(tensor->length(0), (c + 3) / 4 * 4), innerSize(tensor));
    }
    return logicalElements(tensor);
}

bool TensorUtils::allocHostMemory(Tensor* tensor) {
    auto* des = getDescribe(tensor);
    // Memory the tensor allocated earlier is freed first, so repeated calls do not leak.
    std::free(des->ownedHost);
    des->ownedHost = nullptr;
    const int64_t bytes = checkedMul(getRawElements(tensor), tensor->getType().bytes());
    if (bytes < 0) return false;
    // A zero-element tensor still gets one byte, so its host pointer is not null and copies do not
    // treat it as having no memory.
    void* p = std::calloc(static_cast<size_t>(bytes > 0 ? bytes : 1), 1);
    if (p == nullptr) return false;
    des->ownedHost = p;
    des->memoryType = Tensor::InsideDescribe::MEMORY_HOST;
    tensor->buffer().host = static_cast<uint8_t*>(p);
    return true;
}

bool TensorUtils::copyHostData(const Tensor* source, Tensor* dest, const RangeSplitter* split) {
    // Type, rank and every extent must match; only the layout may differ.
    if (source->getType() != dest->getType() || source->dimensions() != dest->dimensions()) return false;
    for (int i = 0; i < source->dimensions(); ++i) {
        if (source->length(i) != dest->length(i)) return false;
    }
    const auto sf = getDescribe(source)->dimensionFormat;
    const auto df = getDescribe(dest)->dimensionFormat;
    const bool sPacked = sf == MNN_DATA_FORMAT_NC4HW4 && source->dimensions() >= 2;
    const bool dPacked = df == MNN_DATA_FORMAT_NC4HW4 && dest->dimensions() >= 2;
    const uint8_t* src = source->host<uint8_t>();
    uint8_t* dst = dest->host<uint8_t>();
    if (src == nullptr || dst == nullptr) return false;
    // Without a splitter, the whole range runs as one piece on the calling thread.
    auto pieces = [split](int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
        if (split != nullptr) (*split)(n, grain, fn);
        else fn(0, n);
    };
    if (sPacked == dPacked) {
        // A byte copy works only where element order agrees. With more than two dimensions, NHWC
        // orders elements differently from other planar formats, and that reordering is not done
        // here.
        if (!sPacked && sf != df && source->dimensions() > 2 && (sf == MNN_DATA_FORMAT_NHWC || df == MNN_DATA_FORMAT_NHWC)) {
            return false;
        }
        if (src != dst) {
            // size() counts padding when both sides are packed; the copy goes in pieces of at
            // least 1 MiB.
            pieces(source->size(), 1 << 20,
                   [&](int64_t b, int64_t e) { std::memcpy(dst + b, src + b, static_cast<size_t>(e - b)); });
        }
        return true;
    }
    // Packing and unpacking handle only 4-byte elements.
    if (source->getType().bytes() != 4) return false;
    const int64_t batch = source->length(0);
    const int64_t c = channels(source);
    const int64_t area = innerSize(source);
    // The area reaches the packing routines as int offsets, so it must fit in int32.
    if (area > INT32_MAX) return false;
    const int64_t planar = c * area;
    const int64_t packed = (c + 3) / 4 * 4 * area;
    // Pieces of the area: the plane steps stay those of the whole tensor.
    for (int64_t n = 0; n < batch; ++n) {
        // Each batch starts after n whole images in the source's layout; the destination steps by
        // the other layout's image size.
        const float* s = reinterpret_cast<const float*>(src) + n * (sPacked ? packed : planar);
        float* d = reinterpret_cast<float*>(dst) + n * (sPacked ? planar : packed);
        pieces(area, 1 << 14, [&](int64_t b, int64_t e) {
            int offsets[2] = {static_cast<int>(area), static_cast<int>(area)};
            if (sPacked) MNNUnpackC4(d + b, s + b * 4, static_cast<size_t>(e - b), static_cast<size_t>(c), offsets);
            else MNNPackC4(d + b * 4, s + b, static_cast<size_t>(e - b), static_cast<size_t>(c), offsets);
        });
    }
    return true;
}

}  // namespace MNN
