// Reading and checking the Convolution3D parameter of a 3D convolution or transposed convolution.
#include "core/Conv3DParams.hpp"

#include "core/CheckedSize.hpp"

namespace MNN {

namespace {
// Builds "<type> op '<name>': <what>" only when the caller wants a message. It returns false every
// time, so callers can return its result directly.
bool fail(const Op* op, std::string* error, const std::string& what) {
    if (error != nullptr) {
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        *error = std::string(EnumNameOpType(op->type())) + " op '" + name + "': " + what;
    }
    return false;
}

// Reads the first three entries; the caller has already checked that the list holds at least
// three. positive selects > 0 (kernels, strides, dilations) or >= 0 (pads, output pads).
bool readTriple(const flatbuffers::Vector<int32_t>* list, int* out, bool positive) {
    for (int i = 0; i < 3; ++i) {
        out[i] = list->Get(i);
        if (positive ? out[i] <= 0 : out[i] < 0) return false;
    }
    return true;
}
}  // namespace

bool readConv3DParams(const Op* op, const Tensor* input, const Tensor* output,
                      Conv3DParams* p, std::string* error) {
    const Convolution3D* conv = op->main_as_Convolution3D();
    if (conv == nullptr || conv->common() == nullptr) return fail(op, error, "missing Convolution3D parameter");
    const Convolution3DCommon* c = conv->common();
    // The list length is checked before readTriple, so it never reads entries the list does not
    // have.
    if (c->kernels() == nullptr || c->kernels()->size() < 3 || !readTriple(c->kernels(), p->kernel, true)) {
        return fail(op, error, "kernel sizes must be three positive values");
    }
    if (c->strides() == nullptr || c->strides()->size() < 3 || !readTriple(c->strides(), p->stride, true)) {
        return fail(op, error, "strides must be three positive values");
    }
    // Dilations are optional: a missing list, or one shorter than three, keeps the default 1 on
    // each axis.
    if (c->dilates() != nullptr && c->dilates()->size() > 2 && !readTriple(c->dilates(), p->dilation, true)) {
        return fail(op, error, "dilations must be positive");
    }
    // With three to five pads, the end pads copy the begin pads. With six or more, entries 3..5
    // are the end pads: {1,1,1,2,2,2} gives pad 1 and padEnd 2 on each axis.
    if (c->pads() != nullptr && c->pads()->size() > 2) {
        if (!readTriple(c->pads(), p->pad, false)) return fail(op, error, "pads must not be negative");
        for (int i = 0; i < 3; ++i) p->padEnd[i] = p->pad[i];
        if (c->pads()->size() >= 6) {
            for (int i = 0; i < 3; ++i) {
                p->padEnd[i] = c->pads()->Get(3 + i);
                if (p->padEnd[i] < 0) return fail(op, error, "pads must not be negative");
            }
        }
    }
    if (c->outPads() != nullptr && c->outPads()->size() > 2 && !readTriple(c->outPads(), p->outPad, false)) {
        return fail(op, error, "output pads must not be negative");
    }
    // Only group 1 is accepted; any other count fails here before the weights are checked.
    if (c->group() != 1) return fail(op, error, "group " + std::to_string(c->group()) + " is not supported");
    if (conv->external() != nullptr && conv->external()->size() > 0) {
        return fail(op, error, "weights stored outside the model file are not supported");
    }
    p->same = c->padMode() == PadMode_SAME;
    p->relu = c->relu();
    p->relu6 = c->relu6();
    p->outputCount = c->outputCount();
    if (input == nullptr || input->dimensions() != 5) return fail(op, error, "input must be 5-D (N, C, D, H, W)");
    p->inputCount = input->length(1);
    // An output with no dimensions is not shaped yet and skips this check. A shaped output must be
    // 5-D with exactly the op's Cout channels.
    if (output != nullptr && output->dimensions() != 0) {
        if (output->dimensions() != 5) return fail(op, error, "output must be 5-D");
        if (output->length(1) != p->outputCount) return fail(op, error, "output channels differ from the op's count");
    }
    if (p->outputCount <= 0) return fail(op, error, "output channel count must be positive");
    // An inputCount of 0 or less in the op means unspecified; a positive one must equal the input
    // tensor's channel count.
    if (c->inputCount() > 0 && c->inputCount() != p->inputCount) {
        return fail(op, error, "input has " + std::to_string(p->inputCount) + " channels, the op expects " +
                                   std::to_string(c->inputCount()));
    }
    // Example: Cout 8, Cin 4 and a 3x3x3 kernel need 8*4*27 = 864 weights. checkedProduct returns
    // -1 instead of wrapping on huge extents.
    const int64_t counts[5] = {p->outputCount, p->inputCount, p->kernel[0], p->kernel[1], p->kernel[2]};
    const int64_t need = checkedProduct(counts, 5);
    if (need < 0) return fail(op, error, "weight count Cout*Cin*kD*kH*kW does not fit in 64 bits");
    if (conv->weight() == nullptr || static_cast<int64_t>(conv->weight()->size()) < need) {
        return fail(op, error, "weight list holds fewer than " + std::to_string(need) + " values");
    }
    // weight and bias point into the op's stored data rather than copies, and extra entries past
    // the needed count are allowed.
    p->weight = conv->weight()->data();
    p->weightSize = conv->weight()->size();
    // An absent or empty bias list leaves p->bias null, which means a zero bias.
    if (conv->bias() != nullptr && conv->bias()->size() > 0) {
        if (static_cast<int64_t>(conv->bias()->size()) < p->outputCount) {
            return fail(op, error, "bias list is shorter than the output channel count");
        }
        p->bias = conv->bias()->data();
        p->biasSize = conv->bias()->size();
    }
    return true;
}

}  // namespace MNN
