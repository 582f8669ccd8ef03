// The baseline kernel table and the one-time choice of the table for this processor.
#include "cpu/CPUKernels.hpp"

namespace MNN {
namespace scalar {
#include "cpu/CPUKernelsImpl.hpp"
}  // namespace scalar

const CPUKernels& cpuKernelsScalar() {
    static const CPUKernels table = {scalar::leakyRelu, scalar::scaleBias, scalar::sum, scalar::sumSquaredDiff,
                                     scalar::normalize, scalar::gemm};
    return table;
}

const CPUKernels& cpuKernels() {
    static const CPUKernels* chosen = [] {
        const CPUKernels* avx2 = cpuKernelsAvx2();
        __builtin_cpu_init();
        if (avx2 != nullptr && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2;
        return &cpuKernelsScalar();
    }();
    return *chosen;
}

}  // namespace MNN
