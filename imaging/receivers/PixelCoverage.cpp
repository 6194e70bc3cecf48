/*
 * Keeps a bitmap of a window in which each row starts on a new 64-bit word, plus a running count
 * of the bits set. The constructor sizes the map, and add() marks a box word by word, counting
 * just the bits that were still clear.
 */
#include "PixelCoverage.h"

namespace WZCoreImage {
namespace {

// The bits first..last (inclusive, both below 64) of a word.
uint64_t bitRange(unsigned first, unsigned last) {
  // Shifting by 64 would be undefined, so last == 63 is handled apart. For bits 2 to 4, upTo is 31
  // and the result 31 & ~3 = 28.
  const uint64_t upTo = last == 63 ? ~uint64_t(0) : (uint64_t(1) << (last + 1)) - 1;
  return upTo & ~((uint64_t(1) << first) - 1);
}

}  // namespace

PixelCoverage::PixelCoverage(const Imath::Box2i& dataWindow) : m_window(dataWindow) {
  const uint64_t width = uint64_t(int64_t(dataWindow.max.x) - dataWindow.min.x + 1);
  const uint64_t height = uint64_t(int64_t(dataWindow.max.y) - dataWindow.min.y + 1);
  // Rounded up, so a row of 65 pixels takes 2 words.
  m_rowWords = std::size_t((width + 63) / 64);
  m_bits.assign(m_rowWords * std::size_t(height), 0);
  m_total = width * height;
}

void PixelCoverage::add(const Imath::Box2i& box) {
  const uint64_t x0 = uint64_t(int64_t(box.min.x) - m_window.min.x);
  const uint64_t x1 = uint64_t(int64_t(box.max.x) - m_window.min.x);
  // In a window starting at x = 10, a box from 70 to 140 gives x0 = 60 and x1 = 130: bits 60-63 of
  // word 0, all of word 1 and bits 0-2 of word 2.
  const std::size_t firstWord = std::size_t(x0 / 64), lastWord = std::size_t(x1 / 64);
  for (int64_t y = box.min.y; y <= box.max.y; ++y) {
    uint64_t* row = m_bits.data() + std::size_t(y - m_window.min.y) * m_rowWords;
    for (std::size_t w = firstWord; w <= lastWord; ++w) {
      const unsigned first = w == firstWord ? unsigned(x0 % 64) : 0u;
      const unsigned last = w == lastWord ? unsigned(x1 % 64) : 63u;
      const uint64_t mask = bitRange(first, last);
      // Must come before the bits are set, or no pixel would look new.
      m_covered += uint64_t(__builtin_popcountll(mask & ~row[w]));
      row[w] |= mask;
    }
  }
}

}  // namespace WZCoreImage
