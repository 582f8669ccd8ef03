// Export and message macros shared by the inference library's public headers.
#pragma once

#include <cstdio>

#define MNN_PUBLIC __attribute__((visibility("default")))

#define MNN_PRINT(...) std::printf(__VA_ARGS__)
#define MNN_ERROR(...) std::fprintf(stderr, __VA_ARGS__)

#define MNN_VERSION "3.5.0"
