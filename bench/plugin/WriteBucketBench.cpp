// The bucket path of wzDisplay.so, loaded through the host stand-in and
// driven through its real driverWriteBucket into a receiver that does
// nothing:
//   SeveralOutputs/W  RGBA + RGB + FLOAT + VECTOR (11 channels) on WxW buckets
//   Memcpy/W          the same bytes copied into a 64-byte aligned buffer
//   Kernel/W/path     the interleave kernel alone on those outputs, into a
//                     buffer from the plain allocator as the plug-in's, on
//                     each path the processor runs: 0 SSE2, 1 AVX2,
//                     2 AVX-512 (the plug-in takes
//                     BucketInterleave::bestPath()); these outputs take the
//                     whole-output blocks on every path
//   DemoKernel/64/path, DemoMemcpy/64
//                     the same for the demo's seven outputs (20 channels),
//                     which take the per-pixel segment moves
//   BucketCall/W      the whole plug-in path for one bucket of the four
//                     outputs above, at W 0 and 1: the output iterator,
//                     driverWriteBucket with its buffer, and the receiver's
//                     call, with next to no pixels, so what a call costs
//                     beside its pixels shows (it weighs most on small buckets)
//   SingleOutput/W    one RGBA output, with the heap allocations per bucket
//   ThreadedNodes     one node per thread, 64x64 buckets, 1 to 8 threads
// Items are floats delivered, so items_per_second is floats per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BucketInterleave.h"
#include "DoNothingReceiver.h"
#include "ImagingLibrary.h"
#include "wzhost/Host.h"

// ---------------------------------------------------------------------------
// Heap allocation counting. Every malloc-family call of the process lands
// here (operator new included, since it calls malloc); the program exports
// these so the plug-in's calls resolve to them too. Sanitizers bring their
// own allocator, so the count is unavailable under them.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WZ_BENCH_NO_ALLOCATION_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define WZ_BENCH_NO_ALLOCATION_HOOK 1
#endif
#endif

namespace {
std::atomic<std::size_t> g_allocations{0};
}

#ifndef WZ_BENCH_NO_ALLOCATION_HOOK
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* pointer = __libc_memalign(alignment, size);
  if (!pointer) {
    return ENOMEM;
  }
  *result = pointer;
  return 0;
}
void* valloc(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_valloc(size);
}
void* pvalloc(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_pvalloc(size);
}
void free(void* pointer) noexcept { __libc_free(pointer); }
}  // extern "C"
#endif

namespace {

struct OutputSpec {
  const char* name;
  int32_t type;
  int components;
};

const std::vector<OutputSpec> kSeveral = {{"RGBA", AI_TYPE_RGBA, 4},
                                          {"diffuse", AI_TYPE_RGB, 3},
                                          {"Z", AI_TYPE_FLOAT, 1},
                                          {"N", AI_TYPE_VECTOR, 3}};
// The demo's outputs: beauty and six AOVs, 20 channels.
const std::vector<OutputSpec> kDemo = {{"RGBA", AI_TYPE_RGBA, 4},    {"diffuse", AI_TYPE_RGB, 3},
                                       {"specular", AI_TYPE_RGB, 3}, {"albedo", AI_TYPE_RGB, 3},
                                       {"Z", AI_TYPE_FLOAT, 1},      {"N", AI_TYPE_VECTOR, 3},
                                       {"P", AI_TYPE_VECTOR, 3}};
const std::vector<OutputSpec> kSingle = {{"RGBA", AI_TYPE_RGBA, 4}};
constexpr int kSeveralChannels = 11;
constexpr int kMaxThreads = 8;

const AtDriverNodeMethods* g_driver = nullptr;
AtNode* g_severalNode = nullptr;
AtNode* g_singleNode = nullptr;
AtNode* g_threadNodes[kMaxThreads] = {};
bool g_allocationHookWorks = false;

AtNode* openNode(const std::vector<OutputSpec>& outputs) {
  AtNode* node = wzhost::createNode("wzDisplay");
  wzhost::setStr(node, "driverType", testsupport::doNothingReceiverType());
  wzhost::OutputIterator iterator;
  for (const OutputSpec& o : outputs) {
    iterator.add(o.name, o.type, nullptr);
  }
  const AtBBox2 window{0, 0, 1023, 1023};
  g_driver->open(node, iterator.get(), window, window, 64);
  return node;
}

// One bucket's pixels for every output, owned by the caller of the driver.
struct BucketPixels {
  BucketPixels(const std::vector<OutputSpec>& outputs, int size) {
    const std::size_t pixels = static_cast<std::size_t>(size) * size;
    for (const OutputSpec& o : outputs) {
      data.emplace_back(pixels * o.components);
      for (std::size_t i = 0; i < data.back().size(); ++i) {
        data.back()[i] = static_cast<float>(i % 977) * 0.125f;
      }
      iterator.add(o.name, o.type, data.back().data());
    }
  }
  std::vector<std::vector<float>> data;
  wzhost::OutputIterator iterator;
};

void deliver(AtNode* node, BucketPixels& pixels, int size) {
  pixels.iterator.reset();
  g_driver->writeBucket(node, pixels.iterator.get(), nullptr, 0, 0, size, size);
}

void SeveralOutputs(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  BucketPixels pixels(kSeveral, size);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    deliver(g_severalNode, pixels, size);
  }
  const double buckets = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * size * size * kSeveralChannels);
  state.SetBytesProcessed(state.iterations() * size * size * kSeveralChannels * sizeof(float));
  if (g_allocationHookWorks) {
    state.counters["allocs_per_bucket"] = static_cast<double>(g_allocations.load() - before) / buckets;
  }
}
BENCHMARK(SeveralOutputs)->Arg(16)->Arg(64)->Arg(256);

void BucketCall(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  BucketPixels pixels(kSeveral, size);
  for (auto _ : state) {
    deliver(g_severalNode, pixels, size);
  }
}
BENCHMARK(BucketCall)->Arg(0)->Arg(1);

int channelsOf(const std::vector<OutputSpec>& outputs) {
  int channels = 0;
  for (const OutputSpec& o : outputs) {
    channels += o.components;
  }
  return channels;
}

void copyBytesOf(benchmark::State& state, const std::vector<OutputSpec>& outputs) {
  const int size = static_cast<int>(state.range(0));
  const int channels = channelsOf(outputs);
  const std::size_t bytes = static_cast<std::size_t>(size) * size * channels * sizeof(float);
  std::vector<float> source(bytes / sizeof(float), 0.5f);
  std::unique_ptr<void, decltype(&std::free)> destination(std::aligned_alloc(64, (bytes + 63) / 64 * 64),
                                                          &std::free);
  for (auto _ : state) {
    std::memcpy(destination.get(), source.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * size * size * channels);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void interleaveOf(benchmark::State& state, const std::vector<OutputSpec>& outputs) {
  const int size = static_cast<int>(state.range(0));
  using Path = wzDisplay::BucketInterleave::Path;
  const Path path = static_cast<Path>(state.range(1));
  if (!wzDisplay::BucketInterleave::supports(path)) {
    state.SkipWithError("this processor does not run that path");
    return;
  }
  const std::size_t channels = static_cast<std::size_t>(channelsOf(outputs));
  const std::size_t pixels = static_cast<std::size_t>(size) * size;
  BucketPixels sources(outputs, size);
  const std::size_t bytes = pixels * channels * sizeof(float);
  std::unique_ptr<float[]> destination(new float[pixels * channels]);
  for (auto _ : state) {
    wzDisplay::BucketInterleave interleave(destination.get(), pixels, channels, path);
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      interleave.add(sources.data[o].data(), static_cast<std::size_t>(outputs[o].components));
    }
    interleave.finish();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * pixels * channels);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void Memcpy(benchmark::State& state) { copyBytesOf(state, kSeveral); }
BENCHMARK(Memcpy)->Arg(16)->Arg(64)->Arg(256);

void Kernel(benchmark::State& state) { interleaveOf(state, kSeveral); }
BENCHMARK(Kernel)->ArgsProduct({{16, 64, 256}, {0, 1, 2}});

void DemoMemcpy(benchmark::State& state) { copyBytesOf(state, kDemo); }
BENCHMARK(DemoMemcpy)->Arg(64);

void DemoKernel(benchmark::State& state) { interleaveOf(state, kDemo); }
BENCHMARK(DemoKernel)->ArgsProduct({{64}, {0, 1, 2}});

void SingleOutput(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  BucketPixels pixels(kSingle, size);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    deliver(g_singleNode, pixels, size);
  }
  const std::size_t allocations = g_allocations.load() - before;
  state.SetItemsProcessed(state.iterations() * size * size * 4);
  if (!g_allocationHookWorks) {
    state.SetLabel("allocations not counted: no hook in this build");
    return;
  }
  state.counters["allocs_per_bucket"] = static_cast<double>(allocations) / state.iterations();
  if (allocations != 0) {
    state.SkipWithError(("the single-output path allocated " + std::to_string(allocations) + " times in " +
                         std::to_string(state.iterations()) + " buckets")
                            .c_str());
  }
}
BENCHMARK(SingleOutput)->Arg(16)->Arg(64)->Arg(256);

void ThreadedNodes(benchmark::State& state) {
  constexpr int size = 64;
  AtNode* node = g_threadNodes[state.thread_index()];
  BucketPixels pixels(kSeveral, size);
  for (auto _ : state) {
    deliver(node, pixels, size);
  }
  state.SetItemsProcessed(state.iterations() * size * size * kSeveralChannels);
}
BENCHMARK(ThreadedNodes)->ThreadRange(1, kMaxThreads)->UseRealTime();

// The plug-in's several-output path allocates its buffer; if the count does
// not move, the plug-in's calls do not reach the hook and counting is off.
bool allocationHookReachesThePlugin() {
  BucketPixels pixels(kSeveral, 8);
  const std::size_t before = g_allocations.load();
  deliver(g_severalNode, pixels, 8);
  return g_allocations.load() > before;
}

}  // namespace

int main(int argc, char** argv) {
  wzhost::loadPlugin(WZ_DISPLAY_PLUGIN);
  g_driver = wzhost::entryDriverMethods(wzhost::findNodeEntry("wzDisplay"));
  g_severalNode = openNode(kSeveral);
  g_singleNode = openNode(kSingle);
  for (AtNode*& node : g_threadNodes) {
    node = openNode(kSeveral);
  }
  g_allocationHookWorks = allocationHookReachesThePlugin();
#ifndef WZ_BENCH_NO_ALLOCATION_HOOK
  if (!g_allocationHookWorks) {
    std::fprintf(stderr, "the allocation hook does not see the plug-in's allocations\n");
    return 1;
  }
#endif

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  wzhost::destroyAllNodes();
  return 0;
}
