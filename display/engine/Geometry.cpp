/*
 * Does the integer arithmetic that relates full-resolution pixels, level pixels and tiles. Sizes
 * and far edges round up and near edges round down, so a partly covered pixel or tile is included.
 * Results are clipped to the level, and rectangles with no area come back as Rect{} or an empty
 * range.
 */
#include "Geometry.h"

#include <algorithm>

namespace wzdisplay {

namespace {
std::int32_t divideUp(std::int64_t a, std::int64_t b) { return static_cast<std::int32_t>((a + b - 1) / b); }
}  // namespace

// The tile counts are computed from width and height, which must therefore stay declared before
// them. A 1000 x 600 image at level 1 is 500 x 300, in 2 x 2 tiles.
LevelGeometry::LevelGeometry(std::int32_t imageWidth, std::int32_t imageHeight, int level_)
    : level(level_),
      width(divideUp(imageWidth, std::int64_t{1} << level_)),
      height(divideUp(imageHeight, std::int64_t{1} << level_)),
      tilesX(divideUp(width, tileSize)),
      tilesY(divideUp(height, tileSize)) {}

// Expects a tile inside the level; a column at or past tilesX would give a width of zero or less.
Rect LevelGeometry::tileRect(std::int32_t tx, std::int32_t ty) const {
  const std::int32_t x = tx * tileSize;
  const std::int32_t y = ty * tileSize;
  return Rect{x, y, std::min(tileSize, width - x), std::min(tileSize, height - y)};
}

LevelGeometry::Range LevelGeometry::tilesTouching(const Rect& r) const {
  Range range;
  if (r.width <= 0 || r.height <= 0) return range;
  const std::int64_t span = std::int64_t{tileSize} << level;  // full-resolution pixels a tile covers
  const auto clampTiles = [](std::int64_t v, std::int32_t n) {
    return static_cast<std::int32_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(v, n)));
  };
  range.x0 = clampTiles(r.x / span, tilesX);
  range.y0 = clampTiles(r.y / span, tilesY);
  // At level 1 a tile spans 512 full pixels, so x 500 with width 20 gives columns 0 up to, but not
  // including, (520 + 511) / 512 = 2.
  range.x1 = clampTiles((std::int64_t{r.x} + r.width + span - 1) / span, tilesX);
  range.y1 = clampTiles((std::int64_t{r.y} + r.height + span - 1) / span, tilesY);
  return range;
}

// 1000 x 600 takes 12 tiles, then 4, then 1 at level 2.
int coarsestLevel(std::int32_t imageWidth, std::int32_t imageHeight) {
  int level = 0;
  while (level < maxLevel && LevelGeometry(imageWidth, imageHeight, level).tileCount() > 1) ++level;
  return level;
}

Rect intersect(const Rect& a, const Rect& b) {
  const std::int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const std::int32_t x1 = std::min(a.x + a.width, b.x + b.width),
                     y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// Skipping empty inputs lets a union start from Rect{} without pulling in the origin.
Rect unite(const Rect& a, const Rect& b) {
  if (a.width <= 0 || a.height <= 0) return b;
  if (b.width <= 0 || b.height <= 0) return a;
  const std::int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const std::int32_t x1 = std::max(a.x + a.width, b.x + b.width),
                     y1 = std::max(a.y + a.height, b.y + b.height);
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

Rect levelRectOf(const LevelGeometry& level, const Rect& r) {
  if (r.width <= 0 || r.height <= 0) return Rect{};
  const std::int64_t s = std::int64_t{1} << level.level;
  const auto down = [&](std::int64_t v) {
    // Integer division truncates towards zero, so negative values need their own form to round
    // down: -3 at a scale of 2 gives -2, not -1.
    return static_cast<std::int32_t>(v >= 0 ? v / s : -((-v + s - 1) / s));
  };
  const auto up = [&](std::int64_t v) {
    return static_cast<std::int32_t>(v >= 0 ? (v + s - 1) / s : -(-v / s));
  };
  const std::int32_t x0 = down(r.x), y0 = down(r.y);
  const std::int32_t x1 = up(std::int64_t{r.x} + r.width), y1 = up(std::int64_t{r.y} + r.height);
  return intersect(Rect{x0, y0, x1 - x0, y1 - y0}, Rect{0, 0, level.width, level.height});
}

}  // namespace wzdisplay
