// The korvex unit in process: value parsing, model tokens, host probes, the low-memory preset,
// the OpenCL device list, -G resolution, the fatal handler and the run on an in-memory image.
#include "app/korvex.h"
#include "app/velor_log.h"
#include "quorin/deflux.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <MNN/PlatformOrder.hpp>

#include "tests/driver_proc.h"

namespace {

using velor::ClassSet;
using velor::ClDevice;
using velor::EngineTuning;
using velor::NiftiImage;
using velor::RunSettings;

// Holds what parse_command_line fills, the outcome beside the run settings and the engine tuning,
// so each check can read all three.
struct Parsed {
  velor::ParseOutcome outcome;
  RunSettings s;
  EngineTuning t;
};

Parsed parse(std::vector<std::string> args) {
  // parse_command_line gets the program name first, as in a real argv.
  args.insert(args.begin(), "korvex");
  std::vector<char*> argv;
  // args is taken by value and outlives argv, so each char* stays valid through the call;
  // std::string::data() gives a writable pointer since C++17.
  for (auto& a : args) argv.push_back(a.data());
  Parsed p;
  p.outcome = velor::parse_command_line(static_cast<int>(argv.size()), argv.data(), p.s, p.t);
  return p;
}

TEST(KorvexParse, ValuesAreReadAsTheirOptionsSay) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const Parsed&)> check;
  };
  using P = std::array<int64_t, 3>;
  // Worked readings: "6g" is 6 * 2^30 = 6442450944 bytes; "17179869184G" is 2^34 * 2^30 = 2^64,
  // which wraps to 0 in 64 bits; " 7abc" yields the leading 7 past the blank; a valueless --tpm
  // leaves -o to be read as its own option, while "-o -v" takes -v as the file name; "--tpm false"
  // consumes the word and turns tpm off.
  const std::vector<Case> cases = {
      {"patch with one field", {"-P", "128"}, [](const Parsed& p) {
         // A single field replaces Z only; Y and X keep the default 256 and 192, the patch the
         // preset test leaves untouched.
         EXPECT_EQ(p.s.patch, (P{128, 256, 192}));
         EXPECT_TRUE(p.s.patch_given);
       }},
      {"patch with commas", {"-P", "128,128,96"}, [](const Parsed& p) { EXPECT_EQ(p.s.patch, (P{128, 128, 96})); }},
      {"patch with blanks", {"-P", " 64 x 32 x 16"}, [](const Parsed& p) { EXPECT_EQ(p.s.patch, (P{64, 32, 16})); }},
      {"memory limit suffix", {"--gpu-mem-limit", "6g"}, [](const Parsed& p) {
         EXPECT_EQ(p.t.gpu_mem_limit, 6442450944ull);
         EXPECT_TRUE(p.s.mem_limit_given);
       }},
      {"memory limit plain", {"--gpu-mem-limit", "1000"}, [](const Parsed& p) { EXPECT_EQ(p.t.gpu_mem_limit, 1000u); }},
      {"memory limit wraps", {"--gpu-mem-limit", "17179869184G"}, [](const Parsed& p) { EXPECT_EQ(p.t.gpu_mem_limit, 0u); }},
      // A later -C replaces an earlier one entirely, the SPM merge included.
      {"spm then a count", {"-C", "spm", "-C", "18"}, [](const Parsed& p) {
         // The second -C resets the class set to native, so the earlier spm merge is gone.
         EXPECT_EQ(p.s.cls, ClassSet::native);
         EXPECT_EQ(p.s.num_classes, 18);
         EXPECT_EQ(p.s.out_channels, 18);
       }},
      {"spm then a small count", {"-C", "spm", "-C", "5"}, [](const Parsed& p) {
         EXPECT_EQ(p.s.cls, ClassSet::native);
         EXPECT_EQ(p.s.num_classes, 5);
         EXPECT_EQ(p.s.out_channels, 5);
       }},
      {"a count then spm", {"-C", "7", "-C", "spm"}, [](const Parsed& p) {
         // spm fixes 18 network classes merged into 6 output channels, overriding the earlier 7.
         EXPECT_EQ(p.s.cls, ClassSet::spm6);
         EXPECT_EQ(p.s.num_classes, 18);
         EXPECT_EQ(p.s.out_channels, 6);
       }},
      {"spm alone", {"-C", "SPM"}, [](const Parsed& p) {
         EXPECT_EQ(p.s.num_classes, 18);
         EXPECT_EQ(p.s.out_channels, 6);
       }},
      {"count with trailing text", {"-C", " 7abc"}, [](const Parsed& p) { EXPECT_EQ(p.s.num_classes, 7); }},
      {"tpm leaves the next option alone", {"--tpm", "-o", "x.nii"}, [](const Parsed& p) {
         EXPECT_TRUE(p.s.tpm);
         EXPECT_EQ(p.s.output, "x.nii");
       }},
      {"tpm consumes false", {"--tpm", "false"}, [](const Parsed& p) { EXPECT_FALSE(p.s.tpm); }},
      {"value looks like an option", {"-o", "-v"}, [](const Parsed& p) { EXPECT_EQ(p.s.output, "-v"); }},
      {"last of -v and -q", {"-q", "-v", "-q"}, [](const Parsed& p) { EXPECT_FALSE(p.s.verbose); }},
      {"thread zero is given", {"-t", "0"}, [](const Parsed& p) {
         // 0 still counts as given; the preset test shows such a count gets no thread item.
         EXPECT_EQ(p.s.threads, 0);
         EXPECT_TRUE(p.s.threads_given);
       }},
      {"engine switches", {"--mnn-fp16", "--mnn-image", "--coreml-units", "ane", "--arena-extend",
                           "kSameAsRequested", "--cudnn-algo", "heuristic", "--coreml-static-shapes", "false"},
       [](const Parsed& p) {
         // --mnn-image turns buffer mode off; "ane" is stored as 1, "kSameAsRequested" as 1, and
         // the cuDNN algorithm name is upper-cased.
         EXPECT_TRUE(p.t.mnn_fp16);
         EXPECT_FALSE(p.t.mnn_buffer);
         EXPECT_EQ(p.t.coreml_units, 1);
         EXPECT_EQ(p.t.arena_extend_strategy, 1);
         EXPECT_EQ(p.t.cudnn_algo, "HEURISTIC");
         EXPECT_FALSE(p.t.coreml_static_shapes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.args);
    // Every case must let the run proceed; a refused parse fails here before its own check.
    EXPECT_TRUE(p.outcome.proceed);
    c.check(p);
  }
}

TEST(KorvexParse, ModelTokens) {
  using V = std::vector<std::string>;
  // A single digit names a fold file; "12" and any token that is not one digit stay as given.
  EXPECT_EQ(velor::split_model_tokens("3"), (V{"fold_3_fp32.mnn"}));
  EXPECT_EQ(velor::split_model_tokens("12"), (V{"12"}));
  // Empty tokens between commas are dropped, and a lone comma leaves nothing.
  EXPECT_EQ(velor::split_model_tokens(",,2,"), (V{"fold_2_fp32.mnn"}));
  EXPECT_EQ(velor::split_model_tokens(","), V{});
  // " 1" keeps its blank and so is not taken as fold 1.
  EXPECT_EQ(velor::split_model_tokens("0:4, 1,/a/b.mnn"), (V{"0:4", " 1", "/a/b.mnn"}));
}

// Truncates any earlier file; the temporary stream is flushed and closed at the end of the
// statement.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The memory a run may take, from faked kernel files: meminfo, this process's cgroup
// list and mount table, and the cgroup folders they lead to ("@" stands for the folder
// of the fakes). Figures are bytes; a null text leaves the file out.
TEST(KorvexProbe, MemoryRoomFromMeminfoAndCgroups) {
  // kMax is the saturated figure for numbers or sums past 64 bits.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // 16777216 kB is 16 GiB available and 1048576 kB is 1 GiB of free swap, giving k16G without swap
  // and k17G with it.
  const char* kMem16G = "MemTotal: 32000000 kB\nMemAvailable: 16777216 kB\nSwapFree: 1048576 kB\n";
  const uint64_t k16G = 16ull << 30, k17G = 17ull << 30;
  // Mount-table lines for a cgroup2 hierarchy and a v1 memory hierarchy, each mounted from root /;
  // "@" is replaced by the scratch folder.
  const std::string v2_mount = "42 32 0:39 / @/v2 rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string v1_mount = "36 32 0:33 / @/v1 rw,relatime - cgroup cgroup rw,memory\n";
  const std::string both_mounts =
      "33 32 0:30 / @/cpu rw - cgroup cgroup rw,cpu\n" + v1_mount + v2_mount;
  // Both the v1 memory hierarchy and the v2 hierarchy place this process in /job.
  const char* in_job = "4:memory:/job\n0::/job\n";
  struct Case {
    const char* name;
    const char* meminfo;
    std::string mountinfo;
    const char* cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // cgroup files under @
    bool known;
    uint64_t ram, with_swap;  // the room without and with swap
    uint64_t limit;           // the binding limit; 0 when the host binds
    velor::RoomBound bound = velor::RoomBound::cgroup;  // what gives the room, when not the host
    const char* limits = nullptr;  // this process's resource limits
    const char* status = nullptr;  // its address space
    uint64_t reserve = 0;          // address space the run maps beside it
    uint64_t address_limit = 0;    // the address-space limit, binding or not
  };
  // A limits file whose address-space soft limit is 500000000 bytes.
  const char* kAs500M = "Limit                     Soft Limit           Hard Limit           Units     \n"
                        "Max stack size            8388608              unlimited            bytes     \n"
                        "Max address space         500000000            unlimited            bytes     \n";
  const char* kVm100M = "VmPeak:\t  150000 kB\nVmSize:\t  100000 kB\nVmRSS:\t  30000 kB\n";
  // VmSize 100000 kB is 102400000 bytes, so 500000000 - 102400000 = 397600000 bytes remain under
  // the address-space limit.
  const uint64_t k400M = 400ull << 20, kAsRoom = 500000000 - 102400000;
  const auto as = velor::RoomBound::address_space;
  // Worked cases: a 160 MiB max less 10 MiB current leaves 150 MiB; with 90 MiB of inactive file
  // in 100 MiB current, usage is 10 MiB and again 150 MiB, and inactive_file_x does not match; 340
  // MiB current less 250 + 50 MiB of file cache leaves 40 MiB used under 400 MiB, so 360 MiB; a
  // cache larger than the usage counts as no usage; 16 GiB + 512 sits between the host's 16 and 17
  // GiB, so it binds only with swap.
  const std::vector<Case> cases = {
      {"MemAvailable only", "MemAvailable:   16384000 kB\n", "", nullptr, {}, true,
       16384000ull * 1024, 16384000ull * 1024, 0},
      {"with swap", kMem16G, "", nullptr, {}, true, k16G, k17G, 0},
      {"swap past 2^64 bytes saturates", "MemAvailable: 16777216 kB\nSwapFree: 18446744073709551615 kB\n",
       "", nullptr, {}, true, k16G, kMax, 0},
      {"a number past 2^64 saturates", "MemAvailable: 99999999999999999999999 kB\n", "", nullptr, {},
       true, kMax, kMax, 0},
      {"MemAvailable below 1 MiB is a real figure", "MemAvailable:   500 kB\n", "", nullptr, {}, true,
       500 * 1024, 500 * 1024, 0},
      {"MemAvailable missing", "MemFree: 5000000 kB\nSwapFree: 2048000 kB\n", "", nullptr, {}, false,
       0, 0, 0},
      {"first readable line counts", "MemAvailable: lots\nMemAvailable: -5 kB\nMemAvailable: 2048 kB\n",
       "", nullptr, {}, true, 2 << 20, 2 << 20, 0},
      {"v2 limit less usage", kMem16G, both_mounts, in_job,
       {{"v2/job/memory.max", "167772160\n"}, {"v2/job/memory.current", "10485760\n"}}, true,
       150 << 20, 150 << 20, 160 << 20},
      {"v2 inactive file cache counts as free", kMem16G, both_mounts, in_job,
       {{"v2/job/memory.max", "167772160\n"}, {"v2/job/memory.current", "104857600\n"},
        {"v2/job/memory.stat", "anon 10485760\ninactive_file_x 1\ninactive_file 94371840\n"}},
       true, 150 << 20, 150 << 20, 160 << 20},
      {"v2 file cache, active and inactive, counts as room", kMem16G, both_mounts, in_job,
       {{"v2/job/memory.max", "419430400\n"}, {"v2/job/memory.current", "356515840\n"},
        {"v2/job/memory.stat", "anon 41943040\nfile 314572800\ninactive_file 52428800\n"
                               "active_file 262144000\n"}},
       true, 360 << 20, 360 << 20, k400M},
      {"v1 total file cache, active and inactive, counts as room", kMem16G, both_mounts, in_job,
       {{"v1/job/memory.limit_in_bytes", "419430400\n"}, {"v1/job/memory.usage_in_bytes", "356515840\n"},
        {"v1/job/memory.stat", "active_file 99\ninactive_file 99\ntotal_inactive_file 0\n"
                               "total_active_file 314572800\n"}},
       true, 360 << 20, 360 << 20, k400M},
      {"file cache beyond the usage leaves the whole limit", kMem16G, both_mounts, in_job,
       {{"v2/job/memory.max", "419430400\n"}, {"v2/job/memory.current", "1048576\n"},
        {"v2/job/memory.stat", "inactive_file 1048576\nactive_file 1048576\n"}},
       true, k400M, k400M, k400M},
      {"v2 max", kMem16G, both_mounts, in_job,
       {{"v2/job/memory.max", "max\n"}, {"v2/job/memory.current", "10485760\n"}}, true, k16G, k17G, 0},
      {"v2 usage above the limit leaves nothing", kMem16G, both_mounts, in_job,
       {{"v2/job/memory.max", "167772160\n"}, {"v2/job/memory.current", "200000000\n"}}, true, 0, 0,
       160 << 20},
      {"v2 limit above the host's figure", kMem16G, both_mounts, in_job,
       {{"v2/job/memory.max", "68719476736\n"}, {"v2/job/memory.current", "0\n"}}, true, k16G, k17G, 0},
      {"v2 limit between the host's figures", kMem16G, both_mounts, in_job,
       {{"v2/job/memory.max", "17179869696\n"}, {"v2/job/memory.current", "0\n"}}, true, k16G,
       k16G + 512, k16G + 512},
      {"v2 ancestor's limit binds", kMem16G, both_mounts, "0::/a/b\n",
       {{"v2/a/b/memory.max", "max\n"}, {"v2/a/b/memory.current", "1048576\n"},
        {"v2/a/memory.max", "104857600\n"}, {"v2/a/memory.current", "52428800\n"}},
       true, 50 << 20, 50 << 20, 100 << 20},
      {"v2 child tighter than its ancestor", kMem16G, both_mounts, "0::/a/b\n",
       {{"v2/a/b/memory.max", "41943040\n"}, {"v2/a/b/memory.current", "1048576\n"},
        {"v2/a/memory.max", "104857600\n"}, {"v2/a/memory.current", "52428800\n"}},
       true, 39 << 20, 39 << 20, 40 << 20},
      {"v2 usage unreadable", kMem16G, both_mounts, in_job, {{"v2/job/memory.max", "167772160\n"}},
       true, k16G, k17G, 0},
      {"v2 mounted at its cgroup, a blank in the mount point", kMem16G,
       "42 32 0:39 /job @/my\\040v2 rw - cgroup2 cgroup2 rw\n", "0::/job\n",
       {{"my v2/memory.max", "167772160\n"}, {"my v2/memory.current", "10485760\n"}}, true, 150 << 20,
       150 << 20, 160 << 20},
      {"v2 path outside the mount's root", kMem16G,
       "42 32 0:39 /other @/v2 rw - cgroup2 cgroup2 rw\n", "0::/job\n",
       {{"v2/memory.max", "167772160\n"}, {"v2/memory.current", "0\n"}}, true, k16G, k17G, 0},
      {"v2 path that climbs", kMem16G, v2_mount, "0::/../job\n",
       {{"job/memory.max", "167772160\n"}, {"job/memory.current", "0\n"}}, true, k16G, k17G, 0},
      {"v1 limit less usage", kMem16G, both_mounts, in_job,
       {{"v1/job/memory.limit_in_bytes", "167772160\n"}, {"v1/job/memory.usage_in_bytes", "10485760\n"},
        {"v1/job/memory.stat", "inactive_file 99\ntotal_inactive_file 0\n"}},
       true, 150 << 20, 150 << 20, 160 << 20},
      {"v1 no-limit value", kMem16G, both_mounts, in_job,
       {{"v1/job/memory.limit_in_bytes", "9223372036854771712\n"},
        {"v1/job/memory.usage_in_bytes", "10485760\n"}},
       true, k16G, k17G, 0},
      {"v1 on a hierarchy shared with another controller", kMem16G,
       "36 32 0:33 / @/v1 rw - cgroup cgroup rw,memory,hugetlb\n", "4:hugetlb,memory:/job\n",
       {{"v1/job/memory.limit_in_bytes", "167772160\n"}, {"v1/job/memory.usage_in_bytes", "0\n"}},
       true, 160 << 20, 160 << 20, 160 << 20},
      {"the tighter of v1 and v2", kMem16G, both_mounts, in_job,
       {{"v1/job/memory.limit_in_bytes", "167772160\n"}, {"v1/job/memory.usage_in_bytes", "0\n"},
        {"v2/job/memory.max", "104857600\n"}, {"v2/job/memory.current", "0\n"}},
       true, 100 << 20, 100 << 20, 100 << 20},
      {"cgroup files missing", kMem16G, both_mounts, in_job, {}, true, k16G, k17G, 0},
      {"no cgroup list", kMem16G, both_mounts, nullptr,
       {{"v2/job/memory.max", "167772160\n"}, {"v2/job/memory.current", "0\n"}}, true, k16G, k17G, 0},
      {"no mount table", kMem16G, "", in_job,
       {{"v2/job/memory.max", "167772160\n"}, {"v2/job/memory.current", "0\n"}}, true, k16G, k17G, 0},
      {"no meminfo, a cgroup limit", nullptr, both_mounts, in_job,
       {{"v2/job/memory.max", "167772160\n"}, {"v2/job/memory.current", "0\n"}}, true, 160 << 20,
       160 << 20, 160 << 20},
      {"nothing at all", nullptr, "", nullptr, {}, false, 0, 0, 0},
      {"address-space limit beside the address space", kMem16G, "", nullptr, {}, true, kAsRoom,
       kAsRoom, 500000000, as, kAs500M, kVm100M, 0, 500000000},
      {"address-space limit less the threads' stacks", kMem16G, "", nullptr, {}, true,
       kAsRoom - (64 << 20), kAsRoom - (64 << 20), 500000000, as, kAs500M, kVm100M, 64 << 20, 500000000},
      {"address space beyond the limit leaves nothing", kMem16G, "", nullptr, {}, true, 0, 0,
       500000000, as, kAs500M, "VmSize:\t  600000 kB\n", 0, 500000000},
      {"address-space limit without VmSize", kMem16G, "", nullptr, {}, true, 500000000, 500000000,
       500000000, as, kAs500M, nullptr, 0, 500000000},
      {"a cgroup tighter than the address space", kMem16G, both_mounts, in_job,
       {{"v2/job/memory.max", "167772160\n"}, {"v2/job/memory.current", "10485760\n"}}, true,
       150 << 20, 150 << 20, 160 << 20, velor::RoomBound::cgroup, kAs500M, kVm100M, 0, 500000000},
      {"unlimited address space", kMem16G, "", nullptr, {}, true, k16G, k17G, 0, as,
       "Max address space         unlimited            unlimited            bytes     \n", kVm100M},
      {"address-space limit past the host's memory", "MemAvailable: 102400 kB\n", "", nullptr, {},
       true, 100 << 20, 100 << 20, 0, as, kAs500M, kVm100M, 0, 500000000},
  };
  // The cases also pin these rules: an ancestor's tighter limit binds, and a child tighter than it
  // wins; a limit without readable usage is dropped; \040 in a mount point reads as a blank; a
  // cgroup path outside the mount's root, or climbing with .., is not followed; the v1 value
  // 9223372036854771712 means no limit; the tighter of v1 and v2 binds; without meminfo a cgroup
  // limit alone still gives a known room.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so files from one case never reach the next.
    const test_support::TempDir scratch("korvex_probe");
    const std::string dir = scratch.str();
    const auto here = [&](std::string text) {
      // Replaces every "@", not just the first, since a mount table may hold several lines.
      for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
      return text;
    };
    // The fields in order: meminfo, cgroup list, mount table, resource limits and status.
    velor::ProbeFiles files{dir + "/meminfo", dir + "/cgroup", dir + "/mountinfo", dir + "/limits",
                            dir + "/status"};
    if (c.meminfo) write_file(files.meminfo, c.meminfo);
    if (c.limits) write_file(files.limits, c.limits);
    if (c.status) write_file(files.status, c.status);
    // An empty mount table is left out entirely rather than written as an empty file.
    if (!c.mountinfo.empty()) write_file(files.mountinfo, here(c.mountinfo));
    if (c.cgroup) write_file(files.cgroup, c.cgroup);
    for (const auto& f : c.files) {
      // Nested cgroup files such as v2/a/b/memory.max need their folders first.
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + f.first).parent_path());
      write_file(dir + "/" + f.first, f.second);
    }
    velor::ThreadStacks stacks;  // one thread whose stack, with its guard page, takes c.reserve
    if (c.reserve != 0) {
      stacks.workers = 1;
      // The 4096 bytes are the guard page: a reserve of 64 MiB gives a stack of 64 MiB - 4096, and
      // the two together take exactly 64 MiB off kAsRoom.
      stacks.stack = c.reserve - 4096;
    }
    // memory_room(false) leaves swap out and memory_room(true) counts it; both then lose the stack
    // reserve.
    const velor::MemoryRoom ram = velor::beside_stacks(velor::memory_room(false, files), stacks);
    const velor::MemoryRoom all = velor::beside_stacks(velor::memory_room(true, files), stacks);
    EXPECT_EQ(ram.known, c.known);
    EXPECT_EQ(all.known, c.known);
    EXPECT_EQ(ram.bytes, c.ram);
    EXPECT_EQ(all.bytes, c.with_swap);
    // A case with no binding limit expects the host as the bound, whatever its bound field holds.
    EXPECT_EQ(all.bound, c.limit == 0 ? velor::RoomBound::host : c.bound);
    EXPECT_EQ(all.limit, c.limit);
    EXPECT_EQ(all.address_limit, c.address_limit);
    // The preset's MB: 0 only when nothing is known, a real figure below 1 MiB counts as 1.
    EXPECT_EQ(velor::room_mb(ram), c.known ? std::max<int64_t>(1, static_cast<int64_t>(c.ram >> 20)) : 0);
  }

  const test_support::TempDir scratch("korvex_probe");
  const std::string dir = scratch.str();
  // VmHWM, not VmPeak, is read as the peak: 800 kB is expected, not 900.
  write_file(dir + "/status", "VmPeak:\t  900 kB\nVmHWM:\t  800 kB\nVmRSS:\t  300 kB\n");
  const velor::Residence r = velor::process_residence((dir + "/status").c_str());
  // Figures come back in bytes, kB times 1024.
  EXPECT_EQ(r.now, 300.0 * 1024);
  EXPECT_EQ(r.peak, 800.0 * 1024);
  // A missing status file reads as 0 rather than throwing.
  EXPECT_EQ(velor::process_residence((dir + "/missing").c_str()).now, 0.0);
}

// The CPUs a quota allows and the limits a run names, from faked kernel files: cgroup v2
// cpu.max and pids.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us and pids.max, the
// tightest of a cgroup and its ancestors, and the soft limits of /proc/<pid>/limits.
TEST(KorvexProbe, CpuQuotasAndLimitsFromCgroupsAndLimits) {
  // A v1 cpu,cpuacct hierarchy, a v1 pids hierarchy and the v2 hierarchy, each with "@" to be
  // replaced.
  const std::string mounts =
      "33 32 0:30 / @/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"
      "34 32 0:31 / @/pids rw - cgroup cgroup rw,pids\n"
      "42 32 0:39 / @/v2 rw,relatime - cgroup2 cgroup2 rw\n";
  const char* in_job = "5:pids:/job\n3:cpu,cpuacct:/job\n0::/job\n";
  struct Case {
    const char* name;
    const char* cgroup;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned cpus;  // what the quotas allow, 0 for no quota
    uint64_t pids;  // the least pids.max, 0 for none
  };
  // Quotas round up to whole CPUs: 150000 / 100000 = 1.5 gives 2, 250000 / 100000 = 2.5 gives 3,
  // 20000 / 100000 = 0.2 gives 1. "max" or -1 means no quota, as does a v1 period of 0; an
  // ancestor's quota binds over a child's max; the least of v1 and v2 wins, 1.5 rounded to 2 over
  // 4, and pids 100 over 200.
  const std::vector<Case> cases = {
      {"v2 quota of 1.5 CPUs", in_job, {{"v2/job/cpu.max", "150000 100000\n"}}, 2, 0},
      {"v2 quota of exactly 2 CPUs", in_job, {{"v2/job/cpu.max", "200000 100000\n"}}, 2, 0},
      {"v2 quota below one CPU", in_job, {{"v2/job/cpu.max", "20000 100000\n"}}, 1, 0},
      {"v2 no quota", in_job, {{"v2/job/cpu.max", "max 100000\n"}, {"v2/job/pids.max", "max\n"}}, 0, 0},
      {"v2 quota and pids of an ancestor", "0::/job/step\n",
       {{"v2/job/cpu.max", "300000 100000\n"}, {"v2/job/step/cpu.max", "max 100000\n"},
        {"v2/job/pids.max", "64\n"}},
       3, 64},
      {"v1 quota", in_job,
       {{"cpu/job/cpu.cfs_quota_us", "250000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"},
        {"pids/job/pids.max", "512\n"}},
       3, 512},
      {"v1 no quota", in_job,
       {{"cpu/job/cpu.cfs_quota_us", "-1\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}}, 0, 0},
      {"v1 period of 0", in_job,
       {{"cpu/job/cpu.cfs_quota_us", "50000\n"}, {"cpu/job/cpu.cfs_period_us", "0\n"}}, 0, 0},
      {"the tighter of v1 and v2", in_job,
       {{"cpu/job/cpu.cfs_quota_us", "400000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"},
        {"v2/job/cpu.max", "150000 100000\n"}, {"v2/job/pids.max", "100\n"},
        {"pids/job/pids.max", "200\n"}},
       2, 100},
      {"no cgroup list", nullptr, {{"v2/job/cpu.max", "150000 100000\n"}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempDir scratch("korvex_probe");
    const std::string dir = scratch.str();
    std::string mountinfo = mounts;
    for (size_t at; (at = mountinfo.find('@')) != std::string::npos;) mountinfo.replace(at, 1, dir);
    velor::ProbeFiles files{dir + "/meminfo", dir + "/cgroup", dir + "/mountinfo", dir + "/limits",
                            dir + "/status"};
    write_file(files.mountinfo, mountinfo);
    if (c.cgroup) write_file(files.cgroup, c.cgroup);
    for (const auto& f : c.files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + f.first).parent_path());
      write_file(dir + "/" + f.first, f.second);
    }
    EXPECT_EQ(velor::cgroup_cpu_quota(files), c.cpus);
    // No pids limit reads as nullopt, compared here as 0.
    EXPECT_EQ(velor::cgroup_pids_limit(files).value_or(0), c.pids);
    // The CPUs of the affinity mask, no more than the quota allows.
    const unsigned mask = static_cast<unsigned>(deflux::hardware_threads());
    // With no quota, or a quota above the host's count, the expected figure is the hardware-thread
    // count itself.
    EXPECT_EQ(velor::usable_cpus(files), c.cpus != 0 && c.cpus < mask ? c.cpus : mask);
  }

  const test_support::TempDir scratch("korvex_probe");
  const std::string dir = scratch.str();
  velor::ProbeFiles files;
  // Only the limits path is set; the other probe paths stay at their defaults and are not read
  // here.
  files.limits = dir + "/limits";
  write_file(files.limits,
             "Limit                     Soft Limit           Hard Limit           Units     \n"
             "Max stack size            8388608              unlimited            bytes     \n"
             "Max processes             4096                 8192                 processes \n"
             "Max address space         unlimited            unlimited            bytes     \n");
  // The soft column is read: 4096, not the hard 8192.
  EXPECT_EQ(velor::resource_limit("Max processes", files), std::optional<uint64_t>(4096));
  EXPECT_EQ(velor::resource_limit("Max stack size", files), std::optional<uint64_t>(8388608));
  // "unlimited" gives nullopt, the same as an absent row or a missing file.
  EXPECT_EQ(velor::resource_limit("Max address space", files), std::nullopt);
  EXPECT_EQ(velor::resource_limit("Max locked memory", files), std::nullopt);
  files.limits = dir + "/missing";
  EXPECT_EQ(velor::resource_limit("Max processes", files), std::nullopt);
}

// The message a memory check throws; empty when it lets the run go on.
std::string refusal_of(const std::function<void()>& check) {
  // Only std::runtime_error is turned into text; any other exception leaves refusal_of.
  try {
    check();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // An empty string means the check let the run go on.
  return "";
}

// A room the host's memory gives.
velor::MemoryRoom host_room(uint64_t bytes) {
  velor::MemoryRoom room;
  // A known figure, every other field left at its default.
  room.known = true;
  room.bytes = bytes;
  return room;
}

// The declared grid is refused when empty or when the image and the output alone, on
// the whole grid, are beyond what the host has; an unknown amount refuses nothing. The
// thresholds are the grid's own sizes, not the estimate's.
TEST(KorvexMemory, DeclaredGridRefusals) {
  RunSettings s;
  const std::array<float, 3> mm{1.0f, 1.0f, 1.0f};
  // A default MemoryRoom is unknown.
  const velor::MemoryRoom unknown;
  const auto message = [&](std::array<int64_t, 3> grid, const velor::MemoryRoom& room) {
    // The path given to check_input_fits ends every message, and the grid is in Z, Y, X order.
    return refusal_of([&] { velor::check_input_fits("in.jnii", s, grid, mm, room); });
  };
  // A zero side is refused before the room matters, known or not.
  EXPECT_EQ(message({192, 0, 256}, unknown), "input has no voxels (grid 192x0x256, Z,Y,X): in.jnii");
  EXPECT_EQ(message({192, 0, 256}, host_room(100000ull << 20)),
            "input has no voxels (grid 192x0x256, Z,Y,X): in.jnii");
  // 4000^3 voxels pass when the room is unknown.
  EXPECT_EQ(message({4000, 4000, 4000}, unknown), "");
  // A head of 12.6 M voxels (50 MB of floats, a 13 MB label map) fits in 256 MB whatever
  // its crop; 4000^3 voxels (256 GB of floats) do not fit in 64 GB.
  EXPECT_EQ(message({192, 256, 256}, host_room(256ull << 20)), "");
  // 4000^3 = 6.4e10 voxels of 4-byte floats is 256 GB, beyond 64 GiB; only the start and end of
  // the message are pinned, not the estimate between.
  const std::string big = message({4000, 4000, 4000}, host_room(64ull << 30));
  EXPECT_EQ(big.rfind("input grid 4000x4000x4000 (Z,Y,X) at 1x1x1 mm needs at least ", 0), 0u) << big;
  EXPECT_NE(big.find(" GB for this run, more than the 64.0 GB this host has available (memory and "
                     "free swap): in.jnii"),
            std::string::npos)
      << big;
  // A real figure below 1 MiB refuses; nothing left refuses too.
  EXPECT_NE(message({192, 256, 256}, host_room(500 * 1024)).find("more than the 0.5 MB this host"),
            std::string::npos);
  // A known room of 0 bytes still refuses, so known-and-zero differs from unknown.
  EXPECT_NE(message({192, 256, 256}, host_room(0)).find("more than the 0.0 MB this host"), std::string::npos);
  // A probability map on the whole grid counts: 18 channels of 4 bytes for 12.6 M voxels.
  s.tpm = true;
  EXPECT_NE(message({192, 256, 256}, host_room(512ull << 20)), "");
}

// The refusal's figures read unequal however close they are (MB below 1 GB, more
// decimals where one would round them equal), and name the memory cgroup that binds.
TEST(KorvexMemory, RefusalFiguresAndTheirBound) {
  RunSettings s;
  // The patch and the grids only feed the wording of the refusal.
  s.patch = {64, 64, 64};
  velor::RunGrids g;
  g.crop = g.net = {79, 96, 77};
  const auto message = [&](double need, const velor::MemoryRoom& room) {
    return refusal_of([&] { velor::check_run_fits("head.nii", s, g, need, room); });
  };
  // Builds the whole expected message from the two figures each case varies.
  const auto refusal = [](const std::string& need, const std::string& room) {
    return "the run on head.nii needs about " + need +
           " (head box 79x96x77, network grid 79x96x77, patch 64x64x64, 18 classes), more than the " + room;
  };
  const std::string host = " this host has available (memory and free swap)";
  // MB and GB here are powers of 1024.
  constexpr double MiB = 1048576.0, GiB = 1073741824.0;
  // 0.14e9 / 1048576 = 133.5 and 100000000 / 1048576 = 95.4, one decimal below 1 GB.
  EXPECT_EQ(message(0.14e9, host_room(100000000)), refusal("133.5 MB", "95.4 MB" + host));
  // One decimal would print both as 100.0, so three are used: 100.001 against 100.000.
  EXPECT_EQ(message(100 * MiB + 1024, host_room(100 << 20)), refusal("100.001 MB", "100.000 MB" + host));
  // From 1 GiB up the figures are GB; two decimals keep 2.34 and 2.26 apart.
  EXPECT_EQ(message(2.34 * GiB, host_room(static_cast<uint64_t>(2.26 * GiB))), refusal("2.34 GB", "2.26 GB" + host));
  EXPECT_EQ(message(900 * MiB, host_room(3ull << 30)), "");
  // A need equal to the room passes; only more is refused.
  EXPECT_EQ(message(3.0 * GiB, host_room(3ull << 30)), "");
  // An unknown room lets any estimate through.
  EXPECT_EQ(message(1e18, velor::MemoryRoom{}), "");

  // 158 MiB left under a 160 MiB cgroup limit, against a need of 206.4 MiB.
  velor::MemoryRoom cgroup = host_room(158u << 20);
  cgroup.bound = velor::RoomBound::cgroup;
  cgroup.limit = 160u << 20;
  EXPECT_EQ(message(206.4 * MiB, cgroup),
            refusal("206.4 MB", "158.0 MB left under this process's memory cgroup limit of 160.0 MB"));
  // Under the address-space limit, the stacks set aside are named by what starts them (the
  // group that binds beside the OpenMP team), with their size and what lowers them.
  velor::MemoryRoom address = host_room(16ull << 30);
  // 500000000 bytes prints as 476.8 MB; 400 MiB of it is still free.
  address.address_limit = 500000000;
  address.address_left = 400u << 20;
  const auto beside = [&](int64_t workers, int64_t team, int64_t compressing, uint64_t team_stack) {
    velor::ThreadStacks t;
    // threads follows from workers: 2 workers give -t 2 and 14 give -t 8, as the messages below
    // name them.
    t.threads = static_cast<int32_t>(workers / 2 + 1);
    t.workers = workers;
    t.team = team;
    t.compressing = compressing;
    t.stack = 8u << 20;
    t.team_stack = team_stack;
    return velor::beside_stacks(address, t);
  };
  const std::string as = "left under this process's address-space limit (ulimit -v) of 476.8 MB";
  struct StackCase {
    int64_t workers, team, compressing;
    uint64_t team_stack;
    std::string room;
  };
  for (const StackCase& c : std::vector<StackCase>{
           {0, 0, 0, 8u << 20, "400.0 MB " + as},
           {2, 7, 0, 8u << 20,
            "328.0 MB " + as + " beside the stacks of its threads: 2 for -t 2 and 7 of the OpenMP team, 8.0 MB "
            "each (ulimit -s); a lower -t or OMP_NUM_THREADS, or a smaller ulimit -s, leaves more"},
           {2, 1, 5, 8u << 20,
            "352.0 MB " + as + " beside the stacks of its threads: 1 of the OpenMP team and 5 of the compression "
            "library, 8.0 MB each (ulimit -s); a lower OMP_NUM_THREADS or DEFLUX_THREADS, or a smaller ulimit -s, "
            "leaves more"},
           {14, 0, 14, 8u << 20,
            "287.9 MB " + as + " beside the stacks of its threads: 14 for -t 8, 8.0 MB each (ulimit -s); a lower "
            "-t, or a smaller ulimit -s, leaves more"},
           {0, 3, 0, 64u << 20,
            "208.0 MB " + as + " beside the stacks of its threads: 3 of the OpenMP team, 64.0 MB each "
            "(OMP_STACKSIZE); a lower OMP_NUM_THREADS, or a smaller OMP_STACKSIZE, leaves more"},
           {2, 3, 0, 64u << 20,
            "192.0 MB " + as + " beside the stacks of its threads: 2 for -t 2 and 3 of the OpenMP team, 8.0 MB "
            "each (ulimit -s), the team's 64.0 MB (OMP_STACKSIZE); a lower -t or OMP_NUM_THREADS, or a smaller "
            "ulimit -s or OMP_STACKSIZE, leaves more"},
       }) {
    // Each row's room is 400 MiB less the counted stacks, each with a 4 KiB guard page: (2, 7)
    // counts 9 of 8 MiB for 328.0; (2, 1, 5) counts 1 + 5 = 6, the 2 workers not added, for 352.0;
    // (14, 0, 14) counts 14, just over 112 MiB, for 287.9; (0, 3) at 64 MiB counts 192 for 208.0;
    // (2, 3) counts 2 x 8 + 3 x 64 = 208 for 192.0.
    EXPECT_EQ(message(422.8 * MiB, beside(c.workers, c.team, c.compressing, c.team_stack)),
              refusal("422.8 MB", c.room));
  }
  // Stacks beyond the room the limit leaves leave nothing; a host tighter than what is left binds.
  EXPECT_EQ(beside(2, 100, 0, 8u << 20).bytes, 0u);
  // 100 MiB of host memory sits below the 400 MiB the address space leaves, so the host stays the
  // bound even after the stacks.
  velor::MemoryRoom tight = host_room(100u << 20);
  tight.address_limit = 500000000;
  tight.address_left = 400u << 20;
  EXPECT_EQ(velor::beside_stacks(tight, velor::ThreadStacks{2, 2, 0, 0, 8u << 20, 8u << 20}).bound,
            velor::RoomBound::host);
  // At 3 GiB against 4 GiB one decimal already tells the figures apart.
  cgroup.bytes = 3ull << 30;
  cgroup.limit = 4ull << 30;
  EXPECT_EQ(message(3.5 * GiB, cgroup),
            refusal("3.5 GB", "3.0 GB left under this process's memory cgroup limit of 4.0 GB"));
}

// The stacks set aside are those of the threads that will start: the library's (within its
// cap of 32) and the accumulation's (a range of the 18 classes each) for -t, and the
// compression library's only for what is compressed, one per 4 MiB of the output or of the
// input's decoded bytes (or per 1 MiB window of a compressed body of 4 MiB or more), within
// DEFLUX_THREADS. The OpenMP team is the runtime's own.
TEST(KorvexMemory, StacksOfTheThreadsThatStart) {
  struct Case {
    std::string name;
    int32_t threads;
    std::string output;
    bool tpm;
    std::array<int64_t, 3> grid;
    uint64_t compressed, decoded;  // the input's
    const char* deflux_threads;
    int64_t workers, compressing;
  };
  constexpr uint64_t MiB = 1 << 20;
  // 96 * 112 * 96 = 1032192 voxels: one byte each as labels, 18 * 4 bytes each as probabilities,
  // about 70.9 MiB.
  const std::array<int64_t, 3> head{96, 112, 96};  // 1 MiB of labels, 74 MiB of probabilities
  for (const Case& c : std::vector<Case>{
           {"plain labels", 2, "o.nii", false, head, 0, 0, "200", 2, 0},
           {"one chunk of labels", 2, "o.nii.gz", false, head, 0, 0, "200", 2, 0},
           {"probabilities compressed", 2, "o.nii.gz", true, head, 0, 0, "200", 2, 17},
           {"probabilities as JNIfTI", 2, "o.bnii", true, head, 0, 0, "200", 2, 17},
           {"probabilities, plain", 2, "o.nii", true, head, 0, 0, "200", 2, 0},
           {"probabilities within DEFLUX_THREADS", 2, "o.nii.gz", true, head, 0, 0, "4", 2, 3},
           {"-t 1000", 1000, "o.nii", false, head, 0, 0, "200", 31 + 17, 0},
           {"-t 1", 1, "o.nii.gz", true, head, 0, 0, "1", 0, 0},
           {"an input decoded into 256 MiB", 2, "o.nii", false, head, 2 * MiB, 256 * MiB, "200", 2, 63},
           {"an input body of 64 MiB split at its markers", 2, "o.nii", false, head, 64 * MiB, 80 * MiB, "200", 2, 63},
           {"a body under 4 MiB", 2, "o.nii", false, head, 3 * MiB, 3 * MiB, "200", 2, 0},
       }) {
    SCOPED_TRACE(c.name);
    // DEFLUX_THREADS is set for this case only and restored when the scope ends.
    const test_support::ScopedEnv deflux("DEFLUX_THREADS", c.deflux_threads);
    RunSettings s;
    s.output = c.output;
    // The format follows the output's extension, which decides whether anything is compressed.
    s.format = velor::output_format(c.output);
    s.tpm = c.tpm;
    velor::RunGrids g;
    g.image = g.output = c.grid;
    // The expected counts are one less than the pieces: 70.9 MiB of probabilities in 4 MiB pieces
    // is 18, giving 17; 256 MiB decoded is 64, giving 63; a 64 MiB body in 1 MiB windows is 64,
    // giving 63; one piece, such as 1 MiB of labels, gives none; DEFLUX_THREADS 4 caps it at 3.
    // Workers: -t 2 gives 2, -t 1 gives 0, -t 1000 gives 31 + 17 from the caps of 32 and 18.
    const velor::ThreadStacks t = velor::run_thread_stacks(c.threads, s, g, c.compressed, c.decoded);
    EXPECT_EQ(t.threads, c.threads);
    EXPECT_EQ(t.workers, c.workers);
    EXPECT_EQ(t.compressing, c.compressing);
    // The team excludes the calling thread, hence the -1.
    EXPECT_EQ(t.team, std::min(omp_get_max_threads(), omp_get_thread_limit()) - 1);
    // The ordinary stack size depends on the process, so it is only checked to be nonzero.
    EXPECT_GT(t.stack, 0u);
  }
  // The team's stacks: OMP_STACKSIZE (KiB without a unit), else GOMP_STACKSIZE, else the default.
  RunSettings s;
  const velor::RunGrids g;
  // OMP_STACKSIZE wins when readable ("512" without a unit is 512 KiB, over GOMP's 8M); unset or
  // unreadable ("lots") falls back to GOMP_STACKSIZE; "0" leaves the team at the ordinary stack
  // size.
  for (const auto& [omp, gomp, bytes] : std::vector<std::tuple<const char*, const char*, uint64_t>>{
           {"2M", nullptr, 2 * MiB}, {"512", "8M", 512 * 1024}, {nullptr, "1g", 1024 * MiB},
           {"lots", "3M", 3 * MiB}, {"0", nullptr, 0}}) {
    const test_support::ScopedEnv a("OMP_STACKSIZE", omp), b("GOMP_STACKSIZE", gomp);
    const velor::ThreadStacks t = velor::run_thread_stacks(2, s, g);
    EXPECT_EQ(t.team_stack, bytes == 0 ? t.stack : bytes) << (omp ? omp : "") << " " << (gomp ? gomp : "");
  }
}

// What a run that ran out names: the limits set on it, or what the host had.
TEST(KorvexMemory, LimitsNamedWhenMemoryOrThreadsRunOut) {
  velor::MemoryRoom both = host_room(100u << 20);
  both.bound = velor::RoomBound::cgroup;
  both.limit = 400u << 20;
  both.address_limit = 8ull << 30;
  velor::MemoryRoom address = host_room(300u << 20);
  address.bound = velor::RoomBound::address_space;
  address.limit = address.address_limit = 500000000;
  // Both a binding cgroup and an address-space limit are named; 8 GiB prints as 8.0 GB.
  EXPECT_EQ(velor::memory_limits_text(both),
            " (this process's memory cgroup limit of 400.0 MB and the address-space limit (ulimit -v) "
            "of 8.0 GB apply)");
  // With the address space as the bound, only that limit is named, as 476.8 MB.
  EXPECT_EQ(velor::memory_limits_text(address), " (the address-space limit (ulimit -v) of 476.8 MB applies)");
  // With no limit, the host's figure at the start of the run is named instead.
  EXPECT_EQ(velor::memory_limits_text(host_room(3ull << 30)),
            " (no limit is set on this process's memory; the host had 3.0 GB available, with free "
            "swap, when the run started)");
  EXPECT_EQ(velor::memory_limits_text(velor::MemoryRoom{}), " (no limit on this process's memory is known)");
  // The arguments are the address-space limit in bytes, the process limit and pids.max; a 0 drops
  // that item, and a single item takes "applies".
  EXPECT_EQ(velor::thread_limits_text(500000000, 4096, 64),
            " (the address-space limit (ulimit -v) of 476.8 MB, the process limit (ulimit -u) of 4096 "
            "and the cgroup's pids.max of 64 apply)");
  EXPECT_EQ(velor::thread_limits_text(0, 0, 64), " (the cgroup's pids.max of 64 applies)");
  // With none set, the text says the system's own limit was reached.
  EXPECT_EQ(velor::thread_limits_text(0, 0, 0),
            " (no limit is set on this process's threads; the system's own was reached)");
}

// A fake nvidia-smi on PATH: records its arguments, prints OUT and exits with CODE.
class FakeNvidiaSmi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script writes its arguments to dir_/args, prints FAKE_OUT through printf so "\n" becomes
    // a line break, and exits with FAKE_CODE.
    write_file(dir_ + "/nvidia-smi",
               "#!/bin/sh\necho \"$@\" > \"" + dir_ + "/args\"\nprintf \"$FAKE_OUT\"\nexit $FAKE_CODE\n");
    // Without the execute bit a PATH lookup would pass the script by.
    chmod((dir_ + "/nvidia-smi").c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Putting dir_ first makes this script shadow any real tool of the same name.
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    // Cases set CUDA_VISIBLE_DEVICES, so it is cleared for later tests.
    unsetenv("CUDA_VISIBLE_DEVICES");
  }
  std::string args() {
    std::ifstream in(dir_ + "/args");
    std::string s;
    std::getline(in, s);
    // Deleting the record means a case where the tool must not run reads an empty line, not the
    // previous case's arguments.
    std::remove((dir_ + "/args").c_str());
    return s;
  }
  // scratch_ is declared before dir_, so it is built first and dir_ can read its path.
  const test_support::TempDir scratch_{"korvex_nvidia_smi"};
  const std::string dir_ = scratch_.str();
  std::string old_path_;
};

TEST_F(FakeNvidiaSmi, FreeMemoryOfTheChosenGpu) {
  const std::string query = " --query-gpu=memory.free --format=csv,noheader,nounits";
  struct Case {
    const char* name;
    const char* compute;
    int32_t device;
    const char* visible;  // CUDA_VISIBLE_DEVICES, null for unset
    const char* out;
    int code;
    int64_t mb;
    std::string args;  // empty: the tool must not run
  } cases[] = {
      {"first line only with an id", "auto", 0, nullptr, "9000\n3000\n", 0, 9000, "--id=0" + query},
      {"vulkan takes the smallest", "vulkan", 0, nullptr, "9000\n0\n3000\n", 0, 3000, query.substr(1)},
      {"visible list renumbers", "opencl", 1, "2, 3", "7000\n", 0, 7000, "--id=3" + query},
      {"uuid passes through", "auto", 0, "GPU-1a2b-3c", "7000\n", 0, 7000, "--id=GPU-1a2b-3c" + query},
      {"odd characters are not passed", "auto", 0, "a:b;rm,3", "7000\n", 0, 7000, "--id=0" + query},
      {"index beyond the list", "auto", 5, "0,1", "7000\n", 0, 7000, "--id=5" + query},
      {"failing tool reports nothing", "auto", 0, nullptr, "5000\n", 3, 0, "--id=0" + query},
      {"no number", "auto", 0, nullptr, "N/A\n", 0, 0, "--id=0" + query},
      {"cpu does not probe", "cpu", 0, nullptr, "5000\n", 0, 0, ""},
      {"command too long is skipped", "auto", 0, nullptr, "5000\n", 0, 0, ""},
  };
  // Expected outcomes: with an id only the first line counts; vulkan queries every GPU without
  // --id and takes the least figure, skipping the 0 line; "2, 3" maps device 1 to id 3, blank
  // trimmed; a value with ':' or ';', or an index past the list, falls back to the raw index; a
  // nonzero exit or a non-number gives 0; cpu and an overlong command never run the tool.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string visible = c.visible ? c.visible : "";
    // The 200-character value makes the command too long to run.
    if (std::string(c.name) == "command too long is skipped") visible = std::string(200, 'a');
    if (!visible.empty()) {
      setenv("CUDA_VISIBLE_DEVICES", visible.c_str(), 1);
    } else {
      unsetenv("CUDA_VISIBLE_DEVICES");
    }
    setenv("FAKE_OUT", c.out, 1);
    setenv("FAKE_CODE", std::to_string(c.code).c_str(), 1);
    // The free memory of the chosen device in MB, 0 when it cannot be learned.
    EXPECT_EQ(velor::probe_free_vram_mb(c.compute, c.device), c.mb);
    EXPECT_EQ(args(), c.args);
  }
}

TEST(KorvexPreset, ChoosesPatchThreadsAndEngineOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // RAM and VRAM in MB; hw is the hardware-thread count, 0 for unknown.
    int64_t ram, vram;
    unsigned hw;
    std::array<int64_t, 3> patch;
    int32_t threads;
    std::vector<std::string> items;
  };
  // Readings: 10000 MB of VRAM brings 192x192x128 and the two GPU items, 4000 MB brings
  // 128x128x96; 8000 MB of RAM is tight enough for the CPU items and a cap of 8 threads, as is
  // --lowmem on a 64000 MB host; 16000 MB with 64 threads is not tight and gets 32 threads; an
  // unknown hardware count gives 4; cpu ignores VRAM; flags given on the command line are kept and
  // listed nowhere.
  const std::vector<Case> cases = {
      {"vram tight gpu host", {}, 32000, 10000, 16, {192, 192, 128}, 16,
       {"-P 192x192x128", "--cudnn-max-workspace 0", "--gpu-mem-limit 6G"}},
      {"small vram", {}, 32000, 4000, 16, {128, 128, 96}, 16,
       {"-P 128x128x96", "--cudnn-max-workspace 0", "--gpu-mem-limit 6G"}},
      {"cpu lowmem on a large host", {"-c", "cpu", "--lowmem"}, 64000, 0, 32, {192, 192, 128}, 8,
       {"-P 192x192x128", "--no-arena", "-t cap=8 (auto-tight)"}},
      {"ram tight auto", {}, 8000, 0, 16, {192, 192, 128}, 8,
       {"-P 192x192x128", "--no-arena", "--coreml-units cpu", "-t cap=8 (auto-tight)"}},
      {"given flags are kept", {"-P", "64x64x64", "--no-arena", "--coreml-units", "all", "-t", "0",
                                 "--cudnn-max-workspace", "1", "--gpu-mem-limit", "1G"},
       8000, 9000, 16, {64, 64, 64}, 8, {}},
      {"explicit threads", {"-t", "12"}, 8000, 0, 4, {192, 192, 128}, 12,
       {"-P 192x192x128", "--no-arena", "--coreml-units cpu"}},
      {"no tightness", {}, 16000, 0, 64, {256, 256, 192}, 32, {}},
      {"unknown hardware threads", {"-c", "cpu"}, 0, 0, 0, {256, 256, 192}, 4, {}},
      {"cpu ignores vram", {"-c", "cpu"}, 32000, 4000, 8, {256, 256, 192}, 8, {}},
      {"vulkan lowmem", {"-c", "vulkan", "--lowmem"}, 64000, 0, 8, {192, 192, 128}, 8,
       {"-P 192x192x128", "--no-arena", "-t cap=8 (auto-tight)", "--cudnn-max-workspace 0",
        "--gpu-mem-limit 6G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.outcome.proceed);
    const EngineTuning before = p.t;
    // apply_lowmem_preset edits s and t in place and returns the thread count and the items it
    // applied.
    const auto r = velor::apply_lowmem_preset(p.s, p.t, c.ram, c.vram, c.hw);
    EXPECT_EQ(p.s.patch, c.patch);
    EXPECT_EQ(r.threads, c.threads);
    std::vector<std::string> want = c.items;
    // The items come in the preset's order; threads are appended last.
    std::vector<std::string> got = r.items;
    // Sorting both lists takes the order out of the comparison.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    const auto has = [&](const char* item) {
      return std::find(c.items.begin(), c.items.end(), item) != c.items.end();
    };
    // Each item must match a real change of the tuning, and a field whose item is absent must keep
    // its parsed value.
    EXPECT_EQ(p.t.use_arena, before.use_arena && !has("--no-arena"));
    EXPECT_EQ(p.t.cudnn_max_workspace, has("--cudnn-max-workspace 0") ? 0 : before.cudnn_max_workspace);
    EXPECT_EQ(p.t.gpu_mem_limit, has("--gpu-mem-limit 6G") ? 6442450944ull : before.gpu_mem_limit);
    // --coreml-units cpu stores 3.
    EXPECT_EQ(p.t.coreml_units, has("--coreml-units cpu") ? 3 : before.coreml_units);
  }
}

TEST(KorvexPreset, BlockBannerAndMemoryHint) {
  // ram in MB (0: unknown); a cgroup limit in MB when it binds.
  const auto printed = [](std::vector<std::string> args, int64_t ram, int64_t vram, unsigned hw,
                          uint64_t cgroup_limit = 0) {
    velor::MemoryRoom room;
    room.known = ram > 0;
    // The room is given in MB and shifted to bytes; a cgroup limit above 0 makes the cgroup the
    // bound.
    room.bytes = static_cast<uint64_t>(ram) << 20;
    room.bound = cgroup_limit > 0 ? velor::RoomBound::cgroup : velor::RoomBound::host;
    room.limit = cgroup_limit << 20;
    // The printing runs in a child so its standard error can be captured whole.
    return driver_test::run_child([&] {
      Parsed p = parse(args);
      velor::set_verbose(p.s.verbose);
      const auto r = velor::apply_lowmem_preset(p.s, p.t, velor::room_mb(room), vram, hw);
      velor::print_preset_and_banner(p.s, p.t, r, room, vram, room);
      std::fflush(stderr);
      // _exit skips the child's exit handlers, so nothing the test framework registered runs
      // there.
      _exit(0);
    }).err;
  };
  // With 32000 MB of RAM and 10000 MB of VRAM the preset applies itself, then the banner follows.
  EXPECT_EQ(printed({}, 32000, 10000, 8),
            "[hint]     lowmem preset applied (memory-tight host detected; RAM 32000 MB, VRAM 10000 MB):\n"
            "[hint]       -P 192x192x128\n"
            "[hint]       --cudnn-max-workspace 0\n"
            "[hint]       --gpu-mem-limit 6G\n"
            "[hint]     (override by passing the flags explicitly; see --help)\n"
            "[korvex]   v0.2.0 (Tirrel)  device=auto  threads=8 (auto)  format=nii\n");
  // --lowmem applies the preset even with RAM unknown, printed as 0 MB, and the banner lists
  // --no-arena and --lowmem.
  EXPECT_EQ(printed({"-c", "cpu", "--lowmem", "-t", "3"}, 0, 0, 8),
            "[hint]     lowmem preset applied (--lowmem requested; RAM 0 MB):\n"
            "[hint]       -P 192x192x128\n"
            "[hint]       --no-arena\n"
            "[hint]     (override by passing the flags explicitly; see --help)\n"
            "[korvex]   v0.2.0 (Tirrel)  device=cpu  threads=3  format=nii  --no-arena  --lowmem\n");
  // -q drops the banner; with RAM not tight enough for the preset, only the advice is printed.
  EXPECT_EQ(printed({"-q"}, 16000, 0, 32),
            "[hint]     only 16000 MB RAM available; default config may OOM. Consider:\n"
            "[hint]       --no-arena -t 8 -P 192x192x128   (peak ~6-8 GB)\n"
            "[hint]       --no-arena -t 4 -P 128x128x96    (peak ~3-4 GB)\n");
  // Giving -t silences even that advice.
  EXPECT_EQ(printed({"-q", "-t", "8"}, 16000, 0, 32), "");
  // A memory cgroup that binds is named beside the figure.
  EXPECT_EQ(printed({"-c", "cpu", "-P", "64x64x64", "-t", "2"}, 150, 0, 8, 160),
            "[hint]     lowmem preset applied (memory-tight host detected; RAM 150 MB under a memory "
            "cgroup limit of 160 MB):\n"
            "[hint]       --no-arena\n"
            "[hint]     (override by passing the flags explicitly; see --help)\n"
            "[korvex]   v0.2.0 (Tirrel)  device=cpu  threads=2  format=nii  --no-arena\n");
  EXPECT_EQ(printed({"-q"}, 16000, 0, 32, 16384),
            "[hint]     only 16000 MB RAM available under a memory cgroup limit of 16384 MB; default "
            "config may OOM. Consider:\n"
            "[hint]       --no-arena -t 8 -P 192x192x128   (peak ~6-8 GB)\n"
            "[hint]       --no-arena -t 4 -P 128x128x96    (peak ~3-4 GB)\n");
}

// platformToFront picks an index from the names and applyPlatformOrder swaps that entry with the
// first rather than shifting the rest: with the chosen name third of three, first and third trade
// places, and a later name of the same kind stays put. A lowercase spelling, a single name or no
// preferred name leaves the order as given.
TEST(KorvexGpu, PlatformOrder) {
  using V = std::vector<std::string>;
  struct Case {
    V names;
    V library_order;
  } cases[] = {
      {{"NVIDIA CUDA", "AMD APP"}, {"NVIDIA CUDA", "AMD APP"}},
      {{"Intel", "AMD", "NVIDIA"}, {"NVIDIA", "AMD", "Intel"}},
      {{"Intel", "NVIDIA", "AMD"}, {"NVIDIA", "Intel", "AMD"}},
      {{"AMD", "Intel"}, {"AMD", "Intel"}},
      {{"Intel", "AMD"}, {"AMD", "Intel"}},
      {{"Intel", "NVIDIA a", "NVIDIA b"}, {"NVIDIA a", "Intel", "NVIDIA b"}},
      {{"NVIDIA"}, {"NVIDIA"}},
      {{"Portable Computing Language"}, {"Portable Computing Language"}},
      {{"nvidia", "Intel"}, {"nvidia", "Intel"}},
  };
  for (const auto& c : cases) {
    V order = c.names;
    MNN::OpenCL::applyPlatformOrder(order, MNN::OpenCL::platformToFront(c.names));
    EXPECT_EQ(order, c.library_order);
  }
}

ClDevice device(int32_t cl_platform, int32_t mnn_platform, int32_t ordinal, const char* type,
                const char* name, uint64_t mem) {
  ClDevice d;
  d.cl_platform = cl_platform;
  d.mnn_platform = mnn_platform;
  d.gpu_ordinal = ordinal;
  // is_gpu follows the type string "GPU" exactly.
  d.is_gpu = std::string(type) == "GPU";
  d.device_type = type;
  d.device_name = name;
  d.global_mem_bytes = mem;
  return d;
}

TEST(KorvexGpu, DeviceListText) {
  const std::vector<ClDevice> devices = {
      device(0, 1, -1, "CPU", "Xeon", 1503238553ull),  // 1.4 GiB
      device(1, 0, 0, "GPU", "RTX", 12884901888ull),
      device(1, 0, 1, "GPU", "RTX 2", 1610612736ull),  // 1.5 GiB
  };
  // Indexes count from 1 across all platforms; memory is whole GiB rounded to nearest, so 1.4 GiB
  // shows 1 and exactly 1.5 GiB shows 2; a CPU entry carries a note.
  EXPECT_EQ(velor::format_device_list(devices),
            "Flat OpenCL device index (1-based; pass to -G):\n"
            "  -G 1   platform 0  CPU          Xeon                                         1 GB"
            "   (not a GPU; MNN-OpenCL needs a GPU)\n"
            "  -G 2   platform 1  GPU          RTX                                         12 GB\n"
            "  -G 3   platform 1  GPU          RTX 2                                        2 GB\n");
  // An empty list gets its own line rather than an empty table.
  EXPECT_EQ(velor::format_device_list({}), "No OpenCL devices found (no ICD loadable via libOpenCL.so).\n");
}

TEST(KorvexGpu, ChoiceResolution) {
  // A CPU and a GPU on OpenCL platform 0 (MNN platform 2), and a GPU on OpenCL platform 2 (MNN
  // platform 0).
  const std::vector<ClDevice> devices = {
      device(0, 2, -1, "CPU", "Xeon", 0),
      device(0, 2, 0, "GPU", "Iris", 0),
      device(2, 0, 0, "GPU", "RTX", 0),
  };
  struct Case {
    const char* choice;
    const char* compute;
    std::vector<ClDevice> list;
    int32_t platform, dev;
    bool explicit_;
    const char* compute_after;
    const char* warning;  // piece of standard error, or ""
  };
  // Readings: 0 or a negative number means no choice; an index takes the listed device's MNN
  // platform and GPU ordinal, so -G 2 gives 2 0 and -G 3 gives 0 0; a CPU entry switches compute
  // to cpu with no explicit choice; with an empty list -G 4 becomes device 3 of platform 0; "P:D"
  // stands as given for opencl and cpu, but vulkan keeps only the device, as with a single index.
  const std::vector<Case> cases = {
      {"0", "auto", devices, 0, 0, false, "auto", ""},
      {"-3", "opencl", devices, 0, 0, false, "opencl", ""},
      {"2", "auto", devices, 2, 0, true, "auto", ""},
      {"3", "opencl", devices, 0, 0, true, "opencl", ""},
      {"5", "auto", devices, 0, 0, true, "auto", "-G 5 out of range: only 3 OpenCL device(s) found"},
      {"1", "auto", devices, 0, 0, false, "cpu", "-G 1 is a CPU OpenCL device (Xeon); MNN-OpenCL needs a GPU"},
      {"2147483647", "auto", {devices[0]}, 0, 0, false, "cpu", "-G 2147483647 out of range: only 1"},
      {"4", "auto", {}, 0, 3, true, "auto", ""},
      {"2:1", "opencl", devices, 2, 1, true, "opencl", ""},
      {"9:7", "cpu", {}, 9, 7, true, "cpu", ""},
      {"2:1", "vulkan", devices, 0, 1, true, "vulkan", ""},
      {"1", "vulkan", devices, 0, 0, true, "vulkan", ""},
      {"0", "vulkan", devices, 0, 0, false, "vulkan", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + " " + c.compute);
    // The call may print warnings, so it runs in a child whose streams are captured.
    const auto r = driver_test::run_child([&] {
      EngineTuning t;
      std::string compute = c.compute;
      velor::resolve_gpu_choice(c.choice, compute, t, c.list);
      // Prints platform, device, the explicit flag and compute for the parent to compare.
      std::printf("%d %d %d %s", t.gpu_platform, t.gpu_device, t.gpu_explicit ? 1 : 0, compute.c_str());
      std::fflush(nullptr);
      _exit(0);
    });
    EXPECT_EQ(r.out, std::to_string(c.platform) + " " + std::to_string(c.dev) + " " +
                         (c.explicit_ ? "1 " : "0 ") + c.compute_after);
    if (*c.warning) {
      EXPECT_NE(r.err.find(std::string("[warn]     [gpu] ") + c.warning), std::string::npos) << r.err;
    } else {
      // A case without a warning must print nothing at all.
      EXPECT_EQ(r.err, "");
    }
  }
}

// PoCL, installed for the tests, offers one CPU device and no GPU.
TEST(KorvexGpu, PoclDevicesAreListedAsNonGpus) {
  const auto devices = velor::enumerate_opencl_devices();
  if (devices.empty()) GTEST_SKIP() << "no OpenCL loader or platform";
  for (const auto& d : devices) {
    EXPECT_FALSE(d.device_name.empty());
    // A device has a GPU ordinal exactly when it is a GPU.
    EXPECT_EQ(d.is_gpu, d.gpu_ordinal >= 0);
    if (d.device_type == "CPU") {
      EXPECT_EQ(d.gpu_ordinal, -1);
    }
  }
  EngineTuning t;
  std::string compute = "auto";
  velor::resolve_gpu_choice("1", compute, t, devices);
  // Choice 1 names the first device; compute moves to cpu only when that device is not a GPU.
  EXPECT_EQ(compute, devices[0].is_gpu ? "auto" : "cpu");
}

TEST(KorvexFatal, HandlerReportsAndKeepsStandardOutput) {
  struct Case {
    std::function<void()> raise;
    std::string err;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "korvex: fatal: boom\n"},
      {[] { throw 42; }, "korvex: fatal: unknown exception\n"},
      {[] { std::terminate(); }, ""},
  };
  for (const auto& c : cases) {
    const auto r = driver_test::run_child([&] {
      // The handler is installed in the child only, so the parent keeps its own.
      std::set_terminate(velor::fatal_terminate_handler);
      // With standard output going to a file this line waits in the buffer; the expected out shows
      // the handler flushes it.
      std::printf("CL ERROR CODE : -5, info:enqueue \n");  // buffered: stdout is a file
      // The expected err never holds this line, so the handler ends the process without running
      // atexit handlers.
      std::atexit([] { std::fputs("exit handler ran\n", stderr); });
      // Nothing may catch it on the way out (gtest would).
      [&]() noexcept { c.raise(); }();
    });
    // Status 1 in every case, a terminate with no exception included, which prints nothing.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "CL ERROR CODE : -5, info:enqueue \n");
  }
  // Memory or threads that run out say so, with the stage, the input and the limits that
  // apply, from whichever thread they run out on.
  const std::string where = " while running the network on head.nii";
  // The limits text comes from the room passed to set_run_limits below.
  const std::string cgroup_applies = " (this process's memory cgroup limit of 160.0 MB applies)";
  const struct {
    std::function<void()> raise;
    std::string err;
  } exhausted[] = {
      {[] { throw std::bad_alloc(); }, "korvex: fatal: memory ran out" + where + cgroup_applies + "\n"},
      {[] { std::thread([] { throw std::bad_alloc(); }).join(); },
       "korvex: fatal: memory ran out" + where + cgroup_applies + "\n"},
      {[] { throw velor::HostMemoryExhausted("MNN: failed to allocate buffers (...): out of memory."); },
       "korvex: fatal: MNN: failed to allocate buffers (...): out of memory. Memory ran out" + where +
           cgroup_applies + ".\n"},
      {[] { throw std::length_error("vector"); }, "korvex: fatal: vector\n"},
  };
  // The cases: a bad_alloc, here or on another thread, gives the memory message with stage, input
  // and limits; HostMemoryExhausted keeps its own text and adds a sentence; length_error is
  // reported as a plain fatal, not as memory.
  velor::MemoryRoom room = host_room(150u << 20);
  room.bound = velor::RoomBound::cgroup;
  room.limit = 160u << 20;
  for (const auto& c : exhausted) {
    const auto r = driver_test::run_child([&] {
      std::set_terminate(velor::fatal_terminate_handler);
      // Stores the input name and room that the handler quotes.
      velor::set_run_limits("head.nii", room);
      // The stage is quoted after "while".
      velor::set_run_stage("running the network");
      [&]() noexcept { c.raise(); }();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // One log of both streams: the library's lines come before the fatal line they explain.
  const auto both = driver_test::run_child([] {
    std::set_terminate(velor::fatal_terminate_handler);
    // Standard output now writes to standard error, so both lines land in err in the order they
    // are flushed.
    dup2(2, 1);
    std::printf("CL ERROR CODE : -5, info:enqueue \n");
    const std::function<void()> raise = [] { throw std::runtime_error("boom"); };
    [&]() noexcept { raise(); }();
  });
  EXPECT_EQ(both.status, 1);
  // The library's line is expected before the fatal line.
  EXPECT_EQ(both.err, "CL ERROR CODE : -5, info:enqueue \nkorvex: fatal: boom\n");
}

// A thread that the address space has no stack for ends the run with the limit named.
TEST(KorvexFatal, ThreadWithoutAStack) {
  const auto r = driver_test::run_child([] {
    std::set_terminate(velor::fatal_terminate_handler);
    // The C library starts a thread on the stack of one that ended where one of about its
    // size is kept (a forked child keeps the stacks of all its parent's other threads): a
    // default larger than any kept makes the next thread map a stack of its own.
    const size_t stack = size_t{256} << 20;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    // Makes 256 MiB the stack size of every later thread in this child.
    pthread_setattr_default_np(&attr);
    // VmSize in kB, 0 when absent; stoull skips the blanks after "VmSize:" and stops at " kB".
    const uint64_t vm_kb = [] {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
      return 0ull;
    }();
    // Room for the heap to grow, but not for a thread's stack.
    const rlimit limit{vm_kb * 1024 + stack / 2, RLIM_INFINITY};
    // The address-space limit is the current size plus 128 MiB, half a stack.
    setrlimit(RLIMIT_AS, &limit);
    // The one-argument memory_room reads this process's real files, so the room records the limit
    // just set.
    velor::set_run_limits("head.nii", velor::memory_room(true));
    velor::set_run_stage("running the network");
    // As an exception that nothing catches ends the process: terminate with it current.
    try {
      // std::thread throws std::system_error when no thread can be created, which is caught here.
      std::thread([] {}).join();
    } catch (...) {
      std::terminate();
    }
  });
  EXPECT_EQ(r.status, 1) << r.err;
  // The message opens with the stage, the input and the system's error text for EAGAIN.
  EXPECT_EQ(r.err.rfind("korvex: fatal: threads ran out while running the network on head.nii: a "
                        "thread could not be started (Resource temporarily unavailable) (",
                        0),
            0u)
      << r.err;
  // The limit's figure depends on this process's size, so only its wording is checked.
  EXPECT_NE(r.err.find("the address-space limit (ulimit -v) of "), std::string::npos) << r.err;
}

// A network stand-in: class 1 scores the input voxel, every other class 0.
class SignEngine : public velor::Engine {
 public:
  // n_ is the voxel count of one patch; the output holds c_ planes of it.
  SignEngine(std::array<int64_t, 3> patch, int64_t classes) : n_(patch[0] * patch[1] * patch[2]), c_(classes) {}
  void run_tile(const float* in, float* out) override {
    // Every class is 0 first; then class 1's plane, at offset n_, is the input.
    std::fill(out, out + c_ * n_, 0.0f);
    std::copy(in, in + n_, out + n_);
  }
  int64_t num_classes() const override { return c_; }

 private:
  int64_t n_, c_;
};

// The run on an in-memory image: crop, normalise, resample, tile, assemble.
TEST(KorvexRun, SegmentsAnInMemoryImage) {
  NiftiImage image;
  // An 8 x 8 x 8 image of zeros with a 4 x 4 x 4 block at z 2..5, y 2..5, x 3..6 holding 10 + x,
  // that is 13 to 16.
  image.vol.nz = image.vol.ny = image.vol.nx = 8;
  image.vol.data.assign(512, 0.0f);
  for (int z = 2; z < 6; ++z)
    for (int y = 2; y < 6; ++y)
      for (int x = 3; x < 7; ++x) image.vol.data[(z * 8 + y) * 8 + x] = 10.0f + x;
  image.spacing = {1, 1, 1};
  image.canonical_affine = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  image.affine = image.canonical_affine;

  const test_support::TempDir scratch("korvex_run");
  const std::string model = (scratch / "model.mnn").string();
  // An empty file is enough: the factory never reads it, and it makes the model present on disk.
  write_file(model, "");
  velor::RunSettings s;
  s.spacing = 1.0f;
  s.patch = {4, 4, 4};
  s.num_classes = s.out_channels = 3;
  s.compute = "cpu";
  s.verbose = false;
  std::vector<std::string> seen;
  // Records each engine request as "path device" and returns a 3-class engine of the patch size
  // asked for.
  const velor::EngineFactory factory = [&](const std::string& path, std::array<int64_t, 3> patch, int,
                                           const std::string& device, const velor::EngineTuning&,
                                           bool) -> std::unique_ptr<velor::Engine> {
    seen.push_back(path + " " + device);
    return std::make_unique<SignEngine>(patch, 3);
  };
  std::vector<int64_t> fold_classes{3, 3, 3};
  std::vector<std::string> planned;
  // Each call takes the next entry of fold_classes as the fold's class count and records its path.
  const velor::ModelPlanner planner = [&](const std::string& path, std::array<int64_t, 3>, int,
                                          const std::string&, const velor::EngineTuning&) {
    velor::ModelPlan p;
    p.classes = fold_classes[planned.size()];
    planned.push_back(path);
    return p;
  };
  const velor::EngineKind engines{factory, planner, "stand-in"};
  velor::AssembledOutput out;
  NiftiImage run = image;
  // Two folds of the same model; true means the run completed.
  ASSERT_TRUE(velor::segment_image(run, s, velor::EngineTuning{}, 2, {model, model}, engines, velor::MemoryRoom{}, out));
  // The voxels go once they are cropped; the grid stays for the output.
  EXPECT_TRUE(run.vol.data.empty());
  EXPECT_EQ(run.vol.nz * run.vol.ny * run.vol.nx, 512);
  EXPECT_EQ(planned, (std::vector<std::string>{model, model}));
  // One engine per fold, both on cpu.
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(model) + " cpu", std::string(model) + " cpu"}));
  ASSERT_EQ(out.labels.size(), 512u);
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        // Outside the box every label is 0.
        const bool in_box = z >= 2 && z < 6 && y >= 2 && y < 6 && x >= 3 && x < 7;
        // Above the box mean (x of 5 and 6) the z-scored input is positive: class 1.
        EXPECT_EQ(out.labels[(z * 8 + y) * 8 + x], in_box && x >= 5 ? 1 : 0) << z << y << x;
      }

  // Every fold is checked before the first tile: a third fold of another class count
  // ends the run before fold 0 has an engine.
  seen.clear();
  planned.clear();
  // The third fold reports 5 classes against the 3 asked for.
  fold_classes = {3, 3, 5};
  // run is restored from image because the previous call emptied its voxels.
  run = image;
  try {
    velor::segment_image(run, s, velor::EngineTuning{}, 2, {model, model, model}, engines, velor::MemoryRoom{}, out);
    ADD_FAILURE() << "a 5-class third fold was accepted";
  } catch (const std::runtime_error& e) {
    // The message names the fold by its 0-based index 2 and its path.
    EXPECT_EQ(std::string(e.what()), "fold 2 (" + std::string(model) +
                                         ") declares num_classes=5 but caller passed num_classes=3");
  }
  // All three folds are planned, yet no engine is made.
  EXPECT_EQ(planned.size(), 3u);
  EXPECT_TRUE(seen.empty());

  // A run estimated beyond the memory available is refused before any engine exists.
  fold_classes = {3, 3, 3};
  planned.clear();
  run = image;
  // A room of 1 MiB is known and too small, so the estimate is refused.
  EXPECT_THROW(velor::segment_image(run, s, velor::EngineTuning{}, 2, {model}, engines, host_room(1 << 20), out),
               std::runtime_error);
  EXPECT_TRUE(seen.empty());

  // A model that is neither on disk nor fetchable ends the run before any engine exists.
  planned.clear();
  std::filesystem::create_directory(scratch / "cache");
  // An empty cache and a download base that cannot serve the file leave "absent.mnn" unavailable.
  const test_support::ScopedEnv cache("KORVEX_CACHE_DIR", (scratch / "cache").c_str());
  const test_support::ScopedEnv server("KORVEX_WEIGHTS_BASE_URL", "file:///nonexistent/korvex/");
  run = image;
  // That ends in false rather than an exception, and neither the planner nor the factory is
  // called.
  EXPECT_FALSE(velor::segment_image(run, s, velor::EngineTuning{}, 2, {"absent.mnn"}, engines, velor::MemoryRoom{}, out));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(planned.empty());
}

}  // namespace
