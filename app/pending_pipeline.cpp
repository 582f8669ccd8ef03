// Stand-in for the preprocessing stages and the sliding window until they are part of the build.
#include <stdexcept>

#include "app/preprocess.h"
#include "app/sliding.h"

namespace velor {
namespace {
[[noreturn]] void pending(const char* stage) {
  throw std::runtime_error(std::string(stage) + " is not available in this build yet");
}
}  // namespace

CropResult crop_to_nonzero(const Volume&) { pending("cropping"); }
void zscore_inplace(Volume&) { pending("z-score normalisation"); }
std::array<int64_t, 3> compute_new_shape(std::array<int64_t, 3>, std::array<float, 3>,
                                         std::array<float, 3>) {
  pending("the network grid computation");
}
Volume resample_cubic(const Volume&, int64_t, int64_t, int64_t) { pending("cubic resampling"); }
Volume resample_trilinear(const Volume&, int64_t, int64_t, int64_t) {
  pending("trilinear resampling");
}
LogitTensor sliding_window(const Volume&, const std::vector<std::string>&, std::array<int64_t, 3>,
                           int64_t, int, float, bool, const std::string&, const std::string&,
                           const EngineTuning&) {
  pending("the sliding window");
}

}  // namespace velor
