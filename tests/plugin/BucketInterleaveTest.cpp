// The bucket interleave kernel against a plain copy loop. Every buffer ends
// where its heap block ends, so a read or write past one is caught by
// AddressSanitizer; the destination starts as garbage, so a channel
// that should hold 0 and was never written shows.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "BucketInterleave.h"

namespace {

constexpr float kGarbage = -12345.5f;

// An output as the driver hands it over; absent: a null source.
struct Output {
  std::size_t components;
  bool absent = false;
};

// A heap block of count floats, and before them skip more: a buffer that
// starts off the allocator's alignment still ends where its block ends.
struct Block {
  Block(std::size_t count, std::size_t skip = 0)
      : memory(count ? new float[count + skip] : nullptr), data(count ? memory.get() + skip : nullptr) {}
  std::unique_ptr<float[]> memory;
  float* data;
};

float sourceValue(std::size_t output, std::size_t pixel, std::size_t component) {
  return static_cast<float>((output + 1) * 100000 + pixel * 4 + component) + 0.25f;
}

// Channel by channel, as the layout is defined: output o takes the channels
// after those of the outputs before it; what lies past the last channel, and
// what no output fills, is dropped or left 0.
std::vector<float> reference(const std::vector<Output>& outputs, std::size_t pixels, std::size_t channels) {
  std::vector<float> expected(pixels * channels, 0.0f);
  std::size_t offset = 0;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    for (std::size_t p = 0; p < pixels; ++p) {
      for (std::size_t c = 0; c < outputs[o].components; ++c) {
        if (!outputs[o].absent && offset + c < channels) {
          expected[p * channels + offset + c] = sourceValue(o, p, c);
        }
      }
    }
    offset += outputs[o].components;
  }
  return expected;
}

// skip: how many floats each buffer starts past its block's aligned start.
using Path = wzDisplay::BucketInterleave::Path;

std::vector<float> interleave(const std::vector<Output>& outputs, std::size_t pixels, std::size_t channels,
                              Path path, std::size_t skip = 0) {
  std::vector<Block> sources;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    sources.emplace_back(outputs[o].absent ? 0 : pixels * outputs[o].components, skip);
    for (std::size_t p = 0; p < pixels && sources.back().data; ++p) {
      for (std::size_t c = 0; c < outputs[o].components; ++c) {
        sources.back().data[p * outputs[o].components + c] = sourceValue(o, p, c);
      }
    }
  }
  const std::size_t values = pixels * channels;
  Block destination(values, skip);
  for (std::size_t i = 0; i < values; ++i) {
    destination.data[i] = kGarbage;
  }
  wzDisplay::BucketInterleave kernel(destination.data, pixels, channels, path);
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    kernel.add(sources[o].data, outputs[o].components);
  }
  kernel.finish();
  return std::vector<float>(destination.data, destination.data + values);
}

const char* nameOf(Path path) {
  switch (path) {
    case Path::Sse2:
      return "SSE2";
    case Path::Avx2:
      return "AVX2";
    case Path::Avx512:
      return "AVX-512";
  }
  return "?";
}

std::string describe(const std::vector<Output>& outputs, std::size_t pixels, std::size_t channels,
                     Path path) {
  std::string text = std::string(nameOf(path)) + ", outputs";
  for (const Output& o : outputs) {
    text += " " + std::to_string(o.components) + (o.absent ? "(absent)" : "");
  }
  return text + ", " + std::to_string(pixels) + " pixels, " + std::to_string(channels) + " channels";
}

// Every path this processor runs, each forced in turn: the plug-in takes one,
// so the others would go untested on this machine.
std::vector<Path> kernels() {
  std::vector<Path> paths;
  for (Path path : {Path::Sse2, Path::Avx2, Path::Avx512}) {
    if (wzDisplay::BucketInterleave::supports(path)) {
      paths.push_back(path);
    }
  }
  return paths;
}

// Pixels a path's whole-output kernel takes at a time.
std::size_t blockOf(Path path) {
  switch (path) {
    case Path::Sse2:
      return 4;
    case Path::Avx2:
      return 8;
    case Path::Avx512:
      return 16;
  }
  return 1;
}

std::size_t componentSum(const std::vector<Output>& outputs) {
  std::size_t sum = 0;
  for (const Output& o : outputs) {
    sum += o.components;
  }
  return sum;
}

// Every sequence of up to maxLength outputs drawn from kinds.
std::vector<std::vector<Output>> everyMix(const std::vector<Output>& kinds, std::size_t minLength,
                                          std::size_t maxLength) {
  std::vector<std::vector<Output>> mixes;
  std::vector<std::vector<Output>> previous = {{}};
  for (std::size_t length = 1; length <= maxLength; ++length) {
    std::vector<std::vector<Output>> next;
    for (const std::vector<Output>& prefix : previous) {
      for (const Output& kind : kinds) {
        next.push_back(prefix);
        next.back().push_back(kind);
      }
    }
    if (length >= minLength) {
      mixes.insert(mixes.end(), next.begin(), next.end());
    }
    previous = std::move(next);
  }
  return mixes;
}

// For each mix: every channel count from none to a few past the outputs'
// components, so outputs are whole, cut short, dropped, or followed by
// channels nobody fills.
void expectEveryChannelCount(const std::vector<std::vector<Output>>& mixes,
                             const std::vector<std::size_t>& pixelCounts) {
  for (const std::vector<Output>& outputs : mixes) {
    const std::size_t sum = componentSum(outputs);
    for (std::size_t channels = 0; channels <= sum + 5; ++channels) {
      for (std::size_t pixels : pixelCounts) {
        for (Path path : kernels()) {
          const std::vector<float> got = interleave(outputs, pixels, channels, path);
          ASSERT_EQ(got, reference(outputs, pixels, channels)) << describe(outputs, pixels, channels, path);
        }
      }
    }
  }
}

// Odd and even counts, a single pixel, and a few hundred.
const std::vector<std::size_t> kPixelCounts = {0, 1, 2, 3, 4, 5, 7, 16, 33, 127, 128, 129, 257};
const std::vector<std::size_t> kFewPixelCounts = {1, 3, 130};

TEST(BucketInterleave, EveryMixOfUpToThreeOutputsMatchesTheCopyLoop) {
  // Kinds: float, colour or vector, RGBA, a type with no components, and
  // outputs the renderer gave no data for.
  expectEveryChannelCount(everyMix({{1}, {3}, {4}, {0}, {1, true}, {3, true}, {4, true}}, 1, 3),
                          kPixelCounts);
}

TEST(BucketInterleave, EveryMixOfFourAndFiveOutputsMatchesTheCopyLoop) {
  expectEveryChannelCount(everyMix({{1}, {3}, {4}}, 4, 5), kFewPixelCounts);
}

// Whole outputs that fill the pixel go a block of pixels at a time (4, 8 or
// 16 by path): every layout of two to four of them, at every width from one
// pixel to two blocks and one, with buffers starting off the alignment by
// zero to three floats.
TEST(BucketInterleave, WholeOutputsFillingThePixelMatchTheCopyLoopAtBlockEdges) {
  for (const std::vector<Output>& outputs : everyMix({{1}, {3}, {4}}, 2, 4)) {
    const std::size_t channels = componentSum(outputs);
    for (Path path : kernels()) {
      for (std::size_t pixels = 1; pixels <= 2 * blockOf(path) + 1; ++pixels) {
        for (std::size_t skip = 0; skip < 4; ++skip) {
          const std::vector<float> got = interleave(outputs, pixels, channels, path, skip);
          ASSERT_EQ(got, reference(outputs, pixels, channels))
              << describe(outputs, pixels, channels, path) << ", buffers " << skip << " floats off";
        }
      }
    }
  }
}

// Five to eight whole outputs over a multiple of four channels go in
// windows of eight channels (and a last one of four), four pixels at a time
// and 128 pixels a run: every such mix, so every way outputs can cover a
// window, at every width from one pixel to two blocks and one and at run
// edges, with buffers off the alignment.
TEST(BucketInterleave, ManyWholeOutputsOverWholeVectorsMatchTheCopyLoopAtBlockEdges) {
  for (const std::vector<Output>& outputs : everyMix({{1}, {3}, {4}}, 5, 8)) {
    const std::size_t channels = componentSum(outputs);
    if (channels % 4 != 0) {
      continue;
    }
    for (Path path : kernels()) {
      for (std::size_t pixels : {1, 2, 3, 4, 5, 6, 7, 8, 9, 127, 128, 129, 133}) {
        const std::size_t skip = pixels % 4;
        const std::vector<float> got = interleave(outputs, pixels, channels, path, skip);
        ASSERT_EQ(got, reference(outputs, pixels, channels))
            << describe(outputs, pixels, channels, path) << ", buffers " << skip << " floats off";
      }
    }
  }
}

struct ManyCase {
  const char* name;
  std::vector<Output> outputs;
  std::size_t extraChannels;
};

void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }

std::vector<Output> cycle(std::size_t count, const std::vector<Output>& kinds) {
  std::vector<Output> outputs;
  for (std::size_t i = 0; i < count; ++i) {
    outputs.push_back(kinds[i % kinds.size()]);
  }
  return outputs;
}

class ManyOutputs : public ::testing::TestWithParam<ManyCase> {};

// Long lists go four outputs at a time.
TEST_P(ManyOutputs, MatchTheCopyLoop) {
  const ManyCase& c = GetParam();
  const std::size_t sum = componentSum(c.outputs);
  for (std::size_t channels : {sum + c.extraChannels, sum - 1, sum / 2 + 1}) {
    for (std::size_t pixels : {1, 2, 5, 129, 300}) {
      for (Path path : kernels()) {
        const std::vector<float> got = interleave(c.outputs, pixels, channels, path);
        ASSERT_EQ(got, reference(c.outputs, pixels, channels)) << describe(c.outputs, pixels, channels, path);
      }
    }
  }
}

const ManyCase kManyCases[] = {
    {"NineMixed", cycle(9, {{4}, {3}, {1}, {3}}), 0},
    // As many as one group of per-pixel moves takes, and the demo's seven.
    {"EightMixed", cycle(8, {{1}, {3}, {4}}), 0},
    {"DemoSeven", {{4}, {3}, {3}, {3}, {1}, {3}, {3}}, 2},
    {"SeventyMixed", cycle(70, {{4}, {3}, {1}, {3}, {4, true}, {1}}), 0},
    {"FortyFloats", cycle(40, {{1}}), 0},
    {"ThirtyThreeRGBA", cycle(33, {{4}}), 3},
    // Far more unfilled channels than the queue holds runs of them.
    {"OneFloatAndManyEmptyChannels", {{1}}, 200},
    {"AbsentOutputsAmongMany", cycle(50, {{3, true}, {1}, {4, true}, {4}}), 9},
};

INSTANTIATE_TEST_SUITE_P(Cases, ManyOutputs, ::testing::ValuesIn(kManyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Buckets as the renderer hands them over, with every buffer starting off
// the allocator's alignment by a float or three.
struct BucketCase {
  const char* name;
  std::vector<Output> outputs;
  int width, height;
  std::size_t skip;  // floats past the aligned start, for every buffer
};

void PrintTo(const BucketCase& c, std::ostream* os) { *os << c.name; }

class Buckets : public ::testing::TestWithParam<BucketCase> {};

TEST_P(Buckets, MatchTheCopyLoop) {
  const BucketCase& c = GetParam();
  const std::size_t pixels = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
  const std::size_t channels = componentSum(c.outputs);
  for (Path path : kernels()) {
    const std::vector<float> got = interleave(c.outputs, pixels, channels, path, c.skip);
    ASSERT_EQ(got, reference(c.outputs, pixels, channels)) << describe(c.outputs, pixels, channels, path);
  }
}

const BucketCase kBucketCases[] = {
    {"ElevenChannels64x64", {{4}, {3}, {1}, {3}}, 64, 64, 1},
    {"ElevenChannelsOneColumn", {{4}, {3}, {1}, {3}}, 1, 17, 3},
    {"ElevenChannelsOneRow", {{4}, {3}, {1}, {3}}, 13, 1, 2},
    {"ElevenChannelsOnePixel", {{4}, {3}, {1}, {3}}, 1, 1, 1},
    {"DepthAloneOddBucket", {{1}, {1}}, 7, 5, 1},
    {"ColourAndDepth", {{3}, {1}}, 9, 3, 3},
    {"DepthFirstThenRgba", {{1}, {4}}, 5, 5, 2},
    {"TwoRgba", {{4}, {4}}, 3, 11, 1},
    {"SixMixed", {{1}, {3}, {4}, {1}, {3}, {4}}, 15, 9, 1},
    {"DemoSeven64x64", {{4}, {3}, {3}, {3}, {1}, {3}, {3}}, 64, 64, 3},
    {"NineFloats", cycle(9, {{1}}), 1, 33, 3},
    {"AbsentBetween", {{4}, {3, true}, {1}}, 31, 2, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, Buckets, ::testing::ValuesIn(kBucketCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
