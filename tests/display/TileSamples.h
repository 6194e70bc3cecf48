// Tiles of every kind the codec meets, for its round trips in C++ and for the
// page's decoder, which decodes what tile_codec_samples writes of them.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Tiles.h"

namespace wzdisplaytest {

// What the encoder should make of a sample: it may only choose for the small
// ones, whose few bytes deflate may or may not shrink.
enum class Expected { deflated, raw, either };

struct TileSample {
  std::string name;
  int width = 0;
  int height = 0;
  int channels = 0;
  Expected expected = Expected::either;
  std::vector<std::uint16_t> halves;  // channel by channel, row by row
};

inline float smoothValue(int x, int y, int channel) {
  return 0.5f + 0.4f * std::sin(0.02f * static_cast<float>(x) + static_cast<float>(channel)) *
                    std::cos(0.03f * static_cast<float>(y));
}

// Each value from value(x, y, channel), as a half.
template <class Value>
TileSample makeSample(std::string name, int width, int height, int channels, Expected expected, Value value) {
  TileSample s{std::move(name), width, height, channels, expected, {}};
  s.halves.reserve(static_cast<std::size_t>(width) * height * channels);
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) s.halves.push_back(value(x, y, c));
  return s;
}

inline std::vector<TileSample> tileSamples() {
  std::mt19937 random(24);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const auto smooth = [](int x, int y, int c) { return wzdisplay::toHalf(smoothValue(x, y, c)); };
  // Infinities, NaNs of several payloads and signs, zeros of both signs,
  // subnormals, the largest half: each must come back with its bits.
  const std::vector<std::uint16_t> special = {0x7c00, 0xfc00, 0x7e00, 0x7c01, 0xfe00, 0x7fff, 0xffff,
                                              0x8000, 0x0000, 0x0001, 0x83ff, 0x7bff, 0xfbff, 0x3c00};
  std::vector<TileSample> samples;
  samples.push_back(makeSample("smooth", 256, 256, 4, Expected::deflated, smooth));
  samples.push_back(makeSample("noisy", 256, 256, 4, Expected::deflated, [&](int x, int y, int c) {
    return wzdisplay::toHalf(smoothValue(x, y, c) * (1.0f + noise(random)));
  }));
  samples.push_back(makeSample("constant", 256, 256, 3, Expected::deflated,
                               [](int, int, int) { return wzdisplay::toHalf(0.25f); }));
  samples.push_back(makeSample("random bits", 256, 256, 4, Expected::raw,
                               [&](int, int, int) { return static_cast<std::uint16_t>(random()); }));
  samples.push_back(makeSample("special values", 64, 48, 4, Expected::deflated, [&](int x, int y, int c) {
    return special[static_cast<std::size_t>(x + 3 * y + 5 * c) % special.size()];
  }));
  samples.push_back(makeSample("one pixel", 1, 1, 1, Expected::raw, smooth));
  samples.push_back(makeSample("one channel", 256, 256, 1, Expected::deflated, smooth));
  samples.push_back(makeSample("eleven channels", 61, 37, 11, Expected::deflated, smooth));
  samples.push_back(makeSample("odd width", 255, 3, 4, Expected::deflated, smooth));
  samples.push_back(makeSample("small odd", 7, 5, 3, Expected::either, smooth));
  samples.push_back(makeSample("partial rows", 256, 37, 4, Expected::deflated, smooth));
  samples.push_back(makeSample("one column", 1, 256, 2, Expected::deflated, smooth));
  return samples;
}

}  // namespace wzdisplaytest
