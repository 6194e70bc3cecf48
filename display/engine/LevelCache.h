// An image's levels of detail below full resolution (see Geometry.h), kept
// between tiles instead of box-filtered from the full planes for every tile:
// a level's pixel is made from the (up to) four pixels of the level above it,
// each weighted by the full-resolution pixels it covers, so that it is still
// the mean of its whole 2^L block (of fewer at the right and bottom edges).
// A change marks the cells (cellSize² level pixels) it touches stale, in
// every level and channel; a read brings only the stale cells it needs up to
// date, each from the level above, which brings its own first. An image nobody
// looks at therefore costs nothing but the marks, and a page that shows three
// of twenty channels makes only those.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "Geometry.h"
#include "Image.h"
#include "PixelsWritten.h"

namespace wzdisplay {

class LevelCache {
 public:
  // Levels 1 to coarsestLevel(width, height), every channel stale.
  LevelCache(std::int32_t width, std::int32_t height, std::size_t channels);

  // What the cache holds: its floats and its marks (0 for an image that fits one tile).
  static std::uint64_t bytesFor(std::int32_t width, std::int32_t height, std::size_t channels);

  // Pixels changed in a rectangle of full resolution, in every channel. Under the image's lock
  // (see LevelMarks).
  void markChanged(const Rect& fullResolution);

  // For an image whose planes are zeros but where `written` (a rectangle of full resolution)
  // says so: only the cells over written pixels stay stale, the rest hold their zeros already.
  // A new render's levels so cost what has arrived of it, not a read of all its planes.
  void staleOnlyWhere(const std::function<bool(const Rect&)>& written);

  // The values of a rectangle of the level's pixels (level 1 to coarsest(), inside its size),
  // each of `channels` (plane indices) in turn, row by row, into out; stale cells are made
  // first from the image's planes.
  void read(const ImagePixels& image, const std::vector<int>& channels, const LevelGeometry& level,
            const Rect& rect, float* out);

  // The coarsest level held.
  int coarsest() const { return static_cast<int>(m_levels.size()); }

  // For tests: cells made since the cache was.
  std::uint64_t cellsMade() const { return m_cellsMade.load(); }

 private:
  struct Level {
    LevelGeometry geometry;
    std::size_t offset;  // floats before it in each channel's buffer
    std::int32_t cellsX, cellsY;
    std::vector<std::uint8_t> stale;  // channel-major, one a cell
  };
  void bringUpToDate(const ImagePixels& image, std::size_t channel, int level, const Rect& rect);
  // Full-resolution pixels under the rectangle (of the level's pixels) whose level-1 cells are stale.
  std::uint64_t staleFullPixels(std::size_t channel, int level, const Rect& rect) const;
  void make(const ImagePixels& image, std::size_t channel, int level, const Rect& rect);
  float* levelData(std::size_t channel, int level) {
    return m_planes[channel].as<float>() + m_levels[static_cast<std::size_t>(level - 1)].offset;
  }

  std::int32_t m_width, m_height;
  std::vector<Level> m_levels;                 // level 1 first
  std::vector<WZCore::ZeroedBuffer> m_planes;  // one a channel: every level, finest first
  std::atomic<std::uint64_t> m_cellsMade{0};   // channels may be made on threads at once
};

// Marks an image's levels stale where pixels are written, with them under its lock: a reader
// never finds a level that the pixels under it have outdated unmarked.
class LevelMarks : public PixelsWritten {
 public:
  void beforeWrite(const Image&, const Rect&) override {}
  void written(ImagePixels& pixels, const Rect& rect) override;
};

}  // namespace wzdisplay
