// The korvex entry: command line, fatal handler and the run from input file to result file.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/korvex.h"
#include "app/korvex_output.h"
#include "app/preprocess.h"
#include "app/sliding.h"
#include "app/velor_log.h"
#include "app/weights.h"
#include "io/jnifti_io.h"
#include "io/nifti_io.h"

namespace velor {

void fatal_terminate_handler() {
  // The inference library prints its own diagnostics on standard output; keep
  // them when it is a pipe or a file, ahead of the fatal line so that a log of
  // both streams reads in order, but never wait on a lock held elsewhere.
  if (ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "korvex: fatal: %s\n", ex.what());
    } catch (...) {
      std::fputs("korvex: fatal: unknown exception\n", stderr);
    }
  }
  std::fflush(stderr);
  _exit(1);
}

bool ends_with_nocase(const std::string& path, const std::string& suffix) {
  if (path.size() < suffix.size()) return false;
  const size_t off = path.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(path[off + i]) != lower(suffix[i])) return false;
  }
  return true;
}

std::string output_format(const std::string& output) {
  if (ends_with_nocase(output, ".jnii")) return "jnii";
  if (ends_with_nocase(output, ".bnii")) return "bnii";
  return "nii";
}

std::vector<std::string> split_model_tokens(const std::string& text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    if (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '9')
      tokens.push_back("fold_" + piece + "_fp32.mnn");
    else if (!piece.empty())
      tokens.push_back(piece);
    start = end + 1;
  }
  return tokens;
}

namespace {

ParseOutcome reject(const char* fmt, const std::string& value) {
  std::fprintf(stderr, fmt, value.c_str());
  return {false, 2};
}

// Reads "ZxYxX" with stream rules: a failed field becomes 0, later fields keep theirs.
void parse_patch(const std::string& text, std::array<int64_t, 3>& patch) {
  std::istringstream in(text);
  char sep = 0;
  if (!(in >> patch[0])) return;
  if (!(in >> sep)) return;
  if (!(in >> patch[1])) return;
  if (!(in >> sep)) return;
  in >> patch[2];
}

uint64_t parse_mem_limit(std::string text) {
  uint64_t mult = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': mult = 1024ull; break;
      case 'M': case 'm': mult = 1048576ull; break;
      case 'G': case 'g': mult = 1073741824ull; break;
      default: break;
    }
    if (mult != 1) text.pop_back();
  }
  return std::stoull(text) * mult;
}

// Checks that span several options; run once the whole command line is read.
ParseOutcome validate(const RunSettings& s) {
  if (s.cls == ClassSet::spm6 && s.num_classes < 6) {
    std::fprintf(stderr, "--classes spm needs at least 6 network classes (got '%ld')\n",
                 static_cast<long>(s.num_classes));
    return {false, 2};
  }
  if (!s.tpm && s.cls == ClassSet::native && s.num_classes > 256) {
    std::fprintf(stderr,
                 "--classes must be at most 256 for a label map; use --tpm for more (got '%ld')\n",
                 static_cast<long>(s.num_classes));
    return {false, 2};
  }
  bool ok = s.patch[0] >= 1 && s.patch[1] >= 1 && s.patch[2] >= 1;
  if (ok) {
    const int64_t limit = 2147483647;
    int64_t total = std::max<int64_t>(s.num_classes, 1);
    for (int64_t p : s.patch) {
      if (total > limit / p) {
        ok = false;
        break;
      }
      total *= p;
    }
  }
  if (!ok && !s.patch_given) {
    // The default patch is fine by itself: it is the class count that does not fit.
    std::fprintf(stderr,
                 "--classes %ld is too many for the patch %ldx%ldx%ld in use (Z*Y*X*classes "
                 "must be <= 2147483647); -P/--patch can lower the patch\n",
                 static_cast<long>(s.num_classes), static_cast<long>(s.patch[0]),
                 static_cast<long>(s.patch[1]), static_cast<long>(s.patch[2]));
    return {false, 2};
  }
  if (!ok) {
    std::fprintf(stderr,
                 "-P/--patch must be ZxYxX with every size >= 1 and Z*Y*X*classes <= 2147483647 "
                 "(got '%ldx%ldx%ld')\n",
                 static_cast<long>(s.patch[0]), static_cast<long>(s.patch[1]),
                 static_cast<long>(s.patch[2]));
    return {false, 2};
  }
  return {};
}

}  // namespace

ParseOutcome parse_command_line(int argc, char** argv, RunSettings& s, EngineTuning& t) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto is = [&a](const char* x, const char* y = nullptr) {
      return a == x || (y && a == y);
    };
    bool missing = false;
    // The next argument as this option's value, whatever it looks like.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        missing = true;
        return std::string();
      }
      return argv[++i];
    };
#define KORVEX_VALUE(name)                                          \
  const std::string name = value();                                 \
  if (missing) {                                                    \
    std::fprintf(stderr, "%s requires an argument\n", a.c_str());   \
    return {false, 2};                                              \
  }

    if (is("-h", "--help")) {
      print_help(argv[0]);
      return {false, 0};
    } else if (is("--list-gpu", "-L")) {
      std::fputs(format_device_list(enumerate_opencl_devices()).c_str(), stdout);
      return {false, 0};
    } else if (is("-i", "--input")) {
      KORVEX_VALUE(v) s.input = v;
    } else if (is("-o", "--output")) {
      KORVEX_VALUE(v) s.output = v;
    } else if (is("-M", "--models")) {
      KORVEX_VALUE(v) s.models = v;
    } else if (is("-c", "--compute")) {
      KORVEX_VALUE(v) s.compute = v == "trt" ? "tensorrt" : v;
      if (s.compute != "auto" && s.compute != "cpu" && s.compute != "opencl" &&
          s.compute != "vulkan" && s.compute != "metal")
        return reject("-c/--compute must be auto|cpu|opencl|vulkan|metal for the MNN backend "
                      "(got '%s')\n",
                      s.compute);
    } else if (is("--trt-cache-dir")) {
      KORVEX_VALUE(v) s.trt_cache_dir = v;
    } else if (is("--coreml-units")) {
      KORVEX_VALUE(v)
      if (v == "all") t.coreml_units = 0;
      else if (v == "cpune" || v == "ane") t.coreml_units = 1;
      else if (v == "cpugpu" || v == "gpu") t.coreml_units = 2;
      else if (v == "cpu") t.coreml_units = 3;
      else return reject("--coreml-units must be all|cpune|cpugpu|cpu (got '%s')\n", v);
      s.coreml_units_given = true;
    } else if (is("--coreml-cache-dir")) {
      KORVEX_VALUE(v) t.coreml_cache_dir = v;
    } else if (is("--coreml-static-shapes")) {
      KORVEX_VALUE(v) t.coreml_static_shapes = !(v == "0" || v == "false");
    } else if (is("-t", "--thread")) {
      KORVEX_VALUE(v) s.threads = std::stoi(v);
      s.threads_given = true;
    } else if (is("-u", "--spacing")) {
      KORVEX_VALUE(v) s.spacing = std::stof(v);
      if (!(std::isfinite(s.spacing) && s.spacing > 0.0f)) {
        std::fprintf(stderr, "-u/--spacing must be a finite number > 0 (got '%g')\n",
                     static_cast<double>(s.spacing));
        return {false, 2};
      }
    } else if (is("-C", "--classes")) {
      KORVEX_VALUE(v)
      if (v == "spm" || v == "SPM") {
        s.cls = ClassSet::spm6;
        s.out_channels = 6;
        s.num_classes = 18;
      } else {
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(v.c_str(), &end, 10);
        if (end == v.c_str() || errno == ERANGE || n < 1)
          return reject("--classes must be a positive integer or 'spm' (got '%s')\n", v);
        s.out_channels = n;
        s.num_classes = n;
      }
    } else if (is("-P", "--patch")) {
      KORVEX_VALUE(v) parse_patch(v, s.patch);
      s.patch_given = true;
    } else if (is("--cudnn-max-workspace")) {
      KORVEX_VALUE(v) t.cudnn_max_workspace = std::stoi(v);
      s.workspace_given = true;
    } else if (is("--arena-extend")) {
      KORVEX_VALUE(v)
      if (v == "same" || v == "kSameAsRequested") t.arena_extend_strategy = 1;
      else if (v == "power" || v == "kNextPowerOfTwo") t.arena_extend_strategy = 0;
      else return reject("--arena-extend must be power|same (got '%s')\n", v);
    } else if (is("--cudnn-algo")) {
      KORVEX_VALUE(v)
      if (v == "default" || v == "DEFAULT") t.cudnn_algo = "DEFAULT";
      else if (v == "heuristic" || v == "HEURISTIC") t.cudnn_algo = "HEURISTIC";
      else if (v == "exhaustive" || v == "EXHAUSTIVE") t.cudnn_algo = "EXHAUSTIVE";
      else return reject("--cudnn-algo must be default|heuristic|exhaustive (got '%s')\n", v);
    } else if (is("--no-arena")) {
      t.use_arena = false;
      s.no_arena_given = true;
    } else if (is("--shuffle")) {
      s.shuffle = true;
    } else if (is("--upsample")) {
      s.upsample = true;
    } else if (is("--lowmem")) {
      s.lowmem = true;
    } else if (is("-G", "--gpu")) {
      KORVEX_VALUE(v) s.gpu_choice = v;
    } else if (is("--mnn-fp16")) {
      t.mnn_fp16 = true;
    } else if (is("--mnn-buffer")) {
      t.mnn_buffer = true;
    } else if (is("--mnn-image")) {
      t.mnn_buffer = false;
    } else if (is("-F", "--format")) {
      KORVEX_VALUE(v)
      if (v != "nii" && v != "jnii" && v != "bnii")
        return reject("-F/--format must be nii|jnii|bnii (got '%s')\n", v);
      s.format = v;
      s.format_given = true;
    } else if (is("--tpm")) {
      s.tpm = true;
      if (i + 1 < argc) {
        const std::string next = argv[i + 1];
        if (next == "0" || next == "false") {
          s.tpm = false;
          ++i;
        } else if (next == "1" || next == "true") {
          ++i;
        }
      }
    } else if (is("--tpm-t")) {
      KORVEX_VALUE(v) s.temperature = std::stof(v);
      const float g = 1.0f / s.temperature;
      if (!(std::isfinite(s.temperature) && s.temperature > 0.0f && std::isfinite(g))) {
        std::fprintf(stderr, "--tpm-t must be > 0 (got '%g')\n",
                     static_cast<double>(s.temperature));
        return {false, 2};
      }
    } else if (is("--gpu-mem-limit")) {
      KORVEX_VALUE(v) t.gpu_mem_limit = parse_mem_limit(v);
      s.mem_limit_given = true;
    } else if (is("-v", "--verbose")) {
      s.verbose = true;
    } else if (is("-q", "--quiet")) {
      s.verbose = false;
    } else {
      std::fprintf(stderr, "unknown option: %s\n", a.c_str());
      print_help(argv[0]);
      return {false, 2};
    }
#undef KORVEX_VALUE
  }
  return validate(s);
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Steps from reading the input to writing the result; returns the exit status.
int run_segmentation(const RunSettings& s, const EngineTuning& t, int32_t threads,
                     std::vector<std::string> models) {
  const auto start = std::chrono::steady_clock::now();
  log_tag("input", "%s", s.input.c_str());
  const bool jnifti_in = ends_with_nocase(s.input, ".jnii") || ends_with_nocase(s.input, ".bnii");
  // The declared grid is checked before the reader allocates anything of its size.
  const int64_t available = available_memory_mb();
  const DeclaredGridCheck fits = [&](int64_t nz, int64_t ny, int64_t nx,
                                     const std::array<float, 3>& spacing) {
    check_input_fits(s.input, s, {nz, ny, nx}, spacing, available);
  };
  const NiftiImage image =
      jnifti_in ? load_jnifti_ras(s.input, fits) : load_nifti_ras(s.input, fits);
  {
    AssembledOutput out;
    if (!segment_image(image, s, t, threads, std::move(models), EngineFactory(make_engine),
                       backend_name(), out))
      return 3;
    write_output(s.output, s.format, out.upsampled ? out.grid : image, out, output_spec(s),
                 s.shuffle);
  }
  log_tag("saved", "%s  in %.1fs", s.output.c_str(), seconds_since(start));
  return 0;
}

}  // namespace

OutputSpec output_spec(const RunSettings& s) {
  OutputSpec spec;
  spec.classes = s.num_classes;
  spec.channels = s.out_channels;
  spec.cls = s.cls;
  spec.tpm = s.tpm;
  spec.temperature = s.temperature;
  spec.spacing = s.spacing;
  spec.upsample = s.upsample;
  return spec;
}

bool segment_image(const NiftiImage& image, const RunSettings& s, const EngineTuning& t,
                   int32_t threads, std::vector<std::string> models, const EngineFactory& factory,
                   const char* backend, AssembledOutput& out) {
  log_cont("canon shape (Z,Y,X) (%ld,%ld,%ld)  voxel size (X,Y,Z) (%.3f,%.3f,%.3f) mm",
           static_cast<long>(image.vol.nz), static_cast<long>(image.vol.ny),
           static_cast<long>(image.vol.nx), static_cast<double>(image.spacing[0]),
           static_cast<double>(image.spacing[1]), static_cast<double>(image.spacing[2]));

  CropResult crop = crop_to_nonzero(image.vol);
  log_tag("crop", "nonzero bbox (Z,Y,X) (%ld,%ld,%ld)", static_cast<long>(crop.vol.nz),
          static_cast<long>(crop.vol.ny), static_cast<long>(crop.vol.nx));
  // An empty image crops to the whole grid; the run goes on, but says what it is worth.
  if (crop.empty)
    log_warn("%s has no non-zero voxel; the result carries no information", s.input.c_str());
  zscore_inplace(crop.vol);
  const float sp = s.spacing;
  const std::array<int64_t, 3> shape = compute_new_shape(
      {crop.vol.nz, crop.vol.ny, crop.vol.nx},
      {image.spacing[2], image.spacing[1], image.spacing[0]}, {sp, sp, sp});
  log_tag("resample", "(Z,Y,X) (%ld,%ld,%ld) @ %.3f mm", static_cast<long>(shape[0]),
          static_cast<long>(shape[1]), static_cast<long>(shape[2]), static_cast<double>(sp));
  Volume net_in = resample_cubic(crop.vol, shape[0], shape[1], shape[2]);
  crop.vol = Volume();  // the box is kept for the paste

  try {
    for (auto& token : models) token = resolve_model_path(token, s.verbose, WeightVariant::mnn_n3d);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvex: %s\n", e.what());
    return false;
  }

  LogitTensor scores = sliding_window(factory, backend, net_in, models, s.patch, s.num_classes,
                                      threads, 0.5f, s.verbose, s.compute, s.trt_cache_dir, t);
  net_in = Volume();
  out = assemble_output(image, crop.bbox, std::move(scores), output_spec(s));
  return true;
}

int korvex_main(int argc, char** argv) {
  std::set_terminate(fatal_terminate_handler);
  setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 0);

  RunSettings s;
  EngineTuning t;
  const ParseOutcome parsed = parse_command_line(argc, argv, s, t);
  if (!parsed.proceed) return parsed.status;
  set_verbose(s.verbose);
  if (!s.gpu_choice.empty()) resolve_gpu_choice(s.gpu_choice, s.compute, t);
  if (s.input.empty() || s.output.empty()) {
    print_help(argv[0]);
    return 2;
  }
  if (!s.format_given) s.format = output_format(s.output);

  const int64_t ram = available_ram_mb();
  const int64_t vram = probe_free_vram_mb(s.compute, t.gpu_device);
  const PresetResult preset =
      apply_lowmem_preset(s, t, ram, vram, std::thread::hardware_concurrency());
  print_preset_and_banner(s, t, preset, ram, vram, available_ram_mb());

  std::string model_text = s.models;
  if (model_text.empty()) {
    model_text = "fold_0_fp32.mnn";
    log_tag("models",
            "-M/--models not given; defaulting to single-fold fold_0_fp32.mnn "
            "(auto-downloaded if missing).");
  }
  return run_segmentation(s, t, preset.threads, split_model_tokens(model_text));
}

}  // namespace velor
