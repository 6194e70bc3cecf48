/*
 * Does the arithmetic of an image pyramid cut into tiles, where a pixel of level L is the mean of
 * a block of 2^L by 2^L full-resolution pixels. Full-resolution rectangles become tile ranges or
 * rectangles of a level, and within a tile they become bit masks of cells that turn back into few
 * rectangles. Pixels come from the image's level cache where it holds the level, else straight
 * from the planes. Rectangles exclude their right and bottom edges, and one without width or
 * height is empty.
 */
#include "Tiles.h"

#include "LevelCache.h"

#include <algorithm>
#include <cstring>

namespace wzdisplay {

namespace {
// For a >= 0 and b > 0. The sum is 64-bit so that a size near the 32-bit limit cannot overflow;
// 1000 over 256 gives 1255 / 256 = 4.
std::int32_t divideUp(std::int64_t a, std::int64_t b) { return static_cast<std::int32_t>((a + b - 1) / b); }
}  // namespace

// Sizes round up, so an image 5 wide is 3 wide at level 1, its last pixel covering one column. The
// tile counts read the members width and height, which must therefore be declared before them.
LevelGeometry::LevelGeometry(std::int32_t imageWidth, std::int32_t imageHeight, int level_)
    : level(level_),
      width(divideUp(imageWidth, std::int64_t{1} << level_)),
      height(divideUp(imageHeight, std::int64_t{1} << level_)),
      tilesX(divideUp(width, tileSize)),
      tilesY(divideUp(height, tileSize)) {}

// The last column and row are cut to the level: with tiles of 256 and a width of 1000, tile 3
// starts at 768 and is 232 wide. tx and ty must lie in the grid, as past its end the size is zero
// or negative.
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
  // x0 and y0 are the first tiles touched, x1 and y1 one past the last. With a span of 512, x 500
  // and width 100 give 0 and 1111 / 512 = 2, so tiles 0 and 1. Clamping drops what lies outside
  // the image.
  range.x0 = clampTiles(r.x / span, tilesX);
  range.y0 = clampTiles(r.y / span, tilesY);
  range.x1 = clampTiles((std::int64_t{r.x} + r.width + span - 1) / span, tilesX);
  range.y1 = clampTiles((std::int64_t{r.y} + r.height + span - 1) / span, tilesY);
  return range;
}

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

// The bounding box, which may hold pixels of neither: single pixels at (0,0) and (9,9) give 10 by
// 10. An empty side is skipped, or its position would stretch the box.
Rect unite(const Rect& a, const Rect& b) {
  if (a.width <= 0 || a.height <= 0) return b;
  if (b.width <= 0 || b.height <= 0) return a;
  const std::int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const std::int32_t x1 = std::max(a.x + a.width, b.x + b.width),
                     y1 = std::max(a.y + a.height, b.y + b.height);
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// The low edges round down and the high ones up, so a level pixel touched only in part is
// included. At level 2, x 3 and width 2 cover level pixels 0 and 1.
Rect levelRectOf(const LevelGeometry& level, const Rect& r) {
  if (r.width <= 0 || r.height <= 0) return Rect{};
  const std::int64_t s = std::int64_t{1} << level.level;
  const auto down = [&](std::int64_t v) {
    // C++ division rounds towards zero, so negative values need their own form: for -5 and s = 4,
    // down gives -2 and up gives -1.
    return static_cast<std::int32_t>(v >= 0 ? v / s : -((-v + s - 1) / s));
  };
  const auto up = [&](std::int64_t v) {
    return static_cast<std::int32_t>(v >= 0 ? (v + s - 1) / s : -(-v / s));
  };
  const std::int32_t x0 = down(r.x), y0 = down(r.y);
  const std::int32_t x1 = up(std::int64_t{r.x} + r.width), y1 = up(std::int64_t{r.y} + r.height);
  return intersect(Rect{x0, y0, x1 - x0, y1 - y0}, Rect{0, 0, level.width, level.height});
}

// The result holds one whole plane after another in the order of channels, each w by h. r is in
// pixels of the level and must lie within it, since the rows are read without further checks.
std::vector<float> levelPixels(const Image& image, const std::vector<int>& channels,
                               const LevelGeometry& level, const Rect& r) {
  const auto w = static_cast<std::size_t>(std::max(0, r.width));
  const auto h = static_cast<std::size_t>(std::max(0, r.height));
  std::vector<float> out(channels.size() * w * h);
  if (w == 0 || h == 0) return out;
  const int L = level.level;
  const auto imageWidth = static_cast<std::size_t>(image.width);
  const std::int64_t fullX0 = std::int64_t{r.x} << L;
  // The last block may reach past the image: at level 1 of an image 5 wide, the block from column
  // 4 would end at 6 and is cut to 5.
  const std::int64_t fullX1 = std::min<std::int64_t>((std::int64_t{r.x} + r.width) << L, image.width);
  const auto fullWidth = static_cast<std::size_t>(fullX1 - fullX0);
  std::vector<float> columnSums(L > 0 ? fullWidth : 0);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const float* plane = image.planes[static_cast<std::size_t>(channels[c])].data();
    float* target = out.data() + c * w * h;
    for (std::size_t j = 0; j < h; ++j) {
      const std::int64_t y0 = (std::int64_t{r.y} + static_cast<std::int64_t>(j)) << L;
      if (L == 0) {
        std::memcpy(target + j * w,
                    plane + static_cast<std::size_t>(y0) * imageWidth + static_cast<std::size_t>(fullX0),
                    4 * w);
        continue;
      }
      const std::int64_t y1 = std::min<std::int64_t>(y0 + (std::int64_t{1} << L), image.height);
      // Down the block's rows first, into one sum a column, then across each block's columns.
      std::fill(columnSums.begin(), columnSums.end(), 0.0f);
      for (std::int64_t y = y0; y < y1; ++y) {
        const float* row =
            plane + static_cast<std::size_t>(y) * imageWidth + static_cast<std::size_t>(fullX0);
        for (std::size_t x = 0; x < fullWidth; ++x) columnSums[x] += row[x];
      }
      const auto rows = static_cast<float>(y1 - y0);
      for (std::size_t i = 0; i < w; ++i) {
        // Counted from fullX0, which is itself the start of a block, so the blocks stay aligned.
        const std::size_t x0 = i << L;
        const std::size_t x1 = std::min(x0 + (std::size_t{1} << L), fullWidth);
        float sum = 0;
        for (std::size_t x = x0; x < x1; ++x) sum += columnSums[x];
        // Divides by the pixels really summed; a corner block cut to one pixel divides by 1, and a
        // fixed block area would darken the edges.
        target[j * w + i] = sum / (rows * static_cast<float>(x1 - x0));
      }
    }
  }
  return out;
}

// Empty rectangles go to levelPixels as well, which clamps negative sizes to 0; the size product
// below would wrap on them.
std::vector<float> tilePixels(const Image& image, const std::vector<int>& channels,
                              const LevelGeometry& level, const Rect& r) {
  if (level.level == 0 || !image.levels || level.level > image.levels->coarsest() || r.width <= 0 ||
      r.height <= 0)
    return levelPixels(image, channels, level, r);
  std::vector<float> out(channels.size() * static_cast<std::size_t>(r.width) *
                         static_cast<std::size_t>(r.height));
  image.levels->read(image, channels, level, r, out.data());
  return out;
}

std::uint64_t cellsTouching(const Rect& tile, const Rect& levelRect) {
  const Rect r = intersect(tile, levelRect);
  if (r.width <= 0 || r.height <= 0) return 0;
  // The -1 makes the last cell inclusive: with cells of 32, a rectangle ending at 64 touches cells
  // 0 and 1, not 2.
  const int x0 = (r.x - tile.x) / cellSize, x1 = (r.x + r.width - tile.x - 1) / cellSize;
  const int y0 = (r.y - tile.y) / cellSize, y1 = (r.y + r.height - tile.y - 1) / cellSize;
  std::uint64_t row = 0;
  // Bit cellsAcross * y + x stands for cell (x, y). One row's mask is built first, cells 1 to 2
  // giving binary 110, then shifted to each row touched.
  for (int x = x0; x <= x1; ++x) row |= std::uint64_t{1} << x;
  std::uint64_t cells = 0;
  for (int y = y0; y <= y1; ++y) cells |= row << (cellsAcross * y);
  return cells;
}

// Takes the first run of set cells in a row, extends it down and repeats, so the rectangles never
// overlap. With cells 0 to 2 set in one row and 0 to 3 in the next, it gives a block 3 by 2, then
// cell 3 alone.
std::vector<Rect> cellRects(const Rect& tile, std::uint64_t cells) {
  std::vector<Rect> rects;
  const auto has = [&](int x, int y) { return (cells >> (cellsAcross * y + x)) & 1u; };
  for (int y = 0; y < cellsAcross; ++y) {
    for (int x = 0; x < cellsAcross;) {
      if (!has(x, y)) {
        ++x;
        continue;
      }
      int end = x;
      while (end < cellsAcross && has(end, y)) ++end;
      std::uint64_t run = 0;
      for (int i = x; i < end; ++i) run |= std::uint64_t{1} << i;
      // Down while the row below has all of the run; what it has beside is left to its own rectangles.
      const auto sameRun = [&](int row) { return ((cells >> (cellsAcross * row)) & run) == run; };
      int bottom = y + 1;
      while (bottom < cellsAcross && sameRun(bottom)) ++bottom;
      // Cleared so that the rows below do not give these cells again; has and sameRun see the
      // change because they capture by reference.
      for (int row = y; row < bottom; ++row) cells &= ~(run << (cellsAcross * row));
      // Clipped because an edge tile may be smaller than its grid of cells; a run wholly outside
      // it is dropped.
      const Rect r = intersect(tile, Rect{tile.x + x * cellSize, tile.y + y * cellSize, (end - x) * cellSize,
                                          (bottom - y) * cellSize});
      if (r.width > 0 && r.height > 0) rects.push_back(r);
      x = end;
    }
  }
  return rects;
}

// True only for a tile newly added; one already waiting or outside the count gives false and
// changes nothing.
bool TileSet::insert(std::int32_t tile) {
  if (tile < 0 || tile >= m_count) return false;
  return m_tiles.insert(tile).second;
}

// Hands over the waiting tiles in ascending order and empties the set, so a tile can be inserted
// again afterwards.
std::vector<std::int32_t> TileSet::take() {
  std::vector<std::int32_t> tiles(m_tiles.begin(), m_tiles.end());
  m_tiles.clear();
  std::sort(tiles.begin(), tiles.end());
  return tiles;
}

}  // namespace wzdisplay
