// The baseline kernel table and the one-time choice of the table for this processor.
#include "cpu/CPUKernels.hpp"

#include "cpu/CPUFeatures.hpp"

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
    static const CPUKernels* chosen = cpuSupports(CPUIsa::avx2) ? &cpuKernelsAvx2() : &cpuKernelsScalar();
    return *chosen;
}

}  // namespace MNN
