// Interleaves the outputs of a bucket into one buffer of floats: pixel by
// pixel, each output's components in the channels that follow the previous
// output's.
//
// Every output, and every run of up to four channels that no output fills,
// is a segment of at most four channels. Pixel by pixel, each segment moves
// with one 16-byte load and one 16-byte store, in channel order: a store that
// runs past its segment lands in channels written just after it (the last
// one's in the next pixel's first), so every value is right once the pixel is
// done and the buffer needs no zero-filling. Values are copied one by one only
// where a 16-byte move would leave its buffer: the last few pixels. Where the
// processor has AVX2 and there are at most four segments, they move in
// pairs, one 32-byte store a pair (see movePairs()); the choice is made at run
// time, so the library still runs on plain x86-64.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace wzDisplay {

class BucketInterleave {
 public:
  // destination holds pixels * channels floats; it may be null when that is 0.
  // wide: allow the 32-byte moves; only where wideMovesWork().
  BucketInterleave(float* destination, std::size_t pixels, std::size_t channels, bool wide = wideMovesWork())
      : m_destination(destination), m_pixels(pixels), m_channels(channels), m_wide(wide) {}

  static bool wideMovesWork() {
    static const bool works = __builtin_cpu_supports("avx2");
    return works;
  }

  // The next output: components (0 to 4) floats a pixel, pixels * components
  // floats in all, its channels right after the previous output's.
  // Components past the last channel are dropped; a null source leaves its
  // channels at 0.
  void add(const float* source, std::size_t components) {
    const std::size_t width = std::min(components, m_channels - m_offset);
    if (!source) {
      zeroUpTo(m_offset + width);
      return;
    }
    push(Segment{source, components, m_offset, width});
  }

  // Writes what is queued; channels that no output filled hold 0.
  void finish() {
    zeroUpTo(m_channels);
    if (m_wide && !m_movedBefore) {
      movePairs();
    } else {
      move();
    }
  }

 private:
  struct Segment {
    const float* source;
    std::size_t stride;  // floats a pixel in the source; 0 for zeros
    std::size_t offset;  // first channel
    std::size_t width;   // channels written, 1 to 4
  };
  // Four segments' pointers, strides and offsets stay in the registers.
  static constexpr std::size_t kMaxSegments = 4;

  void zeroUpTo(std::size_t end) {
    while (m_offset < end) {
      push(Segment{m_zeros, 0, m_offset, std::min<std::size_t>(4, end - m_offset)});
    }
  }

  void push(const Segment& segment) {
    if (segment.width == 0) {
      return;
    }
    if (m_count == kMaxSegments) {
      move();
    }
    m_segments[m_count++] = segment;
    m_offset += segment.width;
  }

  // Moves the queued segments into every pixel. Past the first four, the
  // next pixel's first channels are written already, so the segments whose
  // store would reach them are copied value by value instead.
  void move() {
    if (m_count == 0) {
      return;
    }
    std::size_t moved = m_count;
    if (m_movedBefore) {
      while (moved > 0 && m_segments[moved - 1].offset + 4 > m_channels) {
        --moved;
      }
    }
    const std::size_t end = safeEnd(moved);
    if (moved > 0) {
      kernelFor(moved)(m_segments, m_destination, m_channels, end);
    }
    for (std::size_t s = 0; s < m_count; ++s) {
      copyExact(m_segments[s], s < moved ? end : 0, m_pixels);
    }
    m_count = 0;
    m_movedBefore = true;
  }

  // Pixels [0, end) are safe for 16-byte moves of the first count segments:
  // every load stays inside its source and every store inside the buffer.
  std::size_t safeEnd(std::size_t count) const {
    auto ceilDiv = [](std::size_t a, std::size_t b) { return (a + b - 1) / b; };
    std::size_t tail = 0;
    for (std::size_t s = 0; s < count; ++s) {
      const Segment& segment = m_segments[s];
      if (segment.stride != 0) {
        tail = std::max(tail, ceilDiv(4, segment.stride) - 1);
      }
      tail = std::max(tail, ceilDiv(segment.offset + 4, m_channels) - 1);
    }
    return m_pixels - std::min(tail, m_pixels);
  }

  void copyExact(const Segment& s, std::size_t first, std::size_t end) const {
    for (std::size_t p = first; p < end; ++p) {
      const float* from = s.source + p * s.stride;
      float* to = m_destination + p * m_channels + s.offset;
      for (std::size_t c = 0; c < s.width; ++c) {
        to[c] = from[c];
      }
    }
  }

  // Pixels [0, end) of up to four segments, unrolled so that every segment's
  // pointer, stride and offset stays in a register.
  template <std::size_t... S>
  static void movePixels(const Segment* segments, float* destination, std::size_t channels, std::size_t end) {
    const float* source[] = {segments[S].source...};
    const std::size_t stride[] = {segments[S].stride...};
    const std::size_t offset[] = {segments[S].offset...};
    float* pixel = destination;
    for (std::size_t n = end; n != 0; --n, pixel += channels) {
      (_mm_storeu_ps(pixel + offset[S], _mm_loadu_ps(source[S])), ...);
      ((source[S] += stride[S]), ...);
    }
  }

  using Kernel = void (*)(const Segment*, float*, std::size_t, std::size_t);

  template <std::size_t... S>
  static constexpr Kernel kernelOf(std::index_sequence<S...>) {
    return &movePixels<S...>;
  }
  static Kernel kernelFor(std::size_t count) {
    static constexpr Kernel kernels[kMaxSegments] = {
        kernelOf(std::make_index_sequence<1>()), kernelOf(std::make_index_sequence<2>()),
        kernelOf(std::make_index_sequence<3>()), kernelOf(std::make_index_sequence<4>())};
    return kernels[count - 1];
  }

  // One group in pairs of segments: the first's 16 bytes and the second's
  // 32, loaded from as many floats early as the first is wide, blended into
  // one 32-byte store. A second that is a run of zeros, or missing, reads
  // from m_zeros. The early load needs a few head pixels copied one by one.
  struct Pair {
    const float* first;
    std::size_t firstStride;
    const float* second;
    std::size_t secondStride;
    std::size_t offset;
    std::size_t width;  // of the first, which the mask selects
  };

  void movePairs() const {
    if (m_count == 0 || m_pixels == 0) {
      return;
    }
    auto ceilDiv = [](std::size_t a, std::size_t b) { return (a + b - 1) / b; };
    Pair pairs[kMaxSegments / 2];
    const std::size_t pairCount = (m_count + 1) / 2;
    std::size_t head = 0;
    std::size_t tail = 0;
    for (std::size_t i = 0; i < pairCount; ++i) {
      const Segment& a = m_segments[2 * i];
      const Segment* b = 2 * i + 1 < m_count ? &m_segments[2 * i + 1] : nullptr;
      Pair& pair = pairs[i];
      pair = Pair{a.source, a.stride, m_zeros, 0, a.offset, a.width};
      if (a.stride != 0) {
        tail = std::max(tail, ceilDiv(4, a.stride) - 1);
      }
      if (b && b->stride != 0) {
        head = std::max(head, ceilDiv(a.width, b->stride));
        tail = std::max(tail, ceilDiv(8 - a.width, b->stride) - 1);
        pair.second = b->source;  // moved a.width floats early once the head is known
        pair.secondStride = b->stride;
      }
      tail = std::max(tail, ceilDiv(a.offset + 8, m_channels) - 1);
    }
    const std::size_t end = m_pixels - std::min(tail, m_pixels);
    const std::size_t first = std::min(head, end);
    if (first < end) {
      for (std::size_t i = 0; i < pairCount; ++i) {
        pairs[i].first += first * pairs[i].firstStride;
        if (pairs[i].secondStride != 0) {
          pairs[i].second += first * pairs[i].secondStride - pairs[i].width;
        }
      }
      (pairCount == 1 ? &pairPixels<0> : &pairPixels<0, 1>)(pairs, m_destination + first * m_channels,
                                                            m_channels, end - first);
    }
    for (std::size_t s = 0; s < m_count; ++s) {
      copyExact(m_segments[s], 0, first);
      copyExact(m_segments[s], end, m_pixels);
    }
  }

  template <std::size_t... P>
  __attribute__((target("avx2"))) static void pairPixels(const Pair* pairs, float* destination,
                                                         std::size_t channels, std::size_t count) {
    const float* first[] = {pairs[P].first...};
    const float* second[] = {pairs[P].second...};
    const std::size_t firstStride[] = {pairs[P].firstStride...};
    const std::size_t secondStride[] = {pairs[P].secondStride...};
    const std::size_t offset[] = {(pairs[P].offset - pairs[0].offset)...};
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 mask[] = {_mm256_castsi256_ps(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(pairs[P].width)), lane))...};
    float* pixel = destination + pairs[0].offset;
    for (std::size_t n = count; n != 0; --n, pixel += channels) {
      (_mm256_storeu_ps(pixel + (P == 0 ? 0 : offset[P]),
                        _mm256_blendv_ps(_mm256_loadu_ps(second[P]),
                                         _mm256_castps128_ps256(_mm_loadu_ps(first[P])), mask[P])),
       ...);
      ((first[P] += firstStride[P]), ...);
      ((second[P] += secondStride[P]), ...);
    }
  }

  float* m_destination;
  std::size_t m_pixels;
  std::size_t m_channels;
  std::size_t m_offset = 0;
  Segment m_segments[kMaxSegments];
  std::size_t m_count = 0;
  bool m_wide;
  bool m_movedBefore = false;
  const float m_zeros[8] = {};
};

}  // namespace wzDisplay
