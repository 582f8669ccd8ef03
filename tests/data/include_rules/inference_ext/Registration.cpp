// The include check's fixture: each include marked "refused" crosses a folder's edge.
#include <app/korvex.h>  // refused
#include "opencl/OpenCLBackend.hpp"
