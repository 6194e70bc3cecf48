/*
 * Turns a changed rectangle into a tile's cell mask, turns a mask back into rectangles, and keeps
 * sets of tile numbers. The way through a mask rounds outwards: a cell touched in one pixel comes
 * back whole, but for what lies outside the tile.
 */
#include "Tiles.h"

#include <algorithm>
#include <cstring>

namespace wzdisplay {

std::uint64_t cellsTouching(const Rect& tile, const Rect& levelRect) {
  const Rect r = intersect(tile, levelRect);
  if (r.width <= 0 || r.height <= 0) return 0;
  // The last pixel picks the last cell: with cells of 32, a width of 64 from the tile's edge ends
  // in cell 63 / 32 = 1, not 2.
  const int x0 = (r.x - tile.x) / cellSize, x1 = (r.x + r.width - tile.x - 1) / cellSize;
  const int y0 = (r.y - tile.y) / cellSize, y1 = (r.y + r.height - tile.y - 1) / cellSize;
  std::uint64_t row = 0;
  for (int x = x0; x <= x1; ++x) row |= std::uint64_t{1} << x;
  std::uint64_t cells = 0;
  for (int y = y0; y <= y1; ++y) cells |= row << (cellsAcross * y);
  return cells;
}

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
      // Cells taken are cleared so that later rows don't give them again. With cells 0-1 in row 0
      // and 0-2 in row 1, the first rectangle is 2 x 2 and cell 2 of row 1 is left for its own.
      for (int row = y; row < bottom; ++row) cells &= ~(run << (cellsAcross * row));
      const Rect r = intersect(tile, Rect{tile.x + x * cellSize, tile.y + y * cellSize, (end - x) * cellSize,
                                          (bottom - y) * cellSize});
      if (r.width > 0 && r.height > 0) rects.push_back(r);
      x = end;
    }
  }
  return rects;
}

bool TileSet::insert(std::int32_t tile) {
  if (tile < 0 || tile >= m_count) return false;
  return m_tiles.insert(tile).second;
}

std::vector<std::int32_t> TileSet::take() {
  std::vector<std::int32_t> tiles(m_tiles.begin(), m_tiles.end());
  m_tiles.clear();
  // The hash set has no order of its own.
  std::sort(tiles.begin(), tiles.end());
  return tiles;
}

}  // namespace wzdisplay
