// The memory a run needs, estimated from its grids and its engines, and the refusal of runs that cannot fit.
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "app/korvex.h"
#include "app/preprocess.h"
#include "io/nifti_io.h"
#include "quorin/deflux.hpp"

namespace velor {
namespace {

double voxels(const std::array<int64_t, 3>& g) {
  return static_cast<double>(g[0]) * static_cast<double>(g[1]) * static_cast<double>(g[2]);
}

std::string grid_text(const std::array<int64_t, 3>& g) {
  return std::to_string(g[0]) + "x" + std::to_string(g[1]) + "x" + std::to_string(g[2]);
}

constexpr double kMiB = 1048576.0, kGiB = 1073741824.0;

// The bytes of the array the writer is given: the labels, or the probabilities as floats.
double output_bytes(const RunSettings& s, const RunGrids& g) {
  const double full = voxels(g.output);
  return s.tpm ? sizeof(float) * static_cast<double>(s.out_channels) * full : full;
}

// Whether the writer compresses what it writes: JNIfTI always, NIfTI-1 by its name.
bool compressed_output(const RunSettings& s) { return s.format != "nii" || gzip_output_name(s.output); }

// The threads, the calling one among them, that writing `out` bytes of output runs on:
// one for a plain NIfTI-1 file, else as many as compressing them (after a NIfTI-1 header)
// starts.
int writing_threads(const RunSettings& s, double out) {
  if (!compressed_output(s)) return 1;
  const double header = s.format == "nii" ? 352.0 : 0.0;
  return deflux::threads_for(static_cast<uint64_t>(out + header));
}

// A memory figure in MB, or in GB when `gb`, with `decimals` decimals.
std::string figure(double bytes, bool gb, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, bytes / (gb ? kGiB : kMiB),
                gb ? "GB" : "MB");
  return text;
}

// A memory figure with one decimal, in MB below 1 GB, else in GB.
std::string figure(double bytes) { return figure(bytes, bytes >= kGiB, 1); }

// The need and the room as texts in one unit (MB when the room is below 1 GB), with as
// many decimals as it takes for unequal figures to read unequal.
std::pair<std::string, std::string> need_and_room(double need, double room) {
  const bool gb = room >= kGiB;
  for (int decimals = 1;; ++decimals) {
    std::pair<std::string, std::string> texts{figure(need, gb, decimals), figure(room, gb, decimals)};
    if (texts.first != texts.second || decimals == 10) return texts;
  }
}

// "A", "A and B", "A, B and C" (or "A or B" with `conjunction` "or").
std::string listed(const std::vector<std::string>& items, const char* conjunction = "and") {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? std::string(" ") + conjunction + " " : ", ") + items[i];
  return text;
}

// The stacks set aside under the address-space limit, after its figure: the threads alive
// at once at the run's busiest, by what starts them, the size of their stacks and what
// lowers them; "" when the run starts no thread.
std::string stacks_text(const ThreadStacks& t) {
  std::vector<std::string> groups, lower;
  const bool compressing = t.compressing > t.workers;
  if (t.workers > 0 && !compressing) {
    groups.push_back(std::to_string(t.workers) + " for -t " + std::to_string(t.threads));
    lower.emplace_back("-t");
  }
  if (t.team > 0) {
    groups.push_back(std::to_string(t.team) + " of the OpenMP team");
    lower.emplace_back("OMP_NUM_THREADS");
  }
  if (compressing) {
    groups.push_back(std::to_string(t.compressing) + " of the compression library");
    lower.emplace_back("DEFLUX_THREADS");
  }
  if (groups.empty()) return "";
  // The team's threads may have a stack size of their own; the others have the default.
  const bool team_own = t.team > 0 && t.team_stack != t.stack;
  const bool only_team = groups.size() == 1 && t.team > 0;
  std::string sizes, smaller;
  if (team_own && only_team) {
    sizes = figure(t.team_stack) + " each (OMP_STACKSIZE)";
    smaller = "OMP_STACKSIZE";
  } else if (team_own) {
    sizes = figure(t.stack) + " each (ulimit -s), the team's " + figure(t.team_stack) + " (OMP_STACKSIZE)";
    smaller = "ulimit -s or OMP_STACKSIZE";
  } else {
    sizes = figure(t.stack) + " each (ulimit -s)";
    smaller = "ulimit -s";
  }
  return " beside the stacks of its threads: " + listed(groups) + ", " + sizes + "; a lower " +
         listed(lower, "or") + ", or a smaller " + smaller + ", leaves more";
}

// What gives the room, after its figure: the host, the memory cgroup or the address-space
// limit that binds it.
std::string room_source(const MemoryRoom& room) {
  switch (room.bound) {
    case RoomBound::cgroup:
      return " left under this process's memory cgroup limit of " + figure(room.limit);
    case RoomBound::address_space:
      return " left under this process's address-space limit (ulimit -v) of " + figure(room.limit) +
             stacks_text(room.stacks);
    case RoomBound::host:
      break;
  }
  return " this host has available (memory and free swap)";
}

constexpr double kHugePage = 2.0 * kMiB;
// What a compressing thread holds besides chunks: its coder's state (the system zlib's
// 256 KiB or the built-in coder's 384 KiB of tables), its stack and its heap's bookkeeping.
constexpr double kCoderBytes = 0.5 * kMiB;

// What the parallel compressor holds for n input bytes whose compressed form is taken as c.
struct Compression {
  double chunks = 0;  // the compressed chunks, each in its own block, before they are joined
  double coders = 0;  // the compressing threads' coders
  double inputs = 0;  // the chunks of input the threads copy, when they copy them
  double left = 0;    // what stays resident in the started threads' heaps after the call
};

// `copies` when each thread copies its chunk of input into a block of its own.
Compression compression(double n, double c, bool copies) {
  const double chunk = static_cast<double>(deflux::env_options(6).chunk);
  const double count = std::max(1.0, std::ceil(n / chunk));
  const double threads = std::min(static_cast<double>(deflux::compression_threads()), count);
  Compression z;
  // Each chunk's output has a block of its own, reserved at the chunk's size and an eighth
  // more (the built-in coder's bound; the system zlib's is less) and advised onto huge pages,
  // so that writing it faults in whole 2 MiB pages: a block holds its compressed bytes and up
  // to one huge page more, and never more than the block. A chunk from outside the head box
  // compresses to a few kilobytes, which seldom reach a huge page: the pages added are
  // counted as no more than the compressed bytes again.
  z.chunks = std::min(n + n / 8 + 64 * count, c + std::min(count * kHugePage, c));
  z.coders = threads * kCoderBytes;
  z.inputs = copies ? threads * std::min(chunk, n) : 0.0;
  // A thread's heap keeps what the thread freed for its own later use, and gives it back
  // only once its free top passes the allocator's trim threshold: what the started threads
  // held may stay resident after the call, for the rest of the process.
  z.left = (threads - 1) / threads * (z.chunks + z.coders + z.inputs);
  return z;
}

// The most a text of `bytes` built by appending holds: the standard library's string doubles
// its capacity from 15 bytes, and each doubling briefly holds the old text beside its copy.
double appended_text(double bytes) {
  double capacity = 15;
  while (2 * capacity < bytes) capacity *= 2;
  return std::max(bytes, 2 * capacity);
}

// What the writer holds besides the array it is given (out bytes, `inside` of them from the
// head box), at the stage where it holds most; `at_least`: only what it holds for certain,
// whatever the head box. The compressed forms are taken as large as the data inside the
// head box (outside it every voxel holds the same value, which compresses to nearly
// nothing), or as the whole array at level 0, which stores every byte.
double writer_bytes(const RunSettings& s, double out, double inside, bool at_least) {
  if (!compressed_output(s)) return out;  // the plain copy
  const double c = deflux::env_options(6).level <= 0 ? out : inside;
  if (s.format == "nii") {
    // gzip made chunk by chunk from the array: the chunks beside the stream they are joined
    // into, and the chunk of input each thread copied, which its heap keeps.
    const Compression z = compression(out, c, true);
    return at_least ? z.inputs : z.coders + z.inputs + z.chunks + c;
  }
  if (at_least) return 2 * out;
  // JNIfTI: the array reoriented beside its row-major copy; the payload (that copy) beside
  // the chunks and the joined stream, then beside the stream and its copy; then, the payload
  // released, the document: the BJData binary beside the document's bytes, or the base64
  // text beside the document's text.
  const Compression z = compression(out, c, false);
  const double text = 4 * std::ceil(c / 3);
  const double document = s.format == "bnii" ? 2 * c : text + appended_text(text);
  return std::max(
      {2 * out, out + z.coders + z.chunks + c, out + z.left + 2 * c, z.left + document});
}

// The run's peak as estimate_run_bytes gives it, or what the run needs at least.
double run_bytes(const RunSettings& s, const RunGrids& g, double engine_bytes,
                 double process_bytes, bool at_least) {
  constexpr double f = sizeof(float);
  const double img = voxels(g.image), crop = voxels(g.crop), net = voxels(g.net);
  const double full = voxels(g.output);
  const double patch = voxels(s.patch);
  const double C = static_cast<double>(s.num_classes);

  // The image beside its crop; then, the image released, the crop beside the cubic
  // resampling's two work arrays, then the second beside the result.
  const double x_pass = static_cast<double>(g.crop[0]) * static_cast<double>(g.crop[1]) *
                        static_cast<double>(g.net[2]);
  const double y_pass = static_cast<double>(g.crop[0]) * static_cast<double>(g.net[1]) *
                        static_cast<double>(g.net[2]);
  const double cubic = f * std::max(img + crop, crop + std::max(x_pass + y_pass, y_pass + net));
  // The network input, the class scores, the weight sum, the Gaussian map and one tile,
  // beside the engine of one fold.
  const double infer = f * (net * (C + 2) + 2 * patch) + engine_bytes;
  // The array the writer is given beside what the writer makes of it.
  const double out = output_bytes(s, g);
  const double inside = out * std::min(1.0, (s.upsample ? net : crop) / full);
  const double write = out + writer_bytes(s, out, inside, at_least);
  double post;
  if (s.upsample) {
    // The scores beside the output array on the network grid.
    post = f * C * net + out;
  } else {
    // The scores with one class map of scratch (the classes are resampled back into the
    // score buffer, or beside it when the crop grid is the larger), then the classes on
    // the crop grid beside the crop's labels or the output array.
    const double back = f * (C * (crop <= net ? net : net + crop) + net);
    post = std::max(back, f * C * crop + (s.tpm ? out : crop));
  }
  // What a run needs at least takes no margin: a run whose peak is just what is counted
  // would be refused though it fits.
  return (at_least ? 1.0 : kEstimateMargin) *
         (process_bytes + kRunOverheadBytes + std::max({cubic, infer, post, write}));
}

}  // namespace

uint64_t ThreadStacks::bytes() const {
  constexpr uint64_t kGuard = 4096;
  const uint64_t beside = static_cast<uint64_t>(std::max<int64_t>({workers, compressing, 0}));
  return static_cast<uint64_t>(std::max<int64_t>(team, 0)) * (team_stack + kGuard) +
         beside * (stack + kGuard);
}

namespace {

// The default stack of a thread started without attributes: the soft stack limit
// (ulimit -s) when the process started, as the C library took it.
uint64_t default_stack() {
  size_t stack = 8u << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  return stack;
}

// The stack the OpenMP runtime gives its team's threads: OMP_STACKSIZE, else
// GOMP_STACKSIZE ("<n>" in KiB, or "<n>B", "<n>K", "<n>M", "<n>G"), else the default.
uint64_t team_stack(uint64_t fallback) {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (end == v) continue;
    while (*end == ' ' || *end == '\t') ++end;
    int shift = 10;
    switch (*end) {
      case 'b': case 'B': shift = 0; ++end; break;
      case 'k': case 'K': shift = 10; ++end; break;
      case 'm': case 'M': shift = 20; ++end; break;
      case 'g': case 'G': shift = 30; ++end; break;
      default: break;
    }
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' || n == 0 || n > (~0ull >> shift)) continue;  // the runtime ignores it too
    return std::max<uint64_t>(static_cast<uint64_t>(n) << shift, PTHREAD_STACK_MIN);
  }
  return fallback;
}

}  // namespace

ThreadStacks run_thread_stacks(int32_t threads, const RunSettings& s, const RunGrids& g,
                               uint64_t compressed, uint64_t decoded) {
  ThreadStacks t;
  t.threads = threads;
  // The library's pool takes no more than its cap; the accumulation a range of classes each.
  const int32_t pool = std::min(std::max(threads, 1), MNN::kMaxThreadNumber);
  t.workers = (pool - 1) + static_cast<int64_t>(accumulation_ranges(s.num_classes, threads).size()) - 1;
  t.team = std::max(std::min(omp_get_max_threads(), omp_get_thread_limit()), 1) - 1;
  const int reading = decoded == 0 ? 1 : deflux::decode_threads(compressed, decoded);
  t.compressing = std::max(reading, writing_threads(s, output_bytes(s, g))) - 1;
  t.stack = default_stack();
  t.team_stack = team_stack(t.stack);
  return t;
}

MemoryRoom beside_stacks(const MemoryRoom& room, const ThreadStacks& stacks) {
  MemoryRoom r = room;
  r.stacks = stacks;
  if (room.address_limit == 0) return r;
  const uint64_t need = stacks.bytes();
  const uint64_t left = room.address_left - std::min(room.address_left, need);
  if (room.bound == RoomBound::address_space || !room.known || left < room.bytes) {
    r.known = true;
    r.bytes = left;
    r.bound = RoomBound::address_space;
    r.limit = room.address_limit;
  }
  return r;
}

double estimate_run_bytes(const RunSettings& s, const RunGrids& g, double engine_bytes,
                          double process_bytes) {
  return run_bytes(s, g, engine_bytes, process_bytes, false);
}

RunGrids declared_run_grids(const RunSettings& s, const std::array<int64_t, 3>& grid,
                            const std::array<float, 3>& spacing) {
  RunGrids g;
  g.image = grid;
  g.crop = {1, 1, 1};
  g.net = {1, 1, 1};
  g.output = grid;
  if (s.upsample) {
    const float t = s.spacing;
    g.output = compute_new_shape(grid, {spacing[2], spacing[1], spacing[0]}, {t, t, t});
  }
  return g;
}

double declared_run_bytes(const RunSettings& s, const std::array<int64_t, 3>& grid,
                          const std::array<float, 3>& spacing) {
  // The image, and the output on the whole grid.
  return run_bytes(s, declared_run_grids(s, grid, spacing), 0.0, 0.0, true);
}

void check_input_fits(const std::string& path, const RunSettings& s,
                      const std::array<int64_t, 3>& grid, const std::array<float, 3>& spacing,
                      const MemoryRoom& room) {
  if (grid[0] <= 0 || grid[1] <= 0 || grid[2] <= 0)
    throw std::runtime_error("input has no voxels (grid " + grid_text(grid) + ", Z,Y,X): " + path);
  if (!room.known) return;
  const double need = declared_run_bytes(s, grid, spacing);
  const double have = static_cast<double>(room.bytes);
  if (need <= have) return;
  const auto figures = need_and_room(need, have);
  char mm[64];
  std::snprintf(mm, sizeof mm, "%.3gx%.3gx%.3g", static_cast<double>(spacing[0]),
                static_cast<double>(spacing[1]), static_cast<double>(spacing[2]));
  throw std::runtime_error("input grid " + grid_text(grid) + " (Z,Y,X) at " + mm +
                           " mm needs at least " + figures.first + " for this run, more than the " +
                           figures.second + room_source(room) + ": " + path);
}

namespace {

// " (<limits> apply)", or " (<limit> applies)".
std::string applying(const std::vector<std::string>& limits) {
  return " (" + listed(limits) + (limits.size() == 1 ? " applies)" : " apply)");
}

std::string address_limit_text(uint64_t limit) {
  return "the address-space limit (ulimit -v) of " + figure(limit);
}

}  // namespace

std::string memory_limits_text(const MemoryRoom& room) {
  std::vector<std::string> limits;
  if (room.bound == RoomBound::cgroup)
    limits.push_back("this process's memory cgroup limit of " + figure(room.limit));
  if (room.address_limit != 0) limits.push_back(address_limit_text(room.address_limit));
  if (!limits.empty()) return applying(limits);
  if (!room.known) return " (no limit on this process's memory is known)";
  return " (no limit is set on this process's memory; the host had " + figure(room.bytes) +
         " available, with free swap, when the run started)";
}

std::string thread_limits_text(uint64_t address_limit, uint64_t process_limit, uint64_t pids_limit) {
  std::vector<std::string> limits;
  if (address_limit != 0) limits.push_back(address_limit_text(address_limit));
  if (process_limit != 0)
    limits.push_back("the process limit (ulimit -u) of " + std::to_string(process_limit));
  if (pids_limit != 0)
    limits.push_back("the cgroup's pids.max of " + std::to_string(pids_limit));
  if (limits.empty()) return " (no limit is set on this process's threads; the system's own was reached)";
  return applying(limits);
}

void check_run_fits(const std::string& path, const RunSettings& s, const RunGrids& g,
                    double need, const MemoryRoom& room) {
  if (!room.known) return;
  const double have = static_cast<double>(room.bytes);
  if (need <= have) return;
  const auto figures = need_and_room(need, have);
  throw std::runtime_error("the run on " + path + " needs about " + figures.first + " (head box " +
                           grid_text(g.crop) + ", network grid " + grid_text(g.net) + ", patch " +
                           grid_text(s.patch) + ", " + std::to_string(s.num_classes) +
                           " classes), more than the " + figures.second + room_source(room));
}

}  // namespace velor
