// Comparing an image with a reference: the view's values in every mode, images
// of different sizes, channels matched by name, the difference's statistics,
// and a viewer session comparing while both images change or the reference goes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "Compare.h"
#include "ServerClients.h"
#include "ServerFixture.h"
#include "TileFrame.h"
#include "Tiles.h"
#include "ViewerWire.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using namespace wzdisplay;
using namespace wzdisplaytest;
using Bytes = std::vector<unsigned char>;

namespace {

// The image's values, a the shown image and b the reference: distinct in every
// pixel and channel, with zeros and negatives in the reference.
float valueA(int x, int y, int c) { return 0.5f * static_cast<float>(x) + static_cast<float>(y) + 0.25f * c; }
float valueB(int x, int y, int c) { return static_cast<float>((x * 7 + y * 3 + c) % 5) - 1.0f; }

// An image of the catalogue filled from value(x, y, channel index in `names`), its revision 1.
ImagePtr makeImage(Catalogue& catalogue, const std::string& name, int width, int height,
                   const std::vector<std::string>& names, float (*value)(int, int, int)) {
  std::string reason;
  ImagePtr image = catalogue.create(name, width, height, names, reason);
  EXPECT_TRUE(image) << reason;
  image->write([&](wzdisplay::ImagePixels& pixels) {
    for (std::size_t c = 0; c < names.size(); ++c) {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
          pixels.planes[c][static_cast<std::size_t>(y) * width + x] = value(x, y, static_cast<int>(c));
      }
    }
    pixels.revision = 1;
  });
  return image;
}

// Each mode as its definition reads, in doubles.
struct ModeCase {
  const char* name;
  double (*expected)(double a, double b);
};
const ModeCase modeCases[] = {
    {"error", [](double a, double b) { return a - b; }},
    {"absolute-error", [](double a, double b) { return std::abs(a - b); }},
    {"squared-error", [](double a, double b) { return (a - b) * (a - b); }},
    {"relative-absolute-error", [](double a, double b) { return std::abs(a - b) / (std::abs(b) + 0.01); }},
    {"relative-squared-error", [](double a, double b) { return (a - b) * (a - b) / (b * b + 0.01); }},
};

ComparedView comparison(Catalogue& catalogue, const ImagePtr& image, const std::vector<std::string>& channels,
                        const ImagePtr& reference, const std::string& mode) {
  ComparedView view;
  view.image = image;
  for (const auto& c : channels) view.channels.push_back(image->channelIndex(c));
  std::string error;
  const bool read = readComparison(
      nlohmann::json{{"reference", reference ? nlohmann::json(reference->id) : nlohmann::json()},
                     {"mode", mode.empty() ? nlohmann::json() : nlohmann::json(mode)}},
      catalogue, view, error);
  EXPECT_TRUE(read) << error;
  return view;
}

}  // namespace

TEST(Compare, EachModeGivesItsDifferencePerChannelAtFullResolutionAndAtALevel) {
  Catalogue catalogue(1u << 28);
  const auto a = makeImage(catalogue, "a", 7, 5, {"R", "G", "B"}, valueA);
  // The reference's channels in another order: they are matched by name.
  const auto b = makeImage(catalogue, "b", 7, 5, {"B", "R", "G"}, [](int x, int y, int c) {
    return valueB(x, y, (c + 2) % 3);  // B holds channel 2's values, R channel 0's, G channel 1's
  });
  const std::vector<std::string> shown = {"G", "R"};
  const std::vector<int> index = {1, 0};
  for (const auto& mode : modeCases) {
    SCOPED_TRACE(mode.name);
    const auto view = comparison(catalogue, a, shown, b, mode.name);
    const auto full = viewPixels(view, ViewSide::shown, LevelGeometry(7, 5, 0), Rect{1, 1, 5, 3});
    ASSERT_EQ(full.values.size(), 2u * 5 * 3);
    EXPECT_TRUE(full.drawn);
    for (int c = 0; c < 2; ++c) {
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
          const double want = mode.expected(valueA(x + 1, y + 1, index[c]), valueB(x + 1, y + 1, index[c]));
          EXPECT_NEAR(full.values[(c * 3 + y) * 5 + x], want, 1e-5 * std::max(1.0, std::abs(want)))
              << c << " " << x << "," << y;
        }
      }
    }
    // At level 1, of the two images' 2x2 means (1x2 and 1x1 at the odd edges).
    const auto coarse = viewPixels(view, ViewSide::shown, LevelGeometry(7, 5, 1), Rect{0, 0, 4, 3});
    const auto mean = [&](float (*value)(int, int, int), int lx, int ly, int c) {
      double sum = 0;
      int n = 0;
      for (int y = 2 * ly; y < std::min(5, 2 * ly + 2); ++y) {
        for (int x = 2 * lx; x < std::min(7, 2 * lx + 2); ++x, ++n) sum += value(x, y, c);
      }
      return sum / n;
    };
    for (int c = 0; c < 2; ++c) {
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
          const double want = mode.expected(mean(valueA, x, y, index[c]), mean(valueB, x, y, index[c]));
          EXPECT_NEAR(coarse.values[(c * 3 + y) * 4 + x], want, 1e-4 * std::max(1.0, std::abs(want)))
              << c << " " << x << "," << y;
        }
      }
    }
  }
  // Flip and wipe show each image's own values; the image alone, with no mode, too.
  for (const char* mode : {"flip", "wipe", ""}) {
    SCOPED_TRACE(mode);
    const auto view = comparison(catalogue, a, {"B"}, std::string(mode).empty() ? nullptr : b, mode);
    const auto own = viewPixels(view, ViewSide::shown, LevelGeometry(7, 5, 0), Rect{0, 0, 7, 5});
    EXPECT_EQ(own.values[3 * 7 + 6], valueA(6, 3, 2));
    if (!view.compared()) continue;
    const auto other = viewPixels(view, ViewSide::reference, LevelGeometry(7, 5, 0), Rect{0, 0, 7, 5});
    EXPECT_EQ(other.values[3 * 7 + 6], valueB(6, 3, 2));
  }
}

TEST(Compare, ImagesOfDifferentSizesCompareOverTheirCommonPixels) {
  Catalogue catalogue(1u << 28);
  const auto a = makeImage(catalogue, "wide", 300, 4, {"R"}, valueA);
  const auto b = makeImage(catalogue, "tall", 260, 9, {"R"}, valueB);
  const auto view = comparison(catalogue, a, {"R"}, b, "error");
  EXPECT_EQ(commonRect(*a, *b).width, 260);
  EXPECT_EQ(commonRect(*a, *b).height, 4);
  // The image's second tile: 4 columns in common, zero beyond them.
  const auto tile = viewPixels(view, ViewSide::shown, LevelGeometry(300, 4, 0), Rect{256, 0, 44, 4});
  for (int y = 0; y < 4; ++y) {
    for (int x = 256; x < 300; ++x) {
      const float want = x < 260 ? valueA(x, y, 0) - valueB(x, y, 0) : 0.0f;
      ASSERT_EQ(tile.values[static_cast<std::size_t>(y * 44 + x - 256)], want) << x << "," << y;
    }
  }
  // The reference's own tile on the image's grid: its pixels where it has them, zero beyond.
  const auto flip = comparison(catalogue, a, {"R"}, b, "flip");
  const auto own = viewPixels(flip, ViewSide::reference, LevelGeometry(300, 4, 0), Rect{256, 0, 44, 4});
  EXPECT_EQ(own.values[3], valueB(259, 0, 0));
  EXPECT_EQ(own.values[4], 0.0f);

  // The statistics: over the 260 x 4 common pixels only.
  DifferenceStatistics statistics;
  statistics.reset(view);
  ASSERT_TRUE(statistics.update(std::chrono::seconds(10)));
  const auto totals = statistics.totals();
  double sum = 0, squares = 0, max = -1e30;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 260; ++x) {
      const double d = static_cast<double>(valueA(x, y, 0) - valueB(x, y, 0));
      sum += d;
      squares += d * d;
      max = std::max(max, d);
    }
  }
  EXPECT_EQ(totals.common.width, 260);
  EXPECT_EQ(totals.common.height, 4);
  EXPECT_EQ(totals.count, 260u * 4);
  EXPECT_NEAR(totals.mean, sum / 1040, 1e-9);
  EXPECT_NEAR(totals.rmse, std::sqrt(squares / 1040), 1e-9);
  EXPECT_EQ(totals.max, max);
  const auto message = nlohmann::json::parse(differenceJson(totals, 3));
  EXPECT_EQ(message["type"], "difference");
  EXPECT_EQ(message["common"], (nlohmann::json{260, 4}));
  EXPECT_EQ(message["mode"], "error");
  EXPECT_EQ(message["channels"], (nlohmann::json{"R"}));
}

TEST(Compare, AMissingChannelOrReferenceOrABadModeIsRefusedWithAReason) {
  Catalogue catalogue(1u << 28);
  const auto a = makeImage(catalogue, "a", 4, 4, {"R", "G", "Z"}, valueA);
  const auto b = makeImage(catalogue, "b", 4, 4, {"R", "G"}, valueB);
  struct Case {
    nlohmann::json message;
    const char* says;
  };
  const Case cases[] = {
      {{{"reference", b->id}, {"mode", "error"}}, "has no channel \"Z\""},
      {{{"reference", 999}, {"mode", "flip"}}, "no reference image 999"},
      {{{"reference", b->id}, {"mode", "ratio"}}, "\"mode\" must be"},
      {{{"reference", nullptr}, {"mode", "wipe"}}, "needs a \"reference\""},
      {{{"reference", "b"}, {"mode", "wipe"}}, "must be an image id"},
  };
  for (const auto& c : cases) {
    ComparedView view;
    view.image = a;
    view.channels = {0, 2};
    std::string error;
    EXPECT_FALSE(readComparison(c.message, catalogue, view, error)) << c.message;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_FALSE(view.compared());
  }
  // A reference with no mode compares nothing.
  ComparedView view;
  view.image = a;
  view.channels = {0};
  std::string error;
  EXPECT_TRUE(readComparison({{"reference", b->id}, {"mode", nullptr}}, catalogue, view, error));
  EXPECT_FALSE(view.compared());
}

TEST(Compare, StatisticsFollowChangesBlockByBlockAndInSlices) {
  Catalogue catalogue(1u << 28);
  const auto a = makeImage(catalogue, "a", 200, 130, {"R", "G"}, valueA);
  const auto b = makeImage(catalogue, "b", 200, 130, {"R", "G"}, valueB);
  const auto view = comparison(catalogue, a, {"R", "G"}, b, "squared-error");
  // With no time at all each update computes one block: 4 x 3 blocks of 64 take 12.
  DifferenceStatistics sliced;
  sliced.reset(view);
  int updates = 1;
  while (!sliced.update(std::chrono::nanoseconds(0))) ++updates;
  EXPECT_EQ(updates, 12);

  // A pixel of the reference changes: the block marked is computed again, and the totals are
  // those of the whole comparison made afresh.
  b->write([](wzdisplay::ImagePixels& pixels) {
    pixels.planes[1][static_cast<std::size_t>(100) * 200 + 150] = -500.0f;
    pixels.revision = 2;
  });
  sliced.markChanged(Rect{150, 100, 1, 1});
  EXPECT_TRUE(sliced.pending());
  EXPECT_TRUE(sliced.update(std::chrono::nanoseconds(0)));
  DifferenceStatistics fresh;
  fresh.reset(view);
  ASSERT_TRUE(fresh.update(std::chrono::seconds(10)));
  const auto got = sliced.totals(), want = fresh.totals();
  EXPECT_EQ(got.count, 200u * 130 * 2);
  EXPECT_DOUBLE_EQ(got.mean, want.mean);
  EXPECT_DOUBLE_EQ(got.rmse, want.rmse);
  EXPECT_EQ(got.max, want.max);
  const double d = valueA(150, 100, 1) + 500.0;
  EXPECT_EQ(got.max, static_cast<float>(d * d));

  // Non-finite differences are counted apart, not summed.
  a->write(
      [](wzdisplay::ImagePixels& pixels) { pixels.planes[0][0] = std::numeric_limits<float>::infinity(); });
  fresh.markChanged(Rect{0, 0, 1, 1});
  fresh.update(std::chrono::seconds(10));
  EXPECT_EQ(fresh.totals().nonFinite, 1u);
  EXPECT_EQ(fresh.totals().count, 200u * 130 * 2 - 1);
  EXPECT_TRUE(std::isfinite(fresh.totals().mean));

  // The full-resolution values for code that works on the view's pixels: the difference.
  const auto values = fullResolutionValues(view)(Rect{149, 100, 2, 1});
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[3], static_cast<float>(d * d));

  // A reference dropped from the catalogue and let go: the statistics hold nothing, stop, and
  // neither crashes.
  DifferenceStatistics orphan;
  {
    Catalogue other(1u << 28);
    auto gone = makeImage(other, "gone", 200, 130, {"R", "G"}, valueB);
    orphan.reset(comparison(other, a, {"R"}, gone, "error"));
  }
  EXPECT_TRUE(orphan.active());
  EXPECT_TRUE(orphan.update(std::chrono::seconds(1)));
  EXPECT_FALSE(orphan.active());
  orphan.markChanged(Rect{0, 0, 200, 130});
  EXPECT_EQ(orphan.totals().count, 0u);
}

TEST(Compare, StatisticsOfACropAreTheDifferencesOfItsCommonPixels) {
  Catalogue catalogue(1u << 28);
  const auto a = makeImage(catalogue, "a", 200, 130, {"R", "G"}, valueA);
  const auto b = makeImage(catalogue, "b", 170, 150, {"R", "G"}, valueB);
  const auto view = comparison(catalogue, a, {"G"}, b, "absolute-error");
  // Plain sums over x in [x0, x1), y in [y0, y1) of the common 170 x 130.
  const auto expectOver = [&](const DifferenceTotals& t, int x0, int y0, int x1, int y1) {
    ASSERT_TRUE(t.region);
    EXPECT_EQ(t.region->x, x0);
    EXPECT_EQ(t.region->y, y0);
    EXPECT_EQ(t.common.width, x1 - x0);
    EXPECT_EQ(t.common.height, y1 - y0);
    double sum = 0, squares = 0, max = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const double d = std::abs(static_cast<double>(valueA(x, y, 1)) - valueB(x, y, 1));
        sum += d;
        squares += d * d;
        max = std::max(max, d);
      }
    }
    const auto n = static_cast<double>((x1 - x0) * (y1 - y0));
    EXPECT_EQ(t.count, static_cast<std::uint64_t>(n));
    EXPECT_NEAR(t.mean, sum / n, 1e-9);
    EXPECT_NEAR(t.rmse, std::sqrt(squares / n), 1e-9);
    EXPECT_FLOAT_EQ(t.max, static_cast<float>(max));
  };
  // Off the blocks' grid, so that its blocks are laid from its own corner.
  DifferenceStatistics cropped;
  cropped.reset(view, Rect{37, 21, 90, 70});
  ASSERT_TRUE(cropped.update(std::chrono::seconds(10)));
  expectOver(cropped.totals(), 37, 21, 127, 91);

  // Beyond the common pixels: clipped to them. A change inside is counted again, one outside is not.
  cropped.setRegion(Rect{150, 100, 100, 100});
  ASSERT_TRUE(cropped.update(std::chrono::seconds(10)));
  expectOver(cropped.totals(), 150, 100, 170, 130);
  cropped.markChanged(Rect{0, 0, 20, 20});
  EXPECT_FALSE(cropped.pending());
  cropped.markChanged(Rect{160, 120, 1, 1});
  EXPECT_TRUE(cropped.pending());

  // Outside them all: nothing counted.
  cropped.setRegion(Rect{180, 0, 5, 5});
  ASSERT_TRUE(cropped.update(std::chrono::seconds(10)));
  EXPECT_EQ(cropped.totals().count, 0u);

  // No crop: all the common pixels again.
  cropped.setRegion(std::nullopt);
  ASSERT_TRUE(cropped.update(std::chrono::seconds(10)));
  EXPECT_EQ(cropped.totals().count, 170u * 130);
  EXPECT_FALSE(cropped.totals().region);
}

namespace {

Bytes createPacket(const std::string& name, int width, int height, const std::vector<std::string>& channels) {
  P::Buffer b;
  P::appendCreateImage(b, false, name, width, height, channels);
  return Bytes(b.begin(), b.end());
}

// A rectangle of every channel set to value(x, y, channel) + offset.
Bytes updatePacket(const std::string& name, const std::vector<std::string>& channels, int x, int y, int width,
                   int height, float (*value)(int, int, int), float offset = 0) {
  std::vector<float> data;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      for (std::size_t c = 0; c < channels.size(); ++c)
        data.push_back(value(x + col, y + row, static_cast<int>(c)) + offset);
    }
  }
  P::Buffer b;
  P::appendUpdateImageV3Interleaved(b, false, name, channels, x, y, width, height, data.data(),
                                    static_cast<std::size_t>(width) * channels.size());
  return Bytes(b.begin(), b.end());
}

Bytes closePacket(const std::string& name) {
  P::Buffer b;
  P::appendCloseImage(b, name);
  return Bytes(b.begin(), b.end());
}

struct Tile {
  std::uint16_t kind = 0;
  std::uint32_t image = 0, tx = 0, view = 0;
  std::uint16_t width = 0, height = 0, part[4] = {};
  std::vector<float> values;
  float at(int c, int x, int y) const {
    return values[(static_cast<std::size_t>(c) * part[3] + (y - part[1])) * part[2] + (x - part[0])];
  }
};

Tile parseTile(const std::string& data) {
  Tile t;
  EXPECT_GE(data.size(), tileHeaderBytes);
  std::memcpy(&t.kind, data.data(), 2);
  std::memcpy(&t.image, data.data() + 4, 4);
  std::memcpy(&t.tx, data.data() + 8, 4);
  std::memcpy(&t.width, data.data() + 16, 2);
  std::memcpy(&t.height, data.data() + 18, 2);
  std::memcpy(&t.view, data.data() + 20, 4);
  std::memcpy(t.part, data.data() + 48, 8);
  const auto frame = readTileFrame(data);
  EXPECT_TRUE(frame) << "not a tile frame";
  if (frame) {
    for (const std::uint16_t h : frame->halves) t.values.push_back(fromHalf(h));
  }
  return t;
}

const std::vector<std::string> rg = {"R", "G"};

std::string compareView(std::uint32_t image, std::uint32_t reference, const std::string& mode, int width,
                        int height, int number, const std::string& channels = "[\"R\",\"G\"]") {
  return nlohmann::json{{"type", "view"},
                        {"view", number},
                        {"image", image},
                        {"channels", nlohmann::json::parse(channels)},
                        {"rect", {0, 0, width, height}},
                        {"level", 0},
                        {"reference", reference ? nlohmann::json(reference) : nlohmann::json()},
                        {"mode", mode.empty() ? nlohmann::json() : nlohmann::json(mode)}}
      .dump();
}

class CompareSession : public ServerFixture {
 protected:
  Server& start() { return ServerFixture::start(loggingOptions(2, std::chrono::milliseconds(2000))); }

  // A server holding images "a" (aWidth x aHeight) and "b" of channels R and G, filled from
  // valueA and valueB, sent by client; a and b are their ids, and viewer is a page connected
  // once both are in the catalogue at revision 1.
  void startWithPair(int aWidth, int aHeight, int bWidth, int bHeight) {
    auto& server = start();
    client.emplace(server.protocolPort());
    client->send(createPacket("a", aWidth, aHeight, rg));
    client->send(createPacket("b", bWidth, bHeight, rg));
    client->send(updatePacket("a", rg, 0, 0, aWidth, aHeight, valueA));
    client->send(updatePacket("b", rg, 0, 0, bWidth, bHeight, valueB));
    ASSERT_TRUE(eventually([&] {
      auto shown = server.catalogue().find("a"), reference = server.catalogue().find("b");
      return shown && reference && shown->info().revision == 1 && reference->info().revision == 1;
    }));
    a = server.catalogue().find("a")->id;
    b = server.catalogue().find("b")->id;
    viewer.emplace(server.httpPort());
  }
  void TearDown() override {
    viewer.reset();
    client.reset();
    ServerFixture::TearDown();
  }
  std::optional<ProtocolClient> client;
  std::optional<ViewerClient> viewer;
  std::uint32_t a = 0, b = 0;

  // The next message that is not the catalogue or live state.
  static ViewerClient::Message next(ViewerClient& viewer,
                                    std::chrono::steady_clock::time_point until = deadlineIn()) {
    for (;;) {
      auto m = viewer.read(until);
      if (!m.text) return m;
      const auto type = nlohmann::json::parse(m.data)["type"];
      if (type != "state" && type != "catalogue") return m;
    }
  }
  // Reads until a difference message for the view arrives whose figures satisfy done;
  // tiles that come meanwhile are kept by tile x and kind.
  nlohmann::json differenceWhere(ViewerClient& viewer, std::uint32_t view,
                                 const std::function<bool(const nlohmann::json&)>& done) {
    const auto until = deadlineIn();
    for (int i = 0; i < 200; ++i) {
      auto m = next(viewer, until);
      if (!m.text) {
        auto t = parseTile(m.data);
        keep(t);
        continue;
      }
      auto message = nlohmann::json::parse(m.data);
      if (message["type"] == "difference" && message["view"] == view && done(message)) return message;
    }
    ADD_FAILURE() << "no such difference message";
    return {};
  }
  // Reads tiles, keeping each, until enough is true of those kept.
  void keepTilesUntil(ViewerClient& viewer, const std::function<bool()>& enough) {
    const auto until = deadlineIn();
    while (!enough()) keep(parseTile(next(viewer, until).data));
  }
  void keep(const Tile& t) { tiles[std::make_pair(int{t.kind}, t.tx)] = t; }
  bool has(int kind, std::uint32_t tx) const { return tiles.count(std::make_pair(kind, tx)) > 0; }
  Tile& tile(int kind, std::uint32_t tx) { return tiles[std::make_pair(kind, tx)]; }
  std::map<std::pair<int, std::uint32_t>, Tile> tiles;
};

}  // namespace

TEST_F(CompareSession, ADifferenceViewSendsItsTilesAndStatisticsAgainWhenEitherImageChanges) {
  ASSERT_NO_FATAL_FAILURE(startWithPair(300, 4, 280, 6));
  viewer->sendText(compareView(a, b, "absolute-error", 300, 4, 5));
  auto stats = differenceWhere(*viewer, 5, [](const nlohmann::json&) { return true; });
  EXPECT_EQ(stats["common"], (nlohmann::json{280, 4}));
  EXPECT_EQ(stats["count"], 280 * 4 * 2);
  double sum = 0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 280; ++x) {
      for (int c = 0; c < 2; ++c) sum += std::abs(valueA(x, y, c) - valueB(x, y, c));
    }
  }
  EXPECT_NEAR(stats["mean"].get<double>(), sum / (280 * 4 * 2), 1e-9);
  keepTilesUntil(*viewer, [&] { return tiles.size() >= 2; });
  EXPECT_EQ(tiles.size(), 2u);
  const Tile& right = tile(1, 1);
  EXPECT_EQ(right.image, a);
  EXPECT_EQ(right.at(1, 10, 2), fromHalf(toHalf(std::abs(valueA(266, 2, 1) - valueB(266, 2, 1)))));
  EXPECT_EQ(right.at(1, 30, 2), 0.0f);  // beyond the reference

  // A bucket into the reference, then one into the image: each time the touched cells of the
  // difference's tile come again, and the statistics move.
  tiles.clear();
  client->send(updatePacket("b", rg, 262, 1, 2, 2, valueB, -4.0f));
  stats = differenceWhere(*viewer, 5, [&](const nlohmann::json& m) {
    return m["mean"].get<double>() > sum / (280 * 4 * 2) + 1e-9;
  });
  keepTilesUntil(*viewer, [&] { return has(1, 1); });
  EXPECT_EQ(tile(1, 1).part[2], 32);  // the tile's first cell
  EXPECT_EQ(tile(1, 1).part[3], 4);
  EXPECT_EQ(tile(1, 1).at(0, 6, 1), fromHalf(toHalf(std::abs(valueA(262, 1, 0) - valueB(262, 1, 0) + 4))));
  tiles.clear();
  client->send(updatePacket("a", rg, 262, 1, 2, 2, valueB, -4.0f));  // now equal there
  stats = differenceWhere(*viewer, 5, [&](const nlohmann::json& m) {
    return std::abs(m["mean"].get<double>() * (280 * 4 * 2) - (sum - [&] {
                      double there = 0;
                      for (int y = 1; y < 3; ++y)
                        for (int x = 262; x < 264; ++x)
                          for (int c = 0; c < 2; ++c) there += std::abs(valueA(x, y, c) - valueB(x, y, c));
                      return there;
                    }())) < 1e-6;
  });
  keepTilesUntil(*viewer, [&] { return has(1, 1); });
  EXPECT_EQ(tile(1, 1).at(0, 6, 1), 0.0f);

  // A channel the reference lacks is an error for the page; the session goes on.
  client->send(createPacket("z", 4, 4, {"R", "Z"}));
  ASSERT_TRUE(eventually([&] { return m_server->catalogue().find("z") != nullptr; }));
  viewer->sendText(compareView(m_server->catalogue().find("z")->id, b, "error", 4, 4, 6, "[\"Z\"]"));
  auto m = next(*viewer);
  ASSERT_TRUE(m.text);
  EXPECT_NE(nlohmann::json::parse(m.data)["message"].get<std::string>().find("no channel \"Z\""),
            std::string::npos);
  viewer->sendText("{\"type\":\"pixel\",\"image\":" + std::to_string(a) +
                   ",\"x\":270,\"y\":1,\"reference\":" + std::to_string(b) + ",\"request\":9}");
  m = next(*viewer);
  ASSERT_TRUE(m.text);
  auto pixel = nlohmann::json::parse(m.data);
  EXPECT_EQ(pixel["values"][0].get<float>(), valueA(270, 1, 0));
  EXPECT_EQ(pixel["referenceValues"][1].get<float>(), valueB(270, 1, 1));
  viewer->sendText("{\"type\":\"pixel\",\"image\":" + std::to_string(a) +
                   ",\"x\":290,\"y\":1,\"reference\":" + std::to_string(b) + ",\"request\":10}");
  EXPECT_TRUE(nlohmann::json::parse(next(*viewer).data)["referenceValues"].is_null());
}

TEST_F(CompareSession, FlipSendsBothImagesTilesAndTheReferenceMayGoMidView) {
  ASSERT_NO_FATAL_FAILURE(startWithPair(40, 30, 40, 30));
  viewer->sendText(compareView(a, b, "flip", 40, 30, 1));
  // The statistics of a flip are the error's.
  const auto stats = differenceWhere(*viewer, 1, [](const nlohmann::json&) { return true; });
  EXPECT_EQ(stats["mode"], "flip");
  keepTilesUntil(*viewer, [&] { return tiles.size() >= 2; });
  ASSERT_TRUE(has(imageTileKind, 0) && has(referenceTileKind, 0));
  EXPECT_EQ(tile(imageTileKind, 0).image, a);
  EXPECT_EQ(tile(referenceTileKind, 0).image, b);
  EXPECT_EQ(tile(imageTileKind, 0).at(0, 5, 7), fromHalf(toHalf(valueA(5, 7, 0))));
  EXPECT_EQ(tile(referenceTileKind, 0).at(1, 5, 7), fromHalf(toHalf(valueB(5, 7, 1))));
  // Wipe is the same tiles: nothing is sent again. Its statistics say the server has it, so
  // that the bucket below is seen by the wipe: the client is read on another thread.
  viewer->sendText(compareView(a, b, "wipe", 40, 30, 2));
  EXPECT_EQ(differenceWhere(*viewer, 2, [](const nlohmann::json&) { return true; })["mode"], "wipe");
  // A bucket into the reference: its own tile comes, with the part that changed.
  client->send(updatePacket("b", rg, 3, 4, 2, 2, valueA));
  bool came = false;
  auto until = deadlineIn();
  for (int i = 0; i < 200 && !came; ++i) {
    auto m = next(*viewer, until);
    if (m.text) continue;  // the live state
    const auto t = parseTile(m.data);
    if (t.view < 2) continue;  // the flip's, sent before the wipe was asked for
    EXPECT_EQ(t.kind, referenceTileKind);
    EXPECT_EQ(t.view, 2u);
    EXPECT_EQ(t.at(0, 4, 5), fromHalf(toHalf(valueA(4, 5, 0))));
    came = true;
  }
  ASSERT_TRUE(came) << "no tile of the wipe came";

  // The reference closed mid-view: nothing more of it, and the image's buckets still come.
  client->send(closePacket("b"));
  ASSERT_TRUE(eventually([&] { return m_server->catalogue().find("b") == nullptr; }));
  client->send(updatePacket("a", rg, 0, 0, 40, 30, valueB));
  client->send(updatePacket("a", rg, 0, 0, 40, 30, valueA));
  viewer->sendText(compareView(a, 0, "", 40, 30, 3));
  came = false;
  until = deadlineIn();
  for (int i = 0; i < 200 && !came; ++i) {
    auto m = next(*viewer, until);
    if (m.text) continue;
    const auto t = parseTile(m.data);
    if (t.view != 3) continue;
    EXPECT_EQ(t.kind, imageTileKind);
    EXPECT_EQ(t.at(1, 5, 7), fromHalf(toHalf(valueA(5, 7, 1))));
    came = true;
  }
  ASSERT_TRUE(came) << "no tile of the image alone came";
  // Asking for the gone reference again is refused.
  viewer->sendText(compareView(a, b, "error", 40, 30, 4));
  until = deadlineIn();
  auto m = next(*viewer, until);
  while (!m.text) m = next(*viewer, until);
  EXPECT_NE(m.data.find("no reference image"), std::string::npos) << m.data;
}

// A with B as reference in one session and B with A in another while both are drawn into:
// each image is locked alone, so neither waits on the other (a deadlock would hang here, and
// ThreadSanitizer sees the lock order).
TEST_F(CompareSession, TwoSessionsComparingEachWayWhileBothImagesChange) {
  auto& server = start();
  ProtocolClient client(server.protocolPort());
  client.send(createPacket("a", 64, 64, rg));
  client.send(createPacket("b", 64, 64, rg));
  ASSERT_TRUE(eventually(
      [&] { return server.catalogue().find("a") != nullptr && server.catalogue().find("b") != nullptr; }));
  a = server.catalogue().find("a")->id;
  b = server.catalogue().find("b")->id;
  // Neither page reads: their sessions go on making tiles and statistics as far as the
  // sockets take them.
  ViewerClient one(server.httpPort()), two(server.httpPort());
  one.sendText(compareView(a, b, "squared-error", 64, 64, 1));
  two.sendText(compareView(b, a, "wipe", 64, 64, 1));
  for (int i = 0; i < 200; ++i) {
    client.send(updatePacket(i % 2 ? "a" : "b", rg, (i * 8) % 64, (i * 24) % 64, 8, 8, valueA,
                             static_cast<float>(i)));
  }
  // The last packets land: both sessions' statistics settle on their final values.
  client.send(updatePacket("a", rg, 0, 0, 64, 64, valueA));
  client.send(updatePacket("b", rg, 0, 0, 64, 64, valueA, 1.0f));
  ASSERT_TRUE(eventually([&] { return server.catalogue().find("b")->info().revision == 101; }));
  ViewerClient three(server.httpPort());
  three.sendText(compareView(a, b, "error", 64, 64, 7));
  const auto stats = differenceWhere(three, 7, [](const nlohmann::json&) { return true; });
  EXPECT_DOUBLE_EQ(stats["mean"].get<double>(), -1.0);
  EXPECT_DOUBLE_EQ(stats["rmse"].get<double>(), 1.0);
}

// A page that asks for statistics while it compares gets those of the difference it is
// shown, over the common pixels, not the image's own.
TEST_F(CompareSession, TheStatisticsOfADifferenceViewAreTheDifferencesOverTheCommonPixels) {
  ASSERT_NO_FATAL_FAILURE(startWithPair(300, 4, 280, 6));
  viewer->sendText("{\"type\":\"statistics\",\"on\":true}");
  viewer->sendText(compareView(a, b, "absolute-error", 300, 4, 7));
  nlohmann::json statistics;
  const auto until = deadlineIn();
  for (int i = 0; i < 400 && statistics.is_null(); ++i) {
    auto m = next(*viewer, until);
    if (!m.text) continue;
    auto message = nlohmann::json::parse(m.data);
    if (message["type"] == "statistics" && message["view"] == 7) statistics = message;
  }
  ASSERT_FALSE(statistics.is_null()) << "no statistics for the compared view";
  for (int c = 0; c < 2; ++c) {
    float low = INFINITY, high = -INFINITY;
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 280; ++x) {
        const float d = std::abs(valueA(x, y, c) - valueB(x, y, c));
        low = std::min(low, d);
        high = std::max(high, d);
      }
    }
    const auto& channel = statistics["channels"][static_cast<std::size_t>(c)];
    EXPECT_EQ(channel["finite"], 280 * 4) << c;
    EXPECT_EQ(channel["min"].get<float>(), low) << c;
    EXPECT_EQ(channel["max"].get<float>(), high) << c;
  }
}
