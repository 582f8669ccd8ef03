// The korvex entry: command line, fatal handler and the run from input file to result file.
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/korvex.h"
#include "app/engine_mnn.h"
#include "app/korvex_output.h"
#include "app/preprocess.h"
#include "app/sliding.h"
#include "app/velor_log.h"
#include "app/weights.h"
#include "io/file_bytes.h"
#include "io/jnifti_io.h"
#include "io/nifti_io.h"
#include "io/output_target.h"
#include "io/signal_cleanup.h"
#include "io/temp_files.h"

namespace velor {

namespace {

// What the message of a run that runs out of memory or threads names; fixed before the
// run starts its threads, and the stage only ever points at a literal.
std::atomic<const char*> g_stage{"starting"};
std::string g_input;
std::string g_memory_limits = memory_limits_text(MemoryRoom{});
std::string g_thread_limits;

// True for a thread that could not be started: std::thread's error when the system has
// no thread (or memory for its stack) to give.
bool is_thread_start_failure(const std::exception& e) {
  const auto* error = dynamic_cast<const std::system_error*>(&e);
  return error && (error->code() == std::errc::resource_unavailable_try_again ||
                   error->code() == std::errc::not_enough_memory);
}

}  // namespace

void set_run_stage(const char* stage) { g_stage.store(stage); }

void set_run_limits(const std::string& input, const MemoryRoom& room) {
  g_input = input;
  g_memory_limits = memory_limits_text(room);
  g_thread_limits = thread_limits_text(room.address_limit,
                                       resource_limit("Max processes").value_or(0),
                                       cgroup_pids_limit().value_or(0));
}

std::string exhaustion_message(const std::exception& e) {
  const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
  const bool session = dynamic_cast<const HostMemoryExhausted*>(&e) != nullptr;
  const bool thread = is_thread_start_failure(e);
  if (!memory && !session && !thread) return "";
  const std::string where = std::string(" while ") + g_stage.load() +
                            (g_input.empty() ? "" : " on " + g_input);
  if (memory) return "memory ran out" + where + g_memory_limits;
  if (session) return std::string(e.what()) + " Memory ran out" + where + g_memory_limits + ".";
  return "threads ran out" + where + ": a thread could not be started (" +
         std::strerror(static_cast<const std::system_error&>(e).code().value()) + ")" + g_thread_limits;
}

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
      std::string exhausted;
      try {
        exhausted = exhaustion_message(ex);
      } catch (...) {
        // Not even the message fits: say it from what is already there.
        std::fprintf(stderr, "korvex: fatal: memory ran out while %s on %s%s\n", g_stage.load(),
                     g_input.c_str(), g_memory_limits.c_str());
        std::fflush(stderr);
        io::remove_live_temporaries();
        _exit(1);
      }
      std::fprintf(stderr, "korvex: fatal: %s\n", exhausted.empty() ? ex.what() : exhausted.c_str());
    } catch (...) {
      std::fputs("korvex: fatal: unknown exception\n", stderr);
    }
  }
  std::fflush(stderr);
  io::remove_live_temporaries();
  _exit(1);
}

namespace {

void print_write_notice(const char* line) { log_warn("%s", line); }

}  // namespace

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

// Where an option's value goes.
struct Target {
  RunSettings& s;
  EngineTuning& t;
};

// An option's value: the argument after it (empty for an option that takes none).
using Value = const std::string&;

constexpr ParseOutcome kGoOn{};

ParseOutcome set_compute(Value v, Target o) {
  o.s.compute = v == "trt" ? "tensorrt" : v;
  const std::string& c = o.s.compute;
  if (c != "auto" && c != "cpu" && c != "opencl" && c != "vulkan" && c != "metal")
    return reject("-c/--compute must be auto|cpu|opencl|vulkan|metal for the MNN backend "
                  "(got '%s')\n",
                  c);
  return kGoOn;
}

ParseOutcome set_spacing(Value v, Target o) {
  o.s.spacing = std::stof(v);
  if (std::isfinite(o.s.spacing) && o.s.spacing > 0.0f) return kGoOn;
  std::fprintf(stderr, "-u/--spacing must be a finite number > 0 (got '%g')\n",
               static_cast<double>(o.s.spacing));
  return {false, 2};
}

ParseOutcome set_classes(Value v, Target o) {
  if (v == "spm" || v == "SPM") {
    o.s.cls = ClassSet::spm6;
    o.s.out_channels = 6;
    o.s.num_classes = 18;
    return kGoOn;
  }
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (end == v.c_str() || errno == ERANGE || n < 1)
    return reject("--classes must be a positive integer or 'spm' (got '%s')\n", v);
  // A later -C replaces an earlier one entirely, the SPM merge included.
  o.s.cls = ClassSet::native;
  o.s.out_channels = n;
  o.s.num_classes = n;
  return kGoOn;
}

ParseOutcome set_temperature(Value v, Target o) {
  o.s.temperature = std::stof(v);
  const float g = 1.0f / o.s.temperature;
  if (std::isfinite(o.s.temperature) && o.s.temperature > 0.0f && std::isfinite(g)) return kGoOn;
  std::fprintf(stderr, "--tpm-t must be > 0 (got '%g')\n", static_cast<double>(o.s.temperature));
  return {false, 2};
}

ParseOutcome set_format(Value v, Target o) {
  if (v != "nii" && v != "jnii" && v != "bnii")
    return reject("-F/--format must be nii|jnii|bnii (got '%s')\n", v);
  o.s.format = v;
  o.s.format_given = true;
  return kGoOn;
}

ParseOutcome set_coreml_units(Value v, Target o) {
  if (v == "all") o.t.coreml_units = 0;
  else if (v == "cpune" || v == "ane") o.t.coreml_units = 1;
  else if (v == "cpugpu" || v == "gpu") o.t.coreml_units = 2;
  else if (v == "cpu") o.t.coreml_units = 3;
  else return reject("--coreml-units must be all|cpune|cpugpu|cpu (got '%s')\n", v);
  o.s.coreml_units_given = true;
  return kGoOn;
}

ParseOutcome set_arena_extend(Value v, Target o) {
  if (v == "same" || v == "kSameAsRequested") o.t.arena_extend_strategy = 1;
  else if (v == "power" || v == "kNextPowerOfTwo") o.t.arena_extend_strategy = 0;
  else return reject("--arena-extend must be power|same (got '%s')\n", v);
  return kGoOn;
}

ParseOutcome set_cudnn_algo(Value v, Target o) {
  if (v == "default" || v == "DEFAULT") o.t.cudnn_algo = "DEFAULT";
  else if (v == "heuristic" || v == "HEURISTIC") o.t.cudnn_algo = "HEURISTIC";
  else if (v == "exhaustive" || v == "EXHAUSTIVE") o.t.cudnn_algo = "EXHAUSTIVE";
  else return reject("--cudnn-algo must be default|heuristic|exhaustive (got '%s')\n", v);
  return kGoOn;
}

// How an option takes its value: not at all, always the next argument (whatever it
// looks like), or the next argument only when it is 0, 1, "false" or "true".
enum class Takes { nothing, value, optional_switch };

// One command-line option: its spellings and what it does with its value (empty
// for an option that takes none); a rejection ends the parse.
struct OptionSpec {
  const char* name;
  const char* alias;  // null when there is one spelling
  Takes takes;
  ParseOutcome (*apply)(Value value, Target o);
};

// Every option but -h and --list-gpu, which end the parse themselves.
const OptionSpec kOptions[] = {
    {"-i", "--input", Takes::value, [](Value v, Target o) { o.s.input = v; return kGoOn; }},
    {"-o", "--output", Takes::value, [](Value v, Target o) { o.s.output = v; return kGoOn; }},
    {"-M", "--models", Takes::value, [](Value v, Target o) { o.s.models = v; return kGoOn; }},
    {"-c", "--compute", Takes::value, set_compute},
    {"--trt-cache-dir", nullptr, Takes::value,
     [](Value v, Target o) { o.s.trt_cache_dir = v; return kGoOn; }},
    {"--coreml-units", nullptr, Takes::value, set_coreml_units},
    {"--coreml-cache-dir", nullptr, Takes::value,
     [](Value v, Target o) { o.t.coreml_cache_dir = v; return kGoOn; }},
    {"--coreml-static-shapes", nullptr, Takes::value,
     [](Value v, Target o) {
       o.t.coreml_static_shapes = !(v == "0" || v == "false");
       return kGoOn;
     }},
    {"-t", "--thread", Takes::value,
     [](Value v, Target o) {
       o.s.threads = std::stoi(v);
       o.s.threads_given = true;
       return kGoOn;
     }},
    {"-u", "--spacing", Takes::value, set_spacing},
    {"-C", "--classes", Takes::value, set_classes},
    {"-P", "--patch", Takes::value,
     [](Value v, Target o) {
       parse_patch(v, o.s.patch);
       o.s.patch_given = true;
       return kGoOn;
     }},
    {"--cudnn-max-workspace", nullptr, Takes::value,
     [](Value v, Target o) {
       o.t.cudnn_max_workspace = std::stoi(v);
       o.s.workspace_given = true;
       return kGoOn;
     }},
    {"--arena-extend", nullptr, Takes::value, set_arena_extend},
    {"--cudnn-algo", nullptr, Takes::value, set_cudnn_algo},
    {"--no-arena", nullptr, Takes::nothing,
     [](Value, Target o) {
       o.t.use_arena = false;
       o.s.no_arena_given = true;
       return kGoOn;
     }},
    {"--shuffle", nullptr, Takes::nothing,
     [](Value, Target o) { o.s.shuffle = true; return kGoOn; }},
    {"--upsample", nullptr, Takes::nothing,
     [](Value, Target o) { o.s.upsample = true; return kGoOn; }},
    {"--lowmem", nullptr, Takes::nothing, [](Value, Target o) { o.s.lowmem = true; return kGoOn; }},
    {"-G", "--gpu", Takes::value, [](Value v, Target o) { o.s.gpu_choice = v; return kGoOn; }},
    {"--mnn-fp16", nullptr, Takes::nothing,
     [](Value, Target o) { o.t.mnn_fp16 = true; return kGoOn; }},
    {"--mnn-buffer", nullptr, Takes::nothing,
     [](Value, Target o) { o.t.mnn_buffer = true; return kGoOn; }},
    {"--mnn-image", nullptr, Takes::nothing,
     [](Value, Target o) { o.t.mnn_buffer = false; return kGoOn; }},
    {"-F", "--format", Takes::value, set_format},
    {"--tpm", nullptr, Takes::optional_switch,
     [](Value v, Target o) {
       o.s.tpm = !(v == "0" || v == "false");
       return kGoOn;
     }},
    {"--tpm-t", nullptr, Takes::value, set_temperature},
    {"--gpu-mem-limit", nullptr, Takes::value,
     [](Value v, Target o) {
       o.t.gpu_mem_limit = parse_mem_limit(v);
       o.s.mem_limit_given = true;
       return kGoOn;
     }},
    {"-v", "--verbose", Takes::nothing, [](Value, Target o) { o.s.verbose = true; return kGoOn; }},
    {"-q", "--quiet", Takes::nothing, [](Value, Target o) { o.s.verbose = false; return kGoOn; }},
};

const OptionSpec* find_option(const std::string& arg) {
  for (const OptionSpec& spec : kOptions)
    if (arg == spec.name || (spec.alias && arg == spec.alias)) return &spec;
  return nullptr;
}

}  // namespace

ParseOutcome parse_command_line(int argc, char** argv, RunSettings& s, EngineTuning& t) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      print_help(argv[0]);
      return {false, 0};
    }
    if (a == "--list-gpu" || a == "-L") {
      std::fputs(format_device_list(enumerate_opencl_devices()).c_str(), stdout);
      return {false, 0};
    }
    const OptionSpec* spec = find_option(a);
    if (!spec) {
      std::fprintf(stderr, "unknown option: %s\n", a.c_str());
      print_help(argv[0]);
      return {false, 2};
    }
    std::string value;
    if (spec->takes == Takes::value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s requires an argument\n", a.c_str());
        return {false, 2};
      }
      value = argv[++i];
    } else if (spec->takes == Takes::optional_switch && i + 1 < argc) {
      const std::string next = argv[i + 1];
      if (next == "0" || next == "false" || next == "1" || next == "true") value = argv[++i];
    }
    const ParseOutcome step = spec->apply(value, Target{s, t});
    if (!step.proceed) return step;
  }
  return validate(s);
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Steps from reading the input to writing the result; returns the exit status.
int run_segmentation(const RunSettings& s, const EngineTuning& t, int32_t threads,
                     std::vector<std::string> models, const MemoryRoom& room) {
  const auto start = std::chrono::steady_clock::now();
  log_tag("input", "%s", s.input.c_str());
  set_run_limits(s.input, room);
  // An output that cannot be written is refused now, not after the whole run.
  set_run_stage("checking the output");
  io::check_output_writable(s.output);
  const bool jnifti_in = ends_with_nocase(s.input, ".jnii") || ends_with_nocase(s.input, ".bnii");
  // The declared grid is checked before the reader allocates anything of its size.
  // The stacks counted are those of the threads the read and the rest of the run start.
  const DeclaredGridCheck fits = [&](const DeclaredGrid& d) {
    const std::array<int64_t, 3> grid{d.nz, d.ny, d.nx};
    const ThreadStacks stacks = run_thread_stacks(threads, s, declared_run_grids(s, grid, d.spacing),
                                                  d.compressed, d.decoded);
    check_input_fits(s.input, s, grid, d.spacing, beside_stacks(room, stacks));
  };
  set_run_stage("reading the input");
  NiftiImage image =
      jnifti_in ? load_jnifti_ras(s.input, fits) : load_nifti_ras(s.input, fits);
  if (!image.warning.empty()) log_warn("%s", image.warning.c_str());
  {
    AssembledOutput out;
    const EngineKind engines{EngineFactory(make_engine), ModelPlanner(plan_model), backend_name()};
    if (!segment_image(image, s, t, threads, std::move(models), engines, room, out))
      return 3;
    set_run_stage("writing the output");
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

namespace {

// Plans every fold for the patch, so that a network that does not fit the run is
// refused before the first tile; returns the host bytes of the largest fold's engine.
double plan_folds(const std::vector<std::string>& models, const RunSettings& s,
                  const EngineTuning& t, int32_t threads, const ModelPlanner& plan) {
  double largest = 0.0;
  for (size_t f = 0; f < models.size(); ++f) {
    const ModelPlan p = plan(models[f], s.patch, threads, s.compute, t);
    check_fold_classes(f, models[f], p.classes, s.num_classes);
    largest = std::max(largest, p.host_bytes);
  }
  return largest;
}

}  // namespace

bool segment_image(NiftiImage& image, const RunSettings& s, const EngineTuning& t,
                   int32_t threads, std::vector<std::string> models, const EngineKind& engines,
                   const MemoryRoom& room, AssembledOutput& out) {
  log_cont("canon shape (Z,Y,X) (%ld,%ld,%ld)  voxel size (X,Y,Z) (%.3f,%.3f,%.3f) mm",
           static_cast<long>(image.vol.nz), static_cast<long>(image.vol.ny),
           static_cast<long>(image.vol.nx), static_cast<double>(image.spacing[0]),
           static_cast<double>(image.spacing[1]), static_cast<double>(image.spacing[2]));

  set_run_stage("finding the head box");
  const CropBox box = find_nonzero_box(image.vol);
  RunGrids grids = declared_run_grids(s, {image.vol.nz, image.vol.ny, image.vol.nx}, image.spacing);
  for (int a = 0; a < 3; ++a) grids.crop[a] = box.bbox[a].hi - box.bbox[a].lo;
  log_tag("crop", "nonzero bbox (Z,Y,X) (%ld,%ld,%ld)", static_cast<long>(grids.crop[0]),
          static_cast<long>(grids.crop[1]), static_cast<long>(grids.crop[2]));
  // An empty image crops to the whole grid; the run goes on, but says what it is worth.
  if (box.empty)
    log_warn("%s has no non-zero voxel; the result carries no information", s.input.c_str());
  const float sp = s.spacing;
  const std::array<float, 3> spacing{image.spacing[2], image.spacing[1], image.spacing[0]};
  grids.net = compute_new_shape(grids.crop, spacing, {sp, sp, sp});
  log_tag("resample", "(Z,Y,X) (%ld,%ld,%ld) @ %.3f mm", static_cast<long>(grids.net[0]),
          static_cast<long>(grids.net[1]), static_cast<long>(grids.net[2]),
          static_cast<double>(sp));

  set_run_stage("looking up the model");
  try {
    for (auto& token : models) token = resolve_model_path(token, s.verbose, WeightVariant::mnn_n3d);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvex: %s\n", e.what());
    return false;
  }
  set_run_stage("planning the network");
  const double engine_bytes = plan_folds(models, s, t, threads, engines.plan);
  // The planning sessions are gone: their freed memory goes back before the run grows.
  // What stays resident besides the image (the program, its libraries, a device's
  // driver the planning loaded) is the run's floor.
  malloc_trim(0);
  const Residence resident = process_residence();
  const double image_bytes = sizeof(float) * static_cast<double>(image.vol.data.size());
  const double need = std::max(
      resident.peak,
      estimate_run_bytes(s, grids, engine_bytes, std::max(0.0, resident.now - image_bytes)));
  log_tag("memory", "estimated peak %.1f MB (engine %.1f MB)", need / 1048576.0,
          engine_bytes / 1048576.0);
  check_run_fits(s.input, s, grids, need, beside_stacks(room, run_thread_stacks(threads, s, grids)));

  set_run_stage("cropping and resampling the input");
  CropResult crop = crop_to_box(image.vol, box);
  // The crop holds every voxel the run reads; the image keeps its grid and geometry for
  // the output.
  std::vector<float>().swap(image.vol.data);
  zscore_inplace(crop.vol);
  Volume net_in = resample_cubic(crop.vol, grids.net[0], grids.net[1], grids.net[2]);
  crop.vol = Volume();  // the box is kept for the paste

  set_run_stage("running the network");
  LogitTensor scores;
  try {
    scores = sliding_window(engines.make, engines.name, net_in, models, s.patch, s.num_classes,
                            threads, 0.5f, s.verbose, s.compute, s.trt_cache_dir, t);
  } catch (const NonFiniteScores& e) {
    throw std::runtime_error(s.input + ": " + e.what());
  }
  net_in = Volume();
  malloc_trim(0);  // likewise the engines' memory, before the output is assembled
  set_run_stage("assembling the output");
  out = assemble_output(image, crop.bbox, std::move(scores), output_spec(s));
  return true;
}

int korvex_main(int argc, char** argv) {
  std::set_terminate(fatal_terminate_handler);
  // From the start: a closed log pipe never ends the run, and a signal that ends it removes its temporaries.
  io::install_signal_cleanup();
  io::set_write_notice(print_write_notice);
  setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 0);
  // Under an address-space limit every thread's own heap would reserve 64 MiB of it: the
  // threads share one instead, so that a thread costs its stack only.
  if (resource_limit("Max address space")) mallopt(M_ARENA_MAX, 1);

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

  // The preset weighs the memory without swap; the refusals count free swap too, and the
  // stacks of the threads the run will start where the address space binds. All are
  // bounded by the memory cgroup's limit and the address-space limit.
  const MemoryRoom ram = memory_room(false);
  const int64_t vram = probe_free_vram_mb(s.compute, t.gpu_device);
  const PresetResult preset = apply_lowmem_preset(s, t, room_mb(ram), vram, usable_cpus());
  print_preset_and_banner(s, t, preset, ram, vram, memory_room(false));

  std::string model_text = s.models;
  if (model_text.empty()) {
    model_text = "fold_0_fp32.mnn";
    log_tag("models",
            "-M/--models not given; defaulting to single-fold fold_0_fp32.mnn "
            "(auto-downloaded if missing).");
  }
  return run_segmentation(s, t, preset.threads, split_model_tokens(model_text),
                          memory_room(true));
}

}  // namespace velor
