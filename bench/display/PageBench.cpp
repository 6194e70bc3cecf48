// What making a new image's pages present costs the rest of the server: a 3840 × 2160
// image of 11 channels is created (its pages made present by the catalogue's page
// workers) while this thread maps buffers the size of the image's level cache, as a
// viewer's first tile does, and times each mapping; for the step the page workers take,
// the system's populate of the same planes in steps of several sizes; and how the
// populate of memory the process has not had goes with the number of threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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
    // A new name each time: the one before is let go on the page workers, as a replaced one is.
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
// page workers go, while mappings are timed.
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

// A new image's planes made present by state.range(0) threads of the page workers' kind,
// each taking the next band of 2 MB of every plane. The planes of the iterations before are
// kept meanwhile, so that each is memory the process has not had: what a render's image is
// after the server starts, or after a pause in which a virtual machine's host took back
// what the guest let go.
void BM_PopulateThreads(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  constexpr std::size_t band = std::size_t(2) << 20, step = std::size_t(64) << 10;
  std::vector<std::vector<WZCore::ZeroedBuffer>> kept;
  // What the runs before let go, taken back by such a host meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (auto _ : state) {
    kept.emplace_back();
    auto& planes = kept.back();
    for (int c = 0; c < channels; ++c) planes.emplace_back(bytes);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pagers;
    for (std::size_t t = 0; t < threads; ++t) {
      pagers.emplace_back([&] {
        for (std::size_t b; (b = next++) * band < bytes;) {
          for (std::size_t from = b * band; from < std::min(bytes, (b + 1) * band); from += step)
            for (const auto& plane : planes) plane.populate(from, step);
        }
      });
    }
    for (auto& pager : pagers) pager.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes * channels));
}
BENCHMARK(BM_PopulateThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
