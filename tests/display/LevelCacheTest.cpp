// The levels of detail an image keeps for its viewers: the box filter of the
// full planes at every level and odd size, brought up to date cell by cell as
// pixels change (and only those cells, only the channels read), and counted
// against the catalogue's limit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "BoxFilter.h"
#include "Catalogue.h"
#include "LevelCache.h"
#include "LevelPixels.h"

namespace wzdisplay {
namespace {

namespace Protocol = WZCoreImage::DisplayProtocol;
using wzdisplaytest::boxFilter;

void fill(Image& image, unsigned seed) {
  image.write([&](ImagePixels& pixels) {
    for (std::size_t c = 0; c < pixels.planes.size(); ++c) {
      for (std::size_t p = 0; p < image.pixelCount(); ++p) {
        pixels.planes[c][p] = static_cast<float>((p * 7919 + c * 104729 + seed) % 1000) / 37.0f - 3.0f;
      }
    }
  });
}

// The cache's values of a rectangle, read under the image's lock.
void readLevels(const Image& image, LevelCache& cache, const std::vector<int>& channels,
                const LevelGeometry& level, const Rect& rect, float* out) {
  image.read([&](const ImagePixels& pixels) { cache.read(pixels, channels, level, rect, out); });
}

bool hasLevels(const Image& image) {
  return image.read([](const ImagePixels& pixels) { return pixels.levels != nullptr; });
}

// The largest difference between the cache and the box filter over every tile of every level.
double worstOverLevels(const Image& image, LevelCache& cache, const std::vector<int>& channels) {
  return image.read([&](const ImagePixels& pixels) {
    double worst = 0;
    for (int L = 1; L <= coarsestLevel(image.width, image.height); ++L) {
      const LevelGeometry level(image.width, image.height, L);
      for (std::int32_t ty = 0; ty < level.tilesY; ++ty) {
        for (std::int32_t tx = 0; tx < level.tilesX; ++tx) {
          const Rect r = level.tileRect(tx, ty);
          std::vector<float> values(channels.size() * r.width * r.height);
          cache.read(pixels, channels, level, r, values.data());
          for (std::size_t k = 0; k < channels.size(); ++k) {
            for (int j = 0; j < r.height; ++j) {
              for (int i = 0; i < r.width; ++i) {
                const double expected = boxFilter(pixels, channels[k], L, r.x + i, r.y + j);
                worst = std::max(worst, std::abs(values[(k * r.height + j) * r.width + i] - expected));
              }
            }
          }
        }
      }
    }
    return worst;
  });
}

TEST(LevelCache, EveryLevelIsTheBoxFilterOfTheFullPlanesAtOddSizes) {
  struct Case {
    int width, height;
  };
  // Odd sizes (so that edge pixels of every level average fewer), one just past a tile, a tall one.
  const Case cases[] = {{257, 3}, {601, 299}, {1031, 517}, {37, 1029}, {513, 257}, {2048, 1024}};
  for (const auto& c : cases) {
    Image image(1, "odd", c.width, c.height, {"R", "G", "B"}, 0);
    fill(image, 0);
    LevelCache cache(c.width, c.height, 3);
    EXPECT_LT(worstOverLevels(image, cache, {2, 0, 1}), 1e-4) << c.width << "x" << c.height;
  }
}

TEST(LevelCache, AFirstCoarseReadMakesItsChannelsSideBySideAsInTurn) {
  // Large enough that a first read of its coarsest level makes each channel's whole level
  // 1 (about 5 million full-resolution pixels a channel): the channels are made at once.
  Image image(1, "large", 4096, 1200, {"R", "G", "B"}, 0);
  fill(image, 3);
  const LevelGeometry coarse(image.width, image.height, coarsestLevel(image.width, image.height));
  ASSERT_EQ(coarse.tileCount(), 1);
  const Rect r = coarse.tileRect(0, 0);
  const std::vector<int> channels{2, 0, 1};
  LevelCache together(image.width, image.height, 3);
  std::vector<float> values(channels.size() * r.width * r.height);
  readLevels(image, together, channels, coarse, r, values.data());
  double worst = 0;
  image.read([&](const ImagePixels& pixels) {
    for (std::size_t k = 0; k < channels.size(); ++k)
      for (int j = 0; j < r.height; ++j)
        for (int i = 0; i < r.width; ++i)
          worst = std::max(worst, std::abs(values[(k * r.height + j) * r.width + i] -
                                           boxFilter(pixels, channels[k], coarse.level, r.x + i, r.y + j)));
  });
  EXPECT_LT(worst, 1e-4);
  // As many cells made as one channel at a time makes, and no more once made.
  LevelCache inTurn(image.width, image.height, 3);
  std::vector<float> one(static_cast<std::size_t>(r.width) * r.height);
  for (const int c : channels) readLevels(image, inTurn, {c}, coarse, r, one.data());
  EXPECT_EQ(together.cellsMade(), inTurn.cellsMade());
  const std::uint64_t made = together.cellsMade();
  readLevels(image, together, channels, coarse, r, values.data());
  EXPECT_EQ(together.cellsMade(), made);
}

TEST(LevelCache, AChangeRemakesOnlyTheCellsItTouchesInTheChannelsRead) {
  Image image(1, "incremental", 1000, 600, {"R", "G", "B"}, 0);
  fill(image, 0);
  LevelCache cache(1000, 600, 3);
  ASSERT_LT(worstOverLevels(image, cache, {0, 1, 2}), 1e-4);
  const std::uint64_t allCellsMade = cache.cellsMade();

  // A 64-pixel bucket on cell boundaries at level 1, new values in every channel; and far
  // away, values written without a mark, which the cache must not have looked at.
  const Rect bucket{128, 64, 64, 64};
  image.write([&](ImagePixels& pixels) {
    for (std::size_t c = 0; c < 3; ++c) {
      for (int y = bucket.y; y < bucket.y + bucket.height; ++y) {
        for (int x = bucket.x; x < bucket.x + bucket.width; ++x) pixels.planes[c][y * 1000 + x] = 100.0f + c;
      }
      pixels.planes[c][599 * 1000 + 999] = 1e6f;
    }
  });
  cache.markChanged(bucket);
  ASSERT_EQ(coarsestLevel(1000, 600), 2);
  const LevelGeometry level1(1000, 600, 1), level2(1000, 600, 2);
  std::vector<float> one(1);
  // Read only G at level 2: the one cell of level 2 the bucket is in, made from the level above,
  // whose one cell the bucket covers is made first (its neighbour, also read, is clean).
  readLevels(image, cache, {1}, level2, Rect{40, 20, 1, 1}, one.data());
  EXPECT_EQ(cache.cellsMade() - allCellsMade, 2u) << "one cell of each level, of one channel";
  EXPECT_FLOAT_EQ(one[0], 101.0f);
  readLevels(image, cache, {1}, level1, Rect{64, 32, 1, 1}, one.data());
  EXPECT_FLOAT_EQ(one[0], 101.0f);
  EXPECT_EQ(cache.cellsMade() - allCellsMade, 2u) << "already made";
  // The other channels are brought up to date when read; the unmarked pixel never is.
  readLevels(image, cache, {0, 2}, level1, Rect{64, 32, 1, 1}, std::vector<float>(2).data());
  EXPECT_EQ(cache.cellsMade() - allCellsMade, 2u + 2u);
  std::vector<float> last(3);
  readLevels(image, cache, {0, 1, 2}, level2, Rect{level2.width - 1, level2.height - 1, 1, 1}, last.data());
  for (float v : last) EXPECT_LT(v, 1000.0f) << "an unmarked change was picked up";
  image.write([](ImagePixels& pixels) {
    for (std::size_t c = 0; c < 3; ++c) pixels.planes[c][599 * 1000 + 999] = 0.0f;
  });
  cache.markChanged(Rect{999, 599, 1, 1});
  EXPECT_LT(worstOverLevels(image, cache, {0, 1, 2}), 1e-4);
}

Protocol::Packet updatePacket(Protocol::Buffer& bytes, const std::string& name,
                              const std::vector<std::string>& channels, int x, int y, int w, int h,
                              float value) {
  const std::vector<float> planar(channels.size() * w * h, value);
  Protocol::appendUpdateImageV2(bytes, false, name, channels, x, y, w, h, planar.data());
  Protocol::Packet packet;
  std::string reason;
  EXPECT_TRUE(Protocol::decodePacket(bytes.data(), bytes.size(), Protocol::Limits{}, packet, reason))
      << reason;
  return packet;
}

TEST(LevelCache, CountsAgainstTheCatalogueAndFollowsItsUpdates) {
  const std::vector<std::string> rgb = {"R", "G", "B"};
  const std::uint64_t imageCostBytes = imageCost(1024, 1024, "a", rgb);
  const std::uint64_t levelBytes = LevelCache::bytesFor(1024, 1024, 3);
  // Levels 1 and 2 (the coarsest, one tile), and a little for the marks.
  const std::uint64_t levelFloats = 3u * (512 * 512 + 256 * 256);
  EXPECT_GE(levelBytes, 4 * levelFloats);
  EXPECT_LT(levelBytes, 4 * levelFloats + 4096);
  EXPECT_EQ(LevelCache::bytesFor(256, 256, 3), 0u) << "an image of one tile has no levels";

  // Room for two images, not for two and the levels of one.
  Catalogue catalogue(2 * imageCostBytes + levelBytes / 2);
  std::string reason;
  const ImagePtr a = catalogue.create("a", 1024, 1024, rgb, reason);
  const ImagePtr b = catalogue.create("b", 1024, 1024, rgb, reason);
  ASSERT_TRUE(a && b) << reason;
  EXPECT_TRUE(catalogue.addLevels(b));
  EXPECT_EQ(catalogue.find("a"), nullptr) << "the oldest makes room";
  EXPECT_EQ(catalogue.totalBytes(), imageCostBytes + levelBytes);
  EXPECT_EQ(b->cost(), imageCostBytes + levelBytes);
  EXPECT_FALSE(catalogue.addLevels(b)) << "they are there";
  EXPECT_FALSE(catalogue.addLevels(a)) << "no longer held";
  ASSERT_TRUE(hasLevels(*b));

  // Other images' levels go before any image does, and come back when asked for again.
  Catalogue roomy(2 * imageCostBytes + levelBytes + levelBytes / 2);
  // Names of one letter, as imageCostBytes was counted with: a name's bytes count too.
  const ImagePtr first = roomy.create("c", 1024, 1024, rgb, reason);
  const ImagePtr second = roomy.create("d", 1024, 1024, rgb, reason);
  ASSERT_TRUE(first && second) << reason;
  EXPECT_TRUE(roomy.addLevels(first));
  EXPECT_TRUE(roomy.addLevels(second));
  EXPECT_EQ(roomy.size(), 2u);
  EXPECT_FALSE(hasLevels(*first));
  EXPECT_EQ(first->cost(), imageCostBytes);
  EXPECT_TRUE(hasLevels(*second));
  EXPECT_EQ(roomy.totalBytes(), 2 * imageCostBytes + levelBytes);
  EXPECT_TRUE(roomy.addLevels(first));
  EXPECT_FALSE(hasLevels(*second));
  EXPECT_EQ(roomy.size(), 2u);

  // An image whose levels cannot fit beside it anyway keeps none, and drops nothing.
  Catalogue small(imageCostBytes + levelBytes / 2);
  const ImagePtr c = small.create("c", 1024, 1024, rgb, reason);
  ASSERT_TRUE(c) << reason;
  EXPECT_FALSE(small.addLevels(c));
  EXPECT_FALSE(hasLevels(*c));
  EXPECT_EQ(small.totalBytes(), imageCostBytes);

  // Updates through the catalogue reach the levels; replacing the image gives its room back.
  const LevelGeometry level2(1024, 1024, 2);
  b->read([&](const ImagePixels& pixels) {
    EXPECT_EQ(tilePixels(pixels, {0}, level2, Rect{0, 0, 1, 1})[0], 0.0f);
  });
  Protocol::Buffer bytes;
  ASSERT_TRUE(catalogue.update(updatePacket(bytes, "b", rgb, 0, 0, 2, 4, 8.0f), reason)) << reason;
  b->read([&](const ImagePixels& pixels) {
    EXPECT_FLOAT_EQ(tilePixels(pixels, {0}, level2, Rect{0, 0, 1, 1})[0], 4.0f) << "half the block is 8";
  });
  ASSERT_TRUE(catalogue.create("b", 1024, 1024, rgb, reason)) << reason;
  EXPECT_EQ(catalogue.totalBytes(), imageCostBytes);
}

TEST(LevelCache, LevelsMadeDuringARenderReadOnlyWhatHasArrivedAndStayTrueForOtherPixels) {
  const std::vector<std::string> rgb = {"R", "G", "B"};
  const Rect bucket{640, 320, 64, 64};
  struct Case {
    const char* what;
    bool filled;         // pixels written straight into the planes, as a file or snapshot is
    int passes;          // renders of the whole image before the last bucket
    bool onlyTheBucket;  // whether the first read need make only the cells under the bucket
  };
  const Case cases[] = {
      {"a new render, one bucket in", false, 0, true},
      {"an image read from a file, then a bucket", true, 0, false},
      {"a second render's first bucket over the first", false, 1, false},
  };
  for (const Case& c : cases) {
    Catalogue catalogue(std::uint64_t(1) << 30);
    std::string reason;
    const ImagePtr image = catalogue.create("i", 1000, 600, rgb, reason);
    ASSERT_TRUE(image) << reason;
    if (c.filled) {
      fill(*image, 1);
      image->write([](ImagePixels& pixels) { pixels.revision = 1; });
    }
    Protocol::Buffer bytes;
    for (int p = 0; p < c.passes; ++p) {
      bytes.clear();
      ASSERT_TRUE(catalogue.update(updatePacket(bytes, "i", rgb, 0, 0, 1000, 600, 2.0f), reason)) << reason;
    }
    bytes.clear();
    ASSERT_TRUE(catalogue.update(
        updatePacket(bytes, "i", rgb, bucket.x, bucket.y, bucket.width, bucket.height, 5.0f), reason))
        << reason;
    ASSERT_TRUE(catalogue.addLevels(image)) << c.what;
    const std::shared_ptr<LevelCache> levels =
        image->read([](const ImagePixels& pixels) { return pixels.levels; });
    ASSERT_TRUE(levels);
    const LevelGeometry level2(1000, 600, 2);
    std::vector<float> all(3 * static_cast<std::size_t>(level2.width) * level2.height);
    readLevels(*image, *levels, {0, 1, 2}, level2, Rect{0, 0, level2.width, level2.height}, all.data());
    // The bucket is one cell of level 1 (64 / 2 = 32 pixels) and one of level 2, in 3 channels.
    if (c.onlyTheBucket)
      EXPECT_EQ(levels->cellsMade(), 3u * 2u) << c.what;
    else
      EXPECT_GT(levels->cellsMade(), 3u * 100u) << c.what;
    EXPECT_LT(worstOverLevels(*image, *levels, {0, 1, 2}), 1e-4) << c.what;
  }
}

}  // namespace
}  // namespace wzdisplay
