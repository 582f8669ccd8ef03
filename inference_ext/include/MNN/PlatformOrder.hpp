// The OpenCL platform order shared by the runtime's platform query and korvex's
// device list: the first NVIDIA platform, else the first AMD one, swaps places
// with the first platform; every other platform keeps its place.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace MNN {
namespace OpenCL {

// Index of the platform that moves to the front, or -1 when none moves
// (fewer than two platforms, or no name contains "NVIDIA" or "AMD").
inline int platformToFront(const std::vector<std::string>& names) {
    if (names.size() < 2) return -1;
    for (const char* vendor : {"NVIDIA", "AMD"}) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i].find(vendor) != std::string::npos) return static_cast<int>(i);
        }
    }
    return -1;
}

// Applies the swap chosen by platformToFront to a list in the loader's order.
template <class T>
void applyPlatformOrder(std::vector<T>& items, int front) {
    if (front > 0 && static_cast<size_t>(front) < items.size()) std::swap(items[0], items[front]);
}

}  // namespace OpenCL
}  // namespace MNN
