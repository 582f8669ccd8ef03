// The processor's vector instruction sets and cache sizes: the one place the library asks the processor.
// A unit built for an instruction set is named <unit>_<set>.cpp (e.g. CPUKernels_avx2.cpp)
// and gets that set's compile flags from the library's CMakeLists.txt; its code is entered
// only when cpuSupports says so.
#pragma once

namespace MNN {

// Instruction sets with vector bodies, in rising order; each runs where the later ones do.
// avx2: AVX2 with FMA; avx512: AVX-512F.
enum class CPUIsa { scalar, avx2, avx512 };

// The best set this processor runs (probed once per process).
CPUIsa cpuIsa();
// Whether this processor runs code built for the set.
inline bool cpuSupports(CPUIsa isa) { return isa <= cpuIsa(); }
const char* cpuIsaName(CPUIsa isa);

// Bytes of one core's data cache of a level (1 or 2), as the system reports it (probed
// once per process); 32 KiB and 1 MiB where it reports none.
long cpuCacheBytes(int level);

}  // namespace MNN
