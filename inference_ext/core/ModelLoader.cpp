// Verification of ".mnn" model buffers before anything reads them.
#include "core/ModelLoader.hpp"

#include <flatbuffers/flatbuffers.h>

#include "core/CheckedSize.hpp"

namespace MNN {

// The op types checkGraph accepts; any other value is refused before its parameters are looked at.
bool isSupportedOpType(int type) {
    switch (type) {
        case OpType_Input:
        case OpType_Const:
        case OpType_ConvertTensor:
        case OpType_Shape:
        case OpType_Reshape:
        case OpType_LayerNorm:
        case OpType_Scale:
        case OpType_ReLU:
        case OpType_Concat:
        case OpType_BinaryOp:
        case OpType_Select:
        case OpType_Convolution3D:
        case OpType_ConvTranspose3D:
            return true;
        default:
            return false;
    }
}

namespace {
// Sets the message only when the caller passed somewhere to put it (error may be null) and returns
// false, so a check can end with return fail(...).
bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

// Labels an op by its position in oplists and, when it has one, its name: the fourth op named
// conv1 gives "op 3 'conv1'", an unnamed one just "op 3".
std::string describeOp(const Op* op, flatbuffers::uoffset_t index) {
    std::string s = "op " + std::to_string(index);
    if (op->name() != nullptr) s += " '" + op->name()->str() + "'";
    return s;
}

// The parameter each op type cannot do without.
bool hasRequiredParameter(const Op* op) {
    // Only these types have a table whose absence is refused; every other supported type passes.
    // Both 3D convolutions need the same Convolution3D table.
    switch (op->type()) {
        case OpType_Const: return op->main_as_Blob() != nullptr;
        case OpType_ConvertTensor: return op->main_as_TensorConvertInfo() != nullptr;
        case OpType_LayerNorm: return op->main_as_LayerNorm() != nullptr;
        case OpType_Scale: return op->main_as_Scale() != nullptr;
        case OpType_BinaryOp: return op->main_as_BinaryOp() != nullptr;
        case OpType_Convolution3D:
        case OpType_ConvTranspose3D: return op->main_as_Convolution3D() != nullptr;
        default: return true;
    }
}

// The dimensions an Input or a Const declares, when it declares any.
const flatbuffers::Vector<int32_t>* declaredDims(const Op* op) {
    // The Const Blob is used without a null check: checkGraph runs hasRequiredParameter before
    // checkDeclaredDims, and that check has already refused a Const without a Blob.
    if (op->type() == OpType_Input) return op->main_as_Input() != nullptr ? op->main_as_Input()->dims() : nullptr;
    if (op->type() == OpType_Const) return op->main_as_Blob()->dims();
    return nullptr;
}

// Refuses declared dimensions whose element count is beyond any tensor, and
// negative constant dimensions (a negative input extent is one given at resize,
// counted as 1).
bool checkDeclaredDims(const Op* op, flatbuffers::uoffset_t index, std::string* error) {
    const flatbuffers::Vector<int32_t>* dims = declaredDims(op);
    if (dims == nullptr) return true;
    // n starts at 1, so an empty dims vector declares one element. Input dims 1x-1x224x224 count
    // the -1 as 1 and give 50176; a Const with -1 is refused at that dimension.
    int64_t n = 1;
    for (int32_t d : *dims) {
        if (d < 0 && op->type() == OpType_Const) {
            return fail(error, describeOp(op, index) + " (" + EnumNameOpType(op->type()) +
                                   ") declares the negative dimension " + std::to_string(d));
        }
        n = checkedMul(n, d < 0 ? 1 : d);
    }
    if (n >= 0 && n <= kMaxTensorElements) return true;
    std::string text;
    for (int32_t d : *dims) text += (text.empty() ? "" : "x") + std::to_string(d);
    return fail(error, describeOp(op, index) + " (" + EnumNameOpType(op->type()) + ") declares dimensions " + text +
                           ": more than 2^40 elements");
}

// Requires, in file order, that each tensor index is written by at most one op and before any op
// reads it, that each op writes at least one tensor and that at least one Input exists; written
// records the indexes produced so far.
bool checkGraph(const Net* net, std::string* error) {
    auto ops = net->oplists();
    if (ops == nullptr || ops->size() == 0) return fail(error, "the model has no operations");
    int64_t count = net->tensorNumber();
    // A zero or negative tensorNumber falls back to the length of tensorName; the cap of 1 << 24
    // (16777216) bounds the written vector.
    if (count <= 0) count = net->tensorName() != nullptr ? net->tensorName()->size() : 0;
    if (count <= 0 || count > (1 << 24)) return fail(error, "the model's tensor count is not valid");
    std::vector<bool> written(static_cast<size_t>(count), false);
    int inputs = 0;
    for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
        const Op* op = ops->Get(i);
        const int type = op->type();
        if (!isSupportedOpType(type)) {
            const char* name = EnumNameOpType(op->type());
            return fail(error, describeOp(op, i) + " has the unsupported op type " + std::to_string(type) + " (" +
                                   (name[0] != '\0' ? name : "unknown") + ")");
        }
        if (!hasRequiredParameter(op)) {
            return fail(error, describeOp(op, i) + " (" + EnumNameOpType(op->type()) + ") lacks its parameter");
        }
        if (!checkDeclaredDims(op, i, error)) return false;
        if (type == OpType_Input) ++inputs;
        if (op->inputIndexes() != nullptr) {
            // Example: op 1 reading tensor 2, which only op 4 writes, fails here, since every read
            // must come after its write in file order.
            for (int idx : *op->inputIndexes()) {
                if (idx < 0 || idx >= count) return fail(error, describeOp(op, i) + " reads a tensor out of range");
                if (!written[idx]) return fail(error, describeOp(op, i) + " reads a tensor before it is written");
            }
        }
        if (op->outputIndexes() == nullptr || op->outputIndexes()->size() == 0) {
            return fail(error, describeOp(op, i) + " writes no tensor");
        }
        for (int idx : *op->outputIndexes()) {
            if (idx < 0 || idx >= count) return fail(error, describeOp(op, i) + " writes a tensor out of range");
            if (written[idx]) return fail(error, describeOp(op, i) + " writes a tensor that is already written");
            written[idx] = true;
        }
    }
    if (inputs == 0) return fail(error, "the model has no Input op");
    return true;
}
}  // namespace

bool verifyModel(const uint8_t* data, size_t size, std::string* error) {
    if (size < 8) return fail(error, "the file is too short to be a model");
    // The depth limit of 64 and the table limit of 10000000 bound the verifier's work on a damaged
    // file; checkGraph reads tables through GetNet, so it runs only on a buffer that passed.
    flatbuffers::Verifier verifier(data, size, 64, 10000000);
    if (!VerifyNetBuffer(verifier)) return fail(error, "the file is not a valid model (truncated or damaged)");
    return checkGraph(GetNet(data), error);
}

std::unique_ptr<LoadedModel> loadModel(std::vector<uint8_t> bytes, std::string* error) {
    // The caller's buffer is verified first; net is taken from the vector after it has moved into
    // the model, so it points into memory the model owns and stays valid while bytes is left
    // unchanged.
    if (!verifyModel(bytes.data(), bytes.size(), error)) return nullptr;
    std::unique_ptr<LoadedModel> model(new LoadedModel);
    model->bytes = std::move(bytes);
    model->net = GetNet(model->bytes.data());
    return model;
}

}  // namespace MNN
