// What the server knows of an image's progress: the pixels arrived at least
// once in this pass, exactly, however buckets overlap or repeat; a redraw
// starting the count again; the bounded ring of the latest rectangles; and the
// progress message a viewer of the image is sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <tuple>

#include "CatalogueFill.h"
#include "Progress.h"
#include "Server.h"
#include "ServerClients.h"
#include "ServerFixture.h"

using namespace wzdisplaytest;
using wzdisplay::ImageProgress;
using wzdisplay::Rect;

namespace {

// A set of pixels, the plain way, to count against.
class PixelModel {
 public:
  // One flag a pixel, row after row: (x, y) is at y * width + x. The width is cast before it is
  // multiplied, so that the product is taken in std::size_t and not in int.
  PixelModel(int width, int height) : m_width(width), m_set(std::size_t(width) * height) {}
  // Setting a flag that is already set changes nothing, which is what makes overlaps and repeats
  // count once. There is no clipping: the rectangle must lie inside the image, as those of the
  // tests do.
  void add(const Rect& r) {
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) m_set[std::size_t(y) * m_width + x] = true;
  }
  std::uint64_t count() const {
    return static_cast<std::uint64_t>(std::count(m_set.begin(), m_set.end(), true));
  }

 private:
  int m_width;
  std::vector<bool> m_set;
};

struct CoverageCase {
  const char* what;
  std::vector<Rect> buckets;
};

}  // namespace

// 130 × 70: rows of three words, the last one partly used.
TEST(ImageProgress, CountsEachPixelOnceHoweverBucketsOverlapOrRepeat) {
  // With 64 pixels to a word, the words of a row hold x 0 to 63, 64 to 127 and 128 to 129. The
  // bucket {60, 10, 70, 3} covers x 60 to 129, so each of its rows takes 4 bits of the first word,
  // all 64 of the second and 2 of the third. The bucket {64, 5, 64, 1} fills the middle word and
  // must leave both neighbours alone.
  const std::vector<CoverageCase> cases = {
      {"one bucket", {{0, 0, 16, 16}}},
      {"the same bucket twice", {{8, 8, 16, 16}, {8, 8, 16, 16}}},
      {"overlapping buckets", {{0, 0, 40, 40}, {20, 20, 40, 40}, {10, 30, 100, 5}}},
      {"single pixels at the words' edges",
       {{63, 0, 1, 1}, {64, 0, 1, 1}, {127, 3, 1, 1}, {128, 3, 1, 1}, {129, 69, 1, 1}}},
      {"a bucket across two word boundaries", {{60, 10, 70, 3}}},
      {"whole rows, then a bucket inside them", {{0, 0, 130, 4}, {5, 1, 100, 2}}},
      {"one word exactly", {{64, 5, 64, 1}}},
      {"the whole image in two halves that overlap", {{0, 0, 80, 70}, {50, 0, 80, 70}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageProgress progress(130, 70);
    PixelModel model(130, 70);
    for (const auto& r : c.buckets) {
      progress.record(r, 1000);
      model.add(r);
      ASSERT_EQ(progress.covered(), model.count());
    }
    EXPECT_EQ(progress.total(), 130u * 70u);
    // Only the last case gets to all 9100 pixels: x 0 to 79 and 50 to 129 meet over the full
    // height. In the others both sides of the comparison are false.
    EXPECT_EQ(progress.complete(), model.count() == 130u * 70u);
    // Buckets are counted even when they add no pixel: the same bucket twice gives 2 here, with
    // 256 pixels covered.
    EXPECT_EQ(progress.passBuckets(), c.buckets.size());
  }
}

TEST(ImageProgress, RandomBucketsCountAsThePlainSetDoesUntilComplete) {
  // A fixed seed, so a failure comes back with the same buckets on the same standard library.
  std::mt19937 random(7);
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1, 1}, {64, 3}, {65, 9}, {200, 37}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ImageProgress progress(width, height);
    PixelModel model(width, height);
    // It stops at completion because one more bucket would start a new pass in the progress, while
    // the model has no passes and would go on from a full set.
    for (int i = 0; i < 400 && !progress.complete(); ++i) {
      const int x = std::uniform_int_distribution<int>(0, width - 1)(random);
      const int y = std::uniform_int_distribution<int>(0, height - 1)(random);
      const Rect r{x, y, std::uniform_int_distribution<int>(1, width - x)(random),
                   std::uniform_int_distribution<int>(1, std::min(height - y, 20))(random)};
      progress.record(r, 1000 + i);
      model.add(r);
      ASSERT_EQ(progress.covered(), model.count()) << "bucket " << i;
    }
    EXPECT_EQ(progress.pass(), 1u);
  }
}

TEST(ImageProgress, ABucketAfterTheImageWasCompleteStartsANewPass) {
  ImageProgress progress(100, 50);
  EXPECT_EQ(progress.pass(), 0u);
  progress.record({0, 0, 60, 50}, 1000);
  EXPECT_EQ(progress.passStarted(), 1000);
  // Still incomplete: a bucket drawn again counts on in the same pass.
  progress.record({0, 0, 10, 10}, 1100);
  EXPECT_EQ(progress.pass(), 1u);
  EXPECT_EQ(progress.covered(), 60u * 50u);
  progress.record({60, 0, 40, 50}, 1200);
  EXPECT_TRUE(progress.complete());
  EXPECT_EQ(progress.passBuckets(), 3u);

  progress.record({10, 10, 16, 16}, 2000);
  EXPECT_EQ(progress.pass(), 2u);
  EXPECT_EQ(progress.covered(), 16u * 16u);
  EXPECT_EQ(progress.passBuckets(), 1u);
  EXPECT_EQ(progress.passStarted(), 2000);
  EXPECT_FALSE(progress.complete());
  // The second pass counts from nothing: what the first covered is not counted again.
  progress.record({0, 0, 100, 50}, 2100);
  EXPECT_TRUE(progress.complete());
  // Counted over both passes, three buckets and two, where passBuckets() starts again with each
  // pass.
  EXPECT_EQ(progress.recorded(), 5u);
}

TEST(ImageProgress, AnEndedPassStaysAtWhatCameAndTheNextBucketStartsAnother) {
  ImageProgress progress(100, 50);
  // Nothing to end before the first bucket.
  progress.end();
  EXPECT_FALSE(progress.ended());
  // A region of the image drawn, and its client gone.
  progress.record({20, 10, 30, 20}, 1000);
  progress.end();
  EXPECT_TRUE(progress.ended());
  EXPECT_FALSE(progress.complete());
  EXPECT_EQ(progress.covered(), 30u * 20u);
  EXPECT_EQ(progress.pass(), 1u);
  // The region drawn again: a pass of its own, counted from nothing.
  progress.record({20, 10, 30, 20}, 2000);
  EXPECT_FALSE(progress.ended());
  EXPECT_EQ(progress.pass(), 2u);
  EXPECT_EQ(progress.covered(), 30u * 20u);
  EXPECT_EQ(progress.passStarted(), 2000);
  // A complete pass has nothing left to end.
  progress.record({0, 0, 100, 50}, 2100);
  progress.end();
  EXPECT_FALSE(progress.ended());
  EXPECT_TRUE(progress.complete());
}

TEST(ImageProgress, KeepsOnlyTheLatestRectanglesInItsRing) {
  ImageProgress progress(4096, 4096);
  // Enough to fill the ring three times over and 17 entries more, so that it has been overwritten
  // and ends partway round.
  const std::uint64_t n = 3 * ImageProgress::ringSize + 17;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Tiles of 64 × 64, 64 to a row, so none repeats: tile 65 goes to x 64, y 64. The image has
    // room for 4096 of them, and n must not exceed that if they are all to lie inside it.
    progress.record({static_cast<int>(i % 64) * 64, static_cast<int>(i / 64) * 64, 64, 64}, double(i));
  }
  // since() takes the number of rectangles already seen. From 0 it can give back only those the
  // ring still holds.
  const auto all = progress.since(0);
  ASSERT_EQ(all.size(), ImageProgress::ringSize);
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::uint64_t i = n - ImageProgress::ringSize + k;  // oldest first
    EXPECT_EQ(all[k].at, double(i));
    EXPECT_EQ(all[k].rect.x, static_cast<int>(i % 64) * 64);
    EXPECT_EQ(all[k].rect.y, static_cast<int>(i / 64) * 64);
  }
  const auto last = progress.since(n - 5);
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last.front().at, double(n - 5));
  EXPECT_TRUE(progress.since(n).empty());
  EXPECT_EQ(progress.covered(), n * 64 * 64);
}

TEST(ImageProgress, TheCatalogueCountsItAndAReplacedImageStartsAfresh) {
  wzdisplay::Catalogue catalogue(1u << 30);
  const std::vector<std::string> channels = {"R", "G", "B"};
  std::string reason;
  ASSERT_TRUE(catalogue.create("beauty", 100, 60, channels, reason));
  storeUpdate(catalogue, "beauty", channels, 0, 0, 64, 60, 1);
  storeUpdate(catalogue, "beauty", channels, 32, 0, 64, 60, 1);  // overlaps the first
  auto image = catalogue.find("beauty");
  image->read([](const wzdisplay::ImagePixels& pixels) {
    EXPECT_EQ(pixels.progress.covered(), 96u * 60u);
    EXPECT_EQ(pixels.progress.passBuckets(), 2u);
  });
  // Its progress is counted in what it costs: one bit a pixel at least.
  EXPECT_GE(wzdisplay::imageCost(4096, 4096, "beauty", channels),
            wzdisplay::imageBytes(4096, 4096, 3) + 4096u * 4096u / 8);
  ASSERT_TRUE(catalogue.create("beauty", 100, 60, channels, reason));
  image = catalogue.find("beauty");
  image->read([](const wzdisplay::ImagePixels& pixels) {
    EXPECT_EQ(pixels.progress.covered(), 0u);
    EXPECT_EQ(pixels.progress.pass(), 0u);
  });
}

namespace {

class ProgressOverWebSocket : public ServerFixture {};

// The next progress message by `until`, skipping the others; null when 200 others came first.
nlohmann::json nextProgress(ViewerClient& viewer, std::chrono::steady_clock::time_point until) {
  for (int i = 0; i < 200; ++i) {
    const auto m = viewer.read(until);
    if (!m.text) continue;
    auto json = nlohmann::json::parse(m.data);
    if (json["type"] == "progress") return json;
  }
  return {};
}

}  // namespace

TEST_F(ProgressOverWebSocket, TheViewerOfAnImageIsSentItsProgressAndLatestRectangles) {
  auto& server = start(loggingOptions(2, std::chrono::milliseconds(5000)));
  const std::vector<std::string> channels = {"R", "G", "B", "A"};
  ProtocolClient client(server.protocolPort());
  client.send(createBytes("slow", 96, 64, channels));
  ASSERT_TRUE(eventually([&] { return server.catalogue().find("slow") != nullptr; }));
  const auto id = server.catalogue().find("slow")->id;
  ViewerClient viewer(server.httpPort());
  viewer.sendText(nlohmann::json{
      {"type", "view"},
      {"view", 1},
      {"image", id},
      {"channels", {"R", "G", "B"}},
      {"rect", {0, 0, 96, 64}},
      {"level", 0}}.dump());
  // Two buckets that overlap, then the rest in a third.
  client.send(updateBytes("slow", channels, 0, 0, 64, 64, 1));
  client.send(updateBytes("slow", channels, 32, 0, 32, 32, 1));
  auto until = deadlineIn();
  nlohmann::json seen = nextProgress(viewer, until);
  std::set<std::tuple<int, int, int, int>> marks;
  while (!seen.is_null() && seen["buckets"] != 2) {
    for (const auto& m : seen["marks"])
      marks.insert({m[0].get<int>(), m[1].get<int>(), m[2].get<int>(), m[3].get<int>()});
    seen = nextProgress(viewer, until);
  }
  ASSERT_FALSE(seen.is_null());
  for (const auto& m : seen["marks"])
    marks.insert({m[0].get<int>(), m[1].get<int>(), m[2].get<int>(), m[3].get<int>()});
  EXPECT_EQ(seen["image"], id);
  EXPECT_EQ(seen["pixels"], 96 * 64);
  EXPECT_EQ(seen["covered"], 64 * 64);
  EXPECT_EQ(seen["pass"], 1);
  EXPECT_EQ(marks, (std::set<std::tuple<int, int, int, int>>{{0, 0, 64, 64}, {32, 0, 32, 32}}));
  const double now = seen["now"];
  for (const auto& m : seen["marks"]) {
    EXPECT_LE(m[4].get<double>(), now);
    EXPECT_GT(m[4].get<double>(), now - wzdisplay::markWindowMs);
  }

  client.send(updateBytes("slow", channels, 64, 0, 32, 64, 1));
  until = deadlineIn();
  seen = nextProgress(viewer, until);
  // Only what came since the last message, and then the image is complete.
  while (!seen.is_null() && seen["covered"] != 96 * 64) seen = nextProgress(viewer, until);
  ASSERT_FALSE(seen.is_null());
  ASSERT_EQ(seen["marks"].size(), 1u);
  EXPECT_EQ(seen["marks"][0][0], 64);
  EXPECT_EQ(seen["buckets"], 3);
}
