// The viewer's pixels as tiles: an image at a level of detail (level L is
// 1/2^L of full resolution, each pixel the mean of the 2^L x 2^L block it
// covers) cut into squares of tileSize pixels, sent as half floats.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "Catalogue.h"
#include "TileFrame.h"  // what a tile is sent as

namespace wzdisplay {

constexpr int tileSize = 256;
constexpr int maxLevel = 12;

// An image's size at a level: full resolution divided by 2^level, rounded up,
// so that the last pixel of a row or column may average fewer full pixels.
struct LevelGeometry {
  LevelGeometry(std::int32_t imageWidth, std::int32_t imageHeight, int level);
  int level;
  std::int32_t width;
  std::int32_t height;
  std::int32_t tilesX;
  std::int32_t tilesY;
  std::int32_t tileCount() const { return tilesX * tilesY; }
  // The tile's rectangle in this level's pixels, clipped to the level's size.
  Rect tileRect(std::int32_t tx, std::int32_t ty) const;
  // The tiles (inclusive-exclusive ranges) that a rectangle of full-resolution
  // pixels touches; empty when the rectangle is.
  struct Range {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
  };
  Range tilesTouching(const Rect& fullResolution) const;
};

// The smallest level whose whole image fits one tile, or maxLevel.
int coarsestLevel(std::int32_t imageWidth, std::int32_t imageHeight);

// The values of a rectangle of the level's pixels (inside the level's size),
// each channel's plane in turn, row by row, box-filtered from the
// full-resolution planes. The caller holds the image's lock. `channels` are
// plane indices.
std::vector<float> levelPixels(const Image& image, const std::vector<int>& channels,
                               const LevelGeometry& level, const Rect& rect);

// The same values, from the image's cache of levels when it has one (see LevelCache),
// else as levelPixels. The caller holds the image's lock.
std::vector<float> tilePixels(const Image& image, const std::vector<int>& channels,
                              const LevelGeometry& level, const Rect& rect);

// The rectangle of a level's pixels that a full-resolution rectangle touches,
// within the level's size.
Rect levelRectOf(const LevelGeometry& level, const Rect& fullResolution);
Rect intersect(const Rect& a, const Rect& b);
Rect unite(const Rect& a, const Rect& b);  // the bounding box; an empty rectangle adds nothing

// What changed in a tile, in cells of cellSize x cellSize level pixels: 8 x 8
// cells, one bit each, bit 8 * row + column. A bucket of 64 pixels is 2 x 2
// cells at full resolution and one at level 1.
constexpr int cellSize = 32;
constexpr int cellsAcross = tileSize / cellSize;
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
