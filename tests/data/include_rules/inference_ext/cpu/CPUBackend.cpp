// The include check's fixture: each include marked "refused" crosses a folder's edge.
#include <opencl/OpenCLBackend.hpp>  // refused
#include <core/Backend.hpp>
#include "cpu/CPUBackend.hpp"
