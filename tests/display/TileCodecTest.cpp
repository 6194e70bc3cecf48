// The tile codec: every kind of tile back bit for bit, the filter's bytes,
// and bytes that are not a tile refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "TileCodec.h"
#include "TileSamples.h"

using namespace wzdisplay;
using namespace wzdisplaytest;

namespace {

std::vector<std::uint16_t> decoded(TileEncoding encoding, const std::vector<unsigned char>& bytes,
                                   std::size_t count, bool& ok) {
  std::vector<std::uint16_t> halves(count);
  ok = decodeTile(encoding, bytes.data(), bytes.size(), halves.data(), count);
  return halves;
}

}  // namespace

// One encoder for the whole table, as a worker keeps one: what a tile leaves
// in it must not change the next.
TEST(TileCodec, EveryKindOfTileComesBackBitForBit) {
  TileEncoder encoder;
  std::vector<unsigned char> bytes;
  for (const TileSample& sample : tileSamples()) {
    SCOPED_TRACE(sample.name);
    const std::size_t count = sample.halves.size();
    const TileEncoding encoding = encoder.encode(sample.halves.data(), count, bytes);
    if (sample.expected != Expected::either) {
      EXPECT_EQ(encoding, sample.expected == Expected::deflated ? TileEncoding::deflated : TileEncoding::raw);
    }
    if (encoding == TileEncoding::deflated) {
      EXPECT_LT(bytes.size(), 2 * count);
    } else {
      ASSERT_EQ(bytes.size(), 2 * count);
      EXPECT_EQ(std::memcmp(bytes.data(), sample.halves.data(), bytes.size()), 0);
    }

    std::vector<unsigned char> fresh;
    EXPECT_EQ(TileEncoder().encode(sample.halves.data(), count, fresh), encoding);
    EXPECT_EQ(fresh, bytes);

    bool ok = false;
    const auto halves = decoded(encoding, bytes, count, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(halves, sample.halves);
  }
}

TEST(TileCodec, SmoothTilesShrinkAndConstantOnesToAlmostNothing) {
  TileEncoder encoder;
  std::vector<unsigned char> bytes;
  for (const TileSample& sample : tileSamples()) {
    const std::size_t raw = 2 * sample.halves.size();
    if (sample.name == "smooth") {
      ASSERT_EQ(encoder.encode(sample.halves.data(), sample.halves.size(), bytes), TileEncoding::deflated);
      EXPECT_LT(bytes.size(), raw / 3);
    }
    if (sample.name == "constant") {
      ASSERT_EQ(encoder.encode(sample.halves.data(), sample.halves.size(), bytes), TileEncoding::deflated);
      EXPECT_LT(bytes.size(), raw / 100);
    }
  }
}

// Low bytes then high bytes, each the difference from the byte before plus
// 128; the page undoes exactly this.
TEST(TileCodec, FilterShufflesThenTakesDifferences) {
  const std::vector<std::uint16_t> halves = {0x0102, 0x0304, 0x0300};
  std::vector<unsigned char> bytes(6);
  filterHalves(halves.data(), halves.size(), bytes.data());
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0x02, 130, 124, 129, 130, 128}));
  std::vector<std::uint16_t> back(3);
  unfilterHalves(bytes.data(), back.size(), back.data());
  EXPECT_EQ(back, halves);
}

TEST(TileCodec, EmptyTileIsRaw) {
  TileEncoder encoder;
  std::vector<unsigned char> bytes = {1, 2, 3};
  EXPECT_EQ(encoder.encode(nullptr, 0, bytes), TileEncoding::raw);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(decodeTile(TileEncoding::raw, bytes.data(), 0, nullptr, 0));
}

TEST(TileCodec, BytesThatAreNotTheTileAreRefused) {
  const TileSample smooth = tileSamples().front();
  const std::size_t count = smooth.halves.size();
  std::vector<unsigned char> deflated;
  ASSERT_EQ(TileEncoder().encode(smooth.halves.data(), count, deflated), TileEncoding::deflated);
  const std::vector<unsigned char> raw(reinterpret_cast<const unsigned char*>(smooth.halves.data()),
                                       reinterpret_cast<const unsigned char*>(smooth.halves.data() + count));
  auto with = [](std::vector<unsigned char> bytes, auto change) {
    change(bytes);
    return bytes;
  };
  struct Case {
    const char* what;
    int encoding;
    std::vector<unsigned char> bytes;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"truncated by a byte", 1, with(deflated, [](auto& b) { b.pop_back(); }), count},
      {"only the header", 1, with(deflated, [](auto& b) { b.resize(2); }), count},
      {"no bytes", 1, {}, count},
      {"a byte changed", 1, with(deflated, [](auto& b) { b[b.size() / 2] ^= 0x5a; }), count},
      {"checksum changed", 1, with(deflated, [](auto& b) { b.back() ^= 1; }), count},
      {"a byte after the end", 1, with(deflated, [](auto& b) { b.push_back(0); }), count},
      {"inflates to more halves", 1, deflated, count - 1},
      {"inflates to fewer halves", 1, deflated, count + 1},
      {"raw, a byte short", 0, with(raw, [](auto& b) { b.pop_back(); }), count},
      {"raw, a byte long", 0, with(raw, [](auto& b) { b.push_back(0); }), count},
      {"unknown encoding", 2, deflated, count},
      // More than deflate can code in these bytes: refused before the memory is reserved.
      {"a count beyond what the bytes inflate to", 1, deflated, deflated.size() * 1032 / 2 + 1},
      {"a count no memory holds", 1, deflated, std::numeric_limits<std::size_t>::max() / 4},
      {"a count whose bytes overflow", 1, deflated, std::numeric_limits<std::size_t>::max() / 2 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Room for the tile and one more half: a decoder that took the counts beyond
    // the bytes at their word would reach past it, or fail to reserve their memory.
    std::vector<std::uint16_t> halves(std::min(c.count, count + 1));
    EXPECT_FALSE(decodeTile(static_cast<TileEncoding>(c.encoding), c.bytes.data(), c.bytes.size(),
                            halves.data(), c.count));
  }
}
