// The AVX2 + FMA kernel table (this unit is compiled with -mavx2 -mfma).
#include "cpu/CPUKernels.hpp"

namespace MNN {
namespace avx2 {
#include "cpu/CPUKernelsImpl.hpp"
}  // namespace avx2

const CPUKernels& cpuKernelsAvx2() {
    static const CPUKernels table = {avx2::leakyRelu, avx2::scaleBias, avx2::sum, avx2::sumSquaredDiff,
                                     avx2::normalize, avx2::gemm};
    return table;
}

}  // namespace MNN
