// Times one network through the korvex MNN engine (copy-in, run, scores out) on one patch.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/engine_mnn.h"
#include "app/sliding.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MODEL.mnn SIZE|ZxYxX THREADS RUNS [DEVICE]\n", argv[0]);
    return 2;
  }
  const std::string model = argv[1];
  // A cube of SIZE, or Z, Y and X apart.
  std::array<int64_t, 3> patch{};
  const int fields = std::sscanf(argv[2], "%ldx%ldx%ld", &patch[0], &patch[1], &patch[2]);
  if (fields == 1) patch[1] = patch[2] = patch[0];
  if ((fields != 1 && fields != 3) || patch[0] < 1 || patch[1] < 1 || patch[2] < 1) {
    std::fprintf(stderr, "%s: bad size '%s'\n", argv[0], argv[2]);
    return 2;
  }
  const int threads = std::atoi(argv[3]);
  const int runs = std::max(1, std::atoi(argv[4]));
  const std::string device = argc > 5 ? argv[5] : "cpu";
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a) {
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
  };

  auto t = Clock::now();
  auto engine = velor::make_engine(model, patch, threads, device, velor::EngineTuning{}, false);
  const double build_ms = ms(t);
  std::vector<float> in(static_cast<size_t>(patch[0] * patch[1] * patch[2]));
  std::mt19937 rng(1);
  std::normal_distribution<float> nd;
  for (float& v : in) v = nd(rng);
  // The scores stay in the engine's memory where it keeps them, as in a korvex run.
  std::vector<float> out;
  double first = 0, best = 1e300, sum = 0;
  for (int r = 0; r < runs; ++r) {
    t = Clock::now();
    if (!engine->run_tile_scores(in.data())) {
      out.resize(static_cast<size_t>(engine->num_classes()) * in.size());
      engine->run_tile(in.data(), out.data());
    }
    double e = ms(t);
    if (r == 0) first = e;
    best = std::min(best, e);
    sum += e;
  }
  std::printf("{\"engine_ms\": %.1f, \"first_ms\": %.1f, \"best_ms\": %.1f, \"mean_ms\": %.1f}\n",
              build_ms, first, best, sum / runs);
  return 0;
}
