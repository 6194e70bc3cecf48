// The geometry of images and their levels of detail: rectangles of pixels, and
// an image at a level (level L is 1/2^L of full resolution, each pixel the mean
// of the 2^L x 2^L block it covers) cut into squares of tileSize pixels, each
// of cellsAcross x cellsAcross cells. A leaf: it includes nothing of ours.
#pragma once

#include <cstdint>

namespace wzdisplay {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

Rect intersect(const Rect& a, const Rect& b);
Rect unite(const Rect& a, const Rect& b);  // the bounding box; an empty rectangle adds nothing

constexpr int tileSize = 256;
constexpr int maxLevel = 12;
// What changed in a tile, or is stale in a level, is kept in cells of cellSize x cellSize
// level pixels.
constexpr int cellSize = 32;
constexpr int cellsAcross = tileSize / cellSize;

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

// The rectangle of a level's pixels that a full-resolution rectangle touches,
// within the level's size.
Rect levelRectOf(const LevelGeometry& level, const Rect& fullResolution);

}  // namespace wzdisplay
