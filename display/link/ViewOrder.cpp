/*
 * Sorts a round's tiles in place, by the time of their change and then by their distance from the
 * view's middle. The form that takes a vector wraps it in a lookup and hands over to the other,
 * which does the sorting.
 */
#include "ViewOrder.h"

#include <algorithm>
#include <cstddef>

namespace wzdisplay {

void orderRound(std::vector<std::int32_t>& tiles, const std::vector<double>& changedAt,
                const LevelGeometry& level, const LevelGeometry::Range& visible) {
  // A lambda converts to std::function but not to a vector, so this reaches the other overload,
  // not itself.
  orderRound(
      tiles,
      [&](std::int32_t slot) {
        const auto s = static_cast<std::size_t>(slot);
        return s < changedAt.size() ? changedAt[s] : 0.0;
      },
      level, visible);
}

void orderRound(std::vector<std::int32_t>& tiles, const std::function<double(std::int32_t)>& changedAt,
                const LevelGeometry& level, const LevelGeometry::Range& visible) {
  // At least 1, since both are divided by below and an empty level has no tiles.
  const std::int32_t count = std::max(1, level.tileCount());
  const std::int32_t across = std::max(1, level.tilesX);
  // Twice the view's centre, in tiles, so that the distances stay whole numbers.
  const std::int64_t cx = visible.x0 + visible.x1 - 1, cy = visible.y0 + visible.y1 - 1;
  // With columns 0 to 3 visible cx is 3, so columns 1 and 2 give -1 and 1: equally near.
  const auto distance = [&](std::int32_t slot) {
    const std::int32_t place = slot % count;
    const std::int64_t dx = 2 * (place % across) - cx, dy = 2 * (place / across) - cy;
    return dx * dx + dy * dy;
  };
  // Looked up once a tile, not once a comparison.
  std::vector<std::pair<double, std::int32_t>> keyed;
  keyed.reserve(tiles.size());
  for (const std::int32_t tile : tiles) keyed.emplace_back(changedAt(tile), tile);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& ka, const auto& kb) {
    const double ca = ka.first, cb = kb.first;
    const std::int32_t a = ka.second, b = kb.second;
    if ((ca > 0) != (cb > 0)) return ca > 0;
    if (ca > 0) return ca < cb;
    const std::int64_t da = distance(a), db = distance(b);
    if (da != db) return da < db;
    // With 12 tiles, slots 5 and 17 tie here, and the stable sort keeps them as they came.
    return a % count < b % count;  // the image's and the reference's tile of one place together
  });
  for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i] = keyed[i].second;
}

}  // namespace wzdisplay
