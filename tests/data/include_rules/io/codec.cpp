// The include check's fixture: each include marked "refused" crosses a folder's edge.
#include <app/velor_log.h>  // refused
#include "app/velor_log.h"  // refused
#include <MNN/Tensor.hpp>  // refused
#include <io/codec.h>
#include <nlohmann/json.hpp>
