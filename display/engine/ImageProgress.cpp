/*
 * Keeps one bit for each pixel and a running count of the bits set, so that asking whether a pass
 * is complete is a comparison and not a scan. A stored rectangle is clipped, split into columns 64
 * pixels wide, and each column reports how many of its bits were new. Those sums match the bitmap
 * only because both are cleared together when a pass starts. The rectangles themselves go into a
 * ring indexed by a number that runs on across passes, from which a reader catches up.
 */
#include "ImageProgress.h"

#include <algorithm>

namespace wzdisplay {

namespace {

std::size_t wordsFor(std::int32_t width) { return (static_cast<std::size_t>(std::max(width, 0)) + 63) / 64; }

int bitCount(std::uint64_t v) { return __builtin_popcountll(v); }

// A rectangle clipped to the image, as the columns of words it touches (first to last) over
// rows y0 to y1, each column's word masked to the rectangle's pixels in it.
struct Columns {
  std::int32_t x0, x1, y0, y1;
  std::size_t first, last;

  bool empty() const { return x0 >= x1 || y0 >= y1; }
  std::uint64_t mask(std::size_t k) const {
    std::uint64_t m = ~std::uint64_t(0);
    // For x0 = 60 and x1 = 70, word 0 keeps bits 60 to 63 and word 1 bits 0 to 5: ten pixels. When
    // first equals last, both cuts apply to the same word.
    if (k == first) m &= m << (static_cast<unsigned>(x0) % 64);
    if (k == last) m &= ~std::uint64_t(0) >> (63 - static_cast<unsigned>(x1 - 1) % 64);
    return m;
  }
};

Columns columnsOf(const Rect& rect, std::int32_t width, std::int32_t height) {
  Columns c{std::max(rect.x, 0),
            std::min(rect.x + rect.width, width),
            std::max(rect.y, 0),
            std::min(rect.y + rect.height, height),
            0,
            0};
  // An empty rectangle leaves first and last at 0, which still names one column, so callers test
  // empty() before looping.
  if (!c.empty()) {
    c.first = static_cast<std::size_t>(c.x0) / 64;
    c.last = static_cast<std::size_t>(c.x1 - 1) / 64;
  }
  return c;
}

}  // namespace

ImageProgress::ImageProgress(std::int32_t width, std::int32_t height)
    : m_width(width),
      m_height(height),
      m_wordsPerRow(wordsFor(width)),
      m_total(static_cast<std::uint64_t>(std::max(width, 0)) *
              static_cast<std::uint64_t>(std::max(height, 0))) {}

std::uint64_t ImageProgress::bytesFor(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t words = (width + 63) / 64;
  const std::uint64_t most = UINT64_MAX / 2;
  // Dividing first keeps the product below from wrapping; the cap of half the range lets two such
  // results be added without overflow.
  if (height != 0 && words > most / 8 / height) return most;
  return words * height * 8;
}

std::uint64_t ImageProgress::setColumn(std::size_t word, std::uint64_t mask, std::int32_t y0,
                                       std::int32_t y1) {
  std::uint64_t added = 0;
  const auto maskBits = static_cast<std::uint64_t>(bitCount(mask));
  std::uint64_t* column = m_bits.data() + word * static_cast<std::size_t>(m_height);
  for (std::int32_t y = y0; y < y1; ++y) {
    // Pixels are mostly new: no bit count (a call, without a popcount instruction) for them.
    const std::uint64_t before = column[y] & mask;
    added += before == 0 ? maskBits : maskBits - static_cast<std::uint64_t>(bitCount(before));
    column[y] |= mask;
  }
  return added;
}

void ImageProgress::record(const Rect& rect, double now) {
  if (rect.width <= 0 || rect.height <= 0) return;
  if (m_bits.empty()) m_bits.assign(m_wordsPerRow * static_cast<std::size_t>(std::max(m_height, 0)), 0);
  // Tested before the new bits are set, so a finished pass stays readable as complete until the
  // next bucket comes.
  if (m_pass == 0 || complete() || m_ended) {
    if (m_pass != 0) std::fill(m_bits.begin(), m_bits.end(), 0);
    m_ended = false;
    ++m_pass;
    m_covered = 0;
    m_passBuckets = 0;
    m_passStarted = now;
  }
  const Columns c = columnsOf(rect, m_width, m_height);
  if (!c.empty()) {
    for (std::size_t k = c.first; k <= c.last; ++k) m_covered += setColumn(k, c.mask(k), c.y0, c.y1);
  }
  m_ring[m_recorded % ringSize] = Mark{rect, now};
  ++m_recorded;
  ++m_passBuckets;
  m_lastAt = now;
}

void ImageProgress::end() {
  if (m_pass != 0 && !complete()) m_ended = true;
}

bool ImageProgress::anyIn(const Rect& rect) const {
  if (m_bits.empty()) return false;
  const Columns c = columnsOf(rect, m_width, m_height);
  if (c.empty()) return false;
  for (std::size_t k = c.first; k <= c.last; ++k) {
    const std::uint64_t mask = c.mask(k);
    const std::uint64_t* column = m_bits.data() + k * static_cast<std::size_t>(m_height);
    for (std::int32_t y = c.y0; y < c.y1; ++y) {
      if (column[y] & mask) return true;
    }
  }
  return false;
}

std::vector<ImageProgress::Mark> ImageProgress::since(std::uint64_t after) const {
  // With 300 recorded, marks 44 to 299 remain: after = 10 starts at 44, after = 290 gives the last
  // ten.
  const std::uint64_t first =
      std::max<std::uint64_t>(after, m_recorded > ringSize ? m_recorded - ringSize : 0);
  std::vector<Mark> marks;
  // Also keeps the subtraction below from wrapping when after is beyond what was recorded.
  if (first >= m_recorded) return marks;
  marks.reserve(static_cast<std::size_t>(m_recorded - first));
  for (std::uint64_t i = first; i < m_recorded; ++i) marks.push_back(m_ring[i % ringSize]);
  return marks;
}

}  // namespace wzdisplay
