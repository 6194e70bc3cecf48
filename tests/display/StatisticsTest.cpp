// Statistics of a view: counts, extremes, mean, percentiles and the histogram
// against plain definitions, their message, and their being kept current, alone
// and through a viewer's WebSocket session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "EncodedPackets.h"
#include "ServerClients.h"
#include "ServerFixture.h"
#include "Statistics.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using namespace wzdisplay;
using namespace wzdisplaytest;

namespace {

// Checks the statistics in layers: the computation on planes in memory, the JSON message, a feed
// that recomputes on a pool, and a viewer's session with a running server. The computation gets
// its pixels by calling a function with one rect after another, so a test can serve them from
// memory, record what was asked, end them early or throw. Feeds compute and publish on the pool's
// thread while the test's own thread waits, so what both touch is kept under a mutex or is atomic.
// Expected figures come from short, direct definitions in this file or are worked out by hand.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Planes of a width x height image, one after the other, served as levelPixels would.
struct Planes {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // One plane for each channel, row by row, each width * height long.
  std::vector<std::vector<float>> planes;
  // Each rect in the order it was requested, from which the tests see how the image was cut into
  // chunks and when reading stopped.
  std::vector<Rect> asked;

  // The values come plane after plane, not pixel by pixel: a 2 x 2 rect of three planes gives 12
  // values, the first four from plane 0. The function keeps a pointer to this object, which must
  // outlive it and stay where it is. It appends to asked without a lock, so only one thread may
  // call it at a time.
  RectValues values() {
    return [this](const Rect& r) {
      asked.push_back(r);
      std::vector<float> out;
      for (const auto& plane : planes) {
        for (int y = r.y; y < r.y + r.height; ++y) {
          for (int x = r.x; x < r.x + r.width; ++x)
            out.push_back(plane[static_cast<std::size_t>(y) * width + x]);
        }
      }
      return out;
    };
  }
  Statistics compute() { return computeStatistics(planes.size(), width, height, values()); }
};

// The plain definitions: the nearest rank of the sorted finite values, bins of equal width.
double nearestRank(std::vector<float> finite, double p) {
  // The list came by value, so the caller's order is untouched.
  std::sort(finite.begin(), finite.end());
  // For 101 values and p = 0.01 this is ceil(1.01) = 2, the second smallest, at index 1.
  const auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(finite.size())));
  // Ranks start at 1, and max keeps p = 0 from going below the first. The list must not be empty,
  // as there would be no value to return.
  return finite[std::max<std::size_t>(k, 1) - 1];
}

std::vector<float> finiteOf(const std::vector<float>& values) {
  std::vector<float> finite;
  for (float v : values)
    if (std::isfinite(v)) finite.push_back(v);
  return finite;
}

// NaN is not equal to itself, so a plain == would fail where both figures are rightly NaN. Zero
// and negative zero count as the same.
bool sameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

TEST(Statistics, SmallFixturesGiveTheirKnownFigures) {
  struct Case {
    const char* what;
    std::int32_t width, height;
    std::vector<float> values;
    std::uint64_t finite, nans, posInf, negInf;
    double min, max, mean, p1, p99;
    std::vector<std::uint64_t> bins;  // non-zero bins as {bin, count, ...}
    std::size_t binCount;
  };
  // A value's bin is (v - min) / (max - min) * 128, rounded down. For 1 to 4 that puts 2 at 42.67,
  // so in bin 42, and 3 at 85.33, so in 85. The maximum comes to 128, one past the end, and is
  // counted in bin 127. Where the extremes are equal the formula would divide by zero, and a
  // single bin holds everything.
  const Case cases[] = {
      {"known values", 2, 2, {4, 1, 3, 2}, 4, 0, 0, 0, 1, 4, 2.5, 1, 4, {0, 1, 42, 1, 85, 1, 127, 1}, 128},
      {"NaN and infinities are counted apart",
       3,
       2,
       {kNaN, kInf, -kInf, 5, -5, kNaN},
       2,
       2,
       1,
       1,
       -5,
       5,
       0,
       -5,
       5,
       {0, 1, 127, 1},
       128},
      {"all equal: one bin", 2, 2, {7, 7, 7, 7}, 4, 0, 0, 0, 7, 7, 7, 7, 7, {0, 4}, 1},
      {"nothing finite: no figures, no bins",
       2,
       1,
       {kNaN, kInf},
       0,
       1,
       1,
       0,
       kNaN,
       kNaN,
       kNaN,
       kNaN,
       kNaN,
       {},
       0},
      {"an empty image", 0, 0, {}, 0, 0, 0, 0, kNaN, kNaN, kNaN, kNaN, kNaN, {}, 0},
      {"negative zero and zero are equal", 2, 1, {-0.0f, 0.0f}, 2, 0, 0, 0, 0, 0, 0, 0, 0, {0, 2}, 1},
  };
  for (const auto& c : cases) {
    Planes planes{c.width, c.height, {c.values}, {}};
    const Statistics s = planes.compute();
    // An image without pixels, or without finite values, still counts as completely computed; it
    // just has no figures.
    ASSERT_TRUE(s.complete) << c.what;
    ASSERT_EQ(s.channels.size(), 1u) << c.what;
    const ChannelStatistics& ch = s.channels[0];
    EXPECT_EQ(ch.finite, c.finite) << c.what;
    EXPECT_EQ(ch.nan, c.nans) << c.what;
    EXPECT_EQ(ch.posInf, c.posInf) << c.what;
    EXPECT_EQ(ch.negInf, c.negInf) << c.what;
    for (auto [name, got, want] : {std::tuple{"min", ch.min, c.min}, std::tuple{"max", ch.max, c.max},
                                   std::tuple{"mean", ch.mean, c.mean}, std::tuple{"p1", ch.p1, c.p1},
                                   std::tuple{"p99", ch.p99, c.p99}}) {
      EXPECT_TRUE(sameNumber(got, want)) << c.what << ": " << name << " " << got << ", expected " << want;
    }
    // Stops the test on a mismatch, since the list built below has the expected size.
    ASSERT_EQ(s.histogram.counts.size(), c.binCount) << c.what;
    std::vector<std::uint64_t> expected(c.binCount, 0);
    // Unpacks the pairs: {0, 1, 42, 1} means one value in bin 0 and one in bin 42, the rest
    // staying at zero.
    for (std::size_t i = 0; i < c.bins.size(); i += 2) expected[c.bins[i]] = c.bins[i + 1];
    EXPECT_EQ(s.histogram.counts, expected) << c.what;
    // Without bins the histogram has no range to compare.
    if (c.binCount) {
      EXPECT_EQ(s.histogram.min, c.min) << c.what;
      EXPECT_EQ(s.histogram.max, c.max) << c.what;
    }
  }
}

TEST(Statistics, PercentilesAreTheNearestRankOfTheFiniteValues) {
  struct Case {
    const char* what;
    std::vector<float> values;
    double p1, p99;
  };
  std::vector<float> thousand, mixed, hundredAndOne;
  for (int i = 1; i <= 1000; ++i) thousand.push_back(static_cast<float>(i));
  // Steps of 0.25 from -125 to 124.75 are exact in a float, so the percentiles can be compared
  // with ==.
  for (int i = -500; i < 500; ++i) mixed.push_back(static_cast<float>(i) * 0.25f);
  for (int i = 0; i <= 100; ++i) hundredAndOne.push_back(static_cast<float>(i));
  std::mt19937 shuffle(7);
  // The values are put out of order so that a result cannot be right merely because the input was
  // sorted. The expected figures do not depend on which order comes out.
  for (auto* v : {&thousand, &mixed, &hundredAndOne}) std::shuffle(v->begin(), v->end(), shuffle);
  // A NaN and infinities beside them do not count.
  mixed.push_back(kNaN);
  mixed.push_back(-kInf);
  // The 10th of the mixed values is -125 + 9 * 0.25 = -122.75 and the 990th is 122.25. With a
  // single value both ranks, ceil(0.01) and ceil(0.99), are 1, so both percentiles are that value.
  const Case cases[] = {
      {"1 to 1000: the 10th and the 990th", thousand, 10, 990},
      {"negatives and positives, NaN and -kInf aside: the 10th and the 990th", mixed, -125 + 9 * 0.25,
       -125 + 989 * 0.25},
      {"101 values: the 2nd (ceil 1.01) and the 100th (ceil 99.99)", hundredAndOne, 1, 99},
      {"one value", {3.5f}, 3.5, 3.5},
  };
  for (const auto& c : cases) {
    // The order and shape of the pixels do not matter to a percentile, so one row will do.
    Planes planes{static_cast<std::int32_t>(c.values.size()), 1, {c.values}, {}};
    const Statistics s = planes.compute();
    EXPECT_EQ(s.channels[0].p1, c.p1) << c.what;
    EXPECT_EQ(s.channels[0].p99, c.p99) << c.what;
  }
}

// Several channels of wide range, read in many chunks: every figure against the plain
// definitions computed here, each chunk within its size, and the image read twice.
TEST(Statistics, ManyChunksOfSeveralChannelsAgreeWithThePlainDefinitions) {
  // Rows that fit a chunk, and rows wider than a chunk, read in parts.
  const std::pair<int, int> shapes[] = {{1000, 600}, {300007, 2}};
  for (const auto& [width, height] : shapes) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    Planes planes{width, height, {}, {}};
    std::mt19937 random(11);
    // The exponent has a standard deviation of 4, so values range over many powers of ten. Nearly
    // all of them crowd into the lowest bins, where percentiles estimated from the histogram would
    // be far off.
    std::lognormal_distribution<float> spread(0.0f, 4.0f);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int c = 0; c < 3; ++c) {
      std::vector<float> plane(pixels);
      // Channel 0 is positive and wide in range, channel 1 the same with both signs, and channel 2
      // stays between -1 and 1. The channels therefore differ in their extremes although they
      // share one histogram range.
      for (auto& v : plane)
        v = c == 0 ? spread(random) : c == 1 ? uniform(random) * spread(random) : uniform(random);
      // Both indices lie within the 600000 pixels of the smaller shape, so each plane has exactly
      // one NaN and one infinity.
      plane[12345] = kNaN;
      plane[54321] = c == 2 ? -kInf : kInf;
      planes.planes.push_back(plane);
    }
    const Statistics s = planes.compute();
    ASSERT_TRUE(s.complete);

    std::size_t covered = 0;
    // Three channels count towards a chunk's size, so a row takes width * 3 values. If that fits,
    // chunks must be made of whole rows; if not, each chunk is part of a single row.
    const bool rowsFit = static_cast<std::size_t>(width) * 3 <= statisticsChunkValues;
    for (const Rect& r : planes.asked) {
      if (rowsFit) {
        EXPECT_EQ(r.x, 0);
        EXPECT_EQ(r.width, width);
      } else {
        EXPECT_EQ(r.height, 1);
      }
      EXPECT_LE(static_cast<std::size_t>(r.width) * r.height * 3, statisticsChunkValues);
      covered += static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
    }
    // The bins cannot be placed before the extremes are known, hence a second read of the image.
    EXPECT_EQ(covered, 2 * pixels);  // each pixel in each of the two reads
    EXPECT_GT(planes.asked.size(), 4u);

    // The range is taken over the finite values of all channels together, because the histogram
    // has one axis for them all.
    double lo = kInf, hi = -kInf;
    for (const auto& plane : planes.planes) {
      for (float v : finiteOf(plane)) {
        lo = std::min(lo, static_cast<double>(v));
        hi = std::max(hi, static_cast<double>(v));
      }
    }
    EXPECT_EQ(s.histogram.min, lo);
    EXPECT_EQ(s.histogram.max, hi);
    std::vector<std::uint64_t> all(histogramBins, 0);
    for (std::size_t c = 0; c < 3; ++c) {
      const auto finite = finiteOf(planes.planes[c]);
      const ChannelStatistics& ch = s.channels[c];
      EXPECT_EQ(ch.finite, finite.size()) << c;
      EXPECT_EQ(ch.nan, 1u) << c;
      EXPECT_EQ(ch.posInf + ch.negInf, 1u) << c;
      EXPECT_EQ(ch.min, *std::min_element(finite.begin(), finite.end())) << c;
      EXPECT_EQ(ch.max, *std::max_element(finite.begin(), finite.end())) << c;
      double sum = 0;
      for (float v : finite) sum += v;
      // A sum depends on the order of its additions, so the mean gets a tolerance, relative for
      // large means and absolute for those below 1. The other figures are actual values or counts
      // and must match exactly.
      EXPECT_NEAR(ch.mean, sum / static_cast<double>(finite.size()), 1e-9 * std::max(1.0, std::abs(ch.mean)))
          << c;
      EXPECT_EQ(ch.p1, nearestRank(finite, 0.01)) << c;
      EXPECT_EQ(ch.p99, nearestRank(finite, 0.99)) << c;
      std::vector<std::uint64_t> bins(histogramBins, 0);
      for (float v : finite) {
        // The maximum would land on histogramBins, one past the last bin, so it is held back to
        // the last. The division is done in double, as a float could round a value near an edge
        // into the next bin.
        const auto b = std::min<std::size_t>(
            histogramBins - 1,
            static_cast<std::size_t>((static_cast<double>(v) - lo) / (hi - lo) * histogramBins));
        ++bins[b];
        ++all[b];
      }
      EXPECT_EQ(s.histogram.channels[c], bins) << c;
    }
    // The overall counts are the channels' counts added up bin by bin.
    EXPECT_EQ(s.histogram.counts, all);
  }
}

TEST(Statistics, StopsWhenCancelledOrWhenTheValuesStopComing) {
  Planes planes{1000, 600, {std::vector<float>(600000, 1.0f)}, {}};
  int chunks = 0;
  // The function says no at its first call and yes at its second. That only one rect was asked for
  // shows it is consulted before each chunk, and that nothing is read once it says yes.
  const auto once = computeStatistics(1, 1000, 600, planes.values(), [&] { return ++chunks > 1; });
  EXPECT_FALSE(once.complete);
  EXPECT_EQ(planes.asked.size(), 1u);
  // An image dropped meanwhile: its values come back empty.
  const auto gone = computeStatistics(1, 1000, 600, [](const Rect&) { return std::vector<float>{}; });
  EXPECT_FALSE(gone.complete);
}

TEST(Statistics, MessageWritesNonFiniteFiguresAsThePixelMessageDoesAndNoneAsNull) {
  // Filled in by hand with figures that no single image would give, since only the writing of them
  // is tested.
  Statistics s;
  s.complete = true;
  ChannelStatistics odd;
  odd.finite = 3;
  odd.nan = 4;
  odd.posInf = 5;
  odd.negInf = 6;
  odd.min = -kInf;
  odd.max = kInf;
  odd.mean = kNaN;
  odd.p1 = 0.25;
  odd.p99 = 1e30;
  // Its finite count stays at the default, which is what turns its figures into null. The channel
  // above has finite values and a NaN mean, and that is written as "NaN".
  ChannelStatistics none;
  none.nan = 2;
  s.channels = {odd, none};
  s.histogram.min = -1;
  s.histogram.max = 2;
  s.histogram.counts = {1, 0, 2};
  s.histogram.channels = {{1, 0, 2}, {0, 0, 0}};
  // JSON has no literal for NaN or infinity, so parse would throw if one were written bare.
  const auto json = nlohmann::json::parse(statisticsJson(s, {"Z", "N.X"}, 9, 3, 17));
  EXPECT_EQ(json["type"], "statistics");
  EXPECT_EQ(json["view"], 9);
  EXPECT_EQ(json["image"], 3);
  EXPECT_EQ(json["revision"], 17);
  const auto& a = json["channels"][0];
  EXPECT_EQ(a["name"], "Z");
  EXPECT_EQ(a["min"], "-inf");
  EXPECT_EQ(a["max"], "inf");
  EXPECT_EQ(a["mean"], "NaN");
  EXPECT_EQ(a["p1"], 0.25);
  EXPECT_EQ(a["p99"].get<double>(), 1e30);
  EXPECT_EQ(a["nan"], 4);
  EXPECT_EQ(a["posInf"], 5);
  EXPECT_EQ(a["negInf"], 6);
  const auto& b = json["channels"][1];
  EXPECT_EQ(b["name"], "N.X");
  for (const char* field : {"min", "max", "mean", "p1", "p99"}) EXPECT_TRUE(b[field].is_null()) << field;
  EXPECT_EQ(b["nan"], 2);
  EXPECT_EQ(json["histogram"]["min"], -1);
  EXPECT_EQ(json["histogram"]["counts"], (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(json["histogram"]["channels"][0], (std::vector<int>{1, 0, 2}));

  // A histogram without counts still appears in the message, with null for its range and an empty
  // list, so a reader need not test for it.
  s.histogram = Histogram{};
  const auto empty = nlohmann::json::parse(statisticsJson(s, {"Z", "N.X"}, 1, 1, 0));
  EXPECT_TRUE(empty["histogram"]["min"].is_null());
  EXPECT_TRUE(empty["histogram"]["counts"].empty());
}

namespace {

// What a feed published, with a way to wait for the next message.
struct Published {
  // Guards messages, which the pool's thread appends to while the test reads.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> messages;

  // The function points back at this object, so a test declares its Published before the feed; it
  // is then destroyed after it.
  StatisticsFeed::Publish publish() {
    return [this](std::string text) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.emplace_back(std::chrono::steady_clock::now(), nlohmann::json::parse(text));
      arrived.notify_all();
    };
  }
  // Counts messages from the beginning, so it returns at once if they have already come, and false
  // after ten seconds without them.
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return messages.size() >= count; });
  }
  // Until the latest message has the key at the value (10 s at most).
  bool waitForLatest(const char* key, int value) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10),
                            [&] { return !messages.empty() && messages.back().second[key] == value; });
  }
  // Returns a copy, because the list may grow and move its elements once the lock is released. It
  // throws if there is no such message, so wait for it first.
  nlohmann::json at(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.at(i).second;
  }
};

}  // namespace

TEST(StatisticsFeed, RecomputesWhenThePixelsChangeAtMostOnceAnInterval) {
  std::mutex pixelsMutex;
  std::vector<float> pixels(64 * 32, 1.0f);
  // Atomic because the feed reads it through job.revision without taking the pixel mutex.
  std::atomic<std::uint64_t> revision{1};
  StatisticsFeed::Job job;
  job.view = 4;
  job.image = 2;
  job.names = {"Z"};
  job.width = 64;
  job.height = 32;
  // The lock is held for the whole rect, so a change never shows half within one chunk.
  job.values = [&](const Rect& r) {
    std::lock_guard<std::mutex> lock(pixelsMutex);
    std::vector<float> out;
    for (int y = r.y; y < r.y + r.height; ++y)
      out.insert(out.end(), pixels.begin() + y * 64 + r.x, pixels.begin() + y * 64 + r.x + r.width);
    return out;
  };
  job.revision = [&] { return revision.load(); };

  Published published;
  const auto interval = std::chrono::milliseconds(100);
  StatisticsPool pool(1);
  // Declared last, so it is destroyed before the pool and the message list it uses.
  StatisticsFeed feed(pool, published.publish(), interval);
  feed.watch(job);
  ASSERT_TRUE(published.waitFor(1));
  auto first = published.at(0);
  EXPECT_EQ(first["view"], 4);
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["channels"][0]["max"], 1.0);

  // Three changes in quick succession: one more computation, seeing the last of them.
  for (int i = 2; i <= 4; ++i) {
    {
      std::lock_guard<std::mutex> lock(pixelsMutex);
      // Pixels 2, 3 and 4 become 20, 30 and 40, so the maximum tells which of the changes a
      // computation saw.
      pixels[static_cast<std::size_t>(i)] = static_cast<float>(i) * 10.0f;
      // Changed under the same lock as the pixel. The feed is told only after the lock is
      // released, when the new value and its number are both in place.
      revision = static_cast<std::uint64_t>(i);
    }
    feed.changed();
  }
  // Waits for the revision and not for a second message, which may still be of revision 2 or 3.
  ASSERT_TRUE(published.waitForLatest("revision", 4));
  std::size_t afterBurst = 0;
  {
    std::lock_guard<std::mutex> lock(published.mutex);
    ASSERT_LE(published.messages.size(), 3u);  // the second may have started before the last change
    const auto& last = published.messages.back().second;
    EXPECT_EQ(last["revision"], 4);
    EXPECT_EQ(last["channels"][0]["max"], 40.0);
    // The count from which the next part starts, so that the burst's messages are not counted in
    // it.
    afterBurst = published.messages.size();
  }

  // Changes all the time for a second: computations at most once an interval (counted, so that
  // a slow machine's delays can only lower the count), and some.
  const auto start = std::chrono::steady_clock::now();
  // A change about every 2 ms makes hundreds of them, against roughly ten intervals.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    // A separate read and write is enough here, because only this thread changes the number.
    revision = revision + 1;
    feed.changed();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Measured, not taken as one second, since the last sleep may run over.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> lock(published.mutex);
  const std::size_t computed = published.messages.size() - afterBurst;
  EXPECT_GE(computed, 2u);
  // One second allows ten intervals plus one computation right at the start, so 11.
  EXPECT_LE(static_cast<double>(computed), elapsed / 0.1 + 1.0);
}

TEST(StatisticsFeed, ANewViewIsComputedAtOnceAndNothingAfterTheImageIsLeft) {
  Published published;
  StatisticsPool pool(1);
  // Far longer than the ten seconds a wait lasts: anything the feed put off until the interval had
  // passed would make the test fail.
  StatisticsFeed feed(pool, published.publish(), std::chrono::seconds(60));
  // The two planes differ in value, so the mean shows whose pixels were computed.
  Planes a{4, 4, {std::vector<float>(16, 2.0f)}, {}};
  Planes b{4, 4, {std::vector<float>(16, 3.0f)}, {}};
  StatisticsFeed::Job job;
  job.image = 1;
  job.names = {"R"};
  job.width = 4;
  job.height = 4;
  job.view = 1;
  job.values = a.values();
  feed.watch(job);
  ASSERT_TRUE(published.waitFor(1));
  // Within the interval, but a new view: at once.
  job.view = 2;
  job.values = b.values();
  feed.watch(job);
  ASSERT_TRUE(published.waitFor(2));
  EXPECT_EQ(published.at(1)["view"], 2);
  EXPECT_EQ(published.at(1)["channels"][0]["mean"], 3.0);
  // A default Job stands for watching nothing, and the change reported after it must not bring
  // back the image that was left.
  feed.watch(StatisticsFeed::Job{});
  feed.changed();
  // A later view of another image is computed at once, on the pool's one thread: anything the
  // left image still had queued would be published before it.
  job.image = 3;
  job.view = 3;
  feed.watch(job);
  ASSERT_TRUE(published.waitFor(3));
  std::lock_guard<std::mutex> lock(published.mutex);
  // Exactly three: a computation caused by the changed() above would have added a fourth.
  EXPECT_EQ(published.messages.size(), 3u);
  EXPECT_EQ(published.messages.back().second["view"], 3);
}

TEST(StatisticsPool, AComputationThatThrowsIsLoggedAndTheOthersGoOn) {
  std::mutex logMutex;
  std::vector<std::string> lines;
  // Called from the pool's thread, hence the mutex. Both it and the list are declared before the
  // pool, so they are still there when the pool ends.
  StatisticsPool pool(1, [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex);
    lines.push_back(line);
  });
  Published failing, sound;
  // Both feeds share the single thread, so if the failure ended it the second feed would never
  // publish.
  StatisticsFeed bad(pool, failing.publish()), good(pool, sound.publish());
  StatisticsFeed::Job job;
  job.image = 7;
  job.names = {"R"};
  job.width = 4;
  job.height = 4;
  // Throws at the first rect, in the middle of the computation on the pool's thread. Left uncaught
  // there, it would end the whole process.
  job.values = [](const Rect&) -> std::vector<float> { throw std::bad_alloc(); };
  bad.watch(job);
  Planes planes{4, 4, {std::vector<float>(16, 2.0f)}, {}};
  job.image = 8;
  job.values = planes.values();
  good.watch(job);
  // The pool's one thread took the failure and went on to the other feed.
  ASSERT_TRUE(sound.waitFor(1));
  EXPECT_EQ(sound.at(0)["channels"][0]["mean"], 2.0);
  // The line is written on another thread, so it is waited for.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(logMutex);
    return !lines.empty();
  }));
  std::lock_guard<std::mutex> lock(logMutex);
  EXPECT_NE(lines.front().find("statistics of image 7 failed"), std::string::npos) << lines.front();
  std::lock_guard<std::mutex> published(failing.mutex);
  // A failed computation publishes nothing, not even a partial message.
  EXPECT_TRUE(failing.messages.empty());
}

namespace {

// The next statistics message, skipping the others.
nlohmann::json nextStatistics(ViewerClient& viewer) {
  // One deadline covers the whole search; a fresh one for each read would let a steady flow of
  // other messages stretch it without end.
  const auto until = deadlineIn();
  for (;;) {
    auto m = viewer.read(until);
    if (!m.text) continue;
    auto json = nlohmann::json::parse(m.data);
    if (json["type"] == "statistics") return json;
  }
}

class StatisticsSession : public ServerFixture {};

}  // namespace

TEST_F(StatisticsSession, AViewerGetsTheStatisticsOfItsViewsChannelsAndNewOnesAsTheImageChanges) {
  auto& server = start(loggingOptions(2, std::chrono::milliseconds(300)));
  ViewerClient viewer(server.httpPort());
  ProtocolClient client(server.protocolPort());
  const std::vector<std::string> channels = {"R", "G", "Z"};
  client.send(createImage("depth", 300, 20, channels));
  // The viewer's view needs the image's id, which is known only once the server has handled the
  // create.
  ASSERT_TRUE(eventually([&] { return server.catalogue().find("depth") != nullptr; }));
  const auto id = server.catalogue().find("depth")->id;
  std::vector<float> planes;
  for (int c = 0; c < 3; ++c) {
    // R and G are 0.5 throughout, and Z counts the pixels from 0 to 5999, so its extremes are
    // known without computing them.
    for (int p = 0; p < 300 * 20; ++p) planes.push_back(c == 2 ? static_cast<float>(p) : 0.5f);
  }
  // Each plane has 300 * 20 = 6000 values, so Z starts at 12000 and this is its pixel 17. An
  // infinity there leaves the minimum 0 and the maximum 5999 as they are.
  planes[2 * 6000 + 17] = kInf;  // Z's background
  client.send(updatePlanes("depth", channels, 0, 0, 300, 20, planes));
  ASSERT_TRUE(eventually([&] { return server.catalogue().find("depth")->info().revision == 1; }));

  // Asked for, then a view of a corner at a coarse level: the statistics are still of the whole image.
  viewer.sendText("{\"type\":\"statistics\",\"on\":true}");
  viewer.sendText("{\"type\":\"view\",\"view\":3,\"image\":" + std::to_string(id) +
                  ",\"channels\":[\"Z\",\"G\"],\"rect\":[0,0,10,10],\"level\":1}");
  auto s = nextStatistics(viewer);
  EXPECT_EQ(s["view"], 3);
  EXPECT_EQ(s["image"], id);
  EXPECT_EQ(s["revision"], 1);
  // The channels are the view's, in the view's order: Z comes before G, and R is absent.
  ASSERT_EQ(s["channels"].size(), 2u);
  EXPECT_EQ(s["channels"][0]["name"], "Z");
  EXPECT_EQ(s["channels"][0]["min"], 0.0);
  // A 10 x 10 corner would reach only 2709, so this maximum can come only from the whole image.
  EXPECT_EQ(s["channels"][0]["max"], 5999.0);
  EXPECT_EQ(s["channels"][0]["posInf"], 1);
  EXPECT_EQ(s["channels"][1]["name"], "G");
  EXPECT_EQ(s["channels"][1]["mean"], 0.5);
  EXPECT_EQ(s["histogram"]["counts"].size(), static_cast<std::size_t>(histogramBins));

  // A bucket drawn: new statistics, of the new pixels.
  std::vector<float> bucket(3 * 16, -8.0f);
  client.send(updatePlanes("depth", channels, 40, 4, 4, 4, bucket));
  s = nextStatistics(viewer);
  EXPECT_EQ(s["revision"], 2);
  EXPECT_EQ(s["channels"][0]["min"], -8.0);
  EXPECT_EQ(s["channels"][1]["min"], -8.0);

  // Turned off: nothing more by the time a ping is answered that was sent after a second
  // viewer, with statistics on, got those of the next change and of one after it (an
  // interval later, by when the first viewer would have had the next change's).
  viewer.sendText("{\"type\":\"statistics\",\"on\":false}");
  ViewerClient witness(server.httpPort());
  witness.sendText("{\"type\":\"statistics\",\"on\":true}");
  witness.sendText("{\"type\":\"view\",\"view\":1,\"image\":" + std::to_string(id) +
                   ",\"channels\":[\"Z\",\"G\"],\"rect\":[0,0,10,10],\"level\":1}");
  // The ping answered proves the server has read the "off" before the change is sent.
  viewer.sendText("{\"type\":\"ping\",\"t\":0}");
  viewer.readUntil([](const ViewerClient::Message& m) {
    return m.text && nlohmann::json::parse(m.data)["type"] == "pong";
  });
  // The second viewer first gets the current pixels. Reading that message here leaves the next one
  // to be that of the coming change.
  EXPECT_EQ(nextStatistics(witness)["revision"], 2);
  client.send(updatePlanes("depth", channels, 0, 0, 4, 4, bucket));
  EXPECT_EQ(nextStatistics(witness)["revision"], 3);
  client.send(updatePlanes("depth", channels, 4, 4, 4, 4, bucket));
  EXPECT_EQ(nextStatistics(witness)["revision"], 4);
  viewer.sendText("{\"type\":\"ping\",\"t\":1}");
  const auto until = deadlineIn();
  // Everything sent before this ping's answer is read first, so statistics sent to this viewer
  // after the "off" would turn up here and fail the test.
  for (;;) {
    auto m = viewer.read(until);
    if (!m.text) continue;
    const auto json = nlohmann::json::parse(m.data);
    EXPECT_NE(json["type"], "statistics");
    if (json["type"] == "pong") break;
  }
}

TEST_F(StatisticsSession, ACropsStatisticsAreThoseOfItsPixelsClippedToTheImageAndAnEmptyCropIsRefused) {
  auto& server = start(loggingOptions(2, std::chrono::milliseconds(300)));
  ViewerClient viewer(server.httpPort());
  ProtocolClient client(server.protocolPort());
  constexpr int width = 300, height = 20;
  const std::vector<std::string> channels = {"Y"};
  client.send(createImage("crop", width, height, channels));
  ASSERT_TRUE(eventually([&] { return server.catalogue().find("crop") != nullptr; }));
  const auto id = server.catalogue().find("crop")->id;
  // Each pixel its own value, a NaN inside the crop and an infinity outside it.
  std::vector<float> plane(static_cast<std::size_t>(width) * height);
  // Whole numbers from -300 to 708, repeating every 1009 pixels. Neighbours differ widely, so a
  // crop that is off by a row or a column gives other figures.
  for (std::size_t p = 0; p < plane.size(); ++p) plane[p] = static_cast<float>((p * 7919) % 1009) - 300.0f;
  // The pixel at x 295, y 15 lies in both crops used below, and the infinity at x 3, y 2 in
  // neither. That is why the crops expect no infinity while the whole image has one.
  plane[15 * width + 295] = kNaN;
  plane[2 * width + 3] = kInf;
  client.send(updatePlanes("crop", channels, 0, 0, width, height, plane));
  ASSERT_TRUE(eventually([&] { return server.catalogue().find("crop")->info().revision == 1; }));

  // The plain definition over the pixels of x in [x0, x1), y in [y0, y1).
  const auto expectRegion = [&](const nlohmann::json& s, int x0, int y0, int x1, int y1) {
    // The bounds passed in exclude x1 and y1, while the message gives x, y, width and height: 280,
    // 5, 297, 16 is [280, 5, 17, 11].
    ASSERT_EQ(s["region"], nlohmann::json::array({x0, y0, x1 - x0, y1 - y0}));
    std::vector<float> values;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) values.push_back(plane[static_cast<std::size_t>(y) * width + x]);
    const auto finite = finiteOf(values);
    const auto& c = s["channels"][0];
    EXPECT_EQ(c["finite"], finite.size());
    // What is not finite here can only be NaN, because the regions checked hold no infinity.
    EXPECT_EQ(c["nan"], values.size() - finite.size());
    EXPECT_EQ(c["posInf"], 0);
    EXPECT_EQ(c["min"], *std::min_element(finite.begin(), finite.end()));
    EXPECT_EQ(c["max"], *std::max_element(finite.begin(), finite.end()));
    double sum = 0;
    for (float v : finite) sum += v;
    EXPECT_NEAR(c["mean"].get<double>(), sum / static_cast<double>(finite.size()), 1e-9);
    EXPECT_EQ(c["p1"], nearestRank(finite, 0.01));
    EXPECT_EQ(c["p99"], nearestRank(finite, 0.99));
  };

  // The region is set before there is a view, and it applies to the view that follows.
  viewer.sendText(R"({"type":"statistics","on":true,"region":[280,5,17,11]})");
  viewer.sendText("{\"type\":\"view\",\"view\":1,\"image\":" + std::to_string(id) +
                  ",\"channels\":[\"Y\"],\"rect\":[0,0,10,10],\"level\":0}");
  expectRegion(nextStatistics(viewer), 280, 5, 297, 16);

  // Beyond the image's corner: clipped to it.
  viewer.sendText(R"({"type":"statistics","on":true,"region":[290,12,500,500]})");
  // 290 + 500 is cut to the width of 300 and 12 + 500 to the height of 20, which leaves 10 x 8
  // pixels. The message reports the clipped region, not the one asked for. No pixel has changed;
  // the new region alone brings new statistics.
  expectRegion(nextStatistics(viewer), 290, 12, 300, 20);

  // Without a region: the whole image again (its infinity among them).
  viewer.sendText(R"({"type":"statistics","on":true,"region":null})");
  auto s = nextStatistics(viewer);
  EXPECT_TRUE(s["region"].is_null());
  EXPECT_EQ(s["channels"][0]["posInf"], 1);

  // An empty crop is refused with a reason; the statistics stay of the whole image.
  viewer.sendText(R"({"type":"statistics","on":true,"region":[4,4,0,3]})");
  const auto refused = viewer.readUntil([](const ViewerClient::Message& m) {
    return m.text && nlohmann::json::parse(m.data)["type"] == "error";
  });
  EXPECT_NE(nlohmann::json::parse(refused.data)["message"].get<std::string>().find("region"),
            std::string::npos);
  // The refusal sends no statistics, so a change is needed to see which region still applies. The
  // value lies far below the earlier minimum of -300, and must therefore show in the whole image's
  // figures.
  client.send(updatePlanes("crop", channels, 0, 0, 1, 1, std::vector<float>{-5000.0f}));
  s = nextStatistics(viewer);
  // Only drawing raises the revision: this is the second update, and the changes of region in
  // between did not count.
  EXPECT_EQ(s["revision"], 2);
  EXPECT_TRUE(s["region"].is_null());
  EXPECT_EQ(s["channels"][0]["min"], -5000.0);
}
