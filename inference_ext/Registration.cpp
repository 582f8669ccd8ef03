// The library's one-time registration: each backend it is built with, that backend's
// runtime creator and then its one list of ops, and the geometry computers.
#include "core/Backend.hpp"
#include "core/GeometryComputer.hpp"
#include "cpu/CPUBackend.hpp"
#ifdef MNN_OPENCL
#include "opencl/OpenCLBackend.hpp"
#endif

namespace MNN {

void registerBackends() {
    registerCPURuntimeCreator();
    registerCPUOps();
#ifdef MNN_OPENCL
    registerOpenCLRuntimeCreator();
    OpenCL::registerOpenCLOps();
#endif
    GeometryComputer::init();
}

}  // namespace MNN
