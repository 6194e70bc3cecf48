// How much of an image has arrived since it was made or since a redraw began
// (one bit a pixel, so that buckets that overlap or come twice count once),
// and its latest update rectangles with their times, for the viewer's markers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Geometry.h"

namespace wzdisplay {

class ImageProgress {
 public:
  // The rectangles kept: the newest this many, whatever their age.
  static constexpr std::size_t ringSize = 256;
  struct Mark {
    Rect rect;
    double at = 0;  // server time, ms since the epoch
  };

  ImageProgress(std::int32_t width, std::int32_t height);

  // What an image of this size may spend on its progress beyond the progress itself, counted
  // in its cost.
  static std::uint64_t bytesFor(std::uint64_t width, std::uint64_t height);

  // Every bucket stored, under the image's lock (see Image.h); the rectangle lies inside the
  // image. A bucket into an image that was complete, or whose pass has ended, starts a new
  // pass: a re-render into the same image counts again from nothing.
  void record(const Rect& rect, double now);

  // Nothing more comes in this pass: the client that drew it has gone. A render of a region
  // draws only part of the image; its pass ends with it, not when every pixel has come.
  // Nothing to end before the first bucket or once every pixel has come.
  void end();
  bool ended() const { return m_ended; }

  // Whether every pixel has arrived in this pass, so the next bucket starts another.
  bool complete() const { return m_total > 0 && m_covered == m_total; }
  std::uint64_t covered() const { return m_covered; }
  std::uint64_t total() const { return m_total; }
  std::uint64_t recorded() const { return m_recorded; }  // buckets ever, in all passes
  std::uint32_t pass() const { return m_pass; }          // 1 for the first, 0 before any bucket
  std::uint64_t passBuckets() const { return m_passBuckets; }
  double passStarted() const { return m_passStarted; }
  double lastAt() const { return m_lastAt; }

  // Whether a pixel of the rectangle (inside the image) has arrived in this pass.
  bool anyIn(const Rect& rect) const;

  // The marks recorded after the first `after` records, oldest first: at most
  // ringSize (older ones are gone from the ring).
  std::vector<Mark> since(std::uint64_t after) const;

 private:
  // Sets the mask's bits in rows y0 to y1 of a column of words; how many were not set.
  std::uint64_t setColumn(std::size_t word, std::uint64_t mask, std::int32_t y0, std::int32_t y1);

  std::int32_t m_width;
  std::int32_t m_height;
  std::size_t m_wordsPerRow;
  // Bit x % 64 of word (x / 64) × height + y is pixel (x, y): a column of 64 pixels' words
  // lies together, so a bucket's rows are neighbouring words. Made at the first bucket.
  std::vector<std::uint64_t> m_bits;
  std::uint64_t m_total;
  std::uint64_t m_covered = 0;
  std::uint64_t m_recorded = 0;
  std::uint64_t m_passBuckets = 0;
  std::uint32_t m_pass = 0;
  double m_passStarted = 0;
  double m_lastAt = 0;
  bool m_ended = false;
  std::array<Mark, ringSize> m_ring{};
};

}  // namespace wzdisplay
