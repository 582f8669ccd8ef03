// Run-time loader of the OpenCL library and the status check that records failures.
#include "opencl/OpenCLWrapper.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace MNN {
namespace OpenCL {
namespace {

// Tried in order by loadOpenCLLibrary, and the first name that opens and exports every entry point
// wins, so the bare sonames come before the fixed install paths.
const char* const kLibraryNames[] = {
    "libOpenCL.so.1",
    "libOpenCL.so",
    "/usr/lib/x86_64-linux-gnu/libOpenCL.so.1",
    "/usr/lib64/libOpenCL.so.1",
    "/usr/local/lib/libOpenCL.so.1",
    "/opt/rocm/lib/libOpenCL.so.1",
    "/usr/local/cuda/lib64/libOpenCL.so.1",
};

std::atomic<const OpenCLSymbols*> gOverride{nullptr};

// Resolves every symbol into a local copy and writes table only when all of them were found, so a
// library with a partial set leaves the caller's table unchanged.
bool fillTable(void* handle, OpenCLSymbols* table) {
    OpenCLSymbols t;
    bool complete = true;
#define MNN_OPENCL_LOOKUP(name)                                               \
    t.name = reinterpret_cast<decltype(t.name)>(dlsym(handle, #name));        \
    if (t.name == nullptr) complete = false;
    MNN_OPENCL_ENTRY_POINTS(MNN_OPENCL_LOOKUP)
#undef MNN_OPENCL_LOOKUP
    if (complete) *table = t;
    return complete;
}

const OpenCLSymbols* loadedTable() {
    static OpenCLSymbols table;
    static const OpenCLSymbols* result = nullptr;
    static std::once_flag once;
    // The library is searched once per process, and a search that found nothing keeps returning
    // null on later calls.
    std::call_once(once, [] {
        if (!loadOpenCLLibrary(&table).empty()) result = &table;
    });
    return result;
}

}  // namespace

std::string loadOpenCLLibrary(OpenCLSymbols* table) {
    for (const char* name : kLibraryNames) {
        void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) continue;
        // On success the handle is kept open, because the table's function pointers live in it; an
        // incomplete library is closed and the next name is tried.
        if (fillTable(handle, table)) return name;
        dlclose(handle);
    }
    return std::string();
}

const OpenCLSymbols* openclSymbols() {
    const OpenCLSymbols* t = gOverride.load();
    return t != nullptr ? t : loadedTable();
}

const OpenCLSymbols* openclRealSymbols() { return loadedTable(); }

void setOpenCLSymbols(const OpenCLSymbols* table) { gOverride.store(table); }

void checkCLStatus(cl_int status, const char* info) {
    if (status == CL_SUCCESS) return;
    printf("CL ERROR CODE : %d, info:%s \n", status, info);
    // A successful status returns early and leaves gLastCLError untouched, so it keeps the last
    // failure.
    gLastCLError = status;
}

}  // namespace OpenCL
}  // namespace MNN
