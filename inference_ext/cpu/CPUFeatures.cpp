// The one-time probes of the processor's vector instruction sets and cache sizes.
#include "cpu/CPUFeatures.hpp"

#include <unistd.h>

namespace MNN {

// The lambda runs once, on the first call, and its result is kept for the process. AVX-512F is
// tested first, so the highest set wins. The AVX2 level also requires FMA, so a processor with
// AVX2 alone is reported as scalar.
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

namespace {
// sysconf returns -1 for an unknown name and 0 when the system gives no size; both cases fall
// back.
long reported(int name, long fallback) {
    const long bytes = sysconf(name);
    return bytes > 0 ? bytes : fallback;
}
}  // namespace

// A level of 1 or below gives the first-level size; any higher level gives the second-level size.
long cpuCacheBytes(int level) {
    static const long first = reported(_SC_LEVEL1_DCACHE_SIZE, 32L << 10);
    static const long second = reported(_SC_LEVEL2_CACHE_SIZE, 1L << 20);
    return level <= 1 ? first : second;
}

}  // namespace MNN
