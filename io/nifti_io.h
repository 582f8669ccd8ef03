// NIfTI-1 reader and writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/orient.h"

namespace velor {

// Reads a NIfTI-1 file, plain or gzip-compressed, onto the canonical grid. A gzip
// stream is decoded no further than its header declares. `check`, when set, sees the
// declared canonical sizes before the voxels are decoded or converted.
NiftiImage load_nifti_ras(const std::string& path, const DeclaredGridCheck& check = {});
// The same from the file's bytes already in memory; `path` only names the
// source in error messages.
NiftiImage parse_nifti_bytes(std::vector<uint8_t> bytes, const std::string& path,
                             const DeclaredGridCheck& check = {});
// labels: one byte per voxel of img.vol's grid, [z][y][x]; written on the file grid.
void save_nifti_labels(const std::string& path, const NiftiImage& img, const uint8_t* labels);
// probs: classes grids of img.vol's size, [c][z][y][x]; written as a 4-D float32 image.
void save_nifti_tpm(const std::string& path, const NiftiImage& img, const float* probs,
                    int64_t classes);
// True when the writers gzip-compress a file of this name: it ends in ".gz" written all
// in lower case or all in upper case (".Gz" is written plain).
bool gzip_output_name(const std::string& path);

}  // namespace velor
