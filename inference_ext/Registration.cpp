// The library's one-time registration: the backends it is built with, their ops and the geometry computers.
#include "core/Backend.hpp"
#include "core/GeometryComputer.hpp"
#include "cpu/CPUBackend.hpp"
#ifdef MNN_OPENCL
#include "opencl/OpenCLBackend.hpp"
#endif

namespace MNN {

void registerBackends() {
    registerCPURuntimeCreator();
#ifdef MNN_OPENCL
    registerOpenCLRuntimeCreator();
#endif
    registerCPUOps();
    GeometryComputer::init();
}

}  // namespace MNN
