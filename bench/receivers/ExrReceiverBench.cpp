// The "exr" receiver writing a production-sized image, fed in buckets, next to
// the same pixels written with OpenEXR directly from one interleaved buffer,
// on OpenEXR's thread pool at the same thread count, in float and in half.
// The receiver's overhead is the difference between the two. For "none",
// where writing is little more than copying, a third writer copies the image
// into fresh memory first: the receiver gathers its image from buckets into
// memory of its own, so that copy is its floor. The receiver also writes a
// mixed image: half colour, with "Z" and "N" in float ("layerPixelTypes"),
// which it gathers a value at a time; its uniform half and float runs are the
// baselines of that gathering.
//
//   build/bin/receivers_bench                  # on every core
//   WZ_BENCH_THREADS=4 build/bin/receivers_bench

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>
#include <benchmark/benchmark.h>

#include <Imath/half.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ImagingLibrary.h"

namespace {

const Imath::Box2i kWindow(Imath::V2i(0, 0), Imath::V2i(1919, 1079));
// RGBA, an RGB, a float and a vector.
const std::vector<std::string> kChannels = {"R",         "G", "B",   "A",   "diffuse.R", "diffuse.G",
                                            "diffuse.B", "Z", "N.X", "N.Y", "N.Z"};
constexpr int kBucket = 64;

struct Compression {
  const char* name;
  Imf::Compression value;
};
const Compression kCompressions[] = {{"zip", Imf::ZIP_COMPRESSION}, {"none", Imf::NO_COMPRESSION}};

struct PixelType {
  const char* name;
  Imf::PixelType value;
};
// The last only for the receiver: half but for the layers of kMixedLayers.
const PixelType kPixelTypes[] = {{"float", Imf::FLOAT}, {"half", Imf::HALF}, {"mixed", Imf::HALF}};
const char* const kMixedLayers = "Z=float,N=float";

int benchThreads() {
  const char* text = std::getenv("WZ_BENCH_THREADS");
  const int threads = text ? std::atoi(text) : 0;
  return threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
}

// Both writers run on a pool of exactly this many threads.
struct Case {
  const Compression& compression;
  const PixelType& pixelType;
  int threads;

  explicit Case(benchmark::State& state)
      : compression(kCompressions[state.range(0)]),
        pixelType(kPixelTypes[state.range(1)]),
        threads(int(state.range(2))) {
    Imf::setGlobalThreadCount(threads);
    state.SetLabel(std::string(compression.name) + " " + pixelType.name + ", " + std::to_string(threads) +
                   " threads");
  }
};

// Smooth, render-like values: compress like an image, not like noise or zeros.
float sample(int x, int y, std::size_t c) {
  const float u = float(x) / 1920.0f, v = float(y) / 1080.0f;
  return 0.5f + 0.5f * std::sin(6.0f * u + 4.0f * v + float(c)) * std::cos(3.0f * v - float(c) * 0.7f) +
         0.001f * float((x * 7 + y * 13 + int(c)) % 17);
}

struct Scene {
  std::vector<Imath::Box2i> boxes;
  std::vector<std::vector<float>> bucketData;
  std::vector<float> image;     // the same pixels, interleaved over the window
  std::vector<half> halfImage;  // and as half
  std::string folder;

  Scene() {
    const std::size_t width = 1920, channels = kChannels.size();
    image.resize(width * 1080 * channels);
    for (int y = 0; y <= kWindow.max.y; ++y) {
      for (int x = 0; x <= kWindow.max.x; ++x) {
        for (std::size_t c = 0; c < channels; ++c) {
          image[(std::size_t(y) * width + std::size_t(x)) * channels + c] = sample(x, y, c);
        }
      }
    }
    halfImage.assign(image.begin(), image.end());
    for (int y = 0; y <= kWindow.max.y; y += kBucket) {
      for (int x = 0; x <= kWindow.max.x; x += kBucket) {
        const Imath::Box2i box(Imath::V2i(x, y), Imath::V2i(std::min(x + kBucket - 1, kWindow.max.x),
                                                            std::min(y + kBucket - 1, kWindow.max.y)));
        std::vector<float> data;
        for (int by = box.min.y; by <= box.max.y; ++by) {
          for (int bx = box.min.x; bx <= box.max.x; ++bx) {
            for (std::size_t c = 0; c < channels; ++c) {
              data.push_back(sample(bx, by, c));
            }
          }
        }
        boxes.push_back(box);
        bucketData.push_back(std::move(data));
      }
    }
    std::string templ = (std::filesystem::temp_directory_path() / "receivers-bench-XXXXXX").string();
    if (::mkdtemp(templ.data())) {
      folder = templ;
    }
  }
  ~Scene() {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
};

Scene& scene() {
  static Scene instance;
  return instance;
}

void BM_ExrReceiver(benchmark::State& state) {
  Scene& s = scene();
  const Case c(state);
  WZCore::CompoundDataPtr parameters(new WZCore::CompoundData);
  parameters->writable()["fileName"] = new WZCore::StringData(s.folder + "/receiver.exr");
  parameters->writable()["compression"] = new WZCore::StringData(c.compression.name);
  const bool mixed = std::string(c.pixelType.name) == "mixed";
  parameters->writable()["pixelType"] = new WZCore::StringData(mixed ? "half" : c.pixelType.name);
  if (mixed) {
    parameters->writable()["layerPixelTypes"] = new WZCore::StringData(kMixedLayers);
  }
  parameters->writable()["threads"] = new WZCore::IntData(c.threads);
  // Where the time goes: taking the buckets, and writing the file.
  double gather = 0, close = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    WZCoreImage::DisplayDriverPtr driver =
        WZCoreImage::DisplayDriver::create("exr", kWindow, kWindow, kChannels, parameters);
    for (std::size_t i = 0; i < s.boxes.size(); ++i) {
      driver->writeRegion(s.boxes[i], s.bucketData[i].data(), s.bucketData[i].size());
    }
    const auto t1 = std::chrono::steady_clock::now();
    driver->closeImage();
    const auto t2 = std::chrono::steady_clock::now();
    gather += std::chrono::duration<double, std::milli>(t1 - t0).count();
    close += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["gather_ms"] = gather / double(state.iterations());
  state.counters["close_ms"] = close / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.image.size() * sizeof(float)));
}

// OpenEXR's own writer on an interleaved buffer of the file's pixel type
// (it converts only when it reads).
void writeDirect(const std::string& path, const char* image, const Case& c) {
  const std::size_t size = c.pixelType.value == Imf::HALF ? sizeof(half) : sizeof(float);
  const std::size_t xStride = kChannels.size() * size;
  const std::size_t yStride = 1920 * xStride;
  Imf::Header header(kWindow, kWindow, 1.0f, Imath::V2f(0.0f, 0.0f), 1.0f, Imf::INCREASING_Y,
                     c.compression.value);
  Imf::FrameBuffer frameBuffer;
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    header.channels().insert(kChannels[i], Imf::Channel(c.pixelType.value));
    frameBuffer.insert(kChannels[i],
                       Imf::Slice::Make(c.pixelType.value, image + i * size, kWindow, xStride, yStride));
  }
  Imf::OutputFile file(path.c_str(), header, c.threads);
  file.setFrameBuffer(frameBuffer);
  file.writePixels(1080);
}

void BM_OpenExrDirect(benchmark::State& state) {
  Scene& s = scene();
  const Case c(state);
  for (auto _ : state) {
    writeDirect(s.folder + "/direct.exr",
                c.pixelType.value == Imf::HALF ? reinterpret_cast<const char*>(s.halfImage.data())
                                               : reinterpret_cast<const char*>(s.image.data()),
                c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.image.size() * sizeof(float)));
}

// The direct writer after one copy of the float image into memory never
// touched before (converted to half for a half file), as a receiver's image is.
void BM_OpenExrDirectAfterCopy(benchmark::State& state) {
  Scene& s = scene();
  const Case c(state);
  for (auto _ : state) {
    if (c.pixelType.value == Imf::HALF) {
      std::unique_ptr<half[]> copy(new half[s.image.size()]);
      for (std::size_t i = 0; i < s.image.size(); ++i) {
        copy[i] = half(s.image[i]);
      }
      writeDirect(s.folder + "/copied.exr", reinterpret_cast<const char*>(copy.get()), c);
    } else {
      std::unique_ptr<float[]> copy(new float[s.image.size()]);
      std::memcpy(copy.get(), s.image.data(), s.image.size() * sizeof(float));
      writeDirect(s.folder + "/copied.exr", reinterpret_cast<const char*>(copy.get()), c);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.image.size() * sizeof(float)));
}

void cases(benchmark::internal::Benchmark* b, bool noneOnly, bool mixed = false) {
  for (int64_t compression = noneOnly ? 1 : 0; compression < 2; ++compression) {
    for (int64_t pixelType = 0; pixelType < (mixed ? 3 : 2); ++pixelType) {
      b->Args({compression, pixelType, benchThreads()});
    }
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ExrReceiver)->Apply([](benchmark::internal::Benchmark* b) { cases(b, false, true); });
BENCHMARK(BM_OpenExrDirect)->Apply([](benchmark::internal::Benchmark* b) { cases(b, false); });
BENCHMARK(BM_OpenExrDirectAfterCopy)->Apply([](benchmark::internal::Benchmark* b) { cases(b, true); });

}  // namespace

BENCHMARK_MAIN();
