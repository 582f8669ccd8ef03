// Hostile and broken inputs against the korvex binary: each row's exit status and message,
// no signal, nothing written on refusal, and peak memory bounded by an honest small run.
//
// Each area keeps its own TEST_F with its own table of rows and hands it to run_rows; a
// row builds its input in memory (small), and rows that get past the reader add
// with_model() so the run finishes on the CPU with a fixture network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_proc.h"
#include "float_nifti.hpp"
#include "io/nifti_io.h"
#include "io/signal_cleanup.h"
#include "io/temp_files.h"
#include "json_number.hpp"
#include "mnn_test_models.hpp"
#include "quorin/deflux.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using json = nlohmann::ordered_json;

const std::string kModel = std::string(KORVEX_FIXTURES_DIR) + "/models/unet_a.mnn";
// A one-layer network of 4 output channels that keeps the patch's size.
const std::string kFourClasses = std::string(KORVEX_FIXTURES_DIR) + "/models/conv_relu6_c1to4.mnn";
// The fixture network's patch, (X, Y, Z) in file order: the honest image is one patch at 2 mm.
constexpr int16_t kNi = 24, kNj = 20, kNk = 16;
// Peak memory of any row, as a multiple of the honest run's peak.
constexpr long kPeakMultiple = 3;

// Arguments that carry a run past the reader to a finished segmentation.
std::vector<std::string> with_model() {
  return {"-M", kModel, "-u", "2", "-P", "16x20x24", "-t", "2", "-q"};
}

using test_nifti::nifti;  // float32 voxels at 2 mm

// Non-zero voxels over the whole grid (nothing for the crop to remove).
std::vector<float> head_voxels(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 1.0f + static_cast<float>(i % 97) / 10.0f;
  return v;
}

Bytes honest_nifti(std::vector<int16_t> dims = {3, kNi, kNj, kNk}) {
  return nifti(dims, head_voxels(static_cast<size_t>(kNi) * kNj * kNk));
}

// One stream of `head` followed by `zeros` zero bytes, compressed chunk by chunk.
Bytes zeros_stream(uint64_t zeros, quorin::zlib::Format format, const Bytes& head = {}) {
  const quorin::zlib::Producer produce = [&](uint64_t off, uint64_t len, uint8_t* dst) {
    std::memset(dst, 0, len);
    if (off < head.size()) std::memcpy(dst, head.data() + off, std::min<uint64_t>(len, head.size() - off));
  };
  quorin::zlib::Options o;
  o.level = 1;
  o.chunk = 4u << 20;
  quorin::zlib::Buffer out;
  EXPECT_TRUE(quorin::zlib::compress_mt(nullptr, &produce, head.size() + zeros, out, o, format));
  return Bytes(out.data, out.data + out.size);
}

Bytes gzip_with_zeros(const Bytes& head, uint64_t zeros) {
  return zeros_stream(zeros, quorin::zlib::Format::gzip, head);
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The honest image as JNIfTI, its float voxels in "_ArrayData_".
json honest_jnifti() {
  return {{"NIFTIHeader", {{"Affine", {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}}}}},
          {"NIFTIData",
           {{"_ArrayType_", "single"}, {"_ArraySize_", {kNi, kNj, kNk}},
            {"_ArrayData_", head_voxels(static_cast<size_t>(kNi) * kNj * kNk)}}}};
}

Bytes text(const json& doc) {
  const std::string t = doc.dump();
  return Bytes(t.begin(), t.end());
}

// `levels` arrays nested in one another: a well-formed document of no use.
Bytes nested_arrays(size_t levels) {
  Bytes b(2 * levels, ']');
  std::fill_n(b.begin(), levels, '[');
  return b;
}

// Bytes of honest voxels past which an over-inflating stream adds 256 MiB of zeros; a
// file is decoded no further than its header's data end, the rest ignored with a warning.
constexpr uint64_t kBomb = 256ull << 20;
const std::string kIgnored =
    "[warn]     <in>: gzip data past the declared voxels (byte " + std::to_string(352 + kNi * kNj * kNk * 4) +
    " on) ignored\n";

struct Row {
  std::string name;
  std::string file;                  // input file name; its suffix picks the reader
  std::function<Bytes()> input;      // the input's bytes; none for a path the test has made
  int status;                        // expected exit status
  std::string says;                  // expected on standard error; "<in>" stands for the input path
  std::vector<std::string> args{};   // after -i and -o: with_model() for rows past the reader
  std::vector<std::string> env{};    // "NAME=value" added to the environment
  std::string output{};              // the -o path, when not the usual out_path()
  std::vector<std::string> prefix{};  // a command that runs korvex (as another user, say)
  std::string absent{};              // when not empty, a piece standard error must not hold
  uint64_t hole = 0;                 // zero bytes appended as a hole: a large file on no disk
  long peak_kb = 0;                  // a bound on peak memory in place of the common one
  size_t line_bytes = 0;             // when not 0, the most bytes a line of standard error may hold
};

class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<test_support::TempDir>("korvex_hostile");
    dir_ = scratch_->path();
    const Row honest{"honest", "honest.nii", [] { return honest_nifti(); }, 0, "", with_model()};
    const driver_test::ProcResult r = run(honest);
    ASSERT_EQ(r.status, 0) << r.err;
    honest_rss_kb_ = r.max_rss_kb;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  // Runs korvex on the row's input with a private cache and a weight server that has nothing.
  static driver_test::ProcResult run(const Row& row) {
    const fs::path in = dir_ / row.file;
    if (row.input) {
      // Freed before the child starts: the pages a forked child shares count in its peak.
      const Bytes bytes = row.input();
      std::ofstream(in, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (row.hole) fs::resize_file(in, bytes.size() + row.hole);
    }
    ::malloc_trim(0);  // and the heap they leave
    if (row.output.empty()) fs::remove(out_path());
    std::vector<std::string> args = row.prefix;
    if (!args.empty()) args.push_back(KORVEX_BIN);
    const std::vector<std::string> run{"-i", in.string(), "-o", output_of(row), "-c", "cpu"};
    args.insert(args.end(), run.begin(), run.end());
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::vector<std::string> env{"KORVEX_CACHE_DIR=" + (dir_ / "cache").string(),
                                 "KORVEX_WEIGHTS_BASE_URL=file://" + (dir_ / "no_server").string() + "/"};
    env.insert(env.end(), row.env.begin(), row.env.end());
    if (row.prefix.empty()) return driver_test::run_program(KORVEX_BIN, args, env);
    const std::string program = args.front();
    args.erase(args.begin());
    return driver_test::run_program(program, args, env);
  }

  static fs::path out_path() { return dir_ / "out.nii.gz"; }
  static std::string output_of(const Row& row) { return row.output.empty() ? out_path().string() : row.output; }

  // What is at a path: "" for nothing, else its type and, for a file, a summary of its bytes.
  static std::string state_of(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return "";
    if (!fs::is_regular_file(st)) return "type " + std::to_string(static_cast<int>(st.type()));
    std::ifstream in(path, std::ios::binary);
    return "file of " + test_support::bytes_summary(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  // Writes a model built in memory beside the inputs; returns its path.
  static std::string model_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  static void run_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const std::string before = row.output.empty() ? "" : state_of(row.output);
      const driver_test::ProcResult r = run(row);
      std::string says = row.says;
      const size_t at = says.find("<in>");
      if (at != std::string::npos) says.replace(at, 4, (dir_ / row.file).string());
      EXPECT_EQ(r.signal, 0) << row.name << "\n" << r.err;
      EXPECT_EQ(r.status, row.status) << row.name << "\n" << r.err;
      EXPECT_NE(r.err.find(says), std::string::npos) << row.name << "\n" << r.err;
      if (row.status == 0) {
        EXPECT_TRUE(fs::exists(output_of(row))) << row.name;
      } else {  // a refused run leaves its output as it found it
        EXPECT_EQ(state_of(output_of(row)), before) << row.name;
      }
      if (!row.absent.empty()) {
        EXPECT_EQ(r.err.find(row.absent), std::string::npos) << row.name << "\n" << r.err;
      }
      std::istringstream lines(r.err);
      for (std::string line; row.line_bytes && std::getline(lines, line);)
        EXPECT_LE(line.size(), row.line_bytes) << row.name << "\n" << line;
      EXPECT_LE(r.max_rss_kb, row.peak_kb ? row.peak_kb : kPeakMultiple * honest_rss_kb_)
          << row.name << ": peak " << r.max_rss_kb << " KiB, honest run " << honest_rss_kb_ << " KiB";
    }
  }

  static std::unique_ptr<test_support::TempDir> scratch_;
  static fs::path dir_;
  static long honest_rss_kb_;
};

std::unique_ptr<test_support::TempDir> HostileInput::scratch_;
fs::path HostileInput::dir_;
long HostileInput::honest_rss_kb_ = 0;

// The prefix that runs korvex as a user the mode bits apply to: none when not root,
// setpriv to nobody as root; false when neither can be had.
bool unprivileged_prefix(std::vector<std::string>& prefix) {
  if (::geteuid() != 0) return true;
  prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> args(prefix.begin() + 1, prefix.end());
  args.insert(args.end(), {KORVEX_BIN, "-h"});
  return fs::exists(prefix[0]) && driver_test::run_program(prefix[0], args).status == 0;
}

TEST_F(HostileInput, ReaderRefusals) {
  run_rows({
      {"4-D NIfTI", "four.nii", [] { return honest_nifti({4, kNi, kNj, kNk, 2}); }, 1,
       "korvex: fatal: 4D NIfTI not supported; use a 3D volume: <in>\n"},
      {"truncated NIfTI", "short.nii", [] { return Bytes(nifti({3, kNi, kNj, kNk}, {1.0f})); }, 1,
       "korvex: fatal: NIfTI file truncated: data extends past EOF: <in>\n"},
      {"a text file", "README.md",
       [] {
         std::string t = "# korvex\n\n";
         while (t.size() < 4096) t += "korvex segments a 3D head MRI into tissue classes. ";
         return Bytes(t.begin(), t.end());
       },
       1, "korvex: fatal: not a NIfTI-1 file (sizeof_hdr=1869291555, not 348): <in>\n"},  // "# ko"
      {"the header of a .hdr/.img pair", "pair.hdr",
       [] {
         Bytes b = honest_nifti();
         b.resize(348);
         std::memcpy(b.data() + 344, "ni1", 4);
         return b;
       },
       1, "korvex: fatal: <in>: a two-file NIfTI-1 header (magic \"ni1\"), whose voxels lie in a .img file; korvex "
          "reads single-file NIfTI-1 (.nii) only: convert the .hdr/.img pair to .nii\n"},
      {"gzip magic, no stream", "broken.nii.gz", [] { return Bytes{0x1F, 0x8B, 8, 0, 0}; }, 1,
       "korvex: fatal: gzip decode failed (corrupt stream): <in>\n"},
      {"NIfTI-2", "two.nii",
       [] {
         Bytes b = honest_nifti();
         const int32_t nifti2 = 540;
         std::memcpy(b.data(), &nifti2, sizeof nifti2);
         return b;
       },
       1, "korvex: fatal: <in>: NIfTI-2 file (sizeof_hdr=540); korvex reads NIfTI-1 only\n"},
      {"5-D behind a single 4th size", "five.nii", [] { return honest_nifti({5, kNi, kNj, kNk, 1, 2}); }, 1,
       "korvex: fatal: 5D NIfTI not supported; use a 3D volume: <in>\n"},
      {"dim[0] = 8", "eight.nii", [] { return honest_nifti({8, kNi, kNj, kNk, 1, 1, 1, 1}); }, 1,
       "korvex: fatal: NIfTI dim[0]=8 not supported (at most 7 dimensions); use a 3D volume: <in>\n"},
      {"zlib stream named .nii.gz", "zlib.nii.gz", [] { return zeros_stream(0, quorin::zlib::Format::zlib, honest_nifti()); },
       1, "korvex: fatal: <in> is not a gzip stream (it holds a zlib stream) although its name ends in .gz\n"},
      {"100,000 nested arrays in JSON text", "deep.jnii", [] { return nested_arrays(100000); }, 1,
       "korvex: fatal: JNIfTI document nested deeper than 256 levels: <in>"},
      {"40,000 nested arrays in BJData", "deep.bnii", [] { return nested_arrays(40000); }, 1,
       "korvex: fatal: JNIfTI document nested deeper than 256 levels: <in>"},
      {"100,000 BJData sizes nested in sizes", "sizes.bnii",
       [] {
         Bytes b;
         for (int i = 0; i < 100000; ++i) b.insert(b.end(), {'[', '#'});
         return b;
       },
       1, "korvex: fatal: JNIfTI document nested deeper than 256 levels: <in>"},
      {"shuffle width 2^40", "shuffle.bnii",
       [] {
         json doc = honest_jnifti();
         doc["NIFTIData"]["_ArrayZipData_"] = json::binary({120, 156, 99, 96, 96, 96, 0, 0, 0, 4, 0, 1});
         doc["NIFTIData"]["_ArraySize_"] = {1, 1, 1};
         doc["NIFTIData"]["_ArrayShuffle_"] = 1ll << 40;
         return json::to_bjdata(doc, true, true);
       },
       1, "korvex: fatal: NIFTIData._ArrayShuffle_ value 1099511627776 is out of range (-2147483648 to 2147483647): <in>"},
      {"zlib payload shorter than its declared size", "short.jnii",
       [] {
         json doc = honest_jnifti();
         doc["NIFTIData"] = {{"_ArrayType_", "uint8"}, {"_ArraySize_", {64, 64, 64}},
                             {"_ArrayZipData_", "eJwDAAAAAAE="}};
         return text(doc);
       },
       1, "korvex: fatal: zlib decode failed (corrupt, or not 262144 bytes): <in>\n"},
      {"a NIfTI file named .jnii", "nifti.jnii", [] { return honest_nifti(); }, 1,
       "korvex: fatal: [json.exception.parse_error.101] parse error at byte 1: syntax error while parsing value - "
       "invalid literal; last read: '\\': <in>\n"},
      {"50 MiB of _ArrayData_ entries for 32x32x32 voxels", "long.jnii",
       [] {
         json doc = honest_jnifti();
         doc["NIFTIData"]["_ArraySize_"] = {32, 32, 32};
         std::string t = doc.dump();
         const size_t at = t.find("\"_ArrayData_\":[") + 15;
         std::string entries;
         for (int i = 0; i < (1 << 20); ++i) entries += "1,";
         for (int i = 0; i < 25; ++i) t.insert(at, entries);
         return Bytes(t.begin(), t.end());
       },
       1, "korvex: fatal: _ArrayData_ length " + std::to_string(25 * (1 << 20) + kNi * kNj * kNk) +
              " != expected 32768: <in>\n"},
      {"an affine of 2 rows", "rows.jnii",
       [] {
         json doc = honest_jnifti();
         doc["NIFTIHeader"]["Affine"] = {{2, 0, 0, 0}, {0, 2, 0, 0}};
         return text(doc);
       },
       1, "korvex: fatal: NIFTIHeader.Affine must have 3 or 4 rows: <in>\n"},
      {"an element type of float16", "half.bnii",
       [] {
         json doc = honest_jnifti();
         doc["NIFTIData"]["_ArrayType_"] = "float16";
         return json::to_bjdata(doc, true, true);
       },
       1, "korvex: fatal: unsupported _ArrayType_: float16: <in>\n"},
      {"an 8-D array", "rank.jnii",
       [] {
         json doc = honest_jnifti();
         doc["NIFTIData"]["_ArraySize_"] = {kNi, kNj, kNk, 1, 1, 1, 1, 1};
         return text(doc);
       },
       1, "korvex: fatal: korvex JNIfTI input must be a 3D scalar volume (got rank 8): <in>\n"},
      {"a big-endian Analyze 7.5 header", "analyze.hdr",
       [] {
         Bytes b = honest_nifti();
         b.resize(348);
         std::reverse(b.begin(), b.begin() + 4);
         std::memset(b.data() + 344, 0, 4);
         return b;
       },
       1, "korvex: fatal: <in>: a big-endian Analyze 7.5 header (sizeof_hdr=1543569408, 348 byte-swapped, with no "
          "NIfTI-1 magic); korvex reads single-file NIfTI-1 (.nii) only: convert the .hdr/.img pair to .nii\n"},
  });
}

// An input that cannot be read names its path and why: what the file is, or the system's
// cause. A device or a pipe is refused without being read.
TEST_F(HostileInput, UnreadableInputsNameTheirCause) {
  fs::create_directories(dir_ / "folder.nii");
  fs::create_directories(dir_ / "folder.jnii");
  fs::remove(dir_ / "pipe.nii");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.nii").c_str(), 0644), 0);
  fs::remove(dir_ / "zero.nii");
  fs::create_symlink("/dev/zero", dir_ / "zero.nii");
  fs::remove(dir_ / "dangling.nii");
  fs::create_symlink(dir_ / "gone.nii", dir_ / "dangling.nii");
  std::vector<Row> rows = {
      {"a folder", "folder.nii", nullptr, 1, "korvex: fatal: failed to read file: <in>: a folder\n"},
      {"a named pipe without a writer", "pipe.nii", nullptr, 1,
       "korvex: fatal: failed to read file: <in>: a named pipe\n"},
      {"a link to /dev/zero", "zero.nii", nullptr, 1,
       "korvex: fatal: failed to read file: <in>: a character device\n"},
      {"a dangling link", "dangling.nii", nullptr, 1,
       "korvex: fatal: failed to open file: <in>: a dangling link (No such file or directory)\n"},
      {"a JNIfTI folder", "folder.jnii", nullptr, 1, "korvex: fatal: failed to read <in>: a folder\n"},
  };
  // A file its user may not read: run as the user nobody where the test runs as root.
  std::vector<std::string> prefix;
  std::string not_run;
  if (!unprivileged_prefix(prefix)) {
    not_run = "running as root without setpriv to nobody";
  } else if (!prefix.empty()) {
    not_run = test_support::nobody_shut_out(dir_);
  }
  if (not_run.empty()) {
    const fs::path locked = dir_ / "locked.nii";
    const Bytes honest = honest_nifti();
    std::ofstream(locked, std::ios::binary).write(reinterpret_cast<const char*>(honest.data()), honest.size());
    fs::permissions(locked, fs::perms::none);
    Row r{"a file the user may not read", "locked.nii", nullptr, 1,
          "korvex: fatal: failed to open file: <in>: Permission denied\n"};
    r.prefix = prefix;
    r.output = "/dev/null";  // one the user nobody may write
    rows.push_back(r);
  }
  run_rows(rows);
  if (!not_run.empty()) GTEST_SKIP() << "the unreadable file not run: " << not_run;
}

// A model path must be a regular file: a folder or a device is refused, not read, and a
// path with no file is named in the error; and every fold's network must fit the run.
TEST_F(HostileInput, ModelPathRefusals) {
  const std::vector<std::string> run{"-u", "2", "-P", "16x20x24", "-t", "2", "-q"};
  auto model = [&](const std::string& path) {
    std::vector<std::string> a{"-M", path};
    a.insert(a.end(), run.begin(), run.end());
    return a;
  };
  const std::string typo = (dir_ / "demo" / "phantom_unet.mnm").string();
  // A folder that does not exist before a name the cache holds: the cache's file is used, and said to be.
  const std::string cached = (dir_ / "cache" / "mnn_n3d" / "phantom_unet.mnn").string();
  fs::create_directories(fs::path(cached).parent_path());
  fs::copy_file(kModel, cached, fs::copy_options::overwrite_existing);
  const std::string folder_typo = (dir_ / "demo_x" / "phantom_unet.mnn").string();
  const std::string dangling = (dir_ / "dangling.mnn").string();
  fs::remove(dangling);
  fs::create_symlink(dir_ / "gone.mnn", dangling);
  run_rows({
      {"model is a folder", "m1.nii", [] { return honest_nifti(); }, 1,
       "korvex: fatal: failed to read file: " + dir_.string() + ": a folder\n", model(dir_.string())},
      // /dev/null rather than /dev/zero: the same refusal, and a regression reads nothing forever.
      {"model is a character device", "m2.nii", [] { return honest_nifti(); }, 1,
       "korvex: fatal: failed to read file: /dev/null: a character device\n", model("/dev/null")},
      {"model path in a folder that does not exist", "m5.nii", [] { return honest_nifti(); }, 0,
       "[warn]     model path " + folder_typo + " does not exist; using " + cached + " from the cache instead\n",
       model(folder_typo)},
      {"model path is a dangling link", "m6.nii", [] { return honest_nifti(); }, 3,
       "korvex: could not find or fetch model: " + dangling + "\n  no file at " + dangling + " (a dangling link)\n",
       model(dangling)},
      // Every fold is planned before the first tile: a third fold of 4 classes is refused
      // right after the resampling line, before fold 0 has a [weight] line.
      {"third fold of another class count", "m3.nii", [] { return honest_nifti(); }, 1,
       "@ 2.000 mm\nkorvex: fatal: fold 2 (" + kFourClasses + ") declares num_classes=4 but "
       "caller passed num_classes=18\n",
       {"-M", kModel + "," + kModel + "," + kFourClasses, "-u", "2", "-P", "16x20x24", "-t", "2"}},
      // A path with a typo is still looked up in the cache and on the server, and the
      // error says first that no file is there.
      {"model path with a typo", "m4.nii", [] { return honest_nifti(); }, 3,
       "korvex: could not find or fetch model: " + typo + "\n  no file at " + typo + "\n  looked in: ",
       model(typo)},
  });
}

// The driver's own checks on the grid a reader declares, before anything of its size is
// allocated, and its warning for an input without a non-zero voxel.
TEST_F(HostileInput, DegenerateAndOversizedGrids) {
  run_rows({
      {"NIfTI dim[1] = 0", "zero.nii", [] { return nifti({3, 0, kNj, kNk}, {}); }, 1,
       "korvex: fatal: input has no voxels (grid 16x20x0, Z,Y,X): <in>", with_model()},
      // Base64 text: BJData would read the payload back as an array of numbers, 16 bytes each.
      {"JNIfTI size 0 over a zlib payload of 256 MiB", "empty.jnii",
       [] {
         json doc = honest_jnifti();
         const Bytes z = zeros_stream(kBomb, quorin::zlib::Format::zlib);
         doc["NIFTIData"] = {{"_ArrayType_", "uint8"}, {"_ArraySize_", {0, 1, 1}},
                             {"_ArrayZipData_", deflux::base64_encode(z.data(), z.size())}};
         return text(doc);
       },
       1, "korvex: fatal: input has no voxels (grid 1x1x0, Z,Y,X): <in>", with_model()},
      // The payload is never decoded: the declared grid alone is beyond any host.
      {"tiny zlib payload declaring 4000^3 voxels", "huge.jnii",
       [] {
         json doc = honest_jnifti();
         doc["NIFTIData"] = {{"_ArrayType_", "uint8"}, {"_ArraySize_", {4000, 4000, 4000}},
                             {"_ArrayZipData_", "eJwDAAAAAAE="}};
         return text(doc);
       },
       1, "korvex: fatal: input grid 4000x4000x4000 (Z,Y,X) at 2x2x2 mm needs at least 238.4 GB for this "
          "run, more than the ", with_model()},
      {"all-zero input", "blank.nii",
       [] { return nifti({3, kNi, kNj, kNk}, std::vector<float>(static_cast<size_t>(kNi) * kNj * kNk)); },
       0, "[warn]     <in> has no non-zero voxel; the result carries no information\n", with_model()},
  });
}

// Limits on the memory a run may take: a memory cgroup's limit is honoured like the
// host's memory, its file cache counted as room since the kernel reclaims it first, so
// that a run it cannot hold is refused up front with a message instead of being killed
// by the kernel, and one it can hold runs; the address-space limit likewise, with the
// threads' stacks.
TEST_F(HostileInput, MemoryLimits) {
  const std::string demo = std::string(KORVEX_DEMO_DIR) + "/";
  const auto sample_head = [demo] {
    const std::string bytes = test_support::slurp(demo + "sample_head.nii.gz");
    return Bytes(bytes.begin(), bytes.end());
  };
  // The sample head's labels need about 95 MB, its probability map about 200 MB.
  const std::vector<std::string> labels{"-M", demo + "phantom_unet.mnn", "-u", "2", "-P", "64x64x64", "-t", "2", "-q"};
  std::vector<std::string> tpm = labels;
  tpm.push_back("--tpm");
  constexpr long kSampleHeadPeakKb = 150 * 1024;  // the labels run peaks at about 86 MB
  const std::string limit_160 = "MB left under this process's memory cgroup limit of 160.0 MB";
  // The OpenMP team and the compression library's threads, which the limits' figures count.
  const auto threads = [](const std::string& team, const std::string& compressing) {
    return std::vector<std::string>{"OMP_NUM_THREADS=" + team, "DEFLUX_THREADS=" + compressing};
  };
  const std::vector<std::string> eight = threads("8", "8");
  std::vector<Row> rows;
  std::string skipped;

  // Real cgroups below this process's own, removed when the test ends.
  const std::string v1 = test_support::own_cgroup_dir(false, "memory");
  std::vector<std::string> cgroups;
  const std::unique_ptr<std::vector<std::string>, void (*)(std::vector<std::string>*)> remove_cgroups(
      &cgroups, [](std::vector<std::string>* dirs) {
        for (const std::string& dir : *dirs) rmdir(dir.c_str());
      });
  const auto cgroup_of = [&](const std::string& name, const char* limit) {
    const std::string dir = v1 + "/korvex_" + name + "_" + std::to_string(getpid());
    if (v1.empty() || mkdir(dir.c_str(), 0755) != 0) return std::string();
    cgroups.push_back(dir);
    std::ofstream(dir + "/memory.limit_in_bytes") << limit << "\n";
    return dir;
  };
  const std::string small = cgroup_of("160", "167772160"), cached = cgroup_of("400", "419430400");
  if (small.empty() || cached.empty()) {
    skipped += "a cgroup v1 memory limit: no memory hierarchy, or a child cgroup cannot be made here\n";
  } else {
    rows.push_back({"--tpm on the sample head in a 160 MB cgroup v1", "head.nii.gz", sample_head, 1, limit_160, tpm,
                    eight, "", test_support::after("echo $$ > '" + small + "/cgroup.procs'")});
    // 320 MB of files written, synced and read twice, so that their pages are clean and active,
    // then the run.
    const std::string files = (dir_ / "read_before.bin").string();
    const std::string read_first = "echo $$ > '" + cached + "/cgroup.procs' && head -c 320000000 /dev/zero > '" +
                                   files + "' && sync '" + files + "' && cat '" + files + "' '" + files + "' > /dev/null";
    rows.push_back({"labels of the sample head in a 400 MB cgroup v1 holding 320 MB of read files", "head.nii.gz",
                    sample_head, 0, "", labels, eight, "", test_support::after(read_first), "", 0, kSampleHeadPeakKb});
  }
  // Cgroup v2 limits faked over this process's cgroup folder in a private mount namespace.
  const std::string v2 = test_support::own_cgroup_dir(true);
  const auto fake_v2 = [&](const std::string& name, const std::string& max, const std::string& current,
                           const std::string& stat) {
    const fs::path fake = dir_ / name;
    fs::create_directories(fake);
    std::ofstream(fake / "memory.max") << max << "\n";
    std::ofstream(fake / "memory.current") << current << "\n";
    std::ofstream(fake / "memory.stat") << stat;
    std::vector<std::string> faked{"/usr/bin/unshare", "-m", "--propagation", "private"};
    for (const std::string& a : test_support::after("mount --bind '" + fake.string() + "' '" + v2 + "'"))
      faked.push_back(a);
    return faked;
  };
  const auto private_mounts = [] {
    return driver_test::run_program("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/true"}).status == 0;
  };
  if (v2.empty() || !fs::exists("/usr/bin/unshare") || !private_mounts()) {
    skipped += "a cgroup v2 memory limit: no cgroup2 mount, or no private mount namespace here\n";
  } else {
    rows.push_back({"--tpm on the sample head under a faked 160 MB cgroup v2 limit", "head.nii.gz", sample_head, 1,
                    "more than the 160.0 " + limit_160, tpm, eight, "", fake_v2("fake_160", "167772160", "0", "")});
    // 390 MB used of 400 MB, 300 MB of it file cache (250 MB active).
    rows.push_back({"labels of the sample head under a faked 400 MB cgroup v2 limit holding 300 MB of file cache",
                    "head.nii.gz", sample_head, 0, "", labels, eight, "",
                    fake_v2("fake_400", "419430400", "408944640",
                            "anon 94371840\nfile 314572800\ninactive_file 52428800\nactive_file 262144000\n"),
                    "", 0, kSampleHeadPeakKb});
  }
  // The address-space limit: a run it holds runs, on every thread; one it cannot hold is
  // refused, or ends, with the limit named. The stacks set aside are those of the threads
  // that will start: the OpenMP team, -t's, and the compression library's only as many as
  // the output's bytes take, and only when the output is compressed. What they depend on
  // is fixed here (the team, the compression threads, the stack size), whatever the CPUs.
  const std::string prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) {
    skipped += "an address-space limit: no " + prlimit + "\n";
  } else {
    const auto limited = [&](const std::string& as, const std::string& stack = "8388608") {
      return std::vector<std::string>{prlimit, "--as=" + as, "--stack=" + stack};
    };
    const std::string as_500 = "the address-space limit (ulimit -v) of 476.8 MB";
    const auto with = [&](std::vector<std::string> args, const std::string& flag, const std::string& value) {
      const auto at = std::find(args.begin(), args.end(), flag);
      if (at == args.end()) {
        args.insert(args.end(), {flag, value});
      } else {
        at[1] = value;
      }
      return args;
    };
    const std::vector<std::string> fine = with(labels, "-u", "1");
    const std::string team_refused = "MB left under this process's address-space limit (ulimit -v) of 515.0 MB beside "
                                     "the stacks of its threads: 2 for -t 2 and 15 of the OpenMP team, 8.0 MB each "
                                     "(ulimit -s); a lower -t or OMP_NUM_THREADS, or a smaller ulimit -s, leaves more";
    rows.push_back({"labels on 8 threads under a 500 MB address space", "head.nii.gz", sample_head, 0, "",
                    with(labels, "-t", "8"), threads("8", "200"), "", limited("500000000"), "", 0, kSampleHeadPeakKb});
    rows.push_back({"-u 1 beside a team of 16 under a 540 MB address space", "head.nii.gz", sample_head, 1,
                    team_refused, fine, threads("16", "8"), "", limited("540000000")});
    rows.push_back({"-u 1 beside a team of 2 under a 540 MB address space", "head.nii.gz", sample_head, 0, "", fine,
                    threads("2", "8"), "", limited("540000000"), "", 0, 3 * kSampleHeadPeakKb});
    // The probability map is 18 chunks to compress: 17 threads beside the calling one.
    rows.push_back({"--tpm compressed by 200 threads under a 440 MB address space", "head.nii.gz", sample_head, 1,
                    "MB left under this process's address-space limit (ulimit -v) of 419.6 MB beside the stacks of its "
                    "threads: 7 of the OpenMP team and 17 of the compression library, 8.0 MB each (ulimit -s); a lower "
                    "OMP_NUM_THREADS or DEFLUX_THREADS, or a smaller ulimit -s, leaves more",
                    tpm, threads("8", "200"), "", limited("440000000")});
    rows.push_back({"--tpm as plain NIfTI-1 beside 200 compression threads under a 440 MB address space",
                    "head.nii.gz", sample_head, 0, "", tpm, threads("8", "200"), (dir_ / "plain_tpm.nii").string(),
                    limited("440000000"), "", 0, 2 * kSampleHeadPeakKb});
    rows.push_back({"stacks of 1 GB under a 2 GB address space", "head.nii.gz", sample_head, 1,
                    "more than the 0.0 MB left under this process's address-space limit (ulimit -v) of 1.9 GB beside "
                    "the stacks of its threads: 2 for -t 2 and 7 of the OpenMP team, 1.0 GB each (ulimit -s)",
                    labels, eight, "", limited("2000000000", "1073741824")});
    rows.push_back({"-u 1 at the default patch under a 500 MB address space", "head.nii.gz", sample_head, 1,
                    as_500 + " applies", {"-M", demo + "phantom_unet.mnn", "-u", "1", "-q"}, eight, "",
                    limited("500000000")});
    rows.push_back({"a session beyond the address space", "as.nii", [] { return honest_nifti(); }, 1,
                    "(RESIZE_STATUS=1: the session's planned memory (",
                    {"-M", kModel, "-u", "2", "-P", "160x160x160", "-t", "2", "-q"}, eight, "",
                    limited("400000000"), "memory (0 bytes)"});
  }
  run_rows(rows);
  if (!skipped.empty()) GTEST_SKIP() << "rows not run here:\n" << skipped;
}

// Models and inputs that break the network run: each names its cause, and the run ends
// with status 1 instead of writing a meaningless result.
TEST_F(HostileInput, NetworkFaults) {
  using namespace mnntest;
  const std::vector<int> patch{1, 1, kNk, kNj, kNi};
  const std::string nan_slope = model_file(
      "nan_slope.mnn",
      buildNet({inputOp(0, patch), reluOp(0, 1, std::numeric_limits<float>::quiet_NaN())}, 2, 1));
  const std::string vast_input = model_file(
      "vast_input.mnn", buildNet({inputOp(0, {1, 1, 1 << 30, 1 << 30, 1 << 30}), reluOp(0, 1)}, 2, 1));
  const OpSpec concat{MNN::OpType_Concat, {0, 1}, {2}, MNN::OpParameter_Axis,
                      [](flatbuffers::FlatBufferBuilder& f) { return MNN::CreateAxis(f, 1).Union(); }};
  const std::string short_skip = model_file(
      "short_skip.mnn",
      buildNet({inputOp(0, patch), constOp(1, {1, 1, kNk, kNj, kNi - 1}, std::vector<float>(kNk * kNj * (kNi - 1))),
                concat},
               3, 2));
  const OpSpec reshape{MNN::OpType_Reshape, {0}, {1}, MNN::OpParameter_Reshape, [](flatbuffers::FlatBufferBuilder& f) {
                         return MNN::CreateReshape(f, f.CreateVector(std::vector<int>{1, 1, 5})).Union();
                       }};
  const std::string bad_reshape = model_file("bad_reshape.mnn", buildNet({inputOp(0, patch), reshape}, 2, 1));
  auto one_class = [](const std::string& model, const std::string& size = "16x20x24") {
    return std::vector<std::string>{"-M", model, "-C", "1", "-u", "2", "-P", size, "-t", "2", "-q"};
  };
  const std::string unet16 = std::string(KORVEX_NETWORKS_DIR) + "/bench_unet16.mnn";
  std::vector<std::string> unet16_at_60 = one_class(unet16, "60x60x60");
  unet16_at_60[3] = "18";
  run_rows({
      {"NaN leaky-ReLU slope", "nan.nii", [] { return honest_nifti(); }, 1,
       "korvex: fatal: <in>: fold 0 (" + nan_slope + ") gave non-finite class scores at ", one_class(nan_slope)},
      {"input declared 1x1x2^30x2^30x2^30", "vast.nii", [] { return honest_nifti(); }, 1,
       "korvex: fatal: MNN: failed to load model: " + vast_input, one_class(vast_input)},
      {"patch the strides do not divide, on the CPU", "p60.nii", [] { return honest_nifti(); }, 1,
       "The network's strides shrink the patch by 8x8x8, so each patch size must be a multiple of that; "
       "the nearest sizes that are: -P 56x56x56 or -P 64x64x64.",
       unet16_at_60, {}, {}, {}, "GPU"},
      {"skip connection one voxel short", "skip.nii", [] { return honest_nifti(); }, 1,
       "korvex: fatal: MNN: cannot plan " + short_skip + " for a 16x20x24 patch (RESIZE_STATUS=2: op 'op2' (Concat): "
       "inputs differ in shape (1x1x16x20x24 and 1x1x16x20x23)).",
       one_class(short_skip), {}, {}, {}, "memory"},
      {"Reshape that changes the element count", "reshape.nii", [] { return honest_nifti(); }, 1,
       "RESIZE_STATUS=2: op 'op1' (Reshape): element count changes from 7680 to 5)", one_class(bad_reshape), {}, {},
       {}, "memory"},
      {"float-limit voxels", "limit.nii",
       [] {
         const float big = std::numeric_limits<float>::max();
         std::vector<float> v(static_cast<size_t>(kNi) * kNj * kNk, big);
         v[0] = -big;
         return nifti({3, kNi, kNj, kNk}, v);
       },
       0, "", with_model()},
  });
}

// Files that hold more than their header declares are read as far as it declares, and
// padding before the voxels is not kept.
TEST_F(HostileInput, DataPastTheDeclaredVoxels) {
  // The honest image with its voxels behind a vox_offset of 256 MiB: its header and the
  // zero padding, then the voxels as a second gzip member.
  const auto padded = [] {
    const Bytes honest = honest_nifti();
    Bytes head(honest.begin(), honest.begin() + 352);
    const float offset = static_cast<float>(kBomb);
    std::memcpy(head.data() + 108, &offset, sizeof offset);
    const Bytes voxels(honest.begin() + 352, honest.end());
    return concat(gzip_with_zeros(head, kBomb - head.size()), gzip_with_zeros(voxels, 0));
  };
  run_rows({
      {"plain NIfTI followed by a 4 GiB hole", "tail.nii", [] { return honest_nifti(); }, 0, "", with_model(), {},
       "", {}, "", 4ull << 30},
      {"256 MiB of zeros past the voxels of a .nii.gz", "bomb.nii.gz",
       [] { return gzip_with_zeros(honest_nifti(), kBomb); }, 0, kIgnored, with_model()},
      {"a second gzip member of 256 MiB", "bomb2.nii.gz",
       [] { return concat(gzip_with_zeros(honest_nifti(), 0), gzip_with_zeros({}, kBomb)); }, 0, kIgnored,
       with_model()},
      {"2 MiB of trailing data in a .nii.gz", "trail.nii.gz",
       [] { return gzip_with_zeros(honest_nifti(), 2u << 20); }, 0, kIgnored, with_model()},
      {"256 MiB of padding before the voxels of a .nii.gz", "padded.nii.gz", padded, 0, "", with_model()},
  });
}

// A JNIfTI document is parsed as it is read, its unknown members skipped unstored: 100 MiB
// of them (a BJData binary value, JSON text numbers, a JSON text string) cost far less
// than 100 MiB.
TEST_F(HostileInput, UnknownJniftiMembersCostNothing) {
  constexpr size_t kJunk = 100u << 20;
  const long below_junk = static_cast<long>(kJunk / 1024 / 2) + honest_rss_kb_;
  run_rows({
      {"100 MiB BJData member", "junk.bnii",
       [] {
         json doc = honest_jnifti();
         doc["Junk"] = json::binary(std::vector<uint8_t>(kJunk, 7));
         return json::to_bjdata(doc, true, true);
       },
       0, "", with_model(), {}, "", {}, "", 0, below_junk},
      {"100 MiB of numbers in a JSON text member", "junk.jnii",
       [] {
         Bytes b = text(honest_jnifti());
         b.back() = ',';
         const std::string key = "\"Junk\":[";
         b.insert(b.end(), key.begin(), key.end());
         for (size_t i = 0; i < kJunk / 2; ++i) b.insert(b.end(), {'0', ','});
         b.back() = ']';
         b.push_back('}');
         return b;
       },
       0, "", with_model(), {}, "", {}, "", 0, below_junk},
      {"100 MiB string in a JSON text member", "junk_string.jnii",
       [] {
         json doc = honest_jnifti();
         doc["Junk"] = std::string(kJunk, 'x');
         return text(doc);
       },
       0, "", with_model(), {}, "", {}, "", 0, below_junk},
  });
}

// What the JNIfTI reader keeps whole is refused past a small bound as it is read; entries
// of the payload that come before its sizes and type are not kept before the grid has
// passed; strings of skipped members are not stored. 30 MiB of each cost far less.
TEST_F(HostileInput, JniftiMembersKeptWholeAreBounded) {
  constexpr size_t kBig = 30u << 20;
  const long below_big = static_cast<long>(kBig / 1024 / 2) + honest_rss_kb_;
  // `count` comma-separated zeros.
  auto zeros = [](size_t count) {
    std::string t;
    t.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) t += "0,";
    t.pop_back();
    return t;
  };
  run_rows({
      {"an Affine of 15 million numbers in JSON text", "affine.jnii",
       [&] {
         json doc = honest_jnifti();
         doc["NIFTIHeader"]["Affine"] = "here";
         std::string t = doc.dump();
         t.replace(t.find("\"here\""), 6, "[" + zeros(kBig / 2) + "]");
         return Bytes(t.begin(), t.end());
       },
       1, "korvex: fatal: NIFTIHeader.Affine holds more than 32 values: <in>\n", with_model(), {}, "", {}, "", 0,
       below_big},
      {"a BJData _ArraySize_ of 30 MiB", "size.bnii",
       [] {
         json doc = honest_jnifti();
         doc["NIFTIData"]["_ArraySize_"] = json::binary(std::vector<uint8_t>(kBig, 1));
         return json::to_bjdata(doc, true, true);
       },
       1, "korvex: fatal: NIFTIData._ArraySize_ holds more than 8 values: <in>\n", with_model(), {}, "", {}, "", 0,
       below_big},
      {"a BJData _ArrayType_ of 30 MiB", "type.bnii",
       [] {
         json doc = honest_jnifti();
         doc["NIFTIData"]["_ArrayType_"] = std::string(kBig, 'y');
         return json::to_bjdata(doc, true, true);
       },
       1, "korvex: fatal: NIFTIData._ArrayType_ holds a string longer than 64 bytes: <in>\n", with_model(), {}, "",
       {}, std::string(100, 'y'), 0, below_big},
      {"30 MiB of _ArrayData_ before a type and sizes of 4000^3", "first.jnii",
       [&] {
         std::string t = R"({"NIFTIHeader":{"Affine":[[2,0,0,0],[0,2,0,0],[0,0,2,0]]},"NIFTIData":{"_ArrayData_":[)" +
                         zeros(kBig / 2) + R"(],"_ArrayType_":"uint8","_ArraySize_":[4000,4000,4000]}})";
         return Bytes(t.begin(), t.end());
       },
       1, "korvex: fatal: input grid 4000x4000x4000 (Z,Y,X) at 2x2x2 mm needs at least ",
       with_model(), {}, "", {}, "", 0, below_big},
      {"the honest voxels before their type and sizes", "honest_first.jnii",
       [] {
         json doc = honest_jnifti();
         json data = {{"_ArrayData_", doc["NIFTIData"]["_ArrayData_"]}, {"_ArrayType_", "single"},
                      {"_ArraySize_", doc["NIFTIData"]["_ArraySize_"]}};
         doc["NIFTIData"] = std::move(data);
         return text(doc);
       },
       0, "", with_model()},
      {"a 30 MiB string under a skipped _ArrayZipData_ key", "skipped_zip.jnii",
       [] {
         json doc = honest_jnifti();
         doc["Junk"] = {{"_ArrayZipData_", std::string(kBig, 'x')}};
         return text(doc);
       },
       0, "", with_model(), {}, "", {}, "", 0, below_big},
      {"a 30 MiB string in an unknown BJData member", "skipped.bnii",
       [] {
         json doc = honest_jnifti();
         doc["NIFTIHeader"]["Junk"] = std::string(kBig, 'x');
         return json::to_bjdata(doc, true, true);
       },
       0, "", with_model(), {}, "", {}, "", 0, below_big},
  });
}

// A number of 30 MiB, kept or skipped, is refused as soon as it passes 512 bytes, at little
// cost, and the refusal shows only its start; so is a short one that no double holds, in
// a line of a few hundred bytes.
TEST_F(HostileInput, LongJniftiNumbersAreRefused) {
  constexpr size_t kBig = 30u << 20;
  const long below_big = static_cast<long>(kBig / 1024 / 2) + honest_rss_kb_;
  // The honest document with `number` at `member` (its first entry when an array). The
  // annotated array gets a fourth member, which keeps the BJData writer from packing it
  // into a typed array.
  auto placed = [](const std::vector<std::string>& member, const std::string& number, bool binary) {
    json doc = honest_jnifti();
    doc["NIFTIData"]["Note"] = 0;
    json* at = &doc;
    for (const std::string& key : member) at = &(*at)[key];
    (at->is_array() ? (*at)[0] : *at) = "#";
    return test_json::with_number(doc.dump(), number, binary);
  };
  // `before`, 30 MiB of zeros and `after`.
  auto with_number = [&](const std::vector<std::string>& member, const std::string& before, const std::string& after,
                         bool binary) { return placed(member, before + std::string(kBig, '0') + after, binary); };
  const std::string beyond = " holds a number beyond the range of a double (", nines(400, '9');
  auto short_line = [](Row r) {
    r.line_bytes = 300;
    return r;
  };
  const std::string refused = " holds a number longer than 512 bytes (", shown(38, '0'), cut = std::string(100, '0');
  run_rows({
      {"an Affine of 30 MiB digits in JSON text", "digits.jnii",
       [&] { return with_number({"NIFTIHeader", "Affine"}, "2", "", false); }, 1,
       "korvex: fatal: NIFTIHeader.Affine" + refused + "20" + shown + "...): <in>\n", with_model(), {}, "", {}, cut, 0,
       below_big},
      {"a 30 MiB fraction in an unknown JSON text member", "fraction.jnii",
       [&] { return with_number({"Junk"}, "1.", "1", false); }, 1,
       "korvex: fatal: Junk" + refused + "1." + shown + "...): <in>\n", with_model(), {}, "", {}, cut, 0, below_big},
      {"a 30 MiB high-precision exponent in a BJData payload", "exponent.bnii",
       [&] { return with_number({"NIFTIData", "_ArrayData_"}, "-1e", "", true); }, 1,
       "korvex: fatal: NIFTIData._ArrayData_" + refused + "-1e" + shown.substr(1) + "...): <in>\n", with_model(), {},
       "", {}, cut, 0, below_big},
      short_line({"a 400-digit integer in an unknown JSON text member", "nines.jnii",
                  [&] { return placed({"Junk"}, nines, false); }, 1,
                  "korvex: fatal: Junk" + beyond + nines.substr(0, 40) + "...): <in>\n", with_model()}),
      short_line({"2e399 in a JSON text Affine", "huge.jnii",
                  [&] { return placed({"NIFTIHeader", "Affine"}, "2e399", false); }, 1,
                  "korvex: fatal: NIFTIHeader.Affine" + beyond + "2e399): <in>\n", with_model()}),
      short_line({"400 high-precision digits in a BJData payload", "nines.bnii",
                  [&] { return placed({"NIFTIData", "_ArrayData_"}, nines, true); }, 1,
                  "korvex: fatal: NIFTIData._ArrayData_" + beyond + nines.substr(0, 40) + "...): <in>\n",
                  with_model()}),
  });
}

TEST_F(HostileInput, HonestInputsFinish) {
  run_rows({
      {"plain NIfTI", "plain.nii", [] { return honest_nifti(); }, 0, "", with_model()},
      {"gzip NIfTI", "honest.nii.gz", [] { return gzip_with_zeros(honest_nifti(), 0); }, 0, "", with_model()},
      {"JNIfTI text", "honest.jnii", [] { return text(honest_jnifti()); }, 0, "", with_model()},
      {"JNIfTI binary", "honest.bnii", [] { return json::to_bjdata(honest_jnifti(), true, true); }, 0, "",
       with_model()},
  });
}

// Arguments of a run with the fixture network that logs each stage.
std::vector<std::string> with_model_logged() {
  std::vector<std::string> args = with_model();
  args.pop_back();  // -q
  return args;
}

// An output that cannot be written is refused before the input is read: status 1 with the
// reason, and no stage of the run logged.
TEST_F(HostileInput, UnwritableOutputsBeforeAnyWork) {
  const fs::path out = dir_ / "outputs";
  fs::create_directories(out / "a_folder");
  const std::string long_name = (out / (std::string(252, 'n') + ".nii")).string();  // 256 bytes
  auto row = [&](const char* name, const std::string& output, const std::string& says) {
    Row r{name, "o.nii", [] { return honest_nifti(); }, 1, "korvex: fatal: cannot write " + output + says,
          with_model_logged()};
    r.output = output;
    r.absent = "[crop]";
    return r;
  };
  run_rows({
      row("missing folder", (out / "none" / "x.nii.gz").string(), ": folder " + (out / "none").string() +
                                                                     " does not exist\n"),
      row("a folder as output", (out / "a_folder").string(), ": it is a folder\n"),
      row("a name of 256 bytes", long_name, ": a name in the path is 256 bytes long (at most 255)\n"),
  });
}

TEST_F(HostileInput, OutputsTheUserMayNotWrite) {
  std::vector<std::string> prefix;
  if (!unprivileged_prefix(prefix)) GTEST_SKIP() << "running as root without setpriv to nobody";
  if (!prefix.empty()) {
    const std::string shut_out = test_support::nobody_shut_out(dir_);
    if (!shut_out.empty()) GTEST_SKIP() << shut_out;
  }
  const fs::path out = dir_ / "locked";
  fs::create_directories(out);
  std::ofstream(out / "readonly.nii.gz") << "an earlier result";
  fs::permissions(out / "readonly.nii.gz", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  auto row = [&](const char* name, const fs::path& output, const std::string& says) {
    Row r{name, "u.nii", [] { return honest_nifti(); }, 1, "korvex: fatal: cannot write " + output.string() + says,
          with_model_logged()};
    r.output = output.string();
    r.prefix = prefix;
    r.absent = "[crop]";
    return r;
  };
  run_rows({
      row("unwritable existing output", out / "readonly.nii.gz", ": the file is not writable (Permission denied)\n"),
      row("folder that takes no new file", out / "new.nii.gz",
          ": folder " + out.string() + " takes no new file (Permission denied)\n"),
  });
  fs::permissions(out, fs::perms::owner_all);
}

// A web server on the loopback address that takes every connection and then either never
// answers or answers each request with `answer`, until it goes away.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string answer = "") : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : open_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool up() const { return port_ != 0; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (answer_.empty()) {
        open_.push_back(c);  // held open, never answered
        continue;
      }
      std::string request;
      char buf[1024];
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0)
        request.append(buf, static_cast<size_t>(n));
      (void)!send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> open_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Arguments of a run whose one model is looked up on the weight server.
std::vector<std::string> with_download(const std::string& token) {
  return {"-M", token, "-u", "2", "-P", "16x20x24", "-t", "2", "-q"};
}

// A weight server that serves something that is not a model: with -q the reason is still shown.
TEST_F(HostileInput, DiscardedDownloadSaysWhy) {
  const std::string page = "<html>moved</html>";
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                        "\r\nConnection: close\r\n\r\n" + page);
  ASSERT_TRUE(server.up());
  const std::string url = server.url() + "page.mnn";
  Row r{"server answers with a page", "d.nii", [] { return honest_nifti(); }, 3,
        "korvex: could not find or fetch model: page.mnn\n  looked in: " + (dir_ / "cache" / "mnn_n3d").string() +
            "\n  tried URL: " + url + ".gz\n  also tried: " + url +
            "\n  gzip decode failed (corrupt stream)\n  downloaded page.mnn is not a model: ",
        with_download("page.mnn"), {"KORVEX_WEIGHTS_BASE_URL=" + server.url(), "NO_PROXY=*", "no_proxy=*"}};
  run_rows({r});
}

// A weight server that takes the connection and never answers: curl's stall limit ends the
// download after a minute, and the run with status 3, before any tile.
TEST_F(HostileInput, StalledWeightServer) {
  LoopbackServer server;
  ASSERT_TRUE(server.up());
  Row r{"server never answers", "s.nii", [] { return honest_nifti(); }, 3,
        "\n  " + server.url() + "stall.mnn.gz timed out: no connection within 30 s, or less than 1024 bytes/s for 60 s\n",
        with_download("stall.mnn"), {"KORVEX_WEIGHTS_BASE_URL=" + server.url(), "NO_PROXY=*", "no_proxy=*"}};
  run_rows({r});
}

// A command that runs korvex in a private mount namespace after the shell command `mount`
// (the cache mounted read-only, or small); false when mount namespaces cannot be had here.
bool mounting_prefix(const std::string& mount, std::vector<std::string>& prefix) {
  prefix = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            mount + " && exec \"$0\" \"$@\""};
  return ::geteuid() == 0 && fs::exists(prefix[0]) &&
         driver_test::run_program(prefix[0], {"--mount", "/bin/true"}).status == 0;
}

// Downloads that fail in transport or in the cache: the error names the cause and closes
// with the advice that fits it, with and without -q, and the run ends with status 3.
TEST_F(HostileInput, FailedDownloadsNameTheirCause) {
  LoopbackServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string body(8192, 'x');
  LoopbackServer announced("HTTP/1.1 200 OK\r\nContent-Length: 8192\r\nConnection: close\r\n\r\n" + body);
  LoopbackServer unannounced("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  ASSERT_TRUE(missing.up() && announced.up() && unannounced.up());
  // A port bound but not listening: every connection is refused.
  const int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_TRUE(closed >= 0 && bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
  const std::string refusing = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  // A file server that holds the model, for the cache rows: only the cache stands in the way.
  const fs::path served = dir_ / "weights_server";
  fs::create_directories(served);
  fs::copy_file(kModel, served / "w.mnn", fs::copy_options::overwrite_existing);
  const std::string file_url = "file://" + served.string() + "/";
  const fs::path ro_cache = dir_ / "ro_cache", full_cache = dir_ / "full_cache";
  fs::create_directories(ro_cache / "mnn_n3d");
  fs::create_directories(full_cache);
  const fs::path no_folder = dir_ / "ro_cache_without_folder";
  fs::create_directories(no_folder);
  const fs::path no_curl = dir_ / "no_curl_bin";
  fs::create_directories(no_curl);

  const std::string check_server = "check the network and KORVEX_WEIGHTS_BASE_URL, ";
  const std::string writable = "point KORVEX_CACHE_DIR at a writable folder with room for the model, ";
  const std::string ceiling = "raise KORVEX_MAX_MODEL_BYTES if the model is that large, ";
  const std::string place = "or pre-place the file at the cache path.\n";
  auto read_only = [](const fs::path& f) { return "mount --bind -o ro '" + f.string() + "' '" + f.string() + "'"; };
  struct Case {
    std::string name, base, says;  // says: the cause met last and the closing line, or the cause met first
    std::vector<std::string> env{};
    std::string mount{};  // a mount in korvex's own mount namespace
  } cases[] = {
      {"curl missing from PATH", missing.url(),
       missing.url() + "w.mnn: curl could not be run (not found on PATH, or not executable)\n"
       "ensure `curl` is on PATH, " + place, {"PATH=" + no_curl.string()}},
      {"server refuses the connection", refusing,
       refusing + "w.mnn: could not connect: connection refused, or host unreachable (curl exit status 7)\n" +
           check_server + place},
      {"HTTP 404", missing.url(),
       missing.url() + "w.mnn: the server answered with an HTTP error status (curl exit status 22)\n" +
           check_server + place},
      {"announced size past the ceiling", announced.url(),
       announced.url() + "w.mnn: larger than KORVEX_MAX_MODEL_BYTES (4096 bytes)\n" + ceiling + place,
       {"KORVEX_MAX_MODEL_BYTES=4096"}},
      {"unannounced size past the ceiling", unannounced.url(),
       unannounced.url() + "w.mnn: larger than KORVEX_MAX_MODEL_BYTES (4096 bytes)\n" + ceiling + place,
       {"KORVEX_MAX_MODEL_BYTES=4096"}},
      {"read-only cache", file_url,
       file_url + "w.mnn: cannot create a file in " + (ro_cache / "mnn_n3d").string() +
           ": Read-only file system\n" + writable + place,
       {"KORVEX_CACHE_DIR=" + ro_cache.string()}, read_only(ro_cache)},
      {"cache folder that cannot be made", file_url,
       "  cannot create the cache folder " + (no_folder / "mnn_n3d").string() + ": Read-only file system\n",
       {"KORVEX_CACHE_DIR=" + no_folder.string()}, read_only(no_folder)},
      // The server has no compressed file: that is not a cause once the plain file came.
      {"full cache", file_url,
       file_url + "w.mnn: cannot write into " + (full_cache / "mnn_n3d").string() + ": No space left on device\n" +
           writable + place,
       {"KORVEX_CACHE_DIR=" + full_cache.string()},
       "mount -t tmpfs -o size=16k tmpfs '" + full_cache.string() + "'"},
  };
  std::vector<Row> rows;
  std::string skipped;
  for (const Case& c : cases) {
    std::vector<std::string> prefix;
    if (!c.mount.empty() && !mounting_prefix(c.mount, prefix)) {
      skipped += c.name + "; ";
      continue;
    }
    for (bool quiet : {true, false}) {
      Row r{c.name + (quiet ? " (-q)" : ""), "f.nii", [] { return honest_nifti(); }, 3, c.says,
            with_download("w.mnn"), c.env};
      if (!quiet) r.args.pop_back();
      r.env.insert(r.env.end(), {"KORVEX_WEIGHTS_BASE_URL=" + c.base, "NO_PROXY=*", "no_proxy=*"});
      r.prefix = prefix;
      // Only a curl that could not be run is a reason to look for it.
      if (c.name != "curl missing from PATH") r.absent = "`curl`";
      rows.push_back(r);
    }
  }
  run_rows(rows);
  close(closed);
  if (!skipped.empty()) GTEST_SKIP() << "no private mount namespace here: not run: " << skipped;
}

// ---- Outputs: every legitimate target is written, nothing is left behind, nothing outside is touched.

using test_support::listing;
using test_support::slurp;

void write_text(const fs::path& p, const std::string& t) { std::ofstream(p, std::ios::binary) << t; }

// The temporaries in a folder and its sub-folders, one name per line.
std::string parts_in(const fs::path& folder) {
  std::string s;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.find(".part-") != std::string::npos) s += n + "\n";
  }
  return s;
}

// The honest image as a file: the input of the output cases.
void write_honest(const fs::path& p) {
  const Bytes honest = honest_nifti();
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(honest.data()), honest.size());
}

// A written NIfTI-1 result: at least a header and its data.
bool is_result(const fs::path& p) { return fs::is_regular_file(p) && fs::file_size(p) > 352; }

// The name korvex's process `pid` gives its first temporary for `path`.
std::string part_of(const fs::path& path, pid_t pid) {
  const std::string mine = velor::io::part_name(path.string());
  return mine.substr(0, mine.rfind('-') + 1) + std::to_string(pid);
}

struct OutputRow {
  std::string name;
  // Prepares the row's folder and returns the output path; empty when the row cannot run here (the reason in *skip).
  std::function<fs::path(const fs::path& folder, std::string* skip)> setup;
  int status;
  std::string says;  // on standard error; "<out>" stands for the output path
  std::function<void(const fs::path& folder, const fs::path& out)> check;  // what the run must leave
  std::function<void()> in_child = [] {};  // in korvex's process before it starts: user, limits, descriptors
  std::vector<std::string> args = with_model();
  std::vector<std::string> env = {};
  std::string absent = {};  // when not empty, a piece standard error must not hold
  bool on_opencl = false;   // a run on the OpenCL device, whose driver's memory no CPU run bounds
};

class OutputTargets : public HostileInput {
 protected:
  // The korvex binary and the fixture network as a row that becomes another user can
  // reach them: the checkout's own, or, where that user cannot reach the checkout (one
  // in a private folder), copies in the suite's folder.
  struct Reachable {
    std::string bin, model;
  };
  static Reachable reachable_files() {
    const driver_test::ProcResult r = driver_test::run_child([] {
      const bool reach = test_support::become_nobody() && ::access(KORVEX_BIN, X_OK) == 0 &&
                         ::access(kModel.c_str(), R_OK) == 0;
      _exit(reach ? 0 : 1);
    });
    if (r.status == 0) return {KORVEX_BIN, kModel};
    const fs::path bin = dir_ / "korvex", model = dir_ / "unet_a.mnn";
    fs::copy_file(KORVEX_BIN, bin, fs::copy_options::overwrite_existing);
    fs::copy_file(kModel, model, fs::copy_options::overwrite_existing);
    fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    return {bin.string(), model.string()};
  }

  // Runs each row in its own folder; returns the rows that could not run here, with their reasons.
  static std::string run_output_rows(const std::vector<OutputRow>& rows) {
    const fs::path in = dir_ / "output_rows_input.nii";
    write_honest(in);
    const Reachable reach = reachable_files();
    const std::string& bin = reach.bin;
    std::string skipped;
    for (size_t i = 0; i < rows.size(); ++i) {
      const OutputRow& row = rows[i];
      const fs::path folder = dir_ / ("output_row_" + std::to_string(i));
      fs::remove_all(folder);
      fs::create_directories(folder);
      std::string skip;
      const fs::path out = row.setup(folder, &skip);
      if (out.empty()) {
        skipped += row.name + ": " + skip + "\n";
        continue;
      }
      const std::string parts_before = parts_in(folder);
      std::vector<std::string> args{"-i", in.string(), "-o", out.string(), "-c", "cpu"};
      for (const std::string& a : row.args) args.push_back(a == kModel ? reach.model : a);
      std::vector<std::string> env{"KORVEX_CACHE_DIR=" + (dir_ / "cache").string(),
                                   "KORVEX_WEIGHTS_BASE_URL=file://" + (dir_ / "no_server").string() + "/"};
      env.insert(env.end(), row.env.begin(), row.env.end());
      const driver_test::ProcResult r = driver_test::run_child([&] {
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        alarm(120);  // a run that hangs ends by SIGALRM instead of holding the test
        row.in_child();
        std::vector<char*> argv{const_cast<char*>(bin.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
      });
      std::string says = row.says;
      for (const auto& [mark, text] : {std::pair<std::string, std::string>{"<out>", out.string()}, {"<folder>", folder.string()}})
        for (size_t at; (at = says.find(mark)) != std::string::npos;) says.replace(at, mark.size(), text);
      EXPECT_EQ(r.signal, 0) << row.name << "\n" << r.err;
      if (!row.absent.empty()) {
        EXPECT_EQ(r.err.find(row.absent), std::string::npos) << row.name << "\n" << r.err;
      }
      EXPECT_EQ(r.status, row.status) << row.name << "\n" << r.err;
      EXPECT_NE(r.err.find(says), std::string::npos) << row.name << "\n" << r.err;
      EXPECT_EQ(parts_in(folder), parts_before) << row.name;
      if (!row.on_opencl) {
        EXPECT_LE(r.max_rss_kb, kPeakMultiple * honest_rss_kb_) << row.name;
      }
      row.check(folder, out);
    }
    return skipped;
  }
};

using test_support::AccessList;
using test_support::kNobody;
using test_support::reading_acl;

// A NIfTI-1 result at `at` in `bytes`: a header of 348 bytes and its data.
bool result_at(const std::string& bytes, size_t at) {
  int32_t header = 0;
  if (bytes.size() <= at + 352) return false;
  std::memcpy(&header, bytes.data() + at, sizeof header);
  return header == 348;
}

TEST_F(OutputTargets, EveryLegitimateTargetIsWrittenAndKeptWhatItIs) {
  const std::string in_place = "[warn]     writing <out> in place (";
  // The log that standard output is sent to by `>>` or `>` in the rows of /dev/stdout.
  fs::path log;
  ino_t log_inode = 0;
  const auto to_log = [&](const fs::path& f, std::string*) {
    log = f / "app.log";
    write_text(log, "earlier line\n");
    struct stat st {};
    log_inode = stat(log.c_str(), &st) == 0 ? st.st_ino : 0;
    return fs::path("/dev/stdout");
  };
  // The log is the same file and holds `head`, then the result.
  const auto logged_after = [&](const std::string& head) {
    return [&, head](const fs::path&, const fs::path&) {
      struct stat st {};
      ASSERT_EQ(stat(log.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, log_inode) << "the log was replaced";
      const std::string text = slurp(log);
      EXPECT_EQ(text.substr(0, head.size()), head);
      EXPECT_TRUE(result_at(text, head.size())) << text.size() << " bytes";
    };
  };
  const std::string skipped = run_output_rows({
      {"/dev/stdout >> app.log", to_log, 0, "", logged_after("earlier line\n"),
       [&] {
         const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
         if (fd < 0 || dup2(fd, 1) != 1) _exit(125);
       }},
      {"/dev/stdout > app.log, after a line of the script's", to_log, 0, "", logged_after("started\n"),
       [&] {
         const int fd = open(log.c_str(), O_WRONLY | O_TRUNC);
         if (fd < 0 || ::write(fd, "started\n", 8) != 8 || dup2(fd, 1) != 1) _exit(125);
       }},
      {"bind-mounted single-file output",
       [](const fs::path& f, std::string* skip) {
         fs::create_directories(f / "host");
         write_text(f / "host" / "out.nii", "old");
         write_text(f / "out.nii", "");
         if (mount((f / "host" / "out.nii").c_str(), (f / "out.nii").c_str(), nullptr, MS_BIND, nullptr) == 0)
           return f / "out.nii";
         *skip = std::string("cannot bind-mount here (") + strerror(errno) + ")";
         return fs::path();
       },
       0, in_place + "it is a mount point); the write is not atomic\n",
       [](const fs::path& f, const fs::path& out) {
         umount2(out.c_str(), MNT_DETACH);
         EXPECT_TRUE(is_result(f / "host" / "out.nii"));
       }},
      {"another user's writable file in a folder that user cannot write",
       [](const fs::path& f, std::string* skip) {
         if (geteuid() != 0) {
           *skip = "needs root to run korvex as another user";
           return fs::path();
         }
         *skip = test_support::nobody_shut_out(f);
         if (!skip->empty()) return fs::path();
         fs::create_directories(f / "shared");
         write_text(f / "shared" / "out.nii", "pre-created");
         fs::permissions(f / "shared" / "out.nii", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                                     fs::perms::others_exec));
         fs::permissions(f / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
         return f / "shared" / "out.nii";
       },
       0, in_place + "it belongs to another user); the write is not atomic\n",
       [](const fs::path&, const fs::path& out) {
         struct stat st {};
         ASSERT_EQ(stat(out.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_TRUE(is_result(out));
       },
       [] {
         if (!test_support::become_nobody()) _exit(125);
       }},
      {"hard link kept",
       [](const fs::path& f, std::string*) {
         write_text(f / "out.nii", "old");
         fs::create_hard_link(f / "out.nii", f / "second-name.nii");
         return f / "out.nii";
       },
       0, in_place + "it has 2 hard links); the write is not atomic\n",
       [](const fs::path& f, const fs::path& out) {
         EXPECT_TRUE(fs::equivalent(out, f / "second-name.nii"));
         EXPECT_TRUE(is_result(f / "second-name.nii"));
       }},
      {"dangling link: its target is created",
       [](const fs::path& f, std::string*) {
         fs::create_directories(f / "made");
         fs::create_symlink("made/result.nii", f / "out.nii");
         return f / "out.nii";
       },
       0, "",
       [](const fs::path& f, const fs::path& out) {
         EXPECT_TRUE(fs::is_symlink(out));
         EXPECT_TRUE(is_result(f / "made" / "result.nii"));
       }},
      {"a live process's locked temporary is not swept",
       [](const fs::path& f, std::string*) {
         write_text(f / "out.nii.part-elsewhere-1", "live");
         static int held = -1;
         held = open((f / "out.nii.part-elsewhere-1").c_str(), O_RDONLY | O_CLOEXEC);
         flock(held, LOCK_EX);
         return f / "out.nii";
       },
       0, "",
       [](const fs::path& f, const fs::path& out) {
         EXPECT_TRUE(is_result(out));
         EXPECT_EQ(slurp(f / "out.nii.part-elsewhere-1"), "live");
       }},
      {"setuid bit and access list kept",
       [](const fs::path& f, std::string* skip) {
         write_text(f / "out.nii", "old");
         chmod((f / "out.nii").c_str(), 04750);
         const AccessList acl = reading_acl(kNobody, 7);
         if (setxattr((f / "out.nii").c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0)
           return f / "out.nii";
         *skip = std::string("no access lists here (") + strerror(errno) + ")";
         return fs::path();
       },
       0, "",
       [](const fs::path&, const fs::path& out) {
         struct stat st {};
         ASSERT_EQ(stat(out.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 04750u);
         AccessList back{};
         EXPECT_EQ(getxattr(out.c_str(), "system.posix_acl_access", &back, sizeof back), ssize_t(sizeof back));
         const AccessList acl = reading_acl(kNobody, 7);
         EXPECT_EQ(std::memcmp(&back, &acl, sizeof acl), 0);
         EXPECT_TRUE(is_result(out));
       }},
      {"log pipe closed by its reader (2>&1 | head -1)",
       [](const fs::path& f, std::string*) { return f / "out.nii"; }, 0, "",
       [](const fs::path&, const fs::path& out) { EXPECT_TRUE(is_result(out)); },
       [] {
         int log[2];
         if (pipe(log) != 0) _exit(125);
         close(log[0]);
         dup2(log[1], 1);
         dup2(log[1], 2);
       },
       {"-M", kModel, "-u", "2", "-P", "16x20x24", "-t", "2", "-v"}},
  });
  if (!skipped.empty()) GTEST_SKIP() << "rows not run here:\n" << skipped;
}

TEST_F(OutputTargets, TargetsThatCannotBeWrittenAreClearErrors) {
  run_output_rows({
      {"named pipe with no reader",
       [](const fs::path& f, std::string*) {
         mkfifo((f / "out.nii").c_str(), 0600);
         return f / "out.nii";
       },
       1, "korvex: fatal: failed to open file for writing: <out> (a named pipe with no reader)\n",
       [](const fs::path&, const fs::path& out) { EXPECT_TRUE(fs::is_fifo(out)); }},
      {"file-size limit (ulimit -f 4)", [](const fs::path& f, std::string*) { return f / "out.nii"; }, 1,
       "korvex: fatal: failed to write file: <out>: file size limit exceeded\n",
       [](const fs::path& f, const fs::path&) { EXPECT_TRUE(fs::is_empty(f)); },
       [] {
         struct rlimit lim = {4096, 4096};
         setrlimit(RLIMIT_FSIZE, &lim);
       }},
  });
}

// Plants the link `at` -> `text` as the user nobody, as another local user would; false when it cannot.
bool plant_link(const std::string& text, const fs::path& at) {
  return driver_test::run_program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/ln",
                                                       "-s", text, at.string()})
             .status == 0;
}

// Makes <f>/<shared> a folder of `mode` owned by `owner`, and <f>/root_only holding root's
// result; *skip says why a row cannot run here.
bool folders(const fs::path& f, fs::perms mode, uid_t owner, std::string* skip, const char* shared = "shared") {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    *skip = "needs root and setpriv to plant a link as another user";
    return false;
  }
  fs::create_directories(f / shared);
  fs::create_directories(f / "root_only");
  *skip = test_support::nobody_shut_out(f);
  if (!skip->empty()) return false;
  fs::permissions(f / shared, mode);
  fs::permissions(f / "root_only", fs::perms::owner_all);
  write_text(f / "root_only" / "result.nii", "root's result");
  return chown((f / shared).c_str(), owner, owner) == 0;
}

const fs::perms kSticky = fs::perms::all | fs::perms::sticky_bit;

// The tail of the refusal of another user's link in a sticky, world-writable folder.
std::string refused_in(const fs::path& folder) {
  return " is a symbolic link owned by another user in the sticky world-writable folder " + folder.string() +
         " (the kernel's protected-links rule refuses to follow it)\n";
}

// Links in a shared sticky, world-writable folder (like /tmp), followed as the kernel's
// protected-links rule allows whatever the system sets: another user's link there is
// refused before any work, and nothing of root's is overwritten or created; root's own
// link, the folder owner's, and a link in an ordinary folder are followed.
TEST_F(OutputTargets, LinksPlantedInASharedStickyFolder) {
  const auto planted = [&](const char* text, fs::perms mode, uid_t owner) {
    return [=](const fs::path& f, std::string* skip) {
      if (!folders(f, mode, owner, skip)) return fs::path();
      if (plant_link((f / "root_only" / text).string(), f / "shared" / "out.nii")) return f / "shared" / "out.nii";
      *skip = "setpriv could not plant the link";
      return fs::path();
    };
  };
  const std::string refused = "korvex: fatal: cannot write <out>: it is a symbolic link owned by another user in "
                              "the sticky world-writable folder <folder>/shared (the kernel's protected-links rule "
                              "refuses to follow it)\n";
  // root's result as it was, and the link still a link.
  const auto untouched = [](const fs::path& f, const fs::path& out) {
    EXPECT_TRUE(fs::is_symlink(out));
    EXPECT_TRUE(slurp(f / "root_only" / "result.nii") == "root's result") << "root's result was overwritten";
    EXPECT_EQ(listing(f / "root_only"), "result.nii;");
    EXPECT_EQ(listing(f / "shared"), "out.nii;");
  };
  const auto written = [](const char* name) {
    return [=](const fs::path& f, const fs::path& out) {
      EXPECT_TRUE(fs::is_symlink(out));
      EXPECT_TRUE(is_result(f / "root_only" / name));
    };
  };
  OutputRow to_file{"another user's link to root's file in a 1777 folder", planted("result.nii", kSticky, 0), 1,
                    refused, untouched};
  OutputRow dangling{"another user's dangling link into a root-only folder", planted("new.nii", kSticky, 0), 1,
                     refused, untouched};
  for (OutputRow* row : {&to_file, &dangling}) {
    row->args = with_model_logged();
    row->absent = "[crop]";
  }
  const std::string skipped = run_output_rows({
      to_file,
      dangling,
      {"root's own link in a 1777 folder",
       [&](const fs::path& f, std::string* skip) {
         if (!folders(f, kSticky, 0, skip)) return fs::path();
         fs::create_symlink(f / "root_only" / "new.nii", f / "shared" / "out.nii");
         return f / "shared" / "out.nii";
       },
       0, "", written("new.nii")},
      {"the folder owner's link in its 1777 folder", planted("new.nii", kSticky, kNobody), 0, "", written("new.nii")},
      {"another user's link in an ordinary folder", planted("result.nii", fs::perms::all, 0), 0, "",
       written("result.nii")},
  });
  if (!skipped.empty()) GTEST_SKIP() << "rows not run here:\n" << skipped;
}

// The caches in a shared sticky, world-writable folder, under the same rule: nothing is
// looked up, read, loaded or written through another user's link there, be it the cache
// folder, a weight entry or a tuning cache (which is warned about and left alone); root's
// own links, the folder owner's, and a link in an ordinary folder are followed.
TEST_F(OutputTargets, CacheLinksPlantedInASharedStickyFolder) {
  const fs::path caches = dir_ / "planted_cache_link";
  // A cache whose folder `sub` (shared, mnn_n3d or mnn-tune) is of `mode` and `owner` and holds
  // `entry`, a link to `target` in the root-only folder (there: the model w.mnn and root's
  // tuning data), planted by the user nobody or made by root.
  const auto cache_entry = [&](const char* sub, fs::perms mode, uid_t owner, const std::string& entry,
                               const std::string& target, bool planted) {
    return [=](const fs::path& f, std::string* skip) {
      fs::remove_all(caches);
      if (!folders(caches, mode, owner, skip, sub)) return fs::path();
      fs::copy_file(kModel, caches / "root_only" / "w.mnn");
      write_text(caches / "root_only" / "tune.cache", "root's tuning");
      const fs::path at = caches / sub / entry, to = caches / "root_only" / target;
      if (!planted) {
        fs::create_symlink(to, at);
      } else if (!plant_link(to.string(), at)) {
        *skip = "setpriv could not plant the link";
        return fs::path();
      }
      return f / "out.nii";
    };
  };
  // Nothing made or changed in the cache: the link `entry` still the only entry of its
  // folder, and the root-only folder as it was.
  const auto kept = [&](const char* sub, const std::string& entry) {
    return [=](const fs::path&, const fs::path&) {
      EXPECT_EQ(listing(caches / sub), entry + ";");
      EXPECT_TRUE(fs::is_symlink(caches / sub / entry));
      EXPECT_EQ(listing(caches / "root_only"), "result.nii;tune.cache;w.mnn;");
      EXPECT_TRUE(slurp(caches / "root_only" / "tune.cache") == "root's tuning");
    };
  };
  const auto result_made = [](const fs::path&, const fs::path& out) { EXPECT_TRUE(is_result(out)); };
  // The model w.mnn looked up in the cache, logged.
  const std::vector<std::string> cached_model = {"-M", "w.mnn", "-u", "2", "-P", "16x20x24", "-t", "2"};
  std::vector<std::string> on_opencl = with_model_logged(), cached_on_opencl = cached_model;
  for (auto* args : {&on_opencl, &cached_on_opencl}) args->insert(args->end(), {"-c", "opencl"});
  const std::string in_cache = "KORVEX_CACHE_DIR=" + caches.string(),
                    in_linked = "KORVEX_CACHE_DIR=" + (caches / "shared" / "cache").string();
  // PoCL's CPU device stands in for a GPU; platform 0, device 0 name the tuning cache.
  const std::vector<std::string> opencl = {"MNN_OPENCL_ALLOW_CPU_DEVICE=1", "CUDA_VISIBLE_DEVICES="};
  const std::string entry = (caches / "mnn_n3d" / "w.mnn").string(), cached = "cached: " + entry,
                    linked = (caches / "shared" / "cache").string();
  // The fixture is under 1 MiB: size tag 0m.
  const std::string cpu_tune = "cpu-fp32-0m.cache", tune = "opencl-fp32-0m-p0g0.cache",
                    tune_at = (caches / "mnn-tune" / tune).string();
  std::vector<OutputRow> rows = {
      {"a weight cache behind another user's link", cache_entry("shared", kSticky, 0, "cache", "", true), 3,
       "korvex: cannot use the weight cache " + linked + "/mnn_n3d: " + linked + refused_in(caches / "shared"),
       kept("shared", "cache"), [] {}, {"-M", "w.mnn", "-u", "2", "-P", "16x20x24", "-t", "2", "-q"}, {in_linked}},
      {"a tuning cache behind another user's link", cache_entry("shared", kSticky, 0, "cache", "", true), 0,
       "[warn]     not using the tuning cache " + linked + "/mnn-tune/" + cpu_tune + ": " + linked +
           refused_in(caches / "shared"),
       kept("shared", "cache"), [] {}, with_model(), {in_linked}},
      {"another user's link as the weight cache entry in a 1777 folder",
       cache_entry("mnn_n3d", kSticky, 0, "w.mnn", "w.mnn", true), 3,
       "korvex: cannot use the weight cache " + (caches / "mnn_n3d").string() + ": " + entry +
           refused_in(caches / "mnn_n3d"),
       kept("mnn_n3d", "w.mnn"), [] {}, cached_model, {in_cache}, "cached:"},
      {"another user's link in a 1777 folder as the model path",
       cache_entry("mnn_n3d", kSticky, 0, "w.mnn", "w.mnn", true), 1,
       "korvex: fatal: MNN: failed to load model: " + entry + ": " + entry + refused_in(caches / "mnn_n3d"),
       kept("mnn_n3d", "w.mnn"), [] {}, {"-M", entry, "-u", "2", "-P", "16x20x24", "-t", "2", "-q"}},
      {"another user's link as the tuning cache in a 1777 folder",
       cache_entry("mnn-tune", kSticky, 0, tune, "tune.cache", true), 0,
       "[warn]     not using the tuning cache " + tune_at + ": " + tune_at + refused_in(caches / "mnn-tune"),
       kept("mnn-tune", tune), [] {}, on_opencl, {in_cache, opencl[0], opencl[1]}, "tuning cache:", true},
      {"root's own link as the weight cache entry in a 1777 folder",
       cache_entry("mnn_n3d", kSticky, 0, "w.mnn", "w.mnn", false), 0, cached, result_made, [] {}, cached_model,
       {in_cache}},
      {"the folder owner's link as the weight cache entry in its 1777 folder",
       cache_entry("mnn_n3d", kSticky, kNobody, "w.mnn", "w.mnn", true), 0, cached, result_made, [] {},
       cached_model, {in_cache}},
      {"another user's link as the weight cache entry in an ordinary folder",
       cache_entry("mnn_n3d", fs::perms::all, 0, "w.mnn", "w.mnn", true), 0, cached, result_made, [] {},
       cached_model, {in_cache}},
      // The entry is taken in a cache folder that is root's own link, and the tuning cache written there.
      {"a cache folder that is root's own link in a 1777 folder",
       [&](const fs::path& f, std::string* skip) {
         const fs::path out = cache_entry("shared", kSticky, 0, "cache", "", false)(f, skip);
         if (out.empty()) return out;
         fs::create_directories(caches / "root_only" / "mnn_n3d");
         fs::rename(caches / "root_only" / "w.mnn", caches / "root_only" / "mnn_n3d" / "w.mnn");
         return out;
       },
       0, "cached: " + linked + "/mnn_n3d/w.mnn",
       [&](const fs::path& f, const fs::path& out) {
         result_made(f, out);
         EXPECT_GT(fs::file_size(caches / "root_only" / "mnn-tune" / tune), 0u);
       },
       [] {}, cached_on_opencl, {in_linked, opencl[0], opencl[1]}, "", true},
  };
  const std::string skipped = run_output_rows(rows);
  if (!skipped.empty()) GTEST_SKIP() << "rows not run here:\n" << skipped;
}

// The result reaches the disk before its name does, and the name with its folder:
// the temporary is synced, renamed over the target, and the folder synced after.
TEST_F(OutputTargets, ResultIsSyncedBeforeAndAfterItsRename) {
  const char* strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "no strace to watch the system calls";
  const fs::path folder = dir_ / "synced";
  fs::create_directories(folder);
  const fs::path in = dir_ / "synced_input.nii";
  write_honest(in);
  const fs::path trace = dir_ / "synced.trace";
  std::vector<std::string> args{"-f", "-qq", "-o", trace.string(), "-e", "trace=openat,fsync,rename,renameat,renameat2",
                                KORVEX_BIN, "-i", in.string(), "-o", (folder / "out.nii").string(), "-c", "cpu"};
  for (const auto& a : with_model()) args.push_back(a);
  const driver_test::ProcResult r =
      driver_test::run_program(strace, args, {"KORVEX_CACHE_DIR=" + (dir_ / "cache").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The calls on the result's names and descriptors, in order.
  std::istringstream lines(slurp(trace));
  std::string line, tmp_fd, dir_fd, seen;
  const std::string part = (folder / "out.nii.part-").string();
  while (std::getline(lines, line)) {
    const size_t eq = line.rfind(" = ");
    const std::string result = eq == std::string::npos ? "" : line.substr(eq + 3);
    if (line.find("openat(") != std::string::npos && line.find("\"" + part) != std::string::npos &&
        line.find("O_CREAT") != std::string::npos) {
      tmp_fd = result;
      seen += "create;";
    } else if (seen.find("rename") != std::string::npos && line.find("openat(") != std::string::npos &&
               line.find("\"" + folder.string() + "\", O_RDONLY") != std::string::npos &&
               line.find("O_DIRECTORY") != std::string::npos) {
      dir_fd = result;
      seen += "open folder;";
    } else if (!tmp_fd.empty() && line.find("fsync(" + tmp_fd + ")") != std::string::npos &&
               seen.find("rename") == std::string::npos) {
      seen += "sync file;";
    } else if (line.find("rename") != std::string::npos && line.find(part) != std::string::npos) {
      seen += "rename;";
    } else if (!dir_fd.empty() && line.find("fsync(" + dir_fd + ")") != std::string::npos) {
      seen += "sync folder;";
    }
  }
  EXPECT_EQ(seen, "create;sync file;rename;open folder;sync folder;") << slurp(trace);
}

// Two runs that share one cache, the second in its own PID namespace (containers with one
// host name): the second's sweep leaves the first's live download alone, though no process
// of the first's id exists where the second looks; the first's own end removes it.
TEST_F(OutputTargets, LiveDownloadSurvivesASweepFromAnotherPidNamespace) {
  const char* unshare = "/usr/bin/unshare";
  if (geteuid() != 0 || !fs::exists(unshare) ||
      driver_test::run_program(unshare, {"--pid", "--fork", "/bin/true"}).status != 0)
    GTEST_SKIP() << "cannot start a process in a new PID namespace here";
  LoopbackServer server;  // takes the connection and never answers
  ASSERT_TRUE(server.up());
  const fs::path cache = dir_ / "shared_cache";
  fs::create_directories(cache / "mnn_n3d");
  const fs::path in = dir_ / "namespaces_input.nii";
  write_honest(in);
  const std::string cache_env = "KORVEX_CACHE_DIR=" + cache.string();
  const std::string url_env = "KORVEX_WEIGHTS_BASE_URL=" + server.url();
  std::fflush(nullptr);
  const pid_t first = fork();
  if (first == 0) {
    putenv(const_cast<char*>(cache_env.c_str()));
    putenv(const_cast<char*>(url_env.c_str()));
    putenv(const_cast<char*>("NO_PROXY=*"));
    execl(KORVEX_BIN, KORVEX_BIN, "-i", in.c_str(), "-o", (dir_ / "first.nii").c_str(), "-c", "cpu", "-M",
          "live.mnn", "-q", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string part;
  for (int i = 0; i < 2000 && part.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(cache / "mnn_n3d"))
      if (e.path().filename().string().rfind("live.mnn.gz.part-", 0) == 0) part = e.path().filename().string();
    if (part.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(part.empty()) << "the first run started no download";
  const driver_test::ProcResult second = driver_test::run_program(
      unshare, {"--pid", "--fork", KORVEX_BIN, "-i", in.string(), "-o", (dir_ / "second.nii").string(), "-c", "cpu",
                "-M", "other.mnn", "-q"},
      {cache_env, "KORVEX_WEIGHTS_BASE_URL=file://" + (dir_ / "no_server").string() + "/"});
  EXPECT_EQ(second.status, 3) << second.err;
  EXPECT_TRUE(fs::exists(cache / "mnn_n3d" / part)) << "a live download was swept";
  kill(first, SIGTERM);
  int st = 0;
  waitpid(first, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_EQ(listing(cache / "mnn_n3d"), "");
}


// Links planted by another local user at the temporary names of korvex's process id and
// the 200 after it, pointing at a victim outside the cache: the download goes around
// them, the victim and the links stay as they are.
TEST_F(OutputTargets, LinksPlantedAtTheNextProcessIdsInTheCache) {
  const auto server = dir_ / "planted_server";
  const auto cache = dir_ / "planted_cache";
  const auto victim = dir_ / "planted_victim.txt";
  fs::create_directories(server);
  fs::create_directories(cache / "mnn_n3d");
  fs::copy_file(kModel, server / "w.mnn", fs::copy_options::overwrite_existing);
  write_text(victim, "victim");
  OutputRow row{"planted links",
                [](const fs::path& f, std::string*) { return f / "out.nii"; },
                0, "",
                [&](const fs::path&, const fs::path& out) {
                  EXPECT_TRUE(is_result(out));
                  EXPECT_EQ(slurp(victim), "victim");
                  EXPECT_FALSE(fs::is_symlink(cache / "mnn_n3d" / "w.mnn"));
                  EXPECT_TRUE(slurp(cache / "mnn_n3d" / "w.mnn") == slurp(kModel));
                  size_t links = 0;
                  for (const auto& e : fs::directory_iterator(cache / "mnn_n3d")) links += fs::is_symlink(e.symlink_status());
                  EXPECT_EQ(links, 2u * 201u);
                },
                [&] {
                  for (pid_t pid = getpid(); pid <= getpid() + 200; ++pid)
                    for (const char* name : {"w.mnn", "w.mnn.gz"})
                      if (symlink(victim.c_str(), part_of(cache / "mnn_n3d" / name, pid).c_str()) != 0) _exit(125);
                },
                {"-M", "w.mnn", "-u", "2", "-P", "16x20x24", "-t", "2", "-q"},
                {"KORVEX_CACHE_DIR=" + cache.string(), "KORVEX_WEIGHTS_BASE_URL=file://" + server.string() + "/"}};
  run_output_rows({row});
}

// A run sweeps only korvex's own stale temporaries: in the cache those of the entry it
// resolves, beside the output those of the output; the users' files whose names merely
// hold ".part-" stay.
TEST_F(OutputTargets, SweepsTakeOnlyKorvexsOwnStaleTemporaries) {
  const auto server = dir_ / "sweep_server";
  const auto cache = dir_ / "sweep_cache";
  fs::create_directories(server);
  fs::remove_all(cache);
  fs::create_directories(cache / "mnn_n3d");
  fs::copy_file(kModel, server / "w.mnn", fs::copy_options::overwrite_existing);
  for (const char* name : {"thesis.part-1.tex", "w.mnn.part-otherhost-77", "w.mnn.gz.part-otherhost-78-2"})
    write_text(cache / "mnn_n3d" / name, "left here");
  OutputRow row{"users' files beside korvex's stale temporaries",
                [](const fs::path& f, std::string*) {
                  write_text(f / "labels.nii.gz.part-final-v2", "the user's");
                  return f / "labels.nii.gz";
                },
                0, "",
                [&](const fs::path& f, const fs::path& out) {
                  EXPECT_TRUE(fs::is_regular_file(out));
                  EXPECT_EQ(slurp(f / "labels.nii.gz.part-final-v2"), "the user's");
                  EXPECT_EQ(listing(cache / "mnn_n3d"), "thesis.part-1.tex;w.mnn;");
                },
                [] {},
                {"-M", "w.mnn", "-u", "2", "-P", "16x20x24", "-t", "2", "-q"},
                {"KORVEX_CACHE_DIR=" + cache.string(), "KORVEX_WEIGHTS_BASE_URL=file://" + server.string() + "/"}};
  run_output_rows({row});
}

// A small head in a cube of zeros: the network sees one patch while the written result
// is large (a probability map of 128^3 voxels and 18 classes, 151 MB).
class LargeOutput : public test_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    velor::NiftiImage img;
    img.orig_dims = {kSide, kSide, kSide};
    img.vol.nx = img.vol.ny = img.vol.nz = kSide;
    img.affine = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    std::vector<uint8_t> voxels(kSide * kSide * kSide, 0);
    for (int64_t z = 0; z < 16; ++z)
      for (int64_t y = 0; y < 20; ++y)
        for (int64_t x = 0; x < 24; ++x) voxels[((z + 40) * kSide + y + 50) * kSide + x + 60] = 1 + (x + y + z) % 7;
    input_ = (dir / "in" / "head.nii.gz").string();
    velor::save_nifti_labels(input_, img, voxels.data());
  }

  // Starts korvex writing `out` (a probability map with `tpm`).
  pid_t start(const std::string& out, bool tpm) {
    std::vector<std::string> args = {KORVEX_BIN, "-i", input_, "-o", out, "-M", kModel, "-u", "2",
                                     "-P", "16x20x24", "-c", "cpu", "-t", "2", "-q"};
    if (tpm) args.push_back("--tpm");
    const std::string err = (dir / "in" / "stderr.txt").string();
    const std::string cache = "KORVEX_CACHE_DIR=" + (dir / "in").string();
    const pid_t pid = fork();
    if (pid == 0) {
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      putenv(const_cast<char*>(cache.c_str()));
      if (!freopen(err.c_str(), "w", stderr)) _exit(126);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  std::string stderr_text() const { return slurp(dir / "in" / "stderr.txt"); }

  static constexpr int64_t kSide = 128;
  std::string input_;
};

int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A full disk says so: a new result leaves no file; a result rewritten in place (it has a
// second hard link) is already truncated, and the message says its old content is lost.
TEST_F(LargeOutput, FullDiskLeavesNoFileOrSaysTheOldContentIsLost) {
  const fs::path out_dir = dir / "out";
  if (::mount("tmpfs", out_dir.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a 1 MiB file system here (" << strerror(errno) << ")";
  const std::string failed = "korvex: fatal: failed to write file: ";
  const std::string out = (out_dir / "labels.nii").string();
  EXPECT_EQ(wait_status(start(out, false)), 1) << stderr_text();
  EXPECT_NE(stderr_text().find(failed + out + ": No space left on device\n"), std::string::npos) << stderr_text();
  EXPECT_EQ(listing(out_dir), "");

  const fs::path linked = out_dir / "linked.nii";
  write_text(linked, "an earlier result");
  fs::create_hard_link(linked, out_dir / "second-name.nii");
  EXPECT_EQ(wait_status(start(linked.string(), false)), 1) << stderr_text();
  EXPECT_NE(stderr_text().find(failed + linked.string() +
                               ": No space left on device; the file was being rewritten in place, and its old "
                               "content is lost\n"),
            std::string::npos)
      << stderr_text();
  EXPECT_EQ(listing(out_dir), "linked.nii;second-name.nii;");
  ::umount2(out_dir.c_str(), MNT_DETACH);
}

// Every signal that ends korvex, sent while it writes, leaves the old result and no
// temporary, and korvex ends by that signal; after SIGKILL the temporary stays until
// the next run into that folder sweeps it.
TEST_F(LargeOutput, SignalsDuringTheWriteLeaveTheOldFileAndNoTemporary) {
  const fs::path out_dir = dir / "out";
  const fs::path out = out_dir / "tpm.nii";
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, out_dir.c_str(), IN_CREATE), 0);
  std::vector<int> signals(std::begin(velor::io::kCleanupSignals), std::end(velor::io::kCleanupSignals));
  signals.push_back(SIGKILL);
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    write_text(out, "previous result");
    // The write is stopped as soon as its temporary appears; should the whole write
    // have finished before the stop (a very busy host), the run is made again.
    bool stopped_mid_write = false;
    for (int attempt = 0; attempt < 3 && !stopped_mid_write; ++attempt) {
      const pid_t pid = start(out.string(), true);
      const std::string tag = "-" + std::to_string(pid);
      std::string part;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (part.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {watch, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        alignas(inotify_event) char buf[4096];
        const ssize_t n = read(watch, buf, sizeof buf);
        for (ssize_t i = 0; i < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
          const std::string name = ev->len > 0 ? ev->name : "";
          if (name.size() > tag.size() && name.compare(name.size() - tag.size(), tag.size(), tag) == 0) part = name;
          i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      ASSERT_FALSE(part.empty()) << "korvex never started its write\n" << stderr_text();
      kill(pid, SIGSTOP);
      int st = 0;
      waitpid(pid, &st, WUNTRACED);
      stopped_mid_write = WIFSTOPPED(st) && fs::exists(out_dir / part);
      if (!stopped_mid_write) {
        if (WIFSTOPPED(st)) kill(pid, SIGCONT);
        const int status = WIFSTOPPED(st) ? wait_status(pid) : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ASSERT_EQ(status, 0) << stderr_text();
        write_text(out, "previous result");
        continue;
      }
      // Sent to the main thread, as the kernel prefers for a process-wide signal when
      // that thread is running; to the stopped process it could go to any thread.
      syscall(SYS_tgkill, pid, pid, sig);
      kill(pid, SIGCONT);
      EXPECT_EQ(wait_status(pid), 128 + sig) << stderr_text();
      EXPECT_EQ(slurp(out), "previous result");
      if (sig == SIGKILL) {
        EXPECT_EQ(listing(out_dir), "tpm.nii;" + part + ";");
        EXPECT_EQ(wait_status(start(out.string(), false)), 0) << stderr_text();
      }
      EXPECT_EQ(listing(out_dir), "tpm.nii;");
    }
    EXPECT_TRUE(stopped_mid_write) << "every write finished before it could be stopped";
  }
  close(watch);
}

}  // namespace
