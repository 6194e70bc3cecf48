// What the page looks at: an image's channels at a level, over a rectangle,
// maybe compared with a reference. Flip and wipe send both images' tiles: the
// reference's are numbered after the image's, from level.tileCount().
#pragma once

#include <cstdint>
#include <vector>

#include "Compare.h"
#include "Tiles.h"

namespace wzdisplay {

struct View {
  std::uint32_t number = 0;
  std::uint32_t image = 0;  // 0: none
  std::vector<int> channels;
  std::uint32_t reference = 0;  // 0: none
  std::vector<int> referenceChannels;
  CompareMode mode = CompareMode::none;
  LevelGeometry level{0, 0, 0};
  LevelGeometry::Range visible;

  bool sameContent(const View& other) const {
    // Flip and wipe are the same tiles; the page chooses what to show.
    const auto content = [](CompareMode m) { return sendsBothImages(m) ? CompareMode::flip : m; };
    return image == other.image && channels == other.channels && level.level == other.level.level &&
           reference == other.reference && content(mode) == content(other.mode);
  }
  std::int32_t tileSlots() const { return level.tileCount() * (sendsBothImages(mode) ? 2 : 1); }
  bool isVisible(std::int32_t tile) const {
    if (level.tilesX == 0) return false;
    tile %= level.tileCount();
    const std::int32_t tx = tile % level.tilesX, ty = tile / level.tilesX;
    return tx >= visible.x0 && tx < visible.x1 && ty >= visible.y0 && ty < visible.y1;
  }
};

}  // namespace wzdisplay
