// Frames per second of the whole path: the bucket renderer shading the scene,
// the plug-in interleaving the outputs, and a receiver that drops the pixels,
// on 1, 2, 4 and all cores.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "BucketRenderer.h"
#include "DoNothingReceiver.h"
#include "RenderSetUp.h"
#include "wzhost/Host.h"

namespace {

void setUp(int threads, int width, int height, int aaSamples, const std::vector<std::string>& outputs) {
  testsupport::setUpRender({width, height, 0, threads, aaSamples, outputs});
  testsupport::addDisplayNode("bench", testsupport::doNothingReceiverType());
}

int threadsFor(const benchmark::State& state) {
  return state.range(0) > 0 ? static_cast<int>(state.range(0))
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void render(benchmark::State& state, int aaSamples, const std::vector<std::string>& outputs) {
  const int threads = threadsFor(state);
  constexpr int kWidth = 640, kHeight = 480;  // 80 buckets of 64
  setUp(threads, kWidth, kHeight, aaSamples, outputs);
  int buckets = 0;
  for (auto _ : state) {
    buckets += wzrender::render().buckets;
  }
  wzhost::destroyAllNodes();
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);  // pixels
  state.counters["threads"] = threads;
  state.counters["buckets/s"] = benchmark::Counter(buckets, benchmark::Counter::kIsRate);
}

// Four outputs, interleaved by the plug-in, 4 samples per pixel.
void BM_RenderAovs(benchmark::State& state) {
  render(state, 2, {"RGBA RGBA", "diffuse RGB", "Z FLOAT", "N VECTOR"});
}
// The beauty alone, passed through by the plug-in, 1 sample per pixel: the
// least shading per bucket, so the most weight on the bucket path itself.
void BM_RenderBeautyOneSample(benchmark::State& state) { render(state, 1, {"RGBA RGBA"}); }

// 0 stands for every core.
BENCHMARK(BM_RenderAovs)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderBeautyOneSample)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
