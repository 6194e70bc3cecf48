// The viewer's tiles: levels of detail box-filtered from the full planes, half
// floats, and the set of tiles a session still owes its page.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "BoxFilter.h"
#include "LevelPixels.h"
#include "Tiles.h"

namespace wzdisplay {
namespace {

using wzdisplaytest::boxFilter;

// The bits are copied with memcpy because reading a float through a pointer to an integer is
// undefined in C++. The tests use it for values no literal gives, such as NaNs with a chosen
// payload.
float bitsToFloat(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A half keeps 10 fraction bits where a float has 23, so rounding shows wherever the dropped bits
// matter. The expected halves are written as bits, not worked out, so the table does not lean on
// fromHalf().
TEST(HalfFloat, RoundsToNearestEvenAndKeepsSpecials) {
  struct Case {
    const char* what;
    float value;
    std::uint16_t half;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Steps between halves are 2^-10 just above 1, 32 just below 65504, and a fixed 2^-24 under
  // 2^-14. So the tie to infinity is 65504 + 16 = 65520. The case that rounds into the normals is
  // 1023.75 steps of 2^-24: it goes to 1024, and the carry out of the fraction gives exponent one,
  // 0x0400.
  const Case cases[] = {
      {"zero", 0.0f, 0x0000},
      {"negative zero", -0.0f, 0x8000},
      {"one", 1.0f, 0x3c00},
      {"minus two", -2.0f, 0xc000},
      {"largest half", 65504.0f, 0x7bff},
      {"just below the tie to infinity", 65519.99f, 0x7bff},
      {"the tie to infinity rounds up (to even)", 65520.0f, 0x7c00},
      {"beyond the range", 1e10f, 0x7c00},
      {"infinity", inf, 0x7c00},
      {"minus infinity", -inf, 0xfc00},
      // 1 + 2^-11 lies halfway between 1 and 1 + 2^-10: the even one, 1.
      {"tie down to even", 1.0f + std::ldexp(1.0f, -11), 0x3c00},
      // 1 + 3 * 2^-11 lies halfway between 1 + 2^-10 and 1 + 2^-9: even is the upper.
      {"tie up to even", 1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},
      {"above the tie", 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},
      {"smallest normal", std::ldexp(1.0f, -14), 0x0400},
      {"smallest subnormal", std::ldexp(1.0f, -24), 0x0001},
      {"half the smallest subnormal: tie to zero", std::ldexp(1.0f, -25), 0x0000},
      {"above half the smallest subnormal", std::ldexp(1.0f, -25) * 1.01f, 0x0001},
      {"three halves of the smallest subnormal: tie to two", 1.5f * std::ldexp(1.0f, -24), 0x0002},
      {"subnormal rounding up into the normals", std::ldexp(1.0f, -14) - std::ldexp(1.0f, -26), 0x0400},
      {"far below", 1e-30f, 0x0000},
  };
  // Comparing bits and not floats makes negative zero keep its sign, since -0.0f == 0.0f would
  // hide a lost one.
  for (const auto& c : cases) EXPECT_EQ(toHalf(c.value), c.half) << c.what;

  const std::uint16_t nan = toHalf(std::numeric_limits<float>::quiet_NaN());
  // A NaN needs all five exponent bits set and a fraction that is not zero; with a zero fraction
  // the same exponent means infinity. Sign and payload are left open.
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x03ff, 0);
  // A signalling NaN whose payload sits in the bits a half drops stays a NaN.
  EXPECT_NE(toHalf(bitsToFloat(0x7f800001u)) & 0x03ff, 0);
  EXPECT_TRUE(std::isnan(fromHalf(nan)));
}

TEST(HalfFloat, EveryHalfReadsBackExactly) {
  // The counter is wider than a half: a 16-bit one would wrap from 0xffff to 0 and the loop would
  // never end.
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    const float f = fromHalf(static_cast<std::uint16_t>(h));
    // NaNs are held only to their exponent bits, as their payload need not survive the way to
    // float and back.
    if (std::isnan(f)) {
      EXPECT_EQ(h & 0x7c00, 0x7c00u) << h;
      continue;
    }
    // A float holds each finite half exactly, so nothing is rounded on the way back and the bits,
    // sign of zero included, must be the same.
    EXPECT_EQ(toHalf(f), h) << h;
  }
}

// toHalf(), pinned by the table above, is the measure here for toHalves(): the two must agree bit
// for bit, for NaNs too.
TEST(HalfFloat, ManyAtOnceAreEachAsOne) {
  // Every half's float and its neighbours (the ties between halves among them), then a
  // sweep of all float bit patterns: NaNs with any payload, subnormals, the overflow.
  std::vector<float> values;
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    std::uint32_t bits;
    const float f = fromHalf(static_cast<std::uint16_t>(h));
    std::memcpy(&bits, &f, 4);
    // A float has 13 more fraction bits than a half, so between normal halves 0x1000 is half a
    // step: 0xfff falls just below the tie and 0x1001 just above. From 1.0f (0x3f800000) it gives
    // 0x3f801000, which is 1 + 2^-11 and ties down to 0x3c00.
    for (std::uint32_t d : {0u, 1u, 0xfffu, 0x1000u, 0x1001u}) values.push_back(bitsToFloat(bits + d));
  }
  // The counter has 64 bits because a 32-bit one could never exceed 0xffffffff and end the loop.
  // The step is odd, so the low bits change from value to value; it gives about a million
  // patterns.
  for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093)
    values.push_back(bitsToFloat(static_cast<std::uint32_t>(bits)));
  // An odd count, so that the last few go one by one.
  values.resize(values.size() | 1u);
  std::vector<std::uint16_t> halves(values.size());
  toHalves(values.data(), values.size(), halves.data());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The count goes up only on a mismatch, since && skips the right side otherwise. The first
    // five are reported one by one and the rest only counted, so that a broken conversion does not
    // flood the log.
    if (halves[i] != toHalf(values[i]) && wrong++ < 5)
      ADD_FAILURE() << "float bits of #" << i << ": " << halves[i];
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(LevelTile, IsTheBoxFilterOfTheFullPlanesAtOddSizesAndEdges) {
  struct Case {
    int width, height, level;
  };
  // Sizes that leave partial tiles and partial blocks, levels down to one pixel.
  const Case cases[] = {{1, 1, 0},      {257, 3, 0},   {601, 299, 1}, {601, 299, 2},
                        {1031, 517, 3}, {37, 1029, 5}, {300, 200, 9}, {5, 3, 2}};
  for (const auto& c : cases) {
    Image image(1, "odd", c.width, c.height, {"R", "G", "B"}, 0);
    image.write([&](ImagePixels& pixels) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        for (std::size_t p = 0; p < image.pixelCount(); ++p) {
          // Multiplying by 7919 makes neighbouring pixels differ, and the shift by channel makes
          // the planes differ, so a wrong offset or a swapped plane shows in the averages. Values
          // run from -3 to 24, negative ones among them.
          pixels.planes[ch][p] = static_cast<float>((p * 7919 + ch * 104729) % 1000) / 37.0f - 3.0f;
        }
      }
    });
    const LevelGeometry level(c.width, c.height, c.level);
    const int s = 1 << c.level;
    // Level sizes round up, so a partial block at the right or bottom edge still gets a pixel: 601
    // wide at level 1 is (601 + 1) / 2 = 301. At level 9 a block is 512 wide, and 300x200 comes
    // down to one pixel.
    ASSERT_EQ(level.width, (c.width + s - 1) / s);
    ASSERT_EQ(level.height, (c.height + s - 1) / s);
    ASSERT_EQ(level.tilesX, (level.width + tileSize - 1) / tileSize);
    // Two channels out of order: the tile's planes come in the order asked.
    const std::vector<int> channels = {2, 0};
    image.read([&](const ImagePixels& pixels) {
      for (std::int32_t ty = 0; ty < level.tilesY; ++ty) {
        for (std::int32_t tx = 0; tx < level.tilesX; ++tx) {
          // The rectangle is in the level's pixels, not the full image's, and is cut short for
          // tiles at the right and bottom edges.
          const Rect r = level.tileRect(tx, ty);
          const auto values = levelPixels(pixels, channels, level, r);
          ASSERT_EQ(values.size(), 2u * r.width * r.height);
          double worst = 0;
          for (std::size_t k = 0; k < channels.size(); ++k) {
            for (int j = 0; j < r.height; ++j) {
              for (int i = 0; i < r.width; ++i) {
                const double expected = boxFilter(pixels, channels[k], c.level, r.x + i, r.y + j);
                // The values are planar: the whole plane of channels[0], then that of channels[1],
                // each row by row at the rectangle's own width with no padding.
                const double got = values[(k * r.height + j) * r.width + i];
                worst = std::max(worst, std::abs(got - expected));
              }
            }
          }
          // A tolerance and not equality, as the two filters may add up the same pixels in another
          // order or precision. One check a tile keeps a failure to one line instead of thousands.
          EXPECT_LT(worst, 1e-4) << c.width << "x" << c.height << " level " << c.level << " tile " << tx
                                 << "," << ty;
        }
      }
    });
  }
}

TEST(LevelTile, APartIsThatPartOfTheWhole) {
  Image image(1, "part", 700, 300, {"Y"}, 0);
  image.write([&](ImagePixels& pixels) {
    for (std::size_t p = 0; p < image.pixelCount(); ++p) pixels.planes[0][p] = static_cast<float>(p % 997);
  });
  const auto levelPixelsOf = [&](const LevelGeometry& level, const Rect& rect) {
    return image.read([&](const ImagePixels& pixels) { return levelPixels(pixels, {0}, level, rect); });
  };
  const LevelGeometry level(700, 300, 2);  // 175x75
  const auto whole = levelPixelsOf(level, Rect{0, 0, 175, 75});
  // The level pixels a 64x64 bucket at (130, 70) touches: 32..48 across, 17..34 down.
  const Rect part = levelRectOf(level, Rect{130, 70, 64, 64});
  EXPECT_EQ((std::vector<int>{part.x, part.y, part.width, part.height}), (std::vector<int>{32, 17, 17, 17}));
  const auto values = levelPixelsOf(level, part);
  for (int j = 0; j < part.height; ++j) {
    for (int i = 0; i < part.width; ++i) {
      // Exact equality, unlike the comparison with the box filter: a part sent alone has to fit
      // into a tile sent earlier without a seam, so its values may not depend on where the
      // rectangle starts.
      ASSERT_EQ(values[static_cast<std::size_t>(j * part.width + i)],
                whole[static_cast<std::size_t>((part.y + j) * 175 + part.x + i)]);
    }
  }
  // Clipped to the level's size; nothing for an empty rectangle.
  const Rect edge = levelRectOf(level, Rect{690, 290, 100, 100});
  // 690 / 4 gives 172 and 290 / 4 gives 72; the ends stop at the level's 175 and 75, which leaves
  // 3 by 3.
  EXPECT_EQ((std::vector<int>{edge.x, edge.y, edge.width, edge.height}), (std::vector<int>{172, 72, 3, 3}));
  EXPECT_EQ(levelRectOf(level, Rect{5, 5, 0, 3}).width, 0);
  // The smallest rectangle around both: x from 1 to 11 and y from 0 to 6, the gap between them
  // included.
  const Rect joined = unite(Rect{1, 2, 3, 4}, Rect{10, 0, 1, 1});
  EXPECT_EQ((std::vector<int>{joined.x, joined.y, joined.width, joined.height}),
            (std::vector<int>{1, 0, 10, 6}));
  // An empty rectangle adds nothing to a union. Were its origin counted, x would be pulled to 0.
  EXPECT_EQ(unite(Rect{}, Rect{4, 4, 1, 1}).x, 4);
  // Rectangles are half open, so two that meet at x = 4 share no pixel.
  EXPECT_EQ(intersect(Rect{0, 0, 4, 4}, Rect{4, 0, 4, 4}).width, 0);
}

TEST(TileCells, ChangesAsCellsAndTheRectanglesThatCoverThemExactly) {
  const Rect tile{256, 512, 256, 200};  // a tile cut short at the bottom edge
  // A tile is split into 8 by 8 cells of 32 pixels, and the cell in column c of row r is bit 8 * r
  // + c.
  EXPECT_EQ(cellsTouching(tile, Rect{256, 512, 1, 1}), 1u);
  // Pixels 31 and 32 lie on either side of a cell border, so two columns are touched, in row 1:
  // bits 8 and 9.
  EXPECT_EQ(cellsTouching(tile, Rect{256 + 31, 512 + 32, 2, 1}), (3u << 8));
  EXPECT_EQ(cellsTouching(tile, Rect{0, 0, 10000, 10000}), allCells >> 8);  // 7 rows of cells: 200 pixels
  // This rectangle ends where the tile begins, at x = 256, and so touches none of its cells.
  EXPECT_EQ(cellsTouching(tile, Rect{0, 0, 256, 10000}), 0u);

  struct Case {
    const char* what;
    std::uint64_t cells;
  };
  // Some masks also set bits of the eighth row, which lies wholly below a tile 200 pixels high;
  // those must yield no rectangle outside it.
  const Case cases[] = {
      {"one cell", 1u << 9},
      {"a row", 0xffu << 16},
      {"an L", (1u << 0) | (1u << 8) | (3u << 16)},
      {"a checkerboard", 0x55aa55aa55aa55aaull},
      {"two runs on a row over a block", (0x33u << 8) | (0x3fu << 16)},
      {"all of a short tile", allCells},
  };
  for (const auto& c : cases) {
    const auto rects = cellRects(tile, c.cells);
    // Every pixel of the tile is covered once if its cell is set, else not at all.
    std::vector<int> covered(256 * 200, 0);
    for (const auto& r : rects) {
      for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) {
          ASSERT_TRUE(x >= tile.x && x < tile.x + tile.width && y >= tile.y && y < tile.y + tile.height)
              << c.what;
          // Counted rather than flagged, so that overlapping rectangles show up as a 2.
          ++covered[static_cast<std::size_t>((y - tile.y) * 256 + (x - tile.x))];
        }
      }
    }
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 256; ++x) {
        const int expected = static_cast<int>((c.cells >> (8 * (y / 32) + x / 32)) & 1u);
        ASSERT_EQ(covered[static_cast<std::size_t>(y * 256 + x)], expected)
            << c.what << " at " << x << "," << y;
      }
    }
    // A row of eight cells has at most four separate runs, so eight rows need no more than 32
    // rectangles even if none are merged downwards.
    EXPECT_LE(rects.size(), 32u) << c.what;
  }
  EXPECT_EQ(cellRects(tile, allCells).size(), 1u);  // one rectangle, the whole tile
  EXPECT_TRUE(cellRects(tile, 0).empty());
}

TEST(LevelGeometry, TilesTouchingAFullResolutionRectangle) {
  const LevelGeometry level(1000, 600, 1);  // 500x300: 2x2 tiles, each 512 full pixels
  struct Case {
    Rect rect;
    LevelGeometry::Range expected;
  };
  const Case cases[] = {
      {{0, 0, 1, 1}, {0, 0, 1, 1}},      {{511, 511, 1, 1}, {0, 0, 1, 1}},
      {{511, 511, 2, 2}, {0, 0, 2, 2}},  {{512, 0, 16, 16}, {1, 0, 2, 1}},
      {{0, 0, 1000, 600}, {0, 0, 2, 2}}, {{-50, -50, 10000, 10000}, {0, 0, 2, 2}},
  };
  for (const auto& c : cases) {
    // The range is in tiles and half open: x1 and y1 are one past the last. The 2x2 rectangle at
    // 511 holds pixels 511 and 512, on both sides of the border, and so touches four tiles.
    const auto r = level.tilesTouching(c.rect);
    EXPECT_EQ((std::vector<int>{r.x0, r.y0, r.x1, r.y1}),
              (std::vector<int>{c.expected.x0, c.expected.y0, c.expected.x1, c.expected.y1}))
        << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
  }
  EXPECT_TRUE(level.tilesTouching(Rect{5, 5, 0, 7}).empty());
  EXPECT_EQ(coarsestLevel(256, 256), 0);
  // The coarsest level is the first that fits one tile: 3840 / 8 = 480 is still too wide for 256,
  // 3840 / 16 = 240 fits.
  EXPECT_EQ(coarsestLevel(3840, 2160), 4);
}

TEST(TileSet, CoalescesRepeatedChangesIntoOneEntryATile) {
  TileSet dirty;
  dirty.reset(12);
  // A thousand buckets into three tiles leave three tiles to send, in order.
  for (int i = 0; i < 1000; ++i) dirty.insert(i % 2 ? 7 : (i % 3 ? 2 : 11));
  EXPECT_EQ(dirty.size(), 3u);
  // Slots run from 0 to 11 after reset(12); numbers outside are refused and leave the set as it
  // was.
  EXPECT_FALSE(dirty.insert(-1));
  EXPECT_FALSE(dirty.insert(12));
  // take() hands the slots over in ascending order, not in the order of insertion, and leaves the
  // set empty, so a later change to tile 7 can be entered anew.
  EXPECT_EQ(dirty.take(), (std::vector<std::int32_t>{2, 7, 11}));
  EXPECT_TRUE(dirty.empty());
  EXPECT_FALSE(dirty.contains(7));
  EXPECT_TRUE(dirty.insert(7));
  EXPECT_TRUE(dirty.erase(7));
  EXPECT_FALSE(dirty.erase(7));
  EXPECT_TRUE(dirty.take().empty());
}

TEST(TileFrame, HeaderAndHalvesInPlace) {
  TileHeader header;
  header.imageId = 77;
  header.level = 3;
  header.tx = 5;
  header.ty = 2;
  header.width = 3;
  header.height = 1;
  header.view = 9;
  // Larger than 32 bits can hold, so a revision cut to 32 bits on its way would show.
  header.revision = 123456789012ull;
  header.serverTime = 1.5e12;
  header.changedAt = 1.25e12;
  header.part = Rect{1, 0, 3, 1};
  const auto frame = makeTileFrame(header, {1.0f, -2.0f, 0.5f, 65504.0f, 0.0f, 1e9f}, 2);
  // Two channels of 3x1 pixels are six halves of two bytes each.
  ASSERT_EQ(frame.size(), tileHeaderBytes + 12);
  // The fields are copied out by offset, so the test pins the byte layout the page reads and needs
  // no alignment of the frame.
  const auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, frame.data() + at, 2);
    return v;
  };
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, frame.data() + at, 4);
    return v;
  };
  const auto f64 = [&](std::size_t at) {
    double v;
    std::memcpy(&v, frame.data() + at, 8);
    return v;
  };
  EXPECT_EQ(u16(0), 1);
  EXPECT_EQ(static_cast<int>(frame[2]), 3);
  EXPECT_EQ(static_cast<int>(frame[3]), 2);
  EXPECT_EQ(u32(4), 77u);
  EXPECT_EQ(u32(8), 5u);
  EXPECT_EQ(u32(12), 2u);
  EXPECT_EQ(u16(16), 3);
  EXPECT_EQ(u16(18), 1);
  EXPECT_EQ(u32(20), 9u);
  // The revision travels as a double, which is exact for whole numbers up to 2^53.
  EXPECT_EQ(f64(24), 123456789012.0);
  EXPECT_EQ(f64(32), 1.5e12);
  EXPECT_EQ(f64(40), 1.25e12);
  EXPECT_EQ((std::vector<int>{u16(48), u16(50), u16(52), u16(54)}), (std::vector<int>{1, 0, 3, 1}));
  // The halves follow the header directly, in the order given; 1e9 is beyond a half's range and
  // arrives as infinity, 0x7c00.
  const std::uint16_t halves[] = {0x3c00, 0xc000, 0x3800, 0x7bff, 0x0000, 0x7c00};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(u16(tileHeaderBytes + 2 * i), halves[i]) << i;
}

}  // namespace
}  // namespace wzdisplay
