// The viewer's pixels as tiles: an image at a level of detail (level L is
// 1/2^L of full resolution, each pixel the mean of the 2^L x 2^L block it
// covers) cut into squares of tileSize pixels, sent as half floats.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "Geometry.h"

namespace wzdisplay {

// float -> IEEE half, rounding to nearest even; infinities stay infinite,
// NaN stays NaN, values beyond the half range become infinite.
std::uint16_t toHalf(float value);
float fromHalf(std::uint16_t half);
// toHalf of each of n floats, eight at a time on processors that convert halves themselves
// (F16C), with the same results.
void toHalves(const float* values, std::size_t n, std::uint16_t* out);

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

// Binary frame of a rectangle of one tile (the whole tile, or the part that
// changed), little-endian: a 56-byte header, then the rectangle's half floats,
// channel by channel, row by row.
//   0 u16 kind (1: tile, 2: a tile of the reference compared with)
//                             2 u8 level        3 u8 channel count
//   4 u32 image id            8 u32 tile x     12 u32 tile y
//  16 u16 tile width         18 u16 tile height
//  20 u32 view number
//  24 f64 image revision     32 f64 server time it was made (ms since the epoch)
//  40 f64 server time the oldest change it brings was stored (0: none, only a new view)
//  48 u16 x, 50 u16 y, 52 u16 width, 54 u16 height: the rectangle, within the tile;
//     empty (no values follow) for a tile of zeros
constexpr std::size_t tileHeaderBytes = 56;
constexpr std::uint16_t imageTileKind = 1;
// In flip and wipe the page gets both images' tiles; these are the reference's, its id in the header.
constexpr std::uint16_t referenceTileKind = 2;
struct TileHeader {
  std::uint16_t kind = imageTileKind;
  std::uint32_t imageId = 0;
  int level = 0;
  std::int32_t tx = 0;
  std::int32_t ty = 0;
  std::int32_t width = 0;  // the tile's
  std::int32_t height = 0;
  std::uint32_t view = 0;
  std::uint64_t revision = 0;
  double serverTime = 0;
  double changedAt = 0;
  Rect part;  // within the tile
};
std::string makeTileFrame(const TileHeader& header, const std::vector<float>& values,
                          std::size_t channelCount);

}  // namespace wzdisplay
