// The viewer's pixels as tiles: an image at a level of detail (level L is
// 1/2^L of full resolution, each pixel the mean of the 2^L x 2^L block it
// covers) cut into squares of tileSize pixels, sent as half floats.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "Geometry.h"
#include "Halves.h"     // what a tile's values are sent as
#include "TileFrame.h"  // and its frame

namespace wzdisplay {

// What changed in a tile, in cells of cellSize x cellSize level pixels: 8 x 8
// cells, one bit each, bit 8 * row + column. A bucket of 64 pixels is 2 x 2
// cells at full resolution and one at level 1.
static_assert(cellsAcross * cellsAcross == 64, "a tile's cells fit one 64-bit mask");
constexpr std::uint64_t allCells = ~std::uint64_t{0};
// The cells of the tile (its rectangle in level pixels) that a rectangle of level pixels touches.
std::uint64_t cellsTouching(const Rect& tile, const Rect& levelRect);
// Rectangles in level pixels, within the tile, covering exactly the cells of the mask: runs
// of cells along a row, each grown down over the rows that have the same run.
std::vector<Rect> cellRects(const Rect& tile, std::uint64_t cells);

// A set of tiles of one level's grid (0 to a count), holding only the tiles
// in it: it never grows with the number of changes marked in it, nor costs
// what the grid's size does, so that a view of a very wide image costs what
// its own tiles do.
class TileSet {
 public:
  void reset(std::int32_t tileCount) {
    m_tiles.clear();
    m_count = tileCount;
  }
  void clear() { m_tiles.clear(); }
  bool insert(std::int32_t tile);                                    // true if it was not there
  bool erase(std::int32_t tile) { return m_tiles.erase(tile) > 0; }  // true if it was there
  bool contains(std::int32_t tile) const { return m_tiles.count(tile) > 0; }
  std::size_t size() const { return m_tiles.size(); }
  bool empty() const { return m_tiles.empty(); }
  // The tiles in the set, in order, and the set emptied.
  std::vector<std::int32_t> take();
  // Calls `each` for every tile in the set, in no order; it may not change the set.
  template <class Each>
  void forEach(Each each) const {
    for (const std::int32_t tile : m_tiles) each(tile);
  }

 private:
  std::unordered_set<std::int32_t> m_tiles;
  std::int32_t m_count = 0;
};

}  // namespace wzdisplay
