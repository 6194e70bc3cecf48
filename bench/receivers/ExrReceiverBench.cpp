// The "exr" receiver writing a production-sized image, fed in buckets, next to
// the same pixels written with OpenEXR directly from one interleaved buffer.
// The receiver's overhead is the difference between the two.

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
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

// Smooth, render-like values: compress like an image, not like noise or zeros.
float sample(int x, int y, std::size_t c) {
  const float u = float(x) / 1920.0f, v = float(y) / 1080.0f;
  return 0.5f + 0.5f * std::sin(6.0f * u + 4.0f * v + float(c)) * std::cos(3.0f * v - float(c) * 0.7f) +
         0.001f * float((x * 7 + y * 13 + int(c)) % 17);
}

struct Scene {
  std::vector<Imath::Box2i> boxes;
  std::vector<std::vector<float>> bucketData;
  std::vector<float> image;  // the same pixels, interleaved over the window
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
  const Compression& compression = kCompressions[state.range(0)];
  state.SetLabel(compression.name);
  WZCore::CompoundDataPtr parameters(new WZCore::CompoundData);
  parameters->writable()["fileName"] = new WZCore::StringData(s.folder + "/receiver.exr");
  parameters->writable()["compression"] = new WZCore::StringData(compression.name);
  for (auto _ : state) {
    WZCoreImage::DisplayDriverPtr driver =
        WZCoreImage::DisplayDriver::create("exr", kWindow, kWindow, kChannels, parameters);
    for (std::size_t i = 0; i < s.boxes.size(); ++i) {
      driver->writeRegion(s.boxes[i], s.bucketData[i].data(), s.bucketData[i].size());
    }
    driver->closeImage();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.image.size() * sizeof(float)));
}

void BM_OpenExrDirect(benchmark::State& state) {
  Scene& s = scene();
  const Compression& compression = kCompressions[state.range(0)];
  state.SetLabel(compression.name);
  const std::string path = s.folder + "/direct.exr";
  const std::size_t xStride = kChannels.size() * sizeof(float);
  const std::size_t yStride = 1920 * xStride;
  for (auto _ : state) {
    Imf::Header header(kWindow, kWindow, 1.0f, Imath::V2f(0.0f, 0.0f), 1.0f, Imf::INCREASING_Y,
                       compression.value);
    Imf::FrameBuffer frameBuffer;
    for (std::size_t c = 0; c < kChannels.size(); ++c) {
      header.channels().insert(kChannels[c], Imf::Channel(Imf::FLOAT));
      frameBuffer.insert(kChannels[c],
                         Imf::Slice::Make(Imf::FLOAT, s.image.data() + c, kWindow, xStride, yStride));
    }
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frameBuffer);
    file.writePixels(1080);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.image.size() * sizeof(float)));
}

BENCHMARK(BM_ExrReceiver)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenExrDirect)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
