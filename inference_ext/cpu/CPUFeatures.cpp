// The one-time probe of the processor's vector instruction sets.
#include "cpu/CPUFeatures.hpp"

namespace MNN {

CPUIsa cpuIsa() {
    static const CPUIsa isa = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return CPUIsa::avx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return CPUIsa::avx2;
        return CPUIsa::scalar;
    }();
    return isa;
}

const char* cpuIsaName(CPUIsa isa) {
    switch (isa) {
        case CPUIsa::avx512: return "avx512";
        case CPUIsa::avx2: return "avx2";
        default: return "scalar";
    }
}

}  // namespace MNN
