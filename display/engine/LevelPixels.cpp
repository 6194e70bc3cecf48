/*
 * Averages square blocks of full-resolution pixels, 2^L on a side, into the pixels of level L.
 * tilePixels uses the image's cached levels when they exist and reach that level, and otherwise
 * hands over to levelPixels, which sums the planes afresh on every call. Neither keeps anything
 * between calls.
 */
#include "LevelPixels.h"

#include <algorithm>
#include <cstring>

#include "LevelCache.h"

namespace wzdisplay {

std::vector<float> levelPixels(const ImagePixels& pixels, const std::vector<int>& channels,
                               const LevelGeometry& level, const Rect& r) {
  const auto w = static_cast<std::size_t>(std::max(0, r.width));
  const auto h = static_cast<std::size_t>(std::max(0, r.height));
  std::vector<float> out(channels.size() * w * h);
  // Negative sizes were clamped to 0 above, so an empty rectangle gives an empty vector.
  if (w == 0 || h == 0) return out;
  const Image& image = pixels.image;
  const int L = level.level;
  const auto imageWidth = static_cast<std::size_t>(image.width);
  // Widened to 64 bits before the shift, which could overflow 32.
  const std::int64_t fullX0 = std::int64_t{r.x} << L;
  const std::int64_t fullX1 = std::min<std::int64_t>((std::int64_t{r.x} + r.width) << L, image.width);
  // The rectangle must start inside the level: a negative difference would wrap to a huge size.
  const auto fullWidth = static_cast<std::size_t>(fullX1 - fullX0);
  std::vector<float> columnSums(L > 0 ? fullWidth : 0);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const float* plane = pixels.planes[static_cast<std::size_t>(channels[c])].data();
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
        const std::size_t x0 = i << L;
        const std::size_t x1 = std::min(x0 + (std::size_t{1} << L), fullWidth);
        float sum = 0;
        for (std::size_t x = x0; x < x1; ++x) sum += columnSums[x];
        // Divided by the pixels really in the block, so blocks cut by the image's edge keep a true
        // mean. With width 10 and L = 2, block 2 spans columns 8 to 10 and divides by rows * 2,
        // not rows * 4.
        target[j * w + i] = sum / (rows * static_cast<float>(x1 - x0));
      }
    }
  }
  return out;
}

std::vector<float> tilePixels(const ImagePixels& pixels, const std::vector<int>& channels,
                              const LevelGeometry& level, const Rect& r) {
  // Empty rectangles go this way too, before a negative size could be cast to a huge one below.
  if (level.level == 0 || !pixels.levels || level.level > pixels.levels->coarsest() || r.width <= 0 ||
      r.height <= 0)
    return levelPixels(pixels, channels, level, r);
  std::vector<float> out(channels.size() * static_cast<std::size_t>(r.width) *
                         static_cast<std::size_t>(r.height));
  pixels.levels->read(pixels, channels, level, r, out.data());
  return out;
}

}  // namespace wzdisplay
