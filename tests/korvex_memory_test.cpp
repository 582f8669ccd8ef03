// The memory estimate a korvex process prints against the peak it reaches: a table of runs
// of the demo head through the benchmark network, each its own test so that they run side
// by side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/korvex.h"
#include "io/nifti_io.h"
#include "tests/driver_proc.h"
#include "tests/float_nifti.hpp"
#include "tests/test_support.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kNet = std::string(KORVEX_NETWORKS_DIR) + "/bench_unet16.mnn";

// A NIfTI-1 file of a canonical volume padded by `pad` zero voxels on every side (2 mm
// voxels, the canonical grid the file's); `fill` replaces every zero voxel when not 0.
void write_head(const fs::path& path, const velor::Volume& v, int64_t pad, float fill) {
  const int64_t nz = v.nz + 2 * pad, ny = v.ny + 2 * pad, nx = v.nx + 2 * pad;
  std::vector<float> data(static_cast<size_t>(nz * ny * nx), 0.0f);
  for (int64_t z = 0; z < v.nz; ++z)
    for (int64_t y = 0; y < v.ny; ++y)
      for (int64_t x = 0; x < v.nx; ++x)
        data[((z + pad) * ny + y + pad) * nx + x + pad] = v.data[(z * v.ny + y) * v.nx + x];
  if (fill != 0.0f)
    for (float& d : data) d = d == 0.0f ? fill : d;
  const std::vector<uint8_t> bytes = test_nifti::nifti(
      {3, static_cast<int16_t>(nx), static_cast<int16_t>(ny), static_cast<int16_t>(nz)}, data);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A compressed probability map peaks in the compressor, whose resident memory moves between
// runs of one input: a chunk's block holds its compressed bytes rounded up to the end of the
// huge page they reach, which depends on where the heap placed the block, and whether the
// compressing threads' heaps give back what they freed depends on the allocator's trim
// threshold at the time. The estimate covers the worst of these, and lies up to 40% above the
// peak of a lucky run.
constexpr double kCompressorSpread = 1.45;

struct Case {
  const char* name;
  const char* input;  // "head" (zero background), "padded" (32 more voxels of it) or "solid"
  const char* output;
  std::vector<std::string> args;
  const char* threads = nullptr;  // DEFLUX_THREADS for the run; null: every hardware thread
  const char* level = nullptr;    // DEFLUX_LEVEL for the run; null: level 6
  double above = 1.15;            // the most the estimate may exceed the peak by, as a factor
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MemoryEstimate : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<test_support::TempDir>("korvex_memory");
    dir_ = scratch_->path();
    // The runs' tuning caches keep to the suite's folder.
    cache_env_ = std::make_unique<test_support::ScopedEnv>("KORVEX_CACHE_DIR", (dir_ / "cache").c_str());
    const velor::NiftiImage head = velor::load_nifti_ras(std::string(KORVEX_DEMO_DIR) + "/sample_head.nii.gz");
    write_head(dir_ / "head.nii", head.vol, 0, 0.0f);
    write_head(dir_ / "padded.nii", head.vol, 32, 0.0f);
    write_head(dir_ / "solid.nii", head.vol, 0, 0.5f);
  }
  static void TearDownTestSuite() {
    cache_env_.reset();
    scratch_.reset();
  }
  static std::unique_ptr<test_support::TempDir> scratch_;
  static std::unique_ptr<test_support::ScopedEnv> cache_env_;
  static fs::path dir_;
};

std::unique_ptr<test_support::TempDir> MemoryEstimate::scratch_;
std::unique_ptr<test_support::ScopedEnv> MemoryEstimate::cache_env_;
fs::path MemoryEstimate::dir_;

// The estimate is a bound, within 15% of the peak unless the case says otherwise; the refusal
// of a declared grid (which counts only what any crop of it needs) never refuses a run that
// fits.
TEST_P(MemoryEstimate, BoundsThePeakOfTheRun) {
  const Case& run = GetParam();
  // Set here, for the run and for the estimate made below alike.
  const test_support::ScopedEnv threads("DEFLUX_THREADS", run.threads);
  const test_support::ScopedEnv level("DEFLUX_LEVEL", run.level);
  const fs::path in = dir_ / (std::string(run.input) + ".nii");
  const fs::path out = dir_ / (std::string(run.name) + run.output);
  std::vector<std::string> args{"-i", in.string(), "-o", out.string(), "-c", "cpu", "-t", "2",
                                "-u", "2", "-M", kNet};
  args.insert(args.end(), run.args.begin(), run.args.end());
  const driver_test::ProcResult r = driver_test::run_program(KORVEX_BIN, args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tag = "[memory]   estimated peak ";
  const size_t at = r.err.find(tag);
  ASSERT_NE(at, std::string::npos) << r.err;
  const double estimate_mb = std::stod(r.err.substr(at + tag.size()));
  const double peak_mb = static_cast<double>(r.max_rss_kb) / 1024.0;
  EXPECT_GE(estimate_mb, peak_mb) << r.err;
  EXPECT_LE(estimate_mb, run.above * peak_mb) << r.err;

  std::vector<std::string> argv_text{"korvex"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  velor::RunSettings s;
  velor::EngineTuning t;
  ASSERT_TRUE(velor::parse_command_line(static_cast<int>(argv.size()), argv.data(), s, t).proceed);
  s.format = velor::output_format(s.output);
  const velor::NiftiImage image = velor::load_nifti_ras(in.string());
  const std::array<int64_t, 3> grid{image.vol.nz, image.vol.ny, image.vol.nx};
  const double floor_mb = velor::declared_run_bytes(s, grid, image.spacing) / 1048576.0;
  EXPECT_LT(floor_mb, peak_mb);
}

const std::vector<std::string> kSmall{"-P", "64x64x64"};
const std::vector<std::string> kSmallTpm{"-P", "64x64x64", "--tpm"};

INSTANTIATE_TEST_SUITE_P(
    Runs, MemoryEstimate,
    ::testing::Values(Case{"zero_background", "head", ".nii.gz", kSmall},
                      Case{"padded", "padded", ".nii.gz", kSmall},
                      Case{"no_background", "solid", ".nii.gz", kSmall},
                      Case{"low_memory_patch", "head", ".nii.gz", {"-P", "128x128x96"}},
                      Case{"probabilities", "solid", ".nii.gz", kSmallTpm,
                           nullptr, nullptr, kCompressorSpread},
                      // gzip from the array: every thread holds a chunk of input beside its
                      // coder, and the chunks wait in their blocks to be joined.
                      Case{"probabilities_1_thread", "head", ".nii.gz", kSmallTpm,
                           "1", nullptr, kCompressorSpread},
                      Case{"probabilities_2_threads", "head", ".nii.gz", kSmallTpm,
                           "2", nullptr, kCompressorSpread},
                      Case{"probabilities_4_threads", "head", ".nii.gz", kSmallTpm,
                           "4", nullptr, kCompressorSpread},
                      Case{"probabilities_8_threads", "head", ".nii.gz", kSmallTpm,
                           "8", nullptr, kCompressorSpread},
                      // Level 0 stores every byte, the background's too.
                      Case{"stored_probabilities", "head", ".nii.gz", kSmallTpm, "8", "0"},
                      Case{"spm_labels", "head", ".nii.gz", {"-P", "64x64x64", "-C", "spm"}},
                      Case{"spm_probabilities", "head", ".nii.gz", {"-P", "64x64x64", "-C", "spm", "--tpm"}},
                      Case{"two_folds", "head", ".nii.gz", {"-P", "64x64x64", "-M", kNet + "," + kNet}},
                      Case{"bnii_labels", "head", ".bnii", kSmall},
                      Case{"bnii_probabilities", "solid", ".bnii", kSmallTpm,
                           nullptr, nullptr, kCompressorSpread},
                      // A peak little above the array beside its two reoriented copies,
                      // which a declared grid needs at least.
                      Case{"jnii_probabilities_1_thread", "head", ".jnii", kSmallTpm,
                           "1", nullptr, kCompressorSpread},
                      // The started threads' heaps keep the chunks they freed while the JSON
                      // text grows by doubling beside the base64 text.
                      Case{"jnii_probabilities_8_threads", "solid", ".jnii", kSmallTpm,
                           "8", nullptr, kCompressorSpread},
                      // The default device: a GPU, or the CPU when none starts.
                      Case{"default_device", "head", ".nii.gz", {"-P", "64x64x64", "-c", "auto"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
