// Interleaves the outputs of a bucket into one buffer of floats: pixel by
// pixel, each output's components in the channels that follow the previous
// output's.
//
// Every output, and every run of up to four channels that no output fills,
// is a segment of at most four channels, and a segment of a pixel moves with
// one 16-byte load and one 16-byte store. A store that runs past its segment
// lands in channels that are written just after it, so every value is right
// once the pixel is done and the buffer needs no zero-filling. Values are
// copied one by one only where a 16-byte move would leave its buffer (the
// last few pixels) or land on channels already written (see interleave()).
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace wzDisplay {

class BucketInterleave {
 public:
  // destination holds pixels * channels floats; it may be null when that is 0.
  BucketInterleave(float* destination, std::size_t pixels, std::size_t channels)
      : m_destination(destination), m_pixels(pixels), m_channels(channels) {}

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
    interleave(m_flushed || m_count > kMaxGroup);
    m_count = 0;
  }

 private:
  struct Segment {
    const float* source;
    std::size_t stride;  // floats a pixel in the source; 0 for zeros
    std::size_t offset;  // first channel
    std::size_t width;   // channels written, 1 to 4
  };
  // Four segments' pointers, strides and offsets still fit in the registers.
  static constexpr std::size_t kMaxGroup = 4;
  static constexpr std::size_t kMaxSegments = 32;
  static constexpr std::size_t kBlockPixels = 128;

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
      interleave(true);
      m_flushed = true;
      m_count = 0;
    }
    m_segments[m_count++] = segment;
    m_offset += segment.width;
  }

  // Moves the queued segments. In one group, a store past the last channel
  // lands on the next pixel's first channels, which come next. With several
  // groups (or once a batch has been written) those are already done, so a
  // segment that ends within four channels of the pixel's end is copied
  // value by value instead, after the groups.
  void interleave(bool grouped) const {
    if (m_count == 0 || m_pixels == 0) {
      return;
    }
    std::size_t moved = m_count;
    if (grouped) {
      while (moved > 0 && m_segments[moved - 1].offset + 4 > m_channels) {
        --moved;
      }
    }
    const std::size_t end = safeEnd(moved);
    // Groups go block by block, so that a block of the buffer stays in the
    // first-level cache while every group fills its channels.
    const std::size_t block = grouped ? kBlockPixels : end;
    for (std::size_t first = 0; first < end; first += block) {
      const std::size_t last = std::min(end, first + block);
      for (std::size_t s = 0; s < moved; s += kMaxGroup) {
        const std::size_t count = std::min(kMaxGroup, moved - s);
        kernelFor(count)(m_segments + s, m_destination, m_channels, first, last);
      }
    }
    for (std::size_t s = 0; s < m_count; ++s) {
      copyExact(m_segments[s], s < moved ? end : 0, m_pixels);
    }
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

  // Pixels [first, end) of a group of segments, unrolled so that every
  // segment's pointer, stride and offset stays in a register.
  template <std::size_t... S>
  static void movePixels(const Segment* segments, float* destination, std::size_t channels, std::size_t first,
                         std::size_t end) {
    const float* source[] = {(segments[S].source + first * segments[S].stride)...};
    const std::size_t stride[] = {segments[S].stride...};
    // Offsets from the first segment's, which is then 0 and needs no register.
    const std::size_t offset[] = {(segments[S].offset - segments[0].offset)...};
    float* pixel = destination + first * channels + segments[0].offset;
    for (std::size_t n = end - first; n != 0; --n, pixel += channels) {
      (_mm_storeu_ps(pixel + (S == 0 ? 0 : offset[S]), _mm_loadu_ps(source[S])), ...);
      ((source[S] += stride[S]), ...);
    }
  }

  using Kernel = void (*)(const Segment*, float*, std::size_t, std::size_t, std::size_t);

  template <std::size_t... S>
  static constexpr Kernel kernelOf(std::index_sequence<S...>) {
    return &movePixels<S...>;
  }
  static Kernel kernelFor(std::size_t count) {
    static constexpr Kernel kernels[kMaxGroup] = {
        kernelOf(std::make_index_sequence<1>()), kernelOf(std::make_index_sequence<2>()),
        kernelOf(std::make_index_sequence<3>()), kernelOf(std::make_index_sequence<4>())};
    return kernels[count - 1];
  }

  float* m_destination;
  std::size_t m_pixels;
  std::size_t m_channels;
  std::size_t m_offset = 0;
  Segment m_segments[kMaxSegments];
  std::size_t m_count = 0;
  bool m_flushed = false;
  const float m_zeros[4] = {};
};

}  // namespace wzDisplay
