// Host probes (the memory a run may take, free GPU memory), the low-memory preset, the banner and the memory hint.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "app/korvex.h"
#include "app/velor_log.h"
#include "quorin/deflux.hpp"

namespace velor {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// A cgroup limit from here up is no limit: cgroup v1 writes its "no limit" as about 2^63.
constexpr uint64_t kNoLimit = 1ull << 62;

uint64_t add_saturated(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// The bytes of `kb` KiB, saturating.
uint64_t kib_bytes(uint64_t kb) { return kb > kMaxU64 / 1024 ? kMaxU64 : kb * 1024; }

// The unsigned decimal at p after blanks, saturating at 2^64 - 1; p is left after it.
// Nothing when no digit follows the blanks.
std::optional<uint64_t> read_u64(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
  uint64_t v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    v = v > (kMaxU64 - d) / 10 ? kMaxU64 : v * 10 + d;
  }
  return v;
}

// The figure of the first readable "<key>: <n> kB" line of a meminfo or status file;
// nothing when the file or such a line is missing.
std::optional<uint64_t> meminfo_kb(const std::string& path, const char* key) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return std::nullopt;
  const size_t klen = std::strlen(key);
  char line[256];
  std::optional<uint64_t> result;
  while (!result && std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, klen) != 0 || line[klen] != ':') continue;
    const char* p = line + klen + 1;
    const std::optional<uint64_t> kb = read_u64(p);
    while (*p == ' ' || *p == '\t') ++p;
    if (kb && std::strncmp(p, "kB", 2) == 0) result = kb;
  }
  std::fclose(f);
  return result;
}

// The lines of a small file; nothing when it cannot be read.
std::optional<std::vector<std::string>> file_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (in.bad()) return std::nullopt;
  return lines;
}

// The number that begins the first line of a cgroup file; nothing for "max", text that
// is not a number, or a file that cannot be read.
std::optional<uint64_t> cgroup_number(const std::string& path) {
  const auto lines = file_lines(path);
  if (!lines || lines->empty()) return std::nullopt;
  const char* p = lines->front().c_str();
  return read_u64(p);
}

// The sum of the memory.stat lines "<key> <n>" of the keys, each its first line (missing
// keys count 0, figures saturate); 0 when the file cannot be read.
uint64_t cgroup_stat_sum(const std::string& path, std::initializer_list<const char*> keys) {
  const auto lines = file_lines(path);
  if (!lines) return 0;
  uint64_t sum = 0;
  for (const std::string key : keys) {
    for (const std::string& line : *lines) {
      if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() ||
          line[key.size()] != ' ')
        continue;
      const char* p = line.c_str() + key.size();
      sum = add_saturated(sum, read_u64(p).value_or(0));
      break;
    }
  }
  return sum;
}

// A mount field of mountinfo with its octal escapes (\040 for a blank) undone.
std::string mount_path(const std::string& field) {
  const auto octal = [&](size_t i) { return i < field.size() && field[i] >= '0' && field[i] <= '7'; };
  std::string path;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// True when the comma list holds item.
bool list_has(const std::string& list, const std::string& item) {
  std::istringstream in(list);
  for (std::string piece; std::getline(in, piece, ',');)
    if (piece == item) return true;
  return false;
}

// A cgroup hierarchy: the unified (v2) one, or the v1 hierarchy of one controller.
struct Hierarchy {
  bool v2;
  const char* controller;  // the v1 controller ("memory", "cpu", "pids")
};

// One mount of a cgroup hierarchy: the cgroup at its root and where it is mounted.
struct CgroupMount {
  std::string root, point;
};

// The mounts of the hierarchy h.
std::vector<CgroupMount> cgroup_mounts(const std::string& mountinfo, const Hierarchy& h) {
  std::vector<CgroupMount> mounts;
  const auto lines = file_lines(mountinfo);
  if (!lines) return mounts;
  for (const std::string& line : *lines) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    // id parent dev root point options [optional fields] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) continue;
    const std::string& type = dash[1];
    if (h.v2 ? type != "cgroup2" : (type != "cgroup" || !list_has(dash[3], h.controller))) continue;
    mounts.push_back({mount_path(fields[3]), mount_path(fields[4])});
  }
  return mounts;
}

// This process's cgroup path in h: the "0::" line of the cgroup file for v2, the line of
// h's controller for v1.
std::optional<std::string> own_cgroup(const std::string& cgroup_file, const Hierarchy& h) {
  const auto lines = file_lines(cgroup_file);
  if (!lines) return std::nullopt;
  for (const std::string& line : *lines) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    if (h.v2 ? line.compare(0, b + 1, "0::") == 0 : list_has(controllers, h.controller))
      return line.substr(b + 1);
  }
  return std::nullopt;
}

// The path's components below root; nothing when the path lies outside it (or climbs).
std::optional<std::vector<std::string>> below_root(const std::string& path,
                                                   const std::string& root) {
  std::string rest;
  if (root == "/") {
    rest = path;
  } else if (path == root || path.compare(0, root.size() + 1, root + "/") == 0) {
    rest = path.substr(root.size());
  } else {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::istringstream in(rest);
  for (std::string part; std::getline(in, part, '/');) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// The least that `bound` gives, by `less`, over the folders of this process's cgroup and of
// its visible ancestors (the first mount that holds the cgroup), in the unified hierarchy
// and in the v1 hierarchy of `controller`; nothing when none gives one.
template <typename T, typename Less = std::less<T>>
std::optional<T> least_in_cgroups(const ProbeFiles& files, const char* controller,
                                  const std::function<std::optional<T>(const std::string&, bool v2)>& bound,
                                  Less less = Less()) {
  std::optional<T> least;
  const auto take = [&](const std::optional<T>& b) {
    if (b && (!least || less(*b, *least))) least = b;
  };
  for (const bool v2 : {true, false}) {
    const Hierarchy h{v2, controller};
    const std::optional<std::string> path = own_cgroup(files.cgroup, h);
    if (!path) continue;
    for (const CgroupMount& mount : cgroup_mounts(files.mountinfo, h)) {
      const auto parts = below_root(*path, mount.root);
      if (!parts) continue;
      std::string dir = mount.point;
      for (size_t depth = 0;; ++depth) {
        take(bound(dir, v2));
        if (depth == parts->size()) break;
        dir += "/" + (*parts)[depth];
      }
      break;
    }
  }
  return least;
}

// The memory files of a cgroup hierarchy: the limit, the usage and the memory.stat keys
// of the file cache, which the kernel reclaims before it ends anything at the limit.
struct CgroupMemoryFiles {
  const char* limit;
  const char* usage;
  const char* inactive_file;
  const char* active_file;
};
constexpr CgroupMemoryFiles kMemoryV2{"memory.max", "memory.current", "inactive_file", "active_file"};
constexpr CgroupMemoryFiles kMemoryV1{"memory.limit_in_bytes", "memory.usage_in_bytes",
                                      "total_inactive_file", "total_active_file"};

// The room left under one cgroup's limit, and the limit.
struct CgroupBound {
  uint64_t room = 0, limit = 0;
};

// The bound of the cgroup folder dir; nothing when it has no limit or its limit or usage
// cannot be read.
std::optional<CgroupBound> cgroup_bound(const std::string& dir, const CgroupMemoryFiles& f) {
  const std::optional<uint64_t> limit = cgroup_number(dir + "/" + f.limit);
  if (!limit || *limit >= kNoLimit) return std::nullopt;
  const std::optional<uint64_t> usage = cgroup_number(dir + "/" + f.usage);
  if (!usage) return std::nullopt;
  const uint64_t cache = cgroup_stat_sum(dir + "/memory.stat", {f.inactive_file, f.active_file});
  const uint64_t used = *usage - std::min(*usage, cache);
  return CgroupBound{*limit - std::min(*limit, used), *limit};
}

// The tightest memory bound of this process's cgroups, v2 and v1.
std::optional<CgroupBound> memory_cgroup_bound(const ProbeFiles& files) {
  return least_in_cgroups<CgroupBound>(
      files, "memory",
      [](const std::string& dir, bool v2) { return cgroup_bound(dir, v2 ? kMemoryV2 : kMemoryV1); },
      [](const CgroupBound& a, const CgroupBound& b) { return a.room < b.room; });
}

// The CPUs a quota of `quota` per `period` allows, rounded up and at least 1.
std::optional<uint64_t> quota_cpus(std::optional<uint64_t> quota, std::optional<uint64_t> period) {
  if (!quota || !period || *period == 0) return std::nullopt;
  return std::max<uint64_t>(1, *quota / *period + (*quota % *period != 0));
}

// The CPU quota of the cgroup folder dir in CPUs: v2 cpu.max "<quota> <period>" ("max"
// for none), v1 cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
std::optional<uint64_t> cpu_quota_in(const std::string& dir, bool v2) {
  if (!v2) return quota_cpus(cgroup_number(dir + "/cpu.cfs_quota_us"),
                             cgroup_number(dir + "/cpu.cfs_period_us"));
  const auto lines = file_lines(dir + "/cpu.max");
  if (!lines || lines->empty()) return std::nullopt;
  const char* p = lines->front().c_str();
  const std::optional<uint64_t> quota = read_u64(p);
  return quota_cpus(quota, read_u64(p));
}

}  // namespace

MemoryRoom memory_room(bool with_swap, const ProbeFiles& files) {
  MemoryRoom r;
  if (const auto avail = meminfo_kb(files.meminfo, "MemAvailable")) {
    uint64_t kb = *avail;
    if (with_swap)
      if (const auto swap = meminfo_kb(files.meminfo, "SwapFree")) kb = add_saturated(kb, *swap);
    r.known = true;
    r.bytes = kib_bytes(kb);
  }
  const auto take = [&r](uint64_t room, RoomBound bound, uint64_t limit) {
    if (r.known && room >= r.bytes) return;
    r = MemoryRoom{true, room, bound, limit};
  };
  if (const std::optional<CgroupBound> b = memory_cgroup_bound(files))
    take(b->room, RoomBound::cgroup, b->limit);
  if (const auto limit = resource_limit("Max address space", files)) {
    const uint64_t mapped = kib_bytes(meminfo_kb(files.status, "VmSize").value_or(0));
    const uint64_t left = *limit - std::min(*limit, mapped);
    take(left, RoomBound::address_space, *limit);
    r.address_limit = *limit;
    r.address_left = left;
  }
  return r;
}

std::optional<uint64_t> resource_limit(const std::string& name, const ProbeFiles& files) {
  const auto lines = file_lines(files.limits);
  if (!lines) return std::nullopt;
  for (const std::string& line : *lines) {
    if (line.compare(0, name.size(), name) != 0) continue;
    // The name, then the soft limit, the hard limit and the unit, blank-separated.
    const char* p = line.c_str() + name.size();
    if (*p != ' ') continue;
    return read_u64(p);  // nothing for "unlimited"
  }
  return std::nullopt;
}

unsigned cgroup_cpu_quota(const ProbeFiles& files) {
  const auto cpus = least_in_cgroups<uint64_t>(files, "cpu", cpu_quota_in);
  return cpus ? static_cast<unsigned>(std::min<uint64_t>(*cpus, 1u << 20)) : 0;
}

unsigned usable_cpus(const ProbeFiles& files) {
  unsigned cpus = static_cast<unsigned>(deflux::hardware_threads());
  const unsigned quota = cgroup_cpu_quota(files);
  if (quota != 0 && quota < cpus) cpus = quota;
  return cpus;
}

std::optional<uint64_t> cgroup_pids_limit(const ProbeFiles& files) {
  return least_in_cgroups<uint64_t>(files, "pids", [](const std::string& dir, bool) {
    return cgroup_number(dir + "/pids.max");
  });
}

int64_t room_mb(const MemoryRoom& room) {
  if (!room.known) return 0;
  return std::max<int64_t>(1, static_cast<int64_t>(room.bytes >> 20));
}

Residence process_residence(const char* status_path) {
  Residence r;
  const auto now = meminfo_kb(status_path, "VmRSS"), peak = meminfo_kb(status_path, "VmHWM");
  if (now) r.now = static_cast<double>(*now) * 1024.0;
  if (peak) r.peak = static_cast<double>(*peak) * 1024.0;
  return r;
}

bool is_gpu_choice(const std::string& compute) {
  return compute == "auto" || compute == "opencl" || compute == "vulkan" || compute == "metal";
}

namespace {

// The device id for nvidia-smi: n, or piece n of CUDA_VISIBLE_DEVICES when that
// piece is a plain index or UUID (letters, digits and '-' only).
std::string nvidia_device_id(int64_t n) {
  std::string id = std::to_string(n);
  const char* env = std::getenv("CUDA_VISIBLE_DEVICES");
  if (!env || !*env) return id;
  std::vector<std::string> pieces(1);
  for (const char* p = env; *p; ++p) {
    if (*p == ',')
      pieces.emplace_back();
    else if (!std::isspace(static_cast<unsigned char>(*p)))
      pieces.back() += *p;
  }
  std::vector<std::string> kept;
  for (auto& piece : pieces)
    if (!piece.empty()) kept.push_back(piece);
  if (n < 0 || n >= static_cast<int64_t>(kept.size())) return id;
  for (char c : kept[n])
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return id;
  return kept[n];
}

}  // namespace

int64_t probe_free_vram_mb(const std::string& compute, int32_t gpu_device) {
  if (!is_gpu_choice(compute)) return 0;
  const int64_t n = compute == "vulkan" ? -1 : gpu_device;
  const std::string id_arg = n >= 0 ? "--id=" + nvidia_device_id(n) : std::string();
  char cmd[256];
  const int len = std::snprintf(
      cmd, sizeof cmd,
      "nvidia-smi %s --query-gpu=memory.free --format=csv,noheader,nounits 2>/dev/null",
      id_arg.c_str());
  if (len < 0 || len >= static_cast<int>(sizeof cmd)) return 0;  // would not fit: skip the probe
  FILE* pipe = popen(cmd, "r");
  if (!pipe) return 0;
  int64_t vram = 0;
  char line[64];
  bool first = true;
  while (std::fgets(line, sizeof line, pipe)) {
    if (n >= 0 && !first) continue;  // drain the rest; only the first line counts
    first = false;
    long mb = 0;
    if (std::sscanf(line, "%ld", &mb) == 1 && mb > 0 && (vram == 0 || mb < vram)) vram = mb;
  }
  const int status = pclose(pipe);
  return status == 0 ? vram : 0;
}

PresetResult apply_lowmem_preset(RunSettings& s, EngineTuning& t, int64_t ram_mb, int64_t vram_mb,
                                 unsigned hw_threads) {
  PresetResult r;
  const bool gpu = is_gpu_choice(s.compute);
  const bool ram_tight = s.lowmem || (ram_mb >= 1 && ram_mb <= 14335);
  const bool vram_tight = gpu && (s.lowmem || (vram_mb >= 1 && vram_mb <= 12287));
  r.vram_known = gpu && vram_mb > 0;

  if (!s.patch_given) {
    if (r.vram_known && vram_mb <= 6143) {
      s.patch = {128, 128, 96};
      r.items.emplace_back("-P 128x128x96");
    } else if (ram_tight || vram_tight) {
      s.patch = {192, 192, 128};
      r.items.emplace_back("-P 192x192x128");
    }
  }
  if (ram_tight) {
    if (!s.no_arena_given) {
      t.use_arena = false;
      r.items.emplace_back("--no-arena");
    }
    if (!s.coreml_units_given && s.compute == "auto") {
      t.coreml_units = 3;
      r.items.emplace_back("--coreml-units cpu");
    }
  }
  if (vram_tight) {
    if (!s.workspace_given) {
      t.cudnn_max_workspace = 0;
      r.items.emplace_back("--cudnn-max-workspace 0");
    }
    if (!s.mem_limit_given) {
      t.gpu_mem_limit = 6442450944ull;
      r.items.emplace_back("--gpu-mem-limit 6G");
    }
  }
  // The one place where an automatic thread count becomes a number; the run passes
  // r.threads on to the sliding window and the engine.
  if (s.threads >= 1) {
    r.threads = s.threads;
  } else {
    const int32_t hw = hw_threads == 0 ? 4 : static_cast<int32_t>(hw_threads);
    if (ram_tight) {
      r.threads = hw < 8 ? hw : 8;
      if (!s.threads_given) r.items.emplace_back("-t cap=8 (auto-tight)");
    } else {
      r.threads = std::min(hw, MNN::kMaxThreadNumber);
    }
  }
  return r;
}

namespace {

// " under a memory cgroup limit of <n> MB" (or an address-space limit) when such a limit
// gives the room, else "".
std::string limit_note(const MemoryRoom& room) {
  if (room.bound == RoomBound::host) return "";
  return std::string(room.bound == RoomBound::cgroup ? " under a memory cgroup limit of "
                                                     : " under an address-space limit of ") +
         std::to_string(room.limit >> 20) + " MB";
}

}  // namespace

void print_preset_and_banner(const RunSettings& s, const EngineTuning& t, const PresetResult& p,
                             const MemoryRoom& ram, int64_t vram_mb, const MemoryRoom& ram_again) {
  if (!p.items.empty()) {
    const std::string vram = std::to_string(vram_mb);
    log_hint("lowmem preset applied (%s; RAM %ld MB%s%s%s%s):",
             s.lowmem ? "--lowmem requested" : "memory-tight host detected",
             static_cast<long>(room_mb(ram)), limit_note(ram).c_str(),
             p.vram_known ? ", VRAM " : "", p.vram_known ? vram.c_str() : "",
             p.vram_known ? " MB" : "");
    for (const auto& item : p.items) log_hint("  %s", item.c_str());
    log_hint("(override by passing the flags explicitly; see --help)");
  }
  log_tag("korvex", "v0.2.0 (Tirrel)  device=%s  threads=%d%s  format=%s%s%s%s%s%s%s",
          s.compute.c_str(), p.threads, s.threads < 1 ? " (auto)" : "", s.format.c_str(),
          s.tpm ? "  --tpm" : "", s.upsample ? "  --upsample" : "",
          t.use_arena ? "" : "  --no-arena", s.lowmem ? "  --lowmem" : "",
          s.cls == ClassSet::spm6 ? "  --classes spm" : "",
          s.shuffle && s.tpm ? "  --shuffle" : "");
  const int64_t ram_again_mb = room_mb(ram_again);
  if (t.use_arena && p.threads >= 16 && s.patch[0] >= 256 && s.patch[1] >= 256 &&
      s.patch[2] >= 192 && ram_again_mb >= 1 && ram_again_mb <= 20479) {
    log_hint("only %ld MB RAM available%s; default config may OOM. Consider:",
             static_cast<long>(ram_again_mb), limit_note(ram_again).c_str());
    log_hint("  --no-arena -t 8 -P 192x192x128   (peak ~6-8 GB)");
    log_hint("  --no-arena -t 4 -P 128x128x96    (peak ~3-4 GB)");
  }
}

}  // namespace velor
