// Filling a catalogue straight from encoded update packets, with pixels that
// tell each rectangle and each fill apart, for tests of what the catalogue
// keeps about its images.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace wzdisplaytest {

inline float fillValue(int x, int y, std::size_t c, int seed) {
  return static_cast<float>(seed) * 1000.0f + static_cast<float>(x) * 10.0f + static_cast<float>(y) * 0.5f +
         0.125f * static_cast<float>(c);
}

// The bytes of an interleaved update of the rectangle, filled with fillValue(seed).
inline WZCoreImage::DisplayProtocol::Buffer updateBytes(const std::string& name,
                                                        const std::vector<std::string>& channels, int x,
                                                        int y, int width, int height, int seed) {
  std::vector<float> data;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      for (std::size_t c = 0; c < channels.size(); ++c) data.push_back(fillValue(x + col, y + row, c, seed));
    }
  }
  WZCoreImage::DisplayProtocol::Buffer b;
  WZCoreImage::DisplayProtocol::appendUpdateImageV3Interleaved(
      b, false, name, channels, x, y, width, height, data.data(),
      static_cast<std::size_t>(width) * channels.size());
  return b;
}

inline WZCoreImage::DisplayProtocol::Buffer createBytes(const std::string& name, int width, int height,
                                                        const std::vector<std::string>& channels) {
  WZCoreImage::DisplayProtocol::Buffer b;
  WZCoreImage::DisplayProtocol::appendCreateImage(b, false, name, width, height, channels);
  return b;
}

// Stores one update into the catalogue as the protocol side does.
inline void storeUpdate(wzdisplay::Catalogue& catalogue, const std::string& name,
                        const std::vector<std::string>& channels, int x, int y, int width, int height,
                        int seed) {
  const auto bytes = updateBytes(name, channels, x, y, width, height, seed);
  WZCoreImage::DisplayProtocol::Packet packet;
  std::string reason;
  ASSERT_TRUE(WZCoreImage::DisplayProtocol::decodePacket(bytes.data(), bytes.size(), {}, packet, reason))
      << reason;
  ASSERT_TRUE(catalogue.update(packet, reason)) << reason;
}

// The whole image in buckets of `bucket` pixels, filled with fillValue(seed).
inline void storeWhole(wzdisplay::Catalogue& catalogue, const std::string& name,
                       const std::vector<std::string>& channels, int width, int height, int bucket,
                       int seed) {
  for (int y = 0; y < height; y += bucket) {
    for (int x = 0; x < width; x += bucket) {
      storeUpdate(catalogue, name, channels, x, y, std::min(bucket, width - x), std::min(bucket, height - y),
                  seed);
    }
  }
}

// Whether every pixel of every channel equals fillValue(seed).
inline bool holdsFill(const wzdisplay::ImagePtr& image, int seed) {
  if (!image) return false;
  return image->read([&](const wzdisplay::ImagePixels& pixels) {
    for (std::size_t c = 0; c < image->channels.size(); ++c) {
      for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
          if (pixels.planes[c][static_cast<std::size_t>(y) * static_cast<std::size_t>(image->width) +
                               static_cast<std::size_t>(x)] != fillValue(x, y, c, seed))
            return false;
        }
      }
    }
    return true;
  });
}

}  // namespace wzdisplaytest
