// Which pixels of a data window have arrived: one bit a pixel, so regions
// that overlap, repeat or come in any order count each pixel once, and an
// image is complete exactly when every pixel has come.
#pragma once

#include <Imath/ImathBox.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace WZCoreImage {

class PixelCoverage {
 public:
  PixelCoverage() = default;
  // Throws std::bad_alloc when the map does not fit.
  explicit PixelCoverage(const Imath::Box2i& dataWindow);

  // Marks a box inside the data window as arrived.
  void add(const Imath::Box2i& box);

  uint64_t covered() const { return m_covered; }
  uint64_t total() const { return m_total; }
  bool complete() const { return m_covered == m_total; }

 private:
  Imath::Box2i m_window;
  std::size_t m_rowWords = 0;
  std::vector<uint64_t> m_bits;
  uint64_t m_covered = 0;
  uint64_t m_total = 0;
};

}  // namespace WZCoreImage
