// What keeping an image's progress costs a bucket: ImageProgress::record of a
// 64 × 64 bucket into a 3840 × 2160 image, beside storing that bucket of 11
// channels through the catalogue (which records it too).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "Progress.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace {

constexpr int width = 3840, height = 2160, bucket = 64;

void BM_ProgressRecord(benchmark::State& state) {
  wzdisplay::ImageProgress progress(width, height);
  int x = 0, y = 0;
  double now = 0;
  // Pass after pass over the whole image, as renders into it go: each one starts a new pass.
  for (auto _ : state) {
    progress.record({x, y, std::min(bucket, width - x), std::min(bucket, height - y)}, now += 1);
    if ((x += bucket) >= width) {
      x = 0;
      if ((y += bucket) >= height) y = 0;
    }
  }
  benchmark::DoNotOptimize(progress.covered());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgressRecord);

void BM_CatalogueUpdateBucket(benchmark::State& state) {
  namespace P = WZCoreImage::DisplayProtocol;
  std::vector<std::string> channels;
  for (int c = 0; c < 11; ++c) channels.push_back("c" + std::to_string(c));
  wzdisplay::Catalogue catalogue(8ull << 30);
  std::string reason;
  catalogue.create("bench", width, height, channels, reason);
  const std::vector<float> data(std::size_t(bucket) * bucket * channels.size(), 0.5f);
  std::vector<P::Buffer> packets;
  std::vector<P::Packet> decoded(width / bucket);
  for (int i = 0; i < width / bucket; ++i) {
    packets.emplace_back();
    P::appendUpdateImageV3Interleaved(packets.back(), false, "bench", channels, i * bucket, 0, bucket, bucket,
                                      data.data(), std::size_t(bucket) * channels.size());
    P::decodePacket(packets.back().data(), packets.back().size(), {}, decoded[std::size_t(i)], reason);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    catalogue.update(decoded[i], reason);
    i = (i + 1) % decoded.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CatalogueUpdateBucket);

// A whole 4K frame of 11-channel buckets stored (0) into the same image again, its pages
// present and warm; (1) into a new image that replaces one of the same name; (2) into a new
// image of a new catalogue. A new image's planes are fresh from the system, made present
// ahead by the catalogue's page workers; its making is timed with its frame: what the
// storer's thread takes for a frame, to set beside the wire's time for one. The second
// argument is a pause, in seconds, before each frame, as between a user's renders: a
// virtual machine's host may take back memory the guest let go meanwhile, which then makes
// fresh pages far slower (on the machine in docs/viewer.md, a render's planes after a
// server's start or a pause of 2 s or more).
void BM_CatalogueStoreFrame(benchmark::State& state) {
  namespace P = WZCoreImage::DisplayProtocol;
  const auto kind = state.range(0);
  const auto pause = std::chrono::seconds(state.range(1));
  std::vector<std::string> channels;
  for (int c = 0; c < 11; ++c) channels.push_back("c" + std::to_string(c));
  auto catalogue = std::make_unique<wzdisplay::Catalogue>(8ull << 30);
  std::string reason;
  const std::vector<float> data(std::size_t(bucket) * bucket * channels.size(), 0.5f);
  // One row of buckets, decoded once; the frame's rows of buckets are these moved down.
  std::vector<P::Buffer> packets;
  std::vector<P::Packet> row(width / bucket);
  for (int i = 0; i < width / bucket; ++i) {
    packets.emplace_back();
    P::appendUpdateImageV3Interleaved(packets.back(), false, "bench", channels, i * bucket, 0, bucket, bucket,
                                      data.data(), std::size_t(bucket) * channels.size());
    P::decodePacket(packets.back().data(), packets.back().size(), {}, row[std::size_t(i)], reason);
  }
  const auto storeFrame = [&] {
    for (int y = 0; y + bucket <= height; y += bucket) {
      for (auto& packet : row) {
        packet.y = y;
        if (!catalogue->update(packet, reason)) state.SkipWithError(reason.c_str());
      }
    }
  };
  catalogue->create("bench", width, height, channels, reason);
  storeFrame();  // its pages present before the first timed frame
  for (auto _ : state) {
    if (kind == 2 || pause.count()) {
      state.PauseTiming();
      if (kind == 2) catalogue.reset();  // its pages back to the system, off the clock
      std::this_thread::sleep_for(pause);
      if (kind == 2) catalogue = std::make_unique<wzdisplay::Catalogue>(8ull << 30);
      state.ResumeTiming();
    }
    if (kind != 0) catalogue->create("bench", width, height, channels, reason);
    storeFrame();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (height / bucket) * bucket * width *
                          static_cast<std::int64_t>(channels.size() * sizeof(float)));
}
BENCHMARK(BM_CatalogueStoreFrame)
    ->ArgsProduct({{0, 1, 2}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_CatalogueStoreFrame)
    ->ArgsProduct({{1, 2}, {3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);

}  // namespace
