// The order in which a round's tiles go to the page: tiles with changes first, oldest
// change first, so that a bucket is not kept waiting behind a screenful of tiles; then
// the tiles only a new view asked for, from the middle of the view outwards, where the
// eye is when a picture opens.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Tiles.h"

namespace wzdisplay {

// `tiles` are slots of the view: a tile of the level's grid, or (in flip and wipe) the
// reference's after them, from level.tileCount(). `changedAt[slot]` is when the oldest
// change not yet sent was stored, 0 for none. A reference's tile follows the image's
// tile of the same place.
void orderRound(std::vector<std::int32_t>& tiles, const std::function<double(std::int32_t)>& changedAt,
                const LevelGeometry& level, const LevelGeometry::Range& visible);
// The same with each slot's time at its index (0 beyond the vector).
void orderRound(std::vector<std::int32_t>& tiles, const std::vector<double>& changedAt,
                const LevelGeometry& level, const LevelGeometry::Range& visible);

}  // namespace wzdisplay
