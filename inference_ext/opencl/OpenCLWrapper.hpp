// Run-time loader of the OpenCL library: one table of entry points, the status check.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <string>

#include "core/OpenCLErrorRecord.hpp"

namespace MNN {
namespace OpenCL {

// Every OpenCL entry point the library calls, in one replaceable table.
#define MNN_OPENCL_ENTRY_POINTS(X)   \
    X(clGetPlatformIDs)              \
    X(clGetPlatformInfo)             \
    X(clGetDeviceIDs)                \
    X(clGetDeviceInfo)               \
    X(clCreateContext)               \
    X(clRetainContext)               \
    X(clReleaseContext)              \
    X(clCreateCommandQueue)          \
    X(clRetainCommandQueue)          \
    X(clReleaseCommandQueue)         \
    X(clCreateBuffer)                \
    X(clRetainMemObject)             \
    X(clReleaseMemObject)            \
    X(clGetMemObjectInfo)            \
    X(clCreateProgramWithSource)     \
    X(clBuildProgram)                \
    X(clGetProgramBuildInfo)         \
    X(clRetainProgram)               \
    X(clReleaseProgram)              \
    X(clCreateKernel)                \
    X(clRetainKernel)                \
    X(clReleaseKernel)               \
    X(clSetKernelArg)                \
    X(clGetKernelWorkGroupInfo)      \
    X(clEnqueueNDRangeKernel)        \
    X(clEnqueueWriteBuffer)          \
    X(clEnqueueReadBuffer)           \
    X(clEnqueueCopyBuffer)           \
    X(clEnqueueCopyBufferRect)       \
    X(clFinish)                      \
    X(clFlush)                       \
    X(clWaitForEvents)               \
    X(clGetEventProfilingInfo)       \
    X(clReleaseEvent)

struct OpenCLSymbols {
#define MNN_OPENCL_DECLARE(name) decltype(&::name) name = nullptr;
    MNN_OPENCL_ENTRY_POINTS(MNN_OPENCL_DECLARE)
#undef MNN_OPENCL_DECLARE
};

// The active table: the loaded library's, or the one installed for tests.
// Null when no OpenCL library with every entry point could be opened.
const OpenCLSymbols* openclSymbols();

// The loaded library's table whatever is installed (null when none loaded).
const OpenCLSymbols* openclRealSymbols();

// Installs a table in place of the loaded one (null restores the loaded one).
void setOpenCLSymbols(const OpenCLSymbols* table);

// Opens the first library of the list that provides every entry point.
// Returns the path it opened, or an empty string when none does.
std::string loadOpenCLLibrary(OpenCLSymbols* table);

// The status check: prints the failure and records it for the calling thread.
// A successful status prints and stores nothing; the caller goes on either way.
void checkCLStatus(cl_int status, const char* info);

}  // namespace OpenCL
}  // namespace MNN

#define MNN_CHECK_CL_SUCCESS(error, info) ::MNN::OpenCL::checkCLStatus((error), (info))
