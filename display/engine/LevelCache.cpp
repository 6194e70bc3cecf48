#include "LevelCache.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace wzdisplay {

namespace {

// The cells (inclusive-exclusive) of a level that a rectangle of its pixels touches.
struct CellRange {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
CellRange cellsOf(const Rect& r, std::int32_t cellsX, std::int32_t cellsY) {
  if (r.width <= 0 || r.height <= 0) return {};
  return {std::min(r.x / cellSize, cellsX), std::min(r.y / cellSize, cellsY),
          std::min((r.x + r.width + cellSize - 1) / cellSize, cellsX),
          std::min((r.y + r.height + cellSize - 1) / cellSize, cellsY)};
}

std::size_t levelFloats(const LevelGeometry& g) {
  return static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height);
}

}  // namespace

std::uint64_t LevelCache::bytesFor(std::int32_t width, std::int32_t height, std::size_t channels) {
  std::uint64_t floats = 0, cells = 0;
  const int coarsest = coarsestLevel(width, height);
  for (int level = 1; level <= coarsest; ++level) {
    const LevelGeometry g(width, height, level);
    floats += levelFloats(g);
    cells += static_cast<std::uint64_t>((g.width + cellSize - 1) / cellSize) *
             static_cast<std::uint64_t>((g.height + cellSize - 1) / cellSize);
  }
  if (floats == 0) return 0;
  return channels * (4 * floats + cells) + sizeof(LevelCache) + coarsest * sizeof(Level);
}

LevelCache::LevelCache(std::int32_t width, std::int32_t height, std::size_t channels)
    : m_width(width), m_height(height) {
  std::size_t floats = 0;
  const int coarsest = coarsestLevel(width, height);
  for (int level = 1; level <= coarsest; ++level) {
    Level l{LevelGeometry(width, height, level), floats, 0, 0, {}};
    l.cellsX = (l.geometry.width + cellSize - 1) / cellSize;
    l.cellsY = (l.geometry.height + cellSize - 1) / cellSize;
    l.stale.assign(channels * static_cast<std::size_t>(l.cellsX) * static_cast<std::size_t>(l.cellsY), 1);
    floats += levelFloats(l.geometry);
    m_levels.push_back(std::move(l));
  }
  m_planes.reserve(channels);
  // A tile's first read writes a few hundred bytes of each of its rows: small pages, so
  // that it makes those rows' pages present and not whole huge pages around them, which
  // on a virtual machine made a new image's first coarse tile slow (the first pixel of
  // bench/viewer/viewer-latency.sh).
  for (std::size_t c = 0; c < channels; ++c)
    m_planes.emplace_back(floats * sizeof(float), WZCore::ZeroedBuffer::Pages::small);
}

void LevelCache::markChanged(const Rect& fullResolution) {
  for (Level& l : m_levels) {
    const CellRange cells = cellsOf(levelRectOf(l.geometry, fullResolution), l.cellsX, l.cellsY);
    const std::size_t perChannel = static_cast<std::size_t>(l.cellsX) * static_cast<std::size_t>(l.cellsY);
    for (std::size_t c = 0; c < m_planes.size(); ++c) {
      std::uint8_t* stale = l.stale.data() + c * perChannel;
      for (std::int32_t y = cells.y0; y < cells.y1; ++y) {
        std::memset(stale + static_cast<std::size_t>(y) * static_cast<std::size_t>(l.cellsX) +
                        static_cast<std::size_t>(cells.x0),
                    1, static_cast<std::size_t>(cells.x1 - cells.x0));
      }
    }
  }
}

void LevelCache::staleOnlyWhere(const std::function<bool(const Rect&)>& written) {
  for (std::size_t l = 0; l < m_levels.size(); ++l) {
    Level& level = m_levels[l];
    const std::size_t perChannel =
        static_cast<std::size_t>(level.cellsX) * static_cast<std::size_t>(level.cellsY);
    for (std::int32_t y = 0; y < level.cellsY; ++y) {
      for (std::int32_t x = 0; x < level.cellsX; ++x) {
        // Level 1 from the image; a coarser cell is stale where one of the four under it is.
        bool stale;
        if (l == 0) {
          stale = written(Rect{2 * cellSize * x, 2 * cellSize * y, 2 * cellSize, 2 * cellSize});
        } else {
          const Level& above = m_levels[l - 1];
          stale = false;
          for (std::int32_t j = 2 * y; j < std::min(2 * y + 2, above.cellsY); ++j)
            for (std::int32_t i = 2 * x; i < std::min(2 * x + 2, above.cellsX); ++i)
              stale |= above.stale[static_cast<std::size_t>(j) * static_cast<std::size_t>(above.cellsX) +
                                   static_cast<std::size_t>(i)] != 0;
        }
        const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(level.cellsX) +
                               static_cast<std::size_t>(x);
        for (std::size_t c = 0; c < m_planes.size(); ++c) level.stale[c * perChannel + at] = stale ? 1 : 0;
      }
    }
  }
}

void LevelCache::bringUpToDate(const ImagePixels& image, std::size_t channel, int level, const Rect& rect) {
  Level& l = m_levels[static_cast<std::size_t>(level - 1)];
  const CellRange cells = cellsOf(rect, l.cellsX, l.cellsY);
  std::uint8_t* stale =
      l.stale.data() + channel * static_cast<std::size_t>(l.cellsX) * static_cast<std::size_t>(l.cellsY);
  const auto at = [&](std::int32_t x, std::int32_t y) -> std::uint8_t& {
    return stale[static_cast<std::size_t>(y) * static_cast<std::size_t>(l.cellsX) +
                 static_cast<std::size_t>(x)];
  };
  const Rect all{0, 0, l.geometry.width, l.geometry.height};
  Rect needed;
  for (std::int32_t y = cells.y0; y < cells.y1; ++y) {
    for (std::int32_t x = cells.x0; x < cells.x1; ++x) {
      if (at(x, y)) needed = unite(needed, Rect{x * cellSize, y * cellSize, cellSize, cellSize});
    }
  }
  needed = intersect(needed, all);
  if (needed.width <= 0) return;
  // The level above first, where these cells are made from.
  if (level > 1) {
    bringUpToDate(image, channel, level - 1,
                  Rect{2 * needed.x, 2 * needed.y, 2 * needed.width, 2 * needed.height});
  }
  // Runs of stale cells along a row, each made in one go.
  for (std::int32_t y = cells.y0; y < cells.y1; ++y) {
    for (std::int32_t x = cells.x0; x < cells.x1;) {
      if (!at(x, y)) {
        ++x;
        continue;
      }
      std::int32_t end = x;
      while (end < cells.x1 && at(end, y)) at(end++, y) = 0;
      make(image, channel, level,
           intersect(Rect{x * cellSize, y * cellSize, (end - x) * cellSize, cellSize}, all));
      m_cellsMade += static_cast<std::uint64_t>(end - x);
      x = end;
    }
  }
}

void LevelCache::make(const ImagePixels& image, std::size_t channel, int level, const Rect& r) {
  // The level above: the full planes for level 1.
  const float* from;
  std::int32_t fromWidth, fromHeight;
  if (level == 1) {
    from = image.planes[channel].data();
    fromWidth = m_width;
    fromHeight = m_height;
  } else {
    const LevelGeometry& g = m_levels[static_cast<std::size_t>(level - 2)].geometry;
    from = levelData(channel, level - 1);
    fromWidth = g.width;
    fromHeight = g.height;
  }
  float* to = levelData(channel, level);
  const auto toWidth = static_cast<std::size_t>(m_levels[static_cast<std::size_t>(level - 1)].geometry.width);
  // The full-resolution pixels a pixel of the level above covers across (down): all 2^(L-1)
  // of them but in its last column (row), which may hold fewer.
  const std::int64_t span = std::int64_t{1} << (level - 1);
  const auto weight = [&](std::int32_t k, std::int32_t full) {
    return static_cast<float>(std::min<std::int64_t>(span, full - std::int64_t{k} * span));
  };
  // The last pixel of a row (or column) whose pair is incomplete or uneven takes the general path.
  const std::int32_t x0 = r.x, x1 = r.x + r.width;
  std::int32_t evenEnd = std::min(x1, fromWidth / 2);
  if (evenEnd > x0 && weight(2 * evenEnd - 1, m_width) != static_cast<float>(span)) --evenEnd;
  evenEnd = std::max(evenEnd, x0);
  for (std::int32_t j = r.y; j < r.y + r.height; ++j) {
    const std::int32_t s0 = 2 * j, s1 = 2 * j + 1;
    const float* a = from + static_cast<std::size_t>(s0) * static_cast<std::size_t>(fromWidth);
    const bool hasB = s1 < fromHeight;
    const float* b = hasB ? a + fromWidth : a;
    float* out = to + static_cast<std::size_t>(j) * toWidth;
    const float wa = weight(s0, m_height);
    const float wb = hasB ? weight(s1, m_height) : 0.0f;
    std::int32_t i = x0;
    if (hasB && wa == wb) {
      for (; i < evenEnd; ++i) {
        const std::size_t k = 2 * static_cast<std::size_t>(i);
        out[i] = 0.25f * ((a[k] + a[k + 1]) + (b[k] + b[k + 1]));
      }
    }
    for (; i < x1; ++i) {
      const std::int32_t c0 = 2 * i, c1 = 2 * i + 1;
      const auto k0 = static_cast<std::size_t>(c0);
      const float w0 = weight(c0, m_width);
      const bool hasC1 = c1 < fromWidth;
      const float w1 = hasC1 ? weight(c1, m_width) : 0.0f;
      const float top = hasC1 ? w0 * a[k0] + w1 * a[k0 + 1] : w0 * a[k0];
      float sum = wa * top;
      if (hasB) sum += wb * (hasC1 ? w0 * b[k0] + w1 * b[k0 + 1] : w0 * b[k0]);
      out[i] = sum / ((w0 + w1) * (wa + wb));
    }
  }
}

std::uint64_t LevelCache::staleFullPixels(std::size_t channel, int level, const Rect& rect) const {
  // The level-1 cells under the rectangle: each stands for 4 cellSize² full-resolution pixels.
  const Level& l = m_levels[0];
  const std::int32_t scale = 1 << (level - 1);
  const CellRange cells = cellsOf(
      Rect{rect.x * scale, rect.y * scale, rect.width * scale, rect.height * scale}, l.cellsX, l.cellsY);
  const std::uint8_t* stale =
      l.stale.data() + channel * static_cast<std::size_t>(l.cellsX) * static_cast<std::size_t>(l.cellsY);
  std::uint64_t count = 0;
  for (std::int32_t y = cells.y0; y < cells.y1; ++y)
    for (std::int32_t x = cells.x0; x < cells.x1; ++x)
      count += stale[static_cast<std::size_t>(y) * static_cast<std::size_t>(l.cellsX) +
                     static_cast<std::size_t>(x)];
  return count * 4 * cellSize * cellSize;
}

void LevelCache::read(const ImagePixels& image, const std::vector<int>& channels, const LevelGeometry& level,
                      const Rect& rect, float* out) {
  const auto w = static_cast<std::size_t>(rect.width);
  const auto h = static_cast<std::size_t>(rect.height);
  const auto levelWidth = static_cast<std::size_t>(level.width);
  // A read of a level not made yet (the first coarse picture of an image) reads the whole of
  // it at full resolution: the channels are made side by side then, each on a thread (the
  // caller, holding the image's lock, waits for them). Channels share no cells.
  constexpr std::uint64_t pixelsForThreads = 4u << 20;
  std::vector<std::thread> makers;
  // What a maker throws goes to the caller, after all have ended.
  std::vector<std::exception_ptr> failures(channels.size());
  for (std::size_t k = 1; k < channels.size(); ++k) {
    const auto c = static_cast<std::size_t>(channels[k]);
    if (staleFullPixels(c, level.level, rect) < pixelsForThreads) continue;
    try {
      makers.emplace_back([this, &image, c, &level, &rect, &failure = failures[k]] {
        try {
          bringUpToDate(image, c, level.level, rect);
        } catch (...) {
          failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      break;  // no thread to be had: made below, in turn
    }
  }
  try {
    bringUpToDate(image, static_cast<std::size_t>(channels[0]), level.level, rect);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (std::thread& t : makers) t.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const auto c = static_cast<std::size_t>(channels[k]);
    bringUpToDate(image, c, level.level, rect);
    const float* plane = levelData(c, level.level);
    for (std::size_t j = 0; j < h; ++j) {
      std::memcpy(
          out + (k * h + j) * w,
          plane + (static_cast<std::size_t>(rect.y) + j) * levelWidth + static_cast<std::size_t>(rect.x),
          4 * w);
    }
  }
}

void LevelMarks::written(ImagePixels& pixels, const Rect& rect) {
  if (pixels.levels) pixels.levels->markChanged(rect);
}

}  // namespace wzdisplay
