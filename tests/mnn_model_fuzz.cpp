// libFuzzer target for the model loader: any bytes either load as a verified model or are refused cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ModelLoader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto model = MNN::loadModel(std::vector<uint8_t>(data, data + size), &error);
    if (!model) return 0;
    // A model that loads must be safe to walk the way the session does.
    size_t touched = 0;
    for (const MNN::Op* op : *model->net->oplists()) {
        touched += op->name() != nullptr ? op->name()->size() : 0;
        if (const auto* conv = op->main_as_Convolution3D()) {
            if (conv->weight() != nullptr) touched += conv->weight()->size();
            if (conv->common() != nullptr && conv->common()->kernels() != nullptr) {
                for (int k : *conv->common()->kernels()) touched += static_cast<size_t>(k & 1);
            }
        }
        if (const auto* blob = op->main_as_Blob()) {
            if (blob->float32s() != nullptr) touched += blob->float32s()->size();
        }
    }
    return touched == static_cast<size_t>(-1);
}
