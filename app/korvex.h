// Entry points of the korvex driver: command line, the run, host probes, device list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/korvex_output.h"
#include "app/settings.h"
#include "app/sliding.h"
#include "io/records.h"

namespace velor {

// Outcome of reading the command line: go on with the run, or end with status.
struct ParseOutcome {
  bool proceed = true;
  int status = 0;
};

// Reads argv into the settings; prints help, the device list and rejection
// messages itself. Number conversion failures throw (std::invalid_argument /
// std::out_of_range named after the conversion).
ParseOutcome parse_command_line(int argc, char** argv, RunSettings& s, EngineTuning& t);

// Prints the help text on standard error with prog in place of the program name.
void print_help(const char* prog);

// Model tokens of an -M text: split at ',', empty pieces dropped, a single digit
// d becoming "fold_<d>_fp32.mnn".
std::vector<std::string> split_model_tokens(const std::string& text);

// The output format an output name implies without -F: "jnii" or "bnii" by its
// ending (any case), else "nii".
std::string output_format(const std::string& output);

// True when path ends in suffix, letters compared after lower-casing (C locale).
bool ends_with_nocase(const std::string& path, const std::string& suffix);

// The output settings of a run.
OutputSpec output_spec(const RunSettings& s);

// How a run builds and plans the engine of each fold, and the engine kind's name in
// the log.
struct EngineKind {
  EngineFactory make;
  ModelPlanner plan;
  const char* name = "";
};

struct MemoryRoom;  // with the host probes below

// The run on a loaded image, from the crop to the assembled output, with the engines
// of `engines`: every fold is planned (its class count checked) and the run's peak
// estimated and checked against the room (when known) once the head box is known,
// before the crop and the network input are made. Once the crop is made the image's
// voxels are released (its grid and geometry stay, for the output). False when a model
// token could not be resolved (the message is printed).
bool segment_image(NiftiImage& image, const RunSettings& s, const EngineTuning& t,
                   int32_t threads, std::vector<std::string> models, const EngineKind& engines,
                   const MemoryRoom& room, AssembledOutput& out);

// The whole korvex process after main; returns the exit status.
int korvex_main(int argc, char** argv);

// Prints "korvex: fatal: <what>", flushes both streams and ends with status 1. <what> is
// exhaustion_message() for memory or threads that ran out, else the exception's message.
[[noreturn]] void fatal_terminate_handler();

// ---- a run that runs out of memory or threads ----

// Names what the run is doing now ("reading the input", ...), for the message of a run
// that runs out of memory or threads.
void set_run_stage(const char* stage);

// Fixes, as the run starts, what that message names: the input, and the limits that apply
// (those of the room the run was given, the process count and the cgroup's pids).
void set_run_limits(const std::string& input, const MemoryRoom& room);

// The message for a failure that is memory or threads running out (std::bad_alloc,
// HostMemoryExhausted, a thread that could not be started): what ran out, in which stage,
// on which input, and the limits that apply; empty for any other failure.
std::string exhaustion_message(const std::exception& e);

// ---- host probes and the low-memory preset ----

// Where the host probes read; tests point them at faked files.
struct ProbeFiles {
  std::string meminfo = "/proc/meminfo";
  std::string cgroup = "/proc/self/cgroup";        // this process's cgroups
  std::string mountinfo = "/proc/self/mountinfo";  // where the cgroup hierarchies are mounted
  std::string limits = "/proc/self/limits";        // this process's resource limits
  std::string status = "/proc/self/status";        // its address space (VmSize) and residence
};

// What gives a room its figure.
enum class RoomBound {
  host,           // MemAvailable (and free swap)
  cgroup,         // a memory cgroup's limit
  address_space,  // this process's address-space limit (RLIMIT_AS, ulimit -v)
};

// The threads a run starts beside its main thread, and the address space their stacks
// map without making it resident.
struct ThreadStacks {
  int32_t threads = 0;      // the run's thread count (-t or its automatic value)
  int64_t workers = 0;      // the inference library's workers and the accumulation's
  int64_t team = 0;         // the OpenMP team's threads beside the main one
  int64_t compressing = 0;  // the compression library's beside its calling thread
  uint64_t stack = 0;       // a thread's stack: the default, which ulimit -s sets
  uint64_t team_stack = 0;  // an OpenMP team thread's: OMP_STACKSIZE when set, else the default
  // The stacks alive at once at the run's busiest, each with its guard page: the team
  // beside the workers while the network runs, or beside the compressing threads while
  // the input is read or the output written.
  uint64_t bytes() const;
};

// The memory this process may still take before the kernel ends it or refuses it.
struct MemoryRoom {
  bool known = false;               // false when no bound is reported: nothing is refused
  uint64_t bytes = 0;               // the least of the bounds reported (0 is a real figure)
  RoomBound bound = RoomBound::host;  // what gives that least
  uint64_t limit = 0;               // the cgroup's or the address-space limit, when one binds
  uint64_t address_limit = 0;       // the address-space limit when one is set, binding or not
  uint64_t address_left = 0;        // what that limit left beside the address space mapped
  ThreadStacks stacks{};            // the threads' stacks set aside from address_left
};

// The least of MemAvailable (plus SwapFree when with_swap), the room left under the
// memory cgroup limits of this process's cgroup and of its ancestors that are visible
// (cgroup v2 memory.max less memory.current, v1 memory.limit_in_bytes less
// memory.usage_in_bytes; the file cache of memory.stat, active and inactive, counts as
// room, since the kernel reclaims it before it ends anything), and the room the soft
// address-space limit leaves beside the process's current address space (VmSize). No
// stacks are set aside yet (beside_stacks). A missing or unreadable meminfo line, limit
// or cgroup file, "max", "unlimited" and the v1 value for no limit give no bound.
// Figures saturate at 2^64 - 1 bytes.
MemoryRoom memory_room(bool with_swap, const ProbeFiles& files = {});

// The room of `room` (as memory_room gives it, with no stacks set aside) once the address
// space of `stacks` is set aside under the address-space limit: that bound is lowered by
// them and may become the least.
MemoryRoom beside_stacks(const MemoryRoom& room, const ThreadStacks& stacks);

// The soft limit of the /proc/<pid>/limits line that begins with `name` ("Max address
// space", "Max processes", "Max stack size"); nothing when it is missing or "unlimited".
std::optional<uint64_t> resource_limit(const std::string& name, const ProbeFiles& files = {});

// The CPUs this process may run on: the CPUs of its affinity mask (the hardware thread
// count when the mask cannot be read), and no more than the CPU quota of its cgroup and
// of its visible ancestors allows (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us), rounded up; at least 1.
unsigned usable_cpus(const ProbeFiles& files = {});

// The CPU count the quotas of this process's cgroups allow (rounded up, at least 1), or
// 0 when none is set or readable.
unsigned cgroup_cpu_quota(const ProbeFiles& files = {});

// The pids.max of this process's cgroup and its visible ancestors (the least); nothing
// when none is set.
std::optional<uint64_t> cgroup_pids_limit(const ProbeFiles& files = {});

// The room in whole MB for the preset's thresholds: 0 when unknown, at least 1 when known.
int64_t room_mb(const MemoryRoom& room);

// ---- the memory a run needs ----

// The grids a run's memory depends on, each (Z, Y, X): the loaded image, the head box
// the run crops to, the network grid it is resampled to, and the grid of the output
// (the image's, or the whole image at the network spacing with --upsample).
struct RunGrids {
  std::array<int64_t, 3> image{}, crop{}, net{}, output{};
};

// What a run adds to the process besides its buffers: its threads and the inference
// library's small allocations.
inline constexpr double kRunOverheadBytes = 8.0 * 1048576.0;
// The estimate's margin over the memory it counts (allocator rounding, page tails).
inline constexpr double kEstimateMargin = 1.05;

// The threads a run with settings s on `threads` threads starts, on grids g: the
// inference library's workers (threads - 1, within its cap) and the accumulation's (one
// range of classes each, beside the main thread's), the OpenMP team
// as the OpenMP runtime will run it, and the compression library's threads as many as it
// starts for the output's bytes when the output is compressed and, while the input is
// read, for an input whose voxels are decoded from `compressed` into `decoded` bytes
// (both 0 when they are stored plain or already read).
ThreadStacks run_thread_stacks(int32_t threads, const RunSettings& s, const RunGrids& g,
                               uint64_t compressed = 0, uint64_t decoded = 0);

// Estimated peak resident bytes of a run with settings s on the grids g: process_bytes
// (the program, its libraries and drivers as resident now, without the image), the
// run's overhead, then korvex's own buffers at the stage where they are largest, with
// the host memory of the largest fold's engine (engine_bytes, from its plan) at the
// inference.
double estimate_run_bytes(const RunSettings& s, const RunGrids& g, double engine_bytes,
                          double process_bytes);

// Resident bytes of this process now and at its peak so far (VmRSS and VmHWM of a
// status file); 0 when unknown.
struct Residence {
  double now = 0.0, peak = 0.0;
};
Residence process_residence(const char* status_path = "/proc/self/status");

// The grids of a run on a declared image of sizes grid (Z, Y, X) and voxel size spacing
// (X, Y, Z, mm) whose head box is a single voxel: what any crop of it needs at least.
RunGrids declared_run_grids(const RunSettings& s, const std::array<int64_t, 3>& grid,
                            const std::array<float, 3>& spacing);

// What a run with settings s needs at least on a declared image of sizes grid (Z, Y, X) and
// voxel size spacing (X, Y, Z, mm), whatever its crop: the run's estimate on
// declared_run_grids without its margin, counting of the writer only what it holds for
// certain.
double declared_run_bytes(const RunSettings& s, const std::array<int64_t, 3>& grid,
                          const std::array<float, 3>& spacing);

// Refuses, before anything of its size is allocated, an input whose declared grid has no
// voxel or whose run needs more than the room (when known) whatever its crop: throws
// std::runtime_error naming the input, the need, the room and what bounds it.
void check_input_fits(const std::string& path, const RunSettings& s,
                      const std::array<int64_t, 3>& grid, const std::array<float, 3>& spacing,
                      const MemoryRoom& room);

// The limits that apply to a run that ran out of memory with room `room`: " (this
// process's memory cgroup limit of 400.0 MB applies)" and the like.
std::string memory_limits_text(const MemoryRoom& room);

// The limits that apply to a run that could not start a thread: its address-space limit,
// process limit and cgroup pids.max, whichever are set (0 for none).
std::string thread_limits_text(uint64_t address_limit, uint64_t process_limit, uint64_t pids_limit);

// Refuses a run on the input at path whose estimated peak `need` (bytes) is more than
// the room (when known): throws std::runtime_error naming the input, the grids, the
// patch, the room and what bounds it.
void check_run_fits(const std::string& path, const RunSettings& s, const RunGrids& g,
                    double need, const MemoryRoom& room);

// Smallest positive free GPU memory nvidia-smi reports for the chosen GPU, in MB;
// 0 when the compute choice uses no GPU or nothing usable is reported.
int64_t probe_free_vram_mb(const std::string& compute, int32_t gpu_device);

bool is_gpu_choice(const std::string& compute);

// What the preset decided: the items it applied (in order) and the run's thread count
// (at least 1: an automatic -t resolved against the hardware and the memory).
struct PresetResult {
  std::vector<std::string> items;
  int32_t threads = 0;
  bool vram_known = false;
};

// Applies the low-memory preset to s and t for the given RAM and VRAM (MB) and
// hardware thread count; changes only what the command line did not give.
PresetResult apply_lowmem_preset(RunSettings& s, EngineTuning& t, int64_t ram_mb, int64_t vram_mb,
                                 unsigned hw_threads);

// Prints the preset block, the banner and the memory hint (second RAM reading); both
// readings are memory_room(false), and each line names a memory cgroup that binds.
void print_preset_and_banner(const RunSettings& s, const EngineTuning& t, const PresetResult& p,
                             const MemoryRoom& ram, int64_t vram_mb, const MemoryRoom& ram_again);

// ---- OpenCL device list and -G ----

struct ClDevice {
  int32_t cl_platform = 0;   // loader's platform index
  int32_t mnn_platform = 0;  // the inference library's platform index
  int32_t gpu_ordinal = -1;  // among the platform's GPUs, -1 when not a GPU
  bool is_gpu = false;
  std::string device_name;
  std::string device_type;  // "GPU", "CPU", "Accelerator" or "Custom"
  uint64_t global_mem_bytes = 0;
};

std::vector<ClDevice> enumerate_opencl_devices();

// The --list-gpu text for a device list.
std::string format_device_list(const std::vector<ClDevice>& devices);

// Resolves the -G text against a device list (enumerated only when needed);
// may switch compute to "cpu" and prints its warnings.
void resolve_gpu_choice(const std::string& choice, std::string& compute, EngineTuning& t);
void resolve_gpu_choice(const std::string& choice, std::string& compute, EngineTuning& t,
                        const std::vector<ClDevice>& devices);

}  // namespace velor
