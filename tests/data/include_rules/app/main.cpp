// The include check's fixture: each include marked "refused" crosses a folder's edge.
#include <inference_ext/cpu/CPUFeatures.hpp>  // refused
#include <quorin/zlib.hpp>  // refused
#include <quorin/deflux.hpp>
#include <MNN/Interpreter.hpp>
#include <vector>
#include "io/codec.h"
