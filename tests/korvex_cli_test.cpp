// The korvex command line as a process: exit statuses, rejection messages, help, device list,
// the banner and its automatic thread count.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/driver_proc.h"
#include "tests/test_support.hpp"

namespace {

using driver_test::run_program;

const std::string kBin = KORVEX_BIN;
const char* const kHelpHead = "[korvex]  v0.2.0 (Tirrel)  Native code port of VELOR v0.3";

// A run that passes the command line: the input cannot be read, so it ends in
// the fatal handler after the banner and the [input] line.
std::vector<std::string> run_args(std::vector<std::string> extra) {
  std::vector<std::string> a{"-c", "cpu", "-i", "/nonexistent/korvex-in.nii", "-o", "/dev/null"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err_exact;     // when not empty, the whole of standard error
  std::string err_contains;  // when not empty, a piece of standard error
};

TEST(KorvexCli, RejectionsAndStatuses) {
  const std::vector<CliCase> cases = {
      {"bad compute before help", {"-c", "bogus", "-h"}, 2,
       "-c/--compute must be auto|cpu|opencl|vulkan|metal for the MNN backend (got 'bogus')\n", ""},
      {"trt is rewritten", {"-c", "trt"}, 2,
       "-c/--compute must be auto|cpu|opencl|vulkan|metal for the MNN backend (got 'tensorrt')\n", ""},
      {"coreml units", {"--coreml-units", "tpu"}, 2,
       "--coreml-units must be all|cpune|cpugpu|cpu (got 'tpu')\n", ""},
      {"classes text", {"-C", "abc"}, 2, "--classes must be a positive integer or 'spm' (got 'abc')\n", ""},
      {"classes zero", {"-C", "0"}, 2, "--classes must be a positive integer or 'spm' (got '0')\n", ""},
      {"classes negative", {"-C", "-4"}, 2, "--classes must be a positive integer or 'spm' (got '-4')\n", ""},
      {"classes out of range", {"-C", "99999999999999999999"}, 2,
       "--classes must be a positive integer or 'spm' (got '99999999999999999999')\n", ""},
      {"arena", {"--arena-extend", "x"}, 2, "--arena-extend must be power|same (got 'x')\n", ""},
      {"cudnn algo", {"--cudnn-algo", "fast"}, 2,
       "--cudnn-algo must be default|heuristic|exhaustive (got 'fast')\n", ""},
      {"format is case-sensitive", {"-F", "NII"}, 2, "-F/--format must be nii|jnii|bnii (got 'NII')\n", ""},
      {"temperature zero", {"--tpm-t", "0"}, 2, "--tpm-t must be > 0 (got '0')\n", ""},
      {"temperature negative", {"--tpm-t", "-1.5"}, 2, "--tpm-t must be > 0 (got '-1.5')\n", ""},
      {"temperature nan", {"--tpm-t", "nan"}, 2, "--tpm-t must be > 0 (got 'nan')\n", ""},
      {"temperature inf", {"--tpm-t", "inf"}, 2, "--tpm-t must be > 0 (got 'inf')\n", ""},
      {"spacing zero", {"-u", "0"}, 2, "-u/--spacing must be a finite number > 0 (got '0')\n", ""},
      {"spacing negative", {"-u", "-0.5"}, 2, "-u/--spacing must be a finite number > 0 (got '-0.5')\n", ""},
      {"spacing nan", {"-u", "nan"}, 2, "-u/--spacing must be a finite number > 0 (got 'nan')\n", ""},
      {"spacing inf", {"-u", "inf"}, 2, "-u/--spacing must be a finite number > 0 (got 'inf')\n", ""},
      {"patch zero", {"-P", "0x128x96"}, 2,
       "-P/--patch must be ZxYxX with every size >= 1 and Z*Y*X*classes <= 2147483647 (got '0x128x96')\n", ""},
      {"patch unreadable", {"-P", "abc"}, 2, "", "(got '0x256x192')"},
      {"patch negative", {"-P", "64x-1x64"}, 2, "", "(got '64x-1x64')"},
      {"patch times classes too big", {"-P", "1024x1024x1024"}, 2, "", "(got '1024x1024x1024')"},
      {"default patch with many classes", {"--tpm", "-C", "171"}, 2,
       "--classes 171 is too many for the patch 256x256x192 in use (Z*Y*X*classes must be <= "
       "2147483647); -P/--patch can lower the patch\n", ""},
      {"labels need at most 256 classes", {"-C", "257", "-P", "8x8x8"}, 2,
       "--classes must be at most 256 for a label map; use --tpm for more (got '257')\n", ""},
      {"unknown option", {"--bogus", "-h"}, 2, "", "unknown option: --bogus\n[korvex]  v0.2.0"},
      {"missing value", {"-q", "-i"}, 2, "-i requires an argument\n", ""},
      {"missing output", {"-i", "a.nii"}, 2, "", kHelpHead},
      {"thread count not a number", {"-t", "abc", "-i", "a", "-o", "b"}, 1, "korvex: fatal: stoi\n", ""},
      {"workspace not a number", {"--cudnn-max-workspace", "x"}, 1, "korvex: fatal: stoi\n", ""},
      {"bare K", {"--gpu-mem-limit", "K"}, 1, "korvex: fatal: stoull\n", ""},
      {"empty mem limit", {"--gpu-mem-limit", ""}, 1, "korvex: fatal: stoull\n", ""},
      {"spacing not a number", {"-u", "mm"}, 1, "korvex: fatal: stof\n", ""},
      {"gpu not a number", {"-G", "x", "-c", "cpu"}, 1, "korvex: fatal: stoi\n", ""},
      // Accepted command lines reach the reader and fail there.
      {"labels with 256 classes pass", run_args({"-C", "256", "-P", "8x8x8"}), 1, "", "[input]"},
      {"many classes pass as a probability map", run_args({"--tpm", "-C", "300", "-P", "8x8x8"}), 1, "",
       "[input]"},
      {"spm then a small count passes", run_args({"-C", "spm", "-C", "5"}), 1, "", "[input]"},
      {"tiny finite temperature passes", run_args({"--tpm-t", "0.01"}), 1, "", "[input]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_program(kBin, c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.err_exact.empty()) {
      EXPECT_EQ(r.err, c.err_exact);
    }
    if (!c.err_contains.empty()) {
      EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
}

// The banner of a korvex process shows what the command line decided. Threads and the
// arena are given, so that no host measurement changes the line; the input is missing,
// so the run ends right after it.
TEST(KorvexPreset, BannerReflectsSettings) {
  const std::string head = "[korvex]   v0.2.0 (Tirrel)  device=cpu  threads=8  ";
  struct Case {
    std::vector<std::string> args;
    std::string banner;  // after head; empty: no banner at all
  };
  const std::vector<Case> cases = {
      {{}, "format=nii  --no-arena"},
      {{"-o", "X.JNII"}, "format=jnii  --no-arena"},
      {{"-o", "x.nii.gz", "-F", "bnii"}, "format=bnii  --no-arena"},
      {{"--tpm", "0"}, "format=nii  --no-arena"},
      {{"--tpm", "-o", "y.bnii", "--shuffle"}, "format=bnii  --tpm  --no-arena  --shuffle"},
      {{"--shuffle", "--upsample"}, "format=nii  --upsample  --no-arena"},
      {{"-C", "spm", "--tpm", "true", "--lowmem"}, "format=nii  --tpm  --no-arena  --lowmem  --classes spm"},
      {{"-C", "spm", "-C", "18"}, "format=nii  --no-arena"},
      {{"-C", "4", "-C", "SPM"}, "format=nii  --no-arena  --classes spm"},
      {{"-q"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = run_args({"-t", "8", "--no-arena", "-P", "64x64x64"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = run_program(kBin, args);
    EXPECT_EQ(r.status, 1);
    const size_t at = r.err.find("[korvex]");
    if (c.banner.empty()) {
      EXPECT_EQ(at, std::string::npos) << r.err;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at, r.err.find('\n', at) - at), head + c.banner) << r.err;
  }
}

// The automatic thread count is the CPUs this process may run on: those of its affinity
// mask (taskset, cpusets, batch systems), no more than its cgroup's CPU quota allows
// (rounded up); a given -t stays as given. The banner shows the count that runs. Each
// case's count follows from the CPUs this test may use, so that the cases run on one CPU
// as on many.
TEST(KorvexCli, AutomaticThreadsFollowTheCpusThisProcessMayUse) {
  struct Case {
    std::string name;
    std::vector<std::string> prefix;  // the command that runs korvex
    std::vector<std::string> extra;
    std::string threads;
  };
  std::vector<Case> cases;
  std::string skipped;
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  ASSERT_FALSE(cpus.empty());
  // A quota of 1.5 CPUs allows 2, or the one CPU this test may use.
  const std::string up_to_two = "threads=" + std::to_string(cpus.size()) + " (auto)";
  if (!std::filesystem::exists("/usr/bin/taskset")) {
    skipped += "taskset: not installed\n";
  } else {
    const std::string one = std::to_string(cpus[0]);
    cases.push_back({"taskset -c " + one, {"/usr/bin/taskset", "-c", one}, {}, "threads=1 (auto)"});
    cases.push_back({"taskset -c " + one + " with -t 3", {"/usr/bin/taskset", "-c", one}, {"-t", "3"}, "threads=3"});
    // On a single CPU the quota of 1.5 CPUs below shows the count bound by the mask instead.
    if (cpus.size() >= 2) {
      const std::string two = one + "," + std::to_string(cpus[1]);
      cases.push_back({"taskset -c " + two, {"/usr/bin/taskset", "-c", two}, {}, "threads=2 (auto)"});
    }
  }
  // Real cgroup v1 CPU quotas of 0.5 and 1.5 CPUs below this process's cgroup, removed at the end.
  const std::string v1 = test_support::own_cgroup_dir(false, "cpu");
  std::vector<std::string> quotas;
  const std::unique_ptr<std::vector<std::string>, void (*)(std::vector<std::string>*)> remove_quotas(
      &quotas, [](std::vector<std::string>* dirs) {
        for (const std::string& dir : *dirs) rmdir(dir.c_str());
      });
  for (const auto& [quota, threads] : {std::pair<std::string, std::string>{"50000", "threads=1 (auto)"},
                                       {"150000", up_to_two}}) {
    const std::string dir = v1.empty() ? "" : v1 + "/korvex_cpu_" + quota + "_" + std::to_string(getpid());
    if (v1.empty() || mkdir(dir.c_str(), 0755) != 0) {
      skipped += "a cgroup v1 CPU quota: no cpu hierarchy, or no child cgroup here\n";
      break;
    }
    quotas.push_back(dir);
    std::ofstream(dir + "/cpu.cfs_period_us") << "100000\n";
    std::ofstream(dir + "/cpu.cfs_quota_us") << quota << "\n";
    cases.push_back({"a cgroup v1 quota of " + quota + " per 100000", test_support::after("echo $$ > '" + dir + "/cgroup.procs'"),
                     {}, threads});
  }
  // Cgroup v2 quotas faked over this process's cgroup folder in a private mount namespace.
  const std::string v2 = test_support::own_cgroup_dir(true);
  const test_support::TempDir fake("korvex_cpu");
  if (v2.empty() ||
      run_program("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/true"}).status != 0) {
    skipped += "a cgroup v2 CPU quota: no cgroup2 mount, or no private mount namespace here\n";
  } else {
    for (const auto& [quota, threads] : {std::pair<std::string, std::string>{"50000", "threads=1 (auto)"},
                                         {"150000", up_to_two}}) {
      const std::filesystem::path dir = fake / quota;
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "cpu.max") << quota << " 100000\n";
      std::vector<std::string> faked{"/usr/bin/unshare", "-m", "--propagation", "private"};
      for (const std::string& a : test_support::after("mount --bind '" + dir.string() + "' '" + v2 + "'"))
        faked.push_back(a);
      cases.push_back({"a faked cgroup v2 cpu.max of " + quota + " 100000", faked, {}, threads});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args(c.prefix.begin() + 1, c.prefix.end());
    args.push_back(kBin);
    for (const std::string& a : run_args(c.extra)) args.push_back(a);
    const auto r = run_program(c.prefix[0], args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("device=cpu  " + c.threads + "  format=nii"), std::string::npos) << r.err;
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases not run here:\n" << skipped;
}

TEST(KorvexCli, HelpAndDeviceListEndWithStatusZero) {
  const auto help = run_program(kBin, {"-h", "-c", "bogus"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind(kHelpHead, 0), 0u);
  EXPECT_NE(help.err.find("Usage: " + kBin + " -i input.nii(.gz)"), std::string::npos);
  EXPECT_EQ(help.err.substr(help.err.size() - 42), "        -M 0,2,/abs/path/fold_4_fp16.onnx\n");
  EXPECT_EQ(help.out, "");

  const auto none = run_program(kBin, {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, help.err);

  for (const char* opt : {"--list-gpu", "-L"}) {
    const auto list = run_program(kBin, {opt, "-i", "x.nii", "--bogus"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, "");
    EXPECT_TRUE(list.out.rfind("Flat OpenCL device index (1-based; pass to -G):\n", 0) == 0 ||
                list.out == "No OpenCL devices found (no ICD loadable via libOpenCL.so).\n")
        << list.out;
  }
}

TEST(KorvexCli, GpuWarningsComeBeforeTheHelpText) {
  const auto list = run_program(kBin, {"--list-gpu"});
  if (list.out.find("-G 1 ") == std::string::npos) GTEST_SKIP() << "no OpenCL device";
  const auto r = run_program(kBin, {"-G", "99", "-i", "a.nii", "-q"});
  EXPECT_EQ(r.status, 2);
  const size_t warn = r.err.find("[warn]     [gpu] -G 99 out of range: only ");
  ASSERT_NE(warn, std::string::npos) << r.err;
  EXPECT_LT(warn, r.err.find(kHelpHead));
}

}  // namespace
