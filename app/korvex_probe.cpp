// Host probes (available RAM, free GPU memory), the low-memory preset, the banner and the memory hint.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/korvex.h"
#include "app/velor_log.h"

namespace velor {

namespace {

// The kB value of the meminfo line "<key>: <n> kB"; -1 when the file or the line is missing.
long meminfo_kb(const char* meminfo_path, const char* key) {
  FILE* f = std::fopen(meminfo_path, "r");
  if (!f) return -1;
  const std::string pattern = std::string(key) + ": %ld kB";
  const size_t klen = std::strlen(key);
  char line[256];
  long result = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, klen) != 0 || line[klen] != ':') continue;
    long kb = 0;
    if (std::sscanf(line, pattern.c_str(), &kb) == 1) {
      result = kb;
      break;
    }
  }
  std::fclose(f);
  return result;
}

}  // namespace

int64_t available_ram_mb(const char* meminfo_path) {
  const long kb = meminfo_kb(meminfo_path, "MemAvailable");
  return kb < 0 ? 0 : kb / 1024;
}

int64_t available_memory_mb(const char* meminfo_path) {
  const long avail = meminfo_kb(meminfo_path, "MemAvailable");
  if (avail < 0) return 0;
  const long swap = meminfo_kb(meminfo_path, "SwapFree");
  return (avail + (swap > 0 ? swap : 0)) / 1024;
}

Residence process_residence(const char* status_path) {
  Residence r;
  const long now = meminfo_kb(status_path, "VmRSS"), peak = meminfo_kb(status_path, "VmHWM");
  if (now > 0) r.now = static_cast<double>(now) * 1024.0;
  if (peak > 0) r.peak = static_cast<double>(peak) * 1024.0;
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
      r.threads = hw < 32 ? hw : 32;
    }
  }
  return r;
}

void print_preset_and_banner(const RunSettings& s, const EngineTuning& t, const PresetResult& p,
                             int64_t ram_mb, int64_t vram_mb, int64_t ram_again_mb) {
  if (!p.items.empty()) {
    const std::string vram = std::to_string(vram_mb);
    log_hint("lowmem preset applied (%s; RAM %ld MB%s%s%s):",
             s.lowmem ? "--lowmem requested" : "memory-tight host detected",
             static_cast<long>(ram_mb), p.vram_known ? ", VRAM " : "",
             p.vram_known ? vram.c_str() : "", p.vram_known ? " MB" : "");
    for (const auto& item : p.items) log_hint("  %s", item.c_str());
    log_hint("(override by passing the flags explicitly; see --help)");
  }
  log_tag("korvex", "v0.2.0 (Tirrel)  device=%s  threads=%d%s  format=%s%s%s%s%s%s%s",
          s.compute.c_str(), p.threads, s.threads < 1 ? " (auto)" : "", s.format.c_str(),
          s.tpm ? "  --tpm" : "", s.upsample ? "  --upsample" : "",
          t.use_arena ? "" : "  --no-arena", s.lowmem ? "  --lowmem" : "",
          s.cls == ClassSet::spm6 ? "  --classes spm" : "",
          s.shuffle && s.tpm ? "  --shuffle" : "");
  if (t.use_arena && p.threads >= 16 && s.patch[0] >= 256 && s.patch[1] >= 256 &&
      s.patch[2] >= 192 && ram_again_mb >= 1 && ram_again_mb <= 20479) {
    log_hint("only %ld MB RAM available; default config may OOM. Consider:",
             static_cast<long>(ram_again_mb));
    log_hint("  --no-arena -t 8 -P 192x192x128   (peak ~6-8 GB)");
    log_hint("  --no-arena -t 4 -P 128x128x96    (peak ~3-4 GB)");
  }
}

}  // namespace velor
