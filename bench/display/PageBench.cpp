// What making a new image's pages present costs the rest of the server: a 3840 × 2160
// image of 11 channels is created (its pages made present on the catalogue's page
// thread) while this thread maps buffers the size of the image's level cache, as a
// viewer's first tile does, and times each mapping; and, for the step the page thread
// takes, the system's populate of the same planes in steps of several sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "WZCore/ZeroedBuffer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int width = 3840, height = 2160, channels = 11;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Maps (and lets go of) a level cache's worth of memory every 10 ms for `forMs`: the
// slowest mapping, in ms.
double slowestMapping(double forMs) {
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4 / 3;
  double slowest = 0;
  for (const auto start = Clock::now(); msSince(start) < forMs;) {
    const auto t = Clock::now();
    WZCore::ZeroedBuffer levels(bytes);
    slowest = std::max(slowest, msSince(t));
    benchmark::DoNotOptimize(levels.as<void>());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return slowest;
}

void BM_MappingWhileANewImageIsPaged(benchmark::State& state) {
  std::vector<std::string> names;
  for (int c = 0; c < channels; ++c) names.push_back("c" + std::to_string(c));
  double slowest = 0;
  int round = 0;
  for (auto _ : state) {
    wzdisplay::Catalogue catalogue(8ull << 30);
    std::string reason;
    // A new name each time: the one before is let go on the page thread, as a replaced one is.
    const auto image = catalogue.create("image" + std::to_string(round++), width, height, names, reason);
    if (!image) {
      state.SkipWithError(reason.c_str());
      return;
    }
    slowest = std::max(slowest, slowestMapping(300));
  }
  state.counters["slowest_mapping_ms"] = slowest;
}
BENCHMARK(BM_MappingWhileANewImageIsPaged)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The planes populated in steps of state.range(0) KB, each plane's next step in turn, as the
// page thread goes, while mappings are timed.
void BM_PopulateSteps(benchmark::State& state) {
  const std::size_t step = static_cast<std::size_t>(state.range(0)) << 10;
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  double slowest = 0;
  for (auto _ : state) {
    std::vector<WZCore::ZeroedBuffer> planes;
    for (int c = 0; c < channels; ++c) planes.emplace_back(bytes);
    double populated = 0;
    std::thread pager([&] {
      const auto start = Clock::now();
      for (std::size_t from = 0; from < bytes; from += step)
        for (const auto& plane : planes) plane.populate(from, step);
      populated = msSince(start);
    });
    slowest = std::max(slowest, slowestMapping(100));
    pager.join();
    state.SetIterationTime(populated / 1000);
  }
  state.counters["slowest_mapping_ms"] = slowest;
}
BENCHMARK(BM_PopulateSteps)
    ->Arg(64)
    ->Arg(2048)
    ->Arg(4096)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
