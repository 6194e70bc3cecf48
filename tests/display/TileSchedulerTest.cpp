// The tile scheduler on its own: which tiles of a view go, in what order and in
// which parts, as views change and pixels are stored, with the times given.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "TileScheduler.h"

namespace wzdisplay {
namespace {

using Clock = TileScheduler::Clock;
using What = TileScheduler::Next::What;

// 1280 x 768: 5 x 3 tiles at full resolution, 3 x 2 at level 1.
constexpr std::int32_t imageWidth = 1280, imageHeight = 768;
constexpr std::uint32_t imageId = 1;
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

View viewOf(std::vector<int> channels, int level, LevelGeometry::Range visible, std::uint32_t number = 1) {
  View view;
  view.number = number;
  view.image = imageId;
  view.channels = std::move(channels);
  view.level = LevelGeometry(imageWidth, imageHeight, level);
  view.visible = visible;
  return view;
}
const LevelGeometry::Range everyTile{0, 0, 5, 3};
const LevelGeometry::Range leftThree{0, 0, 3, 3};

struct Drained {
  std::vector<TileScheduler::Part> parts;
  What last = What::idle;
  Clock::time_point waitsUntil{};
  std::vector<std::int32_t> tiles() const {
    std::vector<std::int32_t> out;
    for (const auto& part : parts) out.push_back(part.tile);
    return out;
  }
};

// Every part the scheduler gives at `now`, until it is idle or waits; at most `most` of them.
Drained drain(TileScheduler& tiles, Clock::time_point now, std::size_t most = 1000) {
  Drained drained;
  while (drained.parts.size() < most) {
    const TileScheduler::Next next = tiles.next(now);
    drained.last = next.what;
    if (next.what != What::send) {
      drained.waitsUntil = next.at;
      break;
    }
    drained.parts.push_back(next.part);
  }
  return drained;
}

bool operator==(const Rect& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(TileScheduler, SendsWhatThePageLacksInItsOrder) {
  // The middle-out order of all 15 tiles at full resolution, the view's centre being tile 7.
  const std::vector<std::int32_t> middleOut{7, 2, 6, 8, 12, 1, 3, 11, 13, 5, 9, 0, 4, 10, 14};
  struct Case {
    const char* what;
    View before;  // sent in full first; no image: nothing
    // What happens next, at t0 + 1 s.
    std::function<void(TileScheduler&, Clock::time_point)> then;
    std::vector<std::int32_t> sent;  // the tile of each part that goes next, in order
    // Parts of the tiles sent, {tile, rectangle in the level's pixels}; others are not checked.
    std::vector<std::pair<std::int32_t, Rect>> parts;
    // What the scheduler does once they have gone: wait for the next round (which a round
    // started at `then`'s time may not begin before TileScheduler::roundInterval), or nothing.
    What endsWith = What::idle;
    Clock::duration drainedAfter{};  // when they are taken, after `then`
  };
  const Case cases[] = {
      {"a new view goes from its middle outwards",
       View{},
       [](TileScheduler& s, Clock::time_point) { s.setView(viewOf({0}, 0, everyTile)); },
       middleOut,
       {{7, Rect{512, 256, 256, 256}}, {14, Rect{1024, 512, 256, 256}}}},
      {"panning sends only the tiles the page lacks, from the new middle",
       viewOf({0}, 0, leftThree),
       [](TileScheduler& s, Clock::time_point) { s.setView(viewOf({0}, 0, everyTile, 2)); },
       {8, 3, 13, 9, 4, 14},
       {}},
      {"another channel is other pixels: every tile again",
       viewOf({0}, 0, everyTile),
       [](TileScheduler& s, Clock::time_point) { s.setView(viewOf({1}, 0, everyTile, 2)); },
       middleOut,
       {}},
      {"another level forgets this level's tiles and sends the new level's",
       viewOf({0}, 0, everyTile),
       [](TileScheduler& s, Clock::time_point) {
         s.setView(viewOf({0}, 1, {0, 0, 3, 2}, 2));
       },
       {1, 4, 0, 2, 3, 5},
       {{5, Rect{512, 256, 128, 128}}}},
      {"a change to a level's tile is found from full-resolution pixels",
       viewOf({0}, 1, {0, 0, 3, 2}),
       [](TileScheduler& s, Clock::time_point) {
         s.pixelsChanged(imageId, Rect{1100, 700, 4, 4}, 5);
       },
       {5},
       // Level pixels 550..552 x 350..352: the cell at 544, 320 of the tile at 512, 256.
       {{5, Rect{544, 320, 32, 32}}}},
      {"a change to a sent tile sends only its changed cells",
       viewOf({0}, 0, everyTile),
       [](TileScheduler& s, Clock::time_point) {
         s.pixelsChanged(imageId, Rect{256 + 40, 10, 10, 10}, 5);
         s.pixelsChanged(imageId, Rect{256 + 200, 200, 10, 10}, 6);
       },
       {1, 1},
       // Two cells far apart go as two parts, not as the rectangle around them.
       {{1, Rect{288, 0, 32, 32}}, {1, Rect{448, 192, 32, 32}}}},
      {"a change out of sight is forgotten and the tile sent whole when it comes back",
       viewOf({0}, 0, everyTile),
       [](TileScheduler& s, Clock::time_point now) {
         s.setView(viewOf({0}, 0, leftThree, 2));
         s.pixelsChanged(imageId, Rect{1030, 10, 4, 4}, 5);
         EXPECT_TRUE(drain(s, now).parts.empty()) << "a tile out of sight went";
         s.setView(viewOf({0}, 0, everyTile, 3));
       },
       {4},
       {{4, Rect{1024, 0, 256, 256}}}},
      {"a change during a round: a tile sent goes again after the round, one waiting goes once",
       View{},
       [](TileScheduler& s, Clock::time_point now) {
         s.setView(viewOf({0}, 0, everyTile));
         ASSERT_EQ(drain(s, now, 1).tiles(), std::vector<std::int32_t>{7});
         s.pixelsChanged(imageId, Rect{512 + 40, 256 + 40, 4, 4}, 5);
         s.pixelsChanged(imageId, Rect{600, 10, 4, 4}, 6);
       },
       {2, 6, 8, 12, 1, 3, 11, 13, 5, 9, 0, 4, 10, 14},
       {{2, Rect{512, 0, 256, 256}}},
       What::wait},
      {"a change during a round joins it once the round's while is over, changes first",
       View{},
       [](TileScheduler& s, Clock::time_point now) {
         s.setView(viewOf({0}, 0, everyTile));
         ASSERT_EQ(drain(s, now, 1).tiles(), std::vector<std::int32_t>{7});
         s.pixelsChanged(imageId, Rect{512 + 40, 256 + 40, 4, 4}, 5);
         s.pixelsChanged(imageId, Rect{600, 10, 4, 4}, 6);
       },
       {2, 7, 6, 8, 12, 1, 3, 11, 13, 5, 9, 0, 4, 10, 14},
       {{2, Rect{512, 0, 256, 256}}, {7, Rect{544, 288, 32, 32}}},
       What::idle,
       TileScheduler::roundInterval},
      {"tiles the page holds from its cache do not go; the rest of the view does",
       viewOf({0}, 0, everyTile),
       [](TileScheduler& s, Clock::time_point) {
         s.setView(viewOf({1}, 0, everyTile, 2), {0, 7, 14, 99, -1});
       },
       {2, 6, 8, 12, 1, 3, 11, 13, 5, 9, 4, 10},
       {}},
      {"tiles due but held as they are now do not go, even from a round under way",
       viewOf({0}, 0, leftThree),
       [](TileScheduler& s, Clock::time_point now) {
         s.setView(viewOf({0}, 0, everyTile, 2));
         ASSERT_EQ(drain(s, now, 1).tiles(), std::vector<std::int32_t>{8});
         s.setView(viewOf({0}, 0, everyTile, 3), {3, 4, 9, 13});
       },
       {14},
       {{14, Rect{1024, 512, 256, 256}}}},
      {"a held tile changed after the view is sent its changed cells",
       viewOf({0}, 1, {0, 0, 3, 2}),
       [](TileScheduler& s, Clock::time_point) {
         s.setView(viewOf({0}, 0, everyTile, 2), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
         s.pixelsChanged(imageId, Rect{40, 40, 4, 4}, 5);
       },
       {0},
       {{0, Rect{32, 32, 32, 32}}}},
      {"another image's pixels send nothing",
       viewOf({0}, 0, everyTile),
       [](TileScheduler& s, Clock::time_point) {
         s.pixelsChanged(imageId + 1, Rect{0, 0, 1280, 768}, 5);
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TileScheduler tiles;
    if (c.before.image != 0) {
      tiles.setView(c.before);
      const Drained first = drain(tiles, t0);
      ASSERT_EQ(first.last, What::idle);
      const LevelGeometry::Range& seen = c.before.visible;
      ASSERT_EQ(first.parts.size(), static_cast<std::size_t>((seen.x1 - seen.x0) * (seen.y1 - seen.y0)));
    }
    const Clock::time_point now = t0 + std::chrono::seconds(1);
    c.then(tiles, now);
    const Drained next = drain(tiles, now + c.drainedAfter);
    EXPECT_EQ(next.tiles(), c.sent);
    EXPECT_EQ(next.last, c.endsWith);
    if (c.endsWith == What::wait) {
      EXPECT_TRUE(next.waitsUntil == now + TileScheduler::roundInterval);
    }
    for (const auto& expected : c.parts) {
      const std::int32_t tile = expected.first;
      const Rect rect = expected.second;
      const bool found = std::any_of(next.parts.begin(), next.parts.end(), [&](const auto& part) {
        return part.tile == tile && part.rect == rect;
      });
      EXPECT_TRUE(found) << "tile " << tile << " has no part " << rect.x << ", " << rect.y << " "
                         << rect.width << " x " << rect.height;
    }
  }
}

}  // namespace
}  // namespace wzdisplay
