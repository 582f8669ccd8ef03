// Post-processing kernels (softmax, argmax, SPM merge) and assembly of the output grid.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/preprocess.h"
#include "app/sliding.h"
#include "io/orient.h"
#include "io/records.h"

namespace velor {

// SPM channel of each of the 18 network classes.
inline constexpr uint8_t VELOR18_TO_SPM6[18] = {5, 0, 1, 2, 2, 0, 0, 0, 0,
                                                0, 0, 0, 0, 3, 4, 3, 4, 0};

// Softmax with factor g = 1/T over C channels of n voxels (channel stride n), in
// place; in SPM mode channels 0..5 then hold the six merged tissue sums.
void softmax_kernel(float* scores, int64_t n, int64_t classes, float g, bool spm);

// Label of each of n voxels from raw scores (channel stride n).
void label_kernel(const float* scores, int64_t n, int64_t classes, bool spm, uint8_t* labels);

// Labels over a box of a full grid: score voxel ((z-lo_z)*snz_y + ...) of a tensor of
// sizes (snz, sny, snx); writes full-grid voxel (z*fy + y)*fx + x.
void label_kernel_box(const float* scores, const std::array<int64_t, 3>& score_dims,
                      int64_t classes, bool spm, const std::array<Range, 3>& box,
                      const std::array<int64_t, 3>& full_dims, uint8_t* labels);

// What the output assembly needs from the run settings.
struct OutputSpec {
  int64_t classes = 18;   // network class count C
  int64_t channels = 18;  // probability-map channel count K
  ClassSet cls = ClassSet::native;
  bool tpm = false;
  float temperature = 1.0f;
  float spacing = 0.75f;  // target spacing s
  bool upsample = false;
};

// The array a writer stores, on the canonical grid of `grid` (upsampled) or of
// the loaded image (default path).
struct AssembledOutput {
  bool upsampled = false;
  NiftiImage grid;  // the rebuilt image of the --upsample path (vol without voxels)
  std::vector<uint8_t> labels;
  std::vector<float> probs;
};

// Turns the class scores into labels or probabilities on the output grid; the
// scores are consumed (released as early as possible). Throws std::runtime_error
// when the SPM merge lacks channels.
AssembledOutput assemble_output(const NiftiImage& image, const std::array<Range, 3>& bbox,
                                LogitTensor&& scores, const OutputSpec& spec);

// The image of the --upsample output: network grid, canonical orientation.
NiftiImage upsampled_image(const NiftiImage& image, const std::array<int64_t, 3>& full, float s);

// Calls the writer for the format ("nii", "jnii" or "bnii").
void write_output(const std::string& path, const std::string& format, const NiftiImage& image,
                  const AssembledOutput& out, const OutputSpec& spec, bool shuffle);

}  // namespace velor
