// The order of a round's tiles: changes first, oldest first, then the view's tiles from
// its middle outwards; in flip and wipe, the reference's tile of a place with the image's.
#include <gtest/gtest.h>

#include <algorithm>

#include "ViewOrder.h"

namespace wzdisplay {
namespace {

// Row-major slots of a view, as TileSet::take() gives them.
std::vector<std::int32_t> allSlots(std::int32_t count) {
  std::vector<std::int32_t> slots(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) slots[static_cast<std::size_t>(i)] = i;
  return slots;
}

TEST(ViewOrder, ANewViewGoesFromItsMiddleOutwards) {
  // 3840 x 2160 at level 1: 8 x 5 tiles, all in view.
  const LevelGeometry level(3840, 2160, 1);
  ASSERT_EQ(level.tilesX, 8);
  ASSERT_EQ(level.tilesY, 5);
  const LevelGeometry::Range all{0, 0, 8, 5};
  std::vector<std::int32_t> round = allSlots(level.tileCount());
  orderRound(round, std::vector<double>(40, 0.0), level, all);
  ASSERT_EQ(round.size(), 40u);
  // The middle row's two middle tiles first, the four corners last.
  EXPECT_EQ(round[0], 2 * 8 + 3);
  EXPECT_EQ(round[1], 2 * 8 + 4);
  std::vector<std::int32_t> last(round.end() - 4, round.end());
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::int32_t>{0, 7, 32, 39}));
  // Every tile once: nothing lost or doubled by the order.
  std::vector<std::int32_t> sorted = round;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, allSlots(40));
}

TEST(ViewOrder, TheMiddleIsTheVisibleRangesNotTheImages) {
  const LevelGeometry level(3840, 2160, 0);  // 15 x 9 tiles
  const LevelGeometry::Range corner{0, 0, 3, 3};
  std::vector<std::int32_t> round;
  for (std::int32_t ty = 0; ty < 3; ++ty)
    for (std::int32_t tx = 0; tx < 3; ++tx) round.push_back(ty * level.tilesX + tx);
  orderRound(round, std::vector<double>(static_cast<std::size_t>(level.tileCount()), 0.0), level, corner);
  EXPECT_EQ(round.front(), 1 * level.tilesX + 1);
}

TEST(ViewOrder, ChangesGoFirstOldestFirstAheadOfTheMiddle) {
  const LevelGeometry level(3840, 2160, 1);
  const LevelGeometry::Range all{0, 0, 8, 5};
  std::vector<double> changedAt(40, 0.0);
  changedAt[0] = 200;   // a corner changed last
  changedAt[39] = 100;  // the other corner first
  std::vector<std::int32_t> round = allSlots(40);
  orderRound(round, changedAt, level, all);
  EXPECT_EQ(round[0], 39);
  EXPECT_EQ(round[1], 0);
  EXPECT_EQ(round[2], 2 * 8 + 3);  // then the view from its middle
}

TEST(ViewOrder, AReferencesTileFollowsTheImagesOfThePlace) {
  // Flip: the reference's slots are numbered after the image's.
  const LevelGeometry level(1024, 512, 0);  // 4 x 2 tiles
  const std::int32_t count = level.tileCount();
  const LevelGeometry::Range all{0, 0, 4, 2};
  std::vector<std::int32_t> round = allSlots(2 * count);
  orderRound(round, std::vector<double>(static_cast<std::size_t>(2 * count), 0.0), level, all);
  for (std::size_t i = 0; i < round.size(); i += 2) {
    EXPECT_EQ(round[i] + count, round[i + 1]) << "at " << i;
  }
  EXPECT_EQ(round[0] % count,
            1);  // (1, 0) and (2, 0) are nearest the middle; the first in the row goes first
}

}  // namespace
}  // namespace wzdisplay
