// End to end: korvex segments small NIfTI and JNIfTI files with a fixture network on the CPU.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/engine_mnn.h"
#include "app/korvex.h"
#include "app/sliding.h"
#include "io/nifti_io.h"
#include "tests/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// The network: 18 classes over one 16 x 20 x 24 patch; the head box is exactly one patch,
// at 2 mm like the files, so neither resampling nor tiling changes the scores.
const std::string kModel = std::string(KORVEX_FIXTURES_DIR) + "/models/unet_a.mnn";
// Patch shape and box extent, in z, y, x order; it matches the -P 16x20x24 that kRun passes, so
// korvex sees the same single patch that make_expected runs.
constexpr int64_t kBox[3] = {16, 20, 24};
// First voxel of the box in the grid on each axis; kLo + kBox stays inside kGrid (3+16=19 ≤ 21,
// 1+20=21 ≤ 23, 2+24=26 ≤ 28), so the box is surrounded by a zero margin on most sides.
constexpr int64_t kLo[3] = {3, 1, 2};
constexpr int64_t kGrid[3] = {21, 23, 28};
constexpr int64_t kClasses = 18;

// Wraps the string in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so a'b becomes 'a'\''b' and the shell passes it through verbatim.
std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Turns the raw wait status from std::system into a shell-style code: a normal exit gives its exit
// code, and death by a signal gives 128 plus the signal, e.g. SIGKILL (9) gives 137.
int exit_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Reads the whole file as bytes and keeps only whole floats; a file that cannot be opened yields
// an empty vector, so a later comparison fails rather than crashes.
std::vector<float> read_f32(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string b = ss.str();
  std::vector<float> v(b.size() / sizeof(float));
  // The bytes are copied into the float storage as chars, so the string buffer's alignment does
  // not matter.
  std::copy(b.data(), b.data() + v.size() * sizeof(float), reinterpret_cast<char*>(v.data()));
  return v;
}

// Reference outputs: the two label arrays hold one value per grid voxel, and the probability
// arrays hold class-major channels of grid size (18 and 6 channels).
struct Expected {
  std::vector<float> labels, spm_labels, probs, spm_probs;  // canonical, [k][z][y][x]
};

class EndToEnd : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before the cache variable points into it, the
  // variable must be set before make_expected builds an engine, and make_expected reads the
  // volume_ that make_volume fills.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<test_support::TempDir>("korvex_e2e");
    dir_ = scratch_->path();
    // The engines made here and the runs' tuning caches keep to the suite's folder.
    cache_env_ = std::make_unique<test_support::ScopedEnv>("KORVEX_CACHE_DIR", (dir_ / "cache").c_str());
    make_volume();
    make_expected();
  }
  static void TearDownTestSuite() {
    // Torn down in reverse order, so the cache variable is restored before its folder is deleted.
    cache_env_.reset();
    scratch_.reset();
  }

  // 21 × 23 × 28 = 13,524 voxels.
  static size_t grid_voxels() { return static_cast<size_t>(kGrid[0] * kGrid[1] * kGrid[2]); }

  // Canonical volume: zero outside the box, smooth positive values inside it.
  static void make_volume() {
    volume_.assign(grid_voxels(), 0.0f);
    // The fixed seed gives the same noise, and so the same volume, on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(0.0f, 0.3f);
    for (int64_t z = 0; z < kBox[0]; ++z)
      for (int64_t y = 0; y < kBox[1]; ++y)
        for (int64_t x = 0; x < kBox[2]; ++x) {
          // Every term is non-negative: 1 + sin·cos is at least 0, and 0.05x and the noise are
          // both ≥ 0.
          float v = 1.0f + std::sin(0.4f * z) * std::cos(0.3f * y) + 0.05f * x + noise(rng);
          // Row-major with x fastest; for example, box voxel (0,0,0) lands at ((3·23+1)·28)+2 =
          // 1962.
          volume_[((kLo[0] + z) * kGrid[1] + kLo[1] + y) * kGrid[2] + kLo[2] + x] = v;
        }
    // Host-order float32 in grid order; the helper script's write step turns it into each input
    // file.
    std::ofstream(dir_ / "canon.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(volume_.data()),
               static_cast<std::streamsize>(volume_.size() * sizeof(float)));
  }

  // The pieces: crop to the box, z-score over it, one network pass, then labels and
  // probabilities pasted into the full grid.
  static void make_expected() {
    // 16 × 20 × 24 = 7,680 voxels, the number of scores per class.
    const size_t n = static_cast<size_t>(kBox[0] * kBox[1] * kBox[2]);
    std::vector<float> box(n);
    double sum = 0, sq = 0;
    for (int64_t z = 0, i = 0; z < kBox[0]; ++z)
      for (int64_t y = 0; y < kBox[1]; ++y)
        for (int64_t x = 0; x < kBox[2]; ++x, ++i) {
          box[i] = volume_[((kLo[0] + z) * kGrid[1] + kLo[1] + y) * kGrid[2] + kLo[2] + x];
          sum += box[i];
          sq += double(box[i]) * box[i];
        }
    const float mean = static_cast<float>(sum / n);
    // Population standard deviation from E[x²] − E[x]², dividing by n; the sums are kept in double
    // to limit rounding over 7,680 values.
    const float sd = static_cast<float>(std::sqrt(sq / n - (sum / n) * (sum / n)));
    for (float& v : box) v = (v - mean) / sd;
    // Patch equal to the box, 2 threads, the CPU device, default tuning and no verbose output, so
    // the engine makes exactly one pass over the normalized box.
    auto engine = velor::make_engine(kModel, {kBox[0], kBox[1], kBox[2]}, 2, "cpu",
                                     velor::EngineTuning{}, false);
    // Scores are class-major: class c at voxel i is scores[c·n + i].
    std::vector<float> scores(kClasses * n);
    engine->run_tile(box.data(), scores.data());

    const size_t g = grid_voxels();
    // Outside the box the expectation is class 0 for the 18-class labels and SPM class 5, and each
    // of those channels has probability 1.
    exp_.labels.assign(g, 0.0f);
    exp_.spm_labels.assign(g, 5.0f);
    exp_.probs.assign(kClasses * g, 0.0f);
    exp_.spm_probs.assign(6 * g, 0.0f);
    std::fill(exp_.probs.begin(), exp_.probs.begin() + g, 1.0f);
    std::fill(exp_.spm_probs.begin() + 5 * g, exp_.spm_probs.end(), 1.0f);
    for (int64_t z = 0, i = 0; z < kBox[0]; ++z)
      for (int64_t y = 0; y < kBox[1]; ++y)
        for (int64_t x = 0; x < kBox[2]; ++x, ++i) {
          const size_t o = ((kLo[0] + z) * kGrid[1] + kLo[1] + y) * kGrid[2] + kLo[2] + x;
          // The softmax subtracts the maximum score m before exponentiating so exp cannot
          // overflow; m does not change the resulting probabilities.
          double p[kClasses], m = -INFINITY, s = 0;
          int best = 0;
          for (int c = 0; c < kClasses; ++c) {
            double v = scores[c * n + i];
            // The strict > keeps the lowest class index on ties.
            if (v > scores[best * n + i]) best = c;
            m = std::max(m, v);
          }
          for (int c = 0; c < kClasses; ++c) s += p[c] = std::exp(scores[c * n + i] - m);
          double bins[6] = {0, 0, 0, 0, 0, 0};
          for (int c = 0; c < kClasses; ++c) {
            p[c] /= s;
            exp_.probs[c * g + o] = static_cast<float>(p[c]);
            // The probabilities of the 18 classes are summed into 6 SPM bins through
            // VELOR18_TO_SPM6. The SPM label is the argmax of those sums (the first one on ties),
            // not the mapped 18-class label.
            bins[velor::VELOR18_TO_SPM6[c]] += p[c];
          }
          exp_.labels[o] = static_cast<float>(best);
          exp_.spm_labels[o] = static_cast<float>(std::max_element(bins, bins + 6) - bins);
          for (int k = 0; k < 6; ++k) exp_.spm_probs[k * g + o] = static_cast<float>(bins[k]);
        }
  }

  // The caller must quote any arguments that need it; only the script path is quoted here.
  static int python(const std::string& args) {
    return exit_status(std::system(("/usr/bin/python3 " + sh_quote(KORVEX_E2E_PY) + " " + args).c_str()));
  }

  // The volume at 2 mm in the axis codes `orient`, its affine turned by `degrees` about
  // the superior axis.
  static fs::path write_input(const std::string& orient, const std::string& ext, int degrees = 0) {
    // The file name encodes the orientation and angle, so cases do not overwrite each other; for
    // example, LPS, .jnii and 30 degrees gives in_LPS_30.jnii.
    fs::path p = dir_ / ("in_" + orient + (degrees ? "_" + std::to_string(degrees) : "") + ext);
    // Dimensions are passed x, y, z (28 23 21) followed by the 2 mm voxel size, because the raw
    // file is stored with x fastest.
    EXPECT_EQ(python("write " + sh_quote((dir_ / "canon.raw").string()) + " " +
                     std::to_string(kGrid[2]) + " " + std::to_string(kGrid[1]) + " " +
                     std::to_string(kGrid[0]) + " 2 " + orient + " " + sh_quote(p.string()) + " " +
                     std::to_string(degrees)),
              0);
    return p;
  }

  static int korvex(const std::string& args, std::string* err = nullptr) {
    fs::path log = dir_ / "stderr.txt";
    // Stderr goes to a file that each run overwrites; stdout is not redirected.
    int st = exit_status(std::system((sh_quote(KORVEX_BIN) + " " + args + " 2> " +
                                      sh_quote(log.string())).c_str()));
    if (err) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      *err = ss.str();
    }
    return st;
  }

  // The written file read back on the canonical grid; checks it kept the input's grid.
  static std::vector<float> read_output(const fs::path& out, const fs::path& in) {
    fs::path raw = dir_ / "back.raw";
    // The stale file is removed first, so a failed read leaves nothing behind; read_f32 then
    // returns an empty vector and the comparison fails instead of matching an earlier case's data.
    fs::remove(raw);
    EXPECT_EQ(python("read " + sh_quote(out.string()) + " " + sh_quote(in.string()) + " " +
                     sh_quote(raw.string()) + " > /dev/null"),
              0);
    return read_f32(raw);
  }

  static std::unique_ptr<test_support::TempDir> scratch_;
  static std::unique_ptr<test_support::ScopedEnv> cache_env_;
  static fs::path dir_;
  static std::vector<float> volume_;
  static Expected exp_;
};

std::unique_ptr<test_support::TempDir> EndToEnd::scratch_;
std::unique_ptr<test_support::ScopedEnv> EndToEnd::cache_env_;
fs::path EndToEnd::dir_;
std::vector<float> EndToEnd::volume_;
Expected EndToEnd::exp_;

// The patch matches kBox and -c cpu selects the CPU device, so every run reproduces
// make_expected's single pass.
const std::string kRun = "-M " + sh_quote(kModel) + " -u 2 -P 16x20x24 -c cpu -t 2 -q";

TEST_F(EndToEnd, LabelsInEveryOrientationAndFormat) {
  struct {
    const char* orient;
    const char* ext;
  } cases[] = {{"RAS", ".nii"}, {"LPS", ".nii.gz"}, {"PIR", ".nii.gz"}, {"ASL", ".jnii"}};
  for (const auto& c : cases) {
    fs::path in = write_input(c.orient, c.ext);
    fs::path out = dir_ / (std::string("labels_") + c.orient + ".nii.gz");
    std::string err;
    ASSERT_EQ(korvex("-i " + sh_quote(in.string()) + " -o " + sh_quote(out.string()) + " " + kRun, &err), 0)
        << c.orient << c.ext << "\n" << err;
    // Compared exactly, since labels are integer-valued floats.
    EXPECT_EQ(read_output(out, in), exp_.labels) << c.orient << c.ext;
  }
}

TEST_F(EndToEnd, ProbabilitiesAndSpmChannels) {
  fs::path in = write_input("LPI", ".nii.gz");
  struct {
    const char* flags;
    const std::vector<float>* want;
    float tol;
  } cases[] = {{"--tpm", &exp_.probs, 2e-5f},
               {"-C spm", &exp_.spm_labels, 0.0f},
               {"--tpm -C spm", &exp_.spm_probs, 2e-5f}};
  for (const auto& c : cases) {
    // One output path is reused, and each case's run overwrites it.
    fs::path out = dir_ / "out.nii";
    std::string err;
    ASSERT_EQ(korvex("-i " + sh_quote(in.string()) + " -o " + sh_quote(out.string()) + " " + kRun +
                         " " + c.flags,
                     &err),
              0)
        << c.flags << "\n" << err;
    std::vector<float> got = read_output(out, in);
    // The sizes are checked first, so the loop below cannot index past the reference.
    ASSERT_EQ(got.size(), c.want->size()) << c.flags;
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - (*c.want)[i]));
    EXPECT_LE(worst, c.tol) << c.flags;
  }
}

// A head whose affine is turned 30 degrees keeps its 2 mm voxels: it is segmented as the
// same voxels with a straight affine are, and --upsample writes voxels of the target size.
TEST_F(EndToEnd, ObliqueHeadGetsTheStraightHeadsLabels) {
  for (const char* ext : {".nii.gz", ".jnii"}) {
    const fs::path straight = write_input("LPS", ext), oblique = write_input("LPS", ext, 30);
    std::vector<float> labels[2];
    for (int turned = 0; turned < 2; ++turned) {
      const fs::path out = dir_ / (std::string("oblique_") + std::to_string(turned) + ".nii.gz");
      std::string err;
      ASSERT_EQ(korvex("-i " + sh_quote((turned ? oblique : straight).string()) + " -o " +
                           sh_quote(out.string()) + " " + kRun, &err), 0)
          << ext << "\n" << err;
      // Read back with the library rather than the script; the two runs are compared with each
      // other, not with exp_.
      labels[turned] = velor::load_nifti_ras(out.string()).vol.data;
    }
    EXPECT_EQ(labels[1], labels[0]) << ext;
    // Without --upsample the labels keep the input grid of 13,524 voxels.
    EXPECT_EQ(labels[0].size(), grid_voxels()) << ext;

    const fs::path up = dir_ / "oblique_up.nii.gz";
    ASSERT_EQ(korvex("-i " + sh_quote(oblique.string()) + " -o " + sh_quote(up.string()) + " " + kRun +
                     " --upsample"), 0) << ext;
    // The column lengths of the affine are the voxel sizes; each must be 2 mm.
    for (float len : velor::column_lengths(velor::load_nifti_ras(up.string()).affine))
      EXPECT_NEAR(len, 2.0f, 1e-6f) << ext;
  }
}

TEST_F(EndToEnd, ExitStatuses) {
  fs::path in = write_input("RAS", ".nii");
  fs::path out = dir_ / "status.nii";
  fs::path junk = dir_ / "junk.mnn";
  // A file with text content that is not a network, to provoke a load failure.
  std::ofstream(junk) << "not a network";
  fs::path empty_server = dir_ / "server";
  fs::create_directories(empty_server);
  const std::string io = "-i " + sh_quote(in.string()) + " -o " + sh_quote(out.string());
  // The weights base URL points at an empty local folder, so a model that is missing locally
  // cannot be fetched from anywhere else.
  const std::string env = "KORVEX_CACHE_DIR=" + sh_quote((dir_ / "cache").string()) +
                          " KORVEX_WEIGHTS_BASE_URL=" + sh_quote("file://" + empty_server.string() + "/") + " ";
  struct {
    std::string args;
    int status;
    const char* says;
  } cases[] = {
      {"-i " + sh_quote(in.string()), 2, "Usage:"},
      {io + " --bogus", 2, "unknown option: --bogus"},
      {io + " -c gpu", 2, "-c/--compute must be auto|cpu|opencl|vulkan|metal"},
      {io + " -u 2 -P 16x20x24 -c cpu -M missing.mnn", 3, "korvex: could not find or fetch model: missing.mnn"},
      {io + " -u 2 -P 16x20x24 -c cpu -M " + sh_quote(junk.string()), 1,
       "korvex: fatal: MNN: failed to load model: "},
      {"-i " + sh_quote((dir_ / "absent.nii").string()) + " -o " + sh_quote(out.string()), 1, "korvex: fatal: "},
  };
  for (const auto& c : cases) {
    std::string err;
    // The environment prefix goes before the program: "VAR=x korvex ...".
    int st = exit_status(std::system((env + sh_quote(KORVEX_BIN) + " " + c.args + " 2> " +
                                      sh_quote((dir_ / "err.txt").string())).c_str()));
    std::ifstream f(dir_ / "err.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    err = ss.str();
    EXPECT_EQ(st, c.status) << c.args << "\n" << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.args << "\n" << err;
  }
  // None of the failing runs may leave an output file behind.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
