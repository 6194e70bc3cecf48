// A level's pixel by its plain definition, for checking the server's levels of detail.
#pragma once

#include <algorithm>
#include <cstddef>

#include "Catalogue.h"

namespace wzdisplaytest {

// In double: the mean of the full-resolution pixels a level pixel covers, fewer at the
// right and bottom edges.
inline double boxFilter(const wzdisplay::ImagePixels& pixels, int channel, int level, int x, int y) {
  const wzdisplay::Image& image = pixels.image;
  const int s = 1 << level;
  double sum = 0;
  int count = 0;
  for (int yy = y * s; yy < std::min((y + 1) * s, image.height); ++yy) {
    for (int xx = x * s; xx < std::min((x + 1) * s, image.width); ++xx) {
      sum +=
          pixels.planes[static_cast<std::size_t>(channel)][static_cast<std::size_t>(yy) * image.width + xx];
      ++count;
    }
  }
  return sum / count;
}

}  // namespace wzdisplaytest
