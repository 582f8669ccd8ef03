// Broadcasting BinaryOp and Select on buffers of any layout, program "tensor_buf".
#include "opencl/execution/ElementwiseBufExecution.hpp"

namespace MNN {
namespace OpenCL {
namespace {

// The kernel expression of a binary operation, or null when it has none.
const char* operatorOf(int type) {
    // Returns the text that the kernel substitutes for OPERATOR. DIV and REALDIV share plain
    // division, and any other type gives null, so createBinaryBuf declines the op.
    switch (type) {
        case BinaryOpOperation_ADD: return "a+b";
        case BinaryOpOperation_SUB: return "a-b";
        case BinaryOpOperation_MUL: return "a*b";
        case BinaryOpOperation_DIV:
        case BinaryOpOperation_REALDIV: return "a/b";
        case BinaryOpOperation_MINIMUM: return "min(a,b)";
        case BinaryOpOperation_MAXIMUM: return "max(a,b)";
        case BinaryOpOperation_GREATER: return "a>b";
        case BinaryOpOperation_GREATER_EQUAL: return "a>=b";
        case BinaryOpOperation_LESS: return "a<b";
        case BinaryOpOperation_LESS_EQUAL: return "a<=b";
        case BinaryOpOperation_EQUAL: return "a==b";
        case BinaryOpOperation_SquaredDifference: return "(a-b)*(a-b)";
        default: return nullptr;
    }
}

// Any code other than float, such as int32, counts as an integer.
bool isInt(const Tensor* t) { return t->getType().code != halide_type_float; }

class BroadcastBufExecution : public CommonExecution {
public:
    // Binary (two inputs, an operator) or select (three inputs, no operator).
    BroadcastBufExecution(Backend* backend, const Op* op, const char* expression, int activation)
        : CommonExecution(backend, op), mExpression(expression), mActivation(activation) {}

protected:
    // Clears mUnits first because each resize encodes again from scratch. Every tensor gets its
    // own storage-type macro, e.g. a float output with int inputs gives -DDST_T=FLOAT -DSRC0_T=int
    // -DSRC1_T=int.
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        mUnits.clear();
        Tensor* out = outputs[0];
        std::set<std::string> options{std::string("-DDST_T=") + storageTypeName(out)};
        for (size_t i = 0; i < inputs.size(); ++i) {
            options.insert("-DSRC" + std::to_string(i) + "_T=" + storageTypeName(inputs[i]));
        }
        const bool select = mExpression == nullptr;
        if (!select) {
            // Integer arithmetic only when every tensor holds integers.
            const bool allInt = isInt(inputs[0]) && isInt(inputs[1]) && isInt(out);
            // Two int inputs that write a float output still get -DCT=float.
            options.insert(std::string("-DCT=") + (allInt ? "int" : "float"));
            options.insert(std::string("-DOPERATOR=(") + mExpression + ")");
        }
        const char* name = select ? "select_buf" : "binary_buf";
        auto kernel = build("tensor_buf", name, options);
        if (kernel == nullptr) return NOT_SUPPORT;
        // The launch covers the output's raw element count, which is also passed to the kernel as
        // its first argument.
        const uint32_t raw = static_cast<uint32_t>(TensorUtils::getRawElements(out));
        // The argument order must match the kernel: the count, each input buffer, the output
        // buffer, each input's shape, the output's shape, and then the activation for binary only.
        KernelArgs args(kernel);
        args.add(static_cast<cl_int>(raw));
        for (Tensor* in : inputs) args.add(openCLBuffer(in));
        args.add(openCLBuffer(out));
        for (Tensor* in : inputs) addShape(args, shapeArg(in));
        addShape(args, shapeArg(out));
        if (!select) args.add(static_cast<cl_int>(mActivation));
        args.check(select ? "setArg SelectBufExecution" : "setArg BinaryBufExecution");
        // There is a single unit, so onResize fits its local size and onExecute enqueues it.
        mUnits.push_back(linearUnit(kernel, raw, "tensor_buf"));
        return NO_ERROR;
    }

private:
    const char* mExpression;
    int mActivation;
};

// Inputs broadcast against the output: each extent is 1 or the output's, aligned at the end.
bool broadcastable(const std::vector<Tensor*>& inputs, const Tensor* out) {
    // The cap matches the eight extents that a TensorShapeArg holds.
    if (out->dimensions() > 8) return false;
    for (const Tensor* in : inputs) {
        const int r = in->dimensions(), rd = out->dimensions();
        // An input with a higher rank than the output cannot broadcast into it.
        if (r > rd) return false;
        // Example: input [3,1] against output [2,3,4] lines up with extents 3 and 4 and passes,
        // while input [4,3] fails because 4 differs from 3.
        for (int i = 0; i < r; ++i) {
            const int e = in->length(i);
            if (e != 1 && e != out->length(i + rd - r)) return false;
        }
    }
    return true;
}

}  // namespace

Execution* createBinaryBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                           Backend* backend) {
    const BinaryOp* p = op->main_as_BinaryOp();
    // Null when the op has no BinaryOp table, or when it does not have exactly two inputs and one
    // output; unsupported operators and shapes that cannot broadcast also give null.
    if (p == nullptr || inputs.size() != 2 || outputs.size() != 1) return nullptr;
    const char* expression = operatorOf(p->opType());
    if (expression == nullptr || !broadcastable(inputs, outputs[0])) return nullptr;
    return new BroadcastBufExecution(backend, op, expression, p->activationType());
}

Execution* createSelectBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                           Backend* backend) {
    // Select needs the condition and both values to broadcast to the single output. The null
    // expression makes the execution build select_buf with no activation.
    if (inputs.size() != 3 || outputs.size() != 1 || !broadcastable(inputs, outputs[0])) return nullptr;
    return new BroadcastBufExecution(backend, op, nullptr, 0);
}

}  // namespace OpenCL
}  // namespace MNN
