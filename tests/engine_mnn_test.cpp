// MNN engine: device, tuning-mode, precision and tuning-cache choices as tables.
#include "app/engine_mnn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/sliding.h"
#include "app/velor_log.h"
#include "opencl/OpenCLWrapper.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace velor;

namespace {

using test_support::capture_stderr;
using test_support::ScopedEnv;

// Matching is case-sensitive: "auto" and "" pick OpenCL, while metal, "CPU" and any unknown name
// fall back to the CPU with a warning.
TEST(EngineChoice, DeviceStrings) {
  struct {
    const char* device;
    int forward;
    bool warns;
  } cases[] = {{"cpu", kForwardCpu, false},     {"opencl", kForwardOpenCL, false},
               {"vulkan", kForwardVulkan, false}, {"auto", kForwardOpenCL, false},
               {"", kForwardOpenCL, false},      {"metal", kForwardCpu, true},
               {"CPU", kForwardCpu, true},       {"cuda", kForwardCpu, true}};
  for (const auto& c : cases) {
    DeviceChoice d = choose_device(c.device);
    EXPECT_EQ(d.forward, c.forward) << c.device;
    EXPECT_EQ(d.warning != nullptr, c.warns) << c.device;
  }
  // The warning is a printf format with a %s placeholder for the device name, not an already
  // formatted message.
  EXPECT_STREQ(choose_device("x").warning, "[mnn] unknown device='%s'; falling back to cpu");
}

TEST(EngineChoice, ThreadsAndGpuModes) {
  // On the CPU, any thread count below 2 (0, −3 or 1) becomes 1, the tuning mode is ignored, and 6
  // stays 6.
  for (int t : {0, -3, 1}) EXPECT_EQ(thread_or_mode(kForwardCpu, t, true, "wide"), 1) << t;
  EXPECT_EQ(thread_or_mode(kForwardCpu, 6, true, nullptr), 6);
  // For OpenCL, the buffer value is always the image value plus 64 (for example 80 = 16 + 64 and
  // 65 = 1 + 64). Vulkan gets 1 except for wide (4) and heavy (2). Empty, wrongly cased or
  // misspelled modes behave like an unset one.
  struct {
    const char* tune;
    int opencl_image, opencl_buffer, vulkan;
  } cases[] = {{nullptr, 16, 80, 1}, {"none", 1, 65, 1},  {"fast", 16, 80, 1},
               {"normal", 8, 72, 1}, {"wide", 4, 68, 4},  {"heavy", 2, 66, 2},
               {"", 16, 80, 1},      {"Wide", 16, 80, 1}, {"heavyy", 16, 80, 1}};
  for (const auto& c : cases) {
    const char* n = c.tune ? c.tune : "(unset)";
    // The thread count of 4 passed here never appears in the GPU results.
    EXPECT_EQ(thread_or_mode(kForwardOpenCL, 4, false, c.tune), c.opencl_image) << n;
    EXPECT_EQ(thread_or_mode(kForwardOpenCL, 4, true, c.tune), c.opencl_buffer) << n;
    EXPECT_EQ(thread_or_mode(kForwardVulkan, 4, true, c.tune), c.vulkan) << n;
  }
}

// The environment value overrides the fp16 flag only when it is high, low or normal. Anything
// else, such as "fp32" or "", leaves the flag in charge, so fp16 true with "fp32" still gives low
// precision.
TEST(EngineChoice, Precision) {
  struct {
    bool fp16;
    const char* env;
    int want;
  } cases[] = {{false, nullptr, kPrecisionHigh}, {true, nullptr, kPrecisionLow},
               {true, "high", kPrecisionHigh},   {false, "low", kPrecisionLow},
               {true, "normal", kPrecisionNormal}, {true, "fp32", kPrecisionLow},
               {false, "", kPrecisionHigh}};
  for (const auto& c : cases) EXPECT_EQ(choose_precision(c.fp16, c.env), c.want) << c.env;
}

// The tag is -p<platform>g<device>, followed by v and CUDA_VISIBLE_DEVICES with commas and dashes
// turned into '_' when that value is non-empty; a null or empty value adds nothing.
TEST(EngineChoice, GpuTag) {
  struct {
    int platform, device;
    const char* cuda;
    const char* want;
  } cases[] = {{0, 1, nullptr, "-p0g1"},
               {0, 0, "0,1", "-p0g0v0_1"},
               {2, 3, "", "-p2g3"},
               {1, 0, "GPU-ab-12", "-p1g0vGPU_ab_12"},
               // Cut at 28 characters, the leading '-' included.
               {0, 0, "0,1,2,3,4,5,6,7,8,9,10", "-p0g0v0_1_2_3_4_5_6_7_8_9_10"},
               {0, 0, "0,1,2,3,4,5,6,7,8,9,10,11", "-p0g0v0_1_2_3_4_5_6_7_8_9_10"}};
  for (const auto& c : cases) {
    std::string tag = gpu_cache_tag(c.platform, c.device, c.cuda);
    EXPECT_EQ(tag, c.want);
    EXPECT_LE(tag.size(), 28u);
  }
}

TEST(EngineChoice, TuningCachePath) {
  const test_support::TempDir scratch("korvex_tune");
  const fs::path root = scratch.path();
  fs::path model = root / "model.mnn";
  {
    std::ofstream f(model, std::ios::binary);
    f.seekp(540000000 - 1);  // a sparse file of 540,000,000 bytes (514 MiB)
    f.put('\0');
  }
  const std::string m = model.string();
  // default_mnn_cache_path puts every file in the mnn-tune folder under the cache root.
  fs::path tune = root / "c" / "mnn-tune";
  {
    // CUDA_VISIBLE_DEVICES is unset so the GPU tags carry no v suffix, until cv sets it below.
    ScopedEnv c("KORVEX_CACHE_DIR", (root / "c").c_str()), v("CUDA_VISIBLE_DEVICES", nullptr);
    struct {
      int forward, precision, platform, device;
      const char* model;
      const char* want;
    } cases[] = {{kForwardCpu, kPrecisionHigh, 0, 0, m.c_str(), "cpu-fp32-514m.cache"},
                 {kForwardOpenCL, kPrecisionLow, 0, 1, m.c_str(), "opencl-fp16-514m-p0g1.cache"},
                 {kForwardCpu, kPrecisionNormal, 3, 3, m.c_str(), "cpu-fp32-514m.cache"},
                 {kForwardVulkan, kPrecisionHigh, 1, 2, "", "vulkan-fp32-p1g2.cache"},
                 {kForwardOpenCL, kPrecisionHigh, 0, 0, "/no/such.mnn", "opencl-fp32-p0g0.cache"}};
    for (const auto& c : cases)
      EXPECT_EQ(default_mnn_cache_path(c.forward, c.precision, c.model, c.platform, c.device),
                (tune / c.want).string());
    // Computing the path also creates the folder.
    EXPECT_TRUE(fs::is_directory(tune));
    ScopedEnv cv("CUDA_VISIBLE_DEVICES", "0,1");
    EXPECT_EQ(default_mnn_cache_path(kForwardOpenCL, kPrecisionHigh, m, 0, 0),
              (tune / "opencl-fp32-514m-p0g0v0_1.cache").string());
  }
  {
    // An empty KORVEX_CACHE_DIR counts as unset, so the root falls back to HOME/.cache/korvex.
    ScopedEnv c("KORVEX_CACHE_DIR", ""), h("HOME", (root / "home").c_str());
    EXPECT_EQ(default_mnn_cache_path(kForwardCpu, kPrecisionHigh, "", 0, 0),
              (root / "home" / ".cache" / "korvex" / "mnn-tune" / "cpu-fp32.cache").string());
  }
  {
    ScopedEnv c("KORVEX_CACHE_DIR", nullptr), h("HOME", nullptr);
    // With neither variable set, the empty path means no tuning cache.
    EXPECT_EQ(default_mnn_cache_path(kForwardCpu, kPrecisionHigh, m, 0, 0), "");
  }
  {
    // A cache root that is a file: the folder cannot be made, so there is no cache.
    ScopedEnv c("KORVEX_CACHE_DIR", m.c_str());
    EXPECT_EQ(default_mnn_cache_path(kForwardCpu, kPrecisionHigh, m, 0, 0), "");
  }
}

TEST(EngineChoice, OutputShapeMustBeOnePatchOfClasses) {
  const std::array<int64_t, 3> patch{8, 10, 12};
  // The shape must be exactly [1, C, patch z, y, x] with C > 0, and C is returned.
  EXPECT_EQ(checked_output_classes({1, 18, 8, 10, 12}, patch, "m.mnn"), 18);
  struct {
    std::vector<int> dims;
    const char* shown;
  } bad[] = {{{1, 18, 256, 256}, "1,18,256,256"},
             {{2, 18, 8, 10, 12}, "2,18,8,10,12"},
             // A spatial size other than the patch would overflow the caller's tile buffer.
             {{1, 18, 4, 5, 6}, "1,18,4,5,6"},
             {{1, 18, 8, 10, 13}, "1,18,8,10,13"},
             {{1, 0, 8, 10, 12}, "1,0,8,10,12"},
             {{}, ""}};
  // Each rejected shape throws a runtime_error that lists the dimensions joined by commas; an
  // empty shape shows as "[]".
  for (const auto& c : bad) {
    try {
      checked_output_classes(c.dims, patch, "m.mnn");
      ADD_FAILURE() << c.shown;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("MNN: unexpected output rank/batch for m.mnn (got [") +
                                           c.shown + "]; expected [1, C, Z, Y, X])");
    }
  }
}

// A failed resize names its cause: memory only for an allocation (GPU memory only on a
// GPU), with only patches smaller than the one that failed to retry with; for a patch the
// network's strides do not divide, the sizes that they do.
TEST(EngineChoice, ResizeFailuresNameTheCause) {
  // Status 1 is an allocation failure and suggests smaller patches that are multiples of the
  // strides; a patch already at one stride (8x8x8) gets no suggestion. Status 2 is a patch the
  // strides do not divide and suggests the nearest multiples below and above on each axis, e.g. 60
  // gives 56 and 64 with stride 8.
  const std::string oom = "MNN: failed to allocate buffers for a ";
  const struct {
    int status;
    std::array<int64_t, 3> patch, stride;
    bool gpu;
    std::string want;
  } cases[] = {
      {1, {256, 256, 192}, {8, 8, 8}, false,
       oom + "256x256x192 patch of m.mnn (RESIZE_STATUS=1: why): out of memory. Retry with a smaller "
             "patch, e.g. -P 192x192x128 or -P 128x128x96, or --lowmem."},
      {1, {160, 160, 160}, {8, 8, 8}, false,
       oom + "160x160x160 patch of m.mnn (RESIZE_STATUS=1: why): out of memory. Retry with a smaller "
             "patch, e.g. -P 128x128x96 or -P 80x80x80."},
      {1, {64, 64, 64}, {8, 8, 8}, true,
       oom + "64x64x64 patch of m.mnn (RESIZE_STATUS=1: why): out of GPU memory. Retry with a "
             "smaller patch, e.g. -P 32x32x32."},
      // Cut down to the strides; an axis at one stride stays.
      {1, {200, 40, 16}, {16, 16, 16}, false,
       oom + "200x40x16 patch of m.mnn (RESIZE_STATUS=1: why): out of memory. Retry with a smaller "
             "patch, e.g. -P 96x16x16."},
      {1, {8, 8, 8}, {8, 8, 8}, false,
       oom + "8x8x8 patch of m.mnn (RESIZE_STATUS=1: why): out of memory."},
      {2, {60, 60, 60}, {8, 8, 8}, false,
       "MNN: cannot plan m.mnn for a 60x60x60 patch (RESIZE_STATUS=2: why). The network's strides "
       "shrink the patch by 8x8x8, so each patch size must be a multiple of that; the nearest "
       "sizes that are: -P 56x56x56 or -P 64x64x64."},
      // Axes the strides divide keep their size; none goes below one stride.
      {2, {5, 64, 100}, {8, 16, 16}, true,
       "MNN: cannot plan m.mnn for a 5x64x100 patch (RESIZE_STATUS=2: why). The network's strides "
       "shrink the patch by 8x16x16, so each patch size must be a multiple of that; the nearest "
       "sizes that are: -P 8x64x96 or -P 8x64x112."},
      {2, {64, 64, 64}, {8, 8, 8}, false,
       "MNN: cannot plan m.mnn for a 64x64x64 patch (RESIZE_STATUS=2: why)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velor::resize_failure_message(c.status, c.patch, "m.mnn", "why", c.stride, c.gpu),
              c.want);
  }
}

// Sizes the vector from the stream's end position; trailing bytes that do not fill a float are
// dropped.
std::vector<float> read_f32(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(0, std::ios::end);
  std::vector<float> v(static_cast<size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Every single-channel fixture network whose output is one patch of class maps runs on the
// CPU and matches the reference output within the fixture's tolerance, tile after tile.
TEST(MnnEngine, FixtureModelsMatchReference) {
  const fs::path dir = fs::path(KORVEX_FIXTURES_DIR);
  const test_support::TempDir scratch("korvex_engine");
  const fs::path cache = scratch / "cache";
  // Tuning caches go to the scratch folder, not to the user's home.
  ScopedEnv cache_env("KORVEX_CACHE_DIR", cache.c_str());
  std::ifstream mf(dir / "manifest.json");
  ASSERT_TRUE(mf) << dir;
  // Each fixture entry names a model, input and output files, their shapes and a maximum absolute
  // error.
  auto manifest = nlohmann::json::parse(mf);
  int ran = 0;
  for (const auto& f : manifest["fixtures"]) {
    auto in_shape = f["input_shape"].get<std::vector<int>>();
    auto out_shape = f["output_shape"].get<std::vector<int>>();
    // Skips fixtures with more than one input channel, or with an output spatial shape that
    // differs from the input, since run_tile writes one patch per class.
    if (in_shape[1] != 1 || out_shape[2] != in_shape[2] || out_shape[3] != in_shape[3] ||
        out_shape[4] != in_shape[4])
      continue;
    const std::string name = f["name"];
    const std::array<int64_t, 3> patch{in_shape[2], in_shape[3], in_shape[4]};
    auto input = read_f32(dir / "models" / f["input"].get<std::string>());
    auto want = read_f32(dir / "models" / f["output"].get<std::string>());
    const double tol = f["max_abs_error"];
    auto engine = make_engine((dir / "models" / f["model"].get<std::string>()).string(), patch,
                              2, "cpu", EngineTuning{}, false);
    ASSERT_EQ(engine->num_classes(), out_shape[1]) << name;
    std::vector<float> got(want.size(), NAN);
    engine->run_tile(input.data(), got.data());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want[i])));
    EXPECT_LE(worst, tol) << name;
    // The scores the engine keeps in place are the same bits, tile after tile.
    for (int pass = 0; pass < 2; ++pass) {
      // run_tile_scores returns the engine's own buffer, which must match run_tile's output bit
      // for bit on both passes.
      const float* kept = engine->run_tile_scores(input.data());
      ASSERT_NE(kept, nullptr) << name;
      EXPECT_EQ(std::memcmp(kept, got.data(), got.size() * sizeof(float)), 0) << name << " pass " << pass;
    }
    ++ran;
  }
  // At least five fixtures must pass the filter, so skipping cannot silently empty the test.
  EXPECT_GE(ran, 5);
  // Neither variable is set by this test; both are expected to read "1" once engines have been
  // made.
  EXPECT_STREQ(std::getenv("VELOR_DISABLE_GEOM_CONV3D"), "1");
  EXPECT_STREQ(std::getenv("VELOR_DISABLE_GEOM_DECONV3D"), "1");
}

// The OpenCL session on PoCL's CPU device: same scores within tolerance, and the tuning data
// goes to the OpenCL cache file of this precision, model size and GPU.
TEST(MnnEngine, OpenClSessionMatchesReferenceAndKeepsTuningCache) {
  // The CPU device is allowed for OpenCL, KORVEX_TUNE is unset so the default mode applies, and
  // without CUDA_VISIBLE_DEVICES the tag has no v suffix.
  ScopedEnv allow("MNN_OPENCL_ALLOW_CPU_DEVICE", "1"), tune("KORVEX_TUNE", nullptr);
  ScopedEnv cuda("CUDA_VISIBLE_DEVICES", nullptr);
  const test_support::TempDir scratch("korvex_engine_cl");
  const fs::path cache = scratch / "cache";
  ScopedEnv cache_env("KORVEX_CACHE_DIR", cache.c_str());
  const fs::path dir = fs::path(KORVEX_FIXTURES_DIR) / "models";
  auto input = read_f32(dir / "unet_a.input.f32");
  auto want = read_f32(dir / "unet_a.output.f32");
  {
    auto engine = make_engine((dir / "unet_a.mnn").string(), {16, 20, 24}, 2, "opencl",
                              EngineTuning{}, false);
    std::vector<float> got(want.size(), NAN);
    engine->run_tile(input.data(), got.data());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want[i])));
    EXPECT_LE(worst, 0.0010219);
    // Device memory is copied once into the engine's own host buffer.
    const float* kept = engine->run_tile_scores(input.data());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::memcmp(kept, got.data(), got.size() * sizeof(float)), 0);
  }
  // The fixture is under 1 MiB, hence the size tag 0m; written when the engine goes.
  const fs::path file = cache / "mnn-tune" / "opencl-fp32-0m-p0g0.cache";
  EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;
}

// Replaces clEnqueueReadBuffer and always returns CL_OUT_OF_RESOURCES (−5), the code the expected
// message names.
cl_int failing_read(cl_command_queue, cl_mem, cl_bool, size_t, size_t, void*, cl_uint,
                    const cl_event*, cl_event*) {
  return CL_OUT_OF_RESOURCES;
}

// The record is cleared at the start of every tile, and a failure that only shows when the
// copy-out waits for the queued work fails the tile with the OpenCL message.
TEST(MnnEngine, OpenClFailuresAreReportedPerTile) {
  ScopedEnv allow("MNN_OPENCL_ALLOW_CPU_DEVICE", "1"), tune("KORVEX_TUNE", "none");
  const test_support::TempDir scratch("korvex_engine_err");
  const fs::path cache = scratch / "cache";
  ScopedEnv cache_env("KORVEX_CACHE_DIR", cache.c_str());
  const fs::path dir = fs::path(KORVEX_FIXTURES_DIR) / "models";
  auto input = read_f32(dir / "unet_nonorm.input.f32");
  auto engine = make_engine((dir / "unet_nonorm.mnn").string(), {8, 8, 8}, 1, "opencl",
                            EngineTuning{}, false);
  std::vector<float> out(3 * 8 * 8 * 8);
  // Records a failure before any tile; run_tile must not throw, because the record is cleared when
  // the tile starts.
  MNN::OpenCL::checkCLStatus(CL_INVALID_VALUE, "failure before the tile");
  EXPECT_NO_THROW(engine->run_tile(input.data(), out.data()));

  ASSERT_NE(MNN::OpenCL::openclRealSymbols(), nullptr);
  // The real table is copied and only the read entry is swapped, so every other call still reaches
  // the driver.
  MNN::OpenCL::OpenCLSymbols table = *MNN::OpenCL::openclRealSymbols();
  table.clEnqueueReadBuffer = failing_read;
  MNN::OpenCL::setOpenCLSymbols(&table);
  try {
    engine->run_tile(input.data(), out.data());
    ADD_FAILURE() << "the failed copy-out went unnoticed";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 checks only the prefix; the text after it may vary.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "MNN: OpenCL allocation/runtime error during runSession (CL error -5). ", 0),
              0u)
        << e.what();
  }
  // Passing nullptr restores the real symbols; the next tile succeeding shows the failure is not
  // carried over.
  MNN::OpenCL::setOpenCLSymbols(nullptr);
  EXPECT_NO_THROW(engine->run_tile(input.data(), out.data()));
  engine.reset();
}

// Reports zero platforms and returns −1001.
cl_int no_platforms(cl_uint, cl_platform_id*, cl_uint* count) {
  if (count) *count = 0;
  return -1001;  // CL_PLATFORM_NOT_FOUND_KHR: an ICD loader without any driver
}

// Without an OpenCL driver the whole session runs on the CPU with the engine's threads
// (0: the host's), and the library's notice says how many.
TEST(MnnEngine, OpenClWithoutDriverRunsOnTheCpuWithTheRequestedThreads) {
  const fs::path dir = fs::path(KORVEX_FIXTURES_DIR) / "models";
  // With neither variable set the tuning cache path is empty, as TuningCachePath shows.
  ScopedEnv cache_env("KORVEX_CACHE_DIR", nullptr), home("HOME", nullptr);
  MNN::OpenCL::OpenCLSymbols table;
  // The table is installed only when real symbols exist; otherwise it is left unused.
  if (MNN::OpenCL::openclRealSymbols() != nullptr) {
    table = *MNN::OpenCL::openclRealSymbols();
    table.clGetPlatformIDs = no_platforms;
    MNN::OpenCL::setOpenCLSymbols(&table);
  }
  auto input = read_f32(dir / "unet_nonorm.input.f32");
  auto want = read_f32(dir / "unet_nonorm.output.f32");
  const unsigned hw = std::thread::hardware_concurrency();
  // The expected host count is hardware_concurrency, with 1 when that is unknown and at most 32;
  // it is used for the 0-thread case.
  const int host = hw == 0 ? 1 : std::min<int>(static_cast<int>(hw), 32);
  struct {
    const char* device;
    int threads;
    std::string notice;
  } cases[] = {{"opencl", 3, "running on the CPU with 3 threads\n"},
               {"auto", 1, "running on the CPU with 1 thread\n"},
               {"opencl", 0, "running on the CPU with " + std::to_string(host) + " thread"}};
  for (const auto& c : cases) {
    // The library prints this notice to stdout, so stdout is captured rather than stderr.
    testing::internal::CaptureStdout();
    auto engine = make_engine((dir / "unet_nonorm.mnn").string(), {8, 8, 8}, c.threads, c.device,
                              EngineTuning{}, false);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("MNN: the OpenCL backend is not available; " + c.notice), std::string::npos)
        << printed;
    std::vector<float> got(want.size(), NAN);
    engine->run_tile(input.data(), got.data());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want[i])));
    EXPECT_LE(worst, 0.0007161) << c.device;
  }
  MNN::OpenCL::setOpenCLSymbols(nullptr);
}

// Fall-backs to the CPU warn only when the engine is verbose; the summary line names the
// device and the thread field.
TEST(MnnEngine, DeviceFallBackAndSummaryLines) {
  const test_support::TempDir scratch("korvex_engine_log");
  const fs::path cache = scratch / "cache";
  ScopedEnv cache_env("KORVEX_CACHE_DIR", cache.c_str());
  const std::string model = (fs::path(KORVEX_FIXTURES_DIR) / "models/unet_nonorm.mnn").string();
  // The global flag is on, yet the "tpu" case with the engine's verbose set to false must print no
  // warning, so the engine's own flag gates the fall-back warnings.
  velor::set_verbose(true);
  struct {
    const char* device;
    bool verbose;
    const char* want;
    const char* absent;
  } cases[] = {
      {"metal", true, "[mnn] device=metal requested on non-Apple host; falling back to cpu", nullptr},
      {"tpu", true, "[mnn] unknown device='tpu'; falling back to cpu", nullptr},
      {"tpu", false, nullptr, "falling back"},
      {"cpu", true, " device=cpu numThread=3 num_classes=3", "falling back"},
      {"cpu", true, "tuning cache: ", nullptr},
  };
  for (const auto& c : cases) {
    std::string log = capture_stderr(
        [&] { make_engine(model, {8, 8, 8}, 3, c.device, EngineTuning{}, c.verbose); });
    if (c.want) {
      EXPECT_NE(log.find(c.want), std::string::npos) << c.device << "\n" << log;
    }
    if (c.absent) {
      EXPECT_EQ(log.find(c.absent), std::string::npos) << c.device << "\n" << log;
    }
  }
  velor::set_verbose(false);
}

// A model that cannot be loaded is named, with the system's cause when it gave one (a
// cache entry gone between its lookup and the load, say).
TEST(MnnEngine, UnloadableModelIsReported) {
  const test_support::TempDir scratch("korvex_bad");
  const fs::path bad = scratch / "bad.mnn";
  { std::ofstream(bad) << "not a model"; }
  const std::string folder = scratch.path().string();
  // A bad file gives only its name, a missing path also gets the system's cause, and a folder
  // gives a different message with no MNN prefix.
  const std::pair<std::string, std::string> cases[] = {
      {bad.string(), "MNN: failed to load model: " + bad.string()},
      {"/no/such/model.mnn", "MNN: failed to load model: /no/such/model.mnn: No such file or directory"},
      {folder, "failed to read file: " + folder + ": a folder"},
  };
  for (const auto& [path, says] : cases) {
    try {
      make_engine(path, {8, 8, 8}, 1, "cpu", EngineTuning{}, false);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), says);
    }
  }
}

}  // namespace
