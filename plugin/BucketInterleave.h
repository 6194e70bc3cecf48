// Interleaves the outputs of a bucket into one buffer of floats: pixel by
// pixel, each output's components in the channels that follow the previous
// output's.
//
// Two to four whole outputs of 1, 3 or 4 components that fill every channel
// (the usual beauty and AOVs) go a block of four pixels at a time: four
// pixels of C channels are C whole 16-byte vectors, so each block is loaded
// as whole vectors from every output, its lanes put in place with shufps
// (each a constant of the layout, worked out when compiled: see
// WholeOutputs) and stored as C vectors, one store per 16 bytes, none
// overlapping another. A kernel for every such layout is compiled in, picked
// by a table; the last pixels short of a block are copied one by one. On
// AVX2 the same shuffles run on 256-bit vectors holding two blocks, one in
// each half (wideBlocks()), so one vshufps does the work of two; on AVX-512,
// on 512-bit vectors holding four (widestBlocks()).
//
// Five to eight whole outputs over a multiple of four channels (such as the
// demo's seven) go the same way a 16-byte window of the pixel at a time (see
// moveWindows()).
//
// Any other mix goes through segments: every output, and every run of up to
// four channels that no output fills, is a segment of at most four channels,
// and up to eight segments move in one pass over the buffer. Pixel by
// pixel, each segment moves with one 16-byte load and one 16-byte store, in
// channel order: a store that runs past its segment lands in channels
// written just after it (the last one's in the next pixel's first), so every
// value is right once the pixel is done and the buffer needs no
// zero-filling. Values are copied one by one only where a 16-byte move would
// leave its buffer: the last few pixels. With AVX2, when every segment fits
// in one pass, they move in pairs, one 32-byte store a pair (see
// movePairs()).
//
// The path is chosen once, at run time, so the library still runs on plain
// x86-64; tests and benchmarks force each one. bestPath() takes AVX2 even
// where AVX-512 runs: on Zen 4, whose 512-bit shuffles take two cycles,
// gathering four blocks' quarters into one vector costs more than the
// shuffles save (Kernel/W/2 against Kernel/W/1 in wzDisplayBench).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace wzDisplay {

namespace bucketInterleaveDetail {

// A piece of a window (see BucketInterleave::moveWindows()): n floats from
// component c0 of an output of k.
constexpr int piece(int k, int c0, int n) { return 100 * k + 10 * c0 + n; }

// A window's pieces, in lane order.
struct WindowPattern {
  int count;
  int pieces[8];
};

// Every way whole outputs of 1, 3 or 4 cover a window of Lanes channels (4
// or 8): the first piece ends where its output does (or fills the window),
// the middle ones are whole outputs, the last starts where its output does.
constexpr void extendPattern(WindowPattern* list, std::size_t& count, WindowPattern pattern, int used,
                             int lanes) {
  if (used == lanes) {
    list[count++] = pattern;
    return;
  }
  for (int k : {1, 3, 4}) {
    WindowPattern longer = pattern;
    const int n = std::min(k, lanes - used);
    longer.pieces[longer.count++] = piece(k, 0, n);
    extendPattern(list, count, longer, used + n, lanes);
  }
}

// A pattern as one number, to look it up: 7 bits a piece, and the count.
constexpr std::uint64_t patternKey(const WindowPattern& pattern) {
  std::uint64_t key = static_cast<std::uint64_t>(pattern.count);
  for (int i = 0; i < pattern.count; ++i) {
    const int k = pattern.pieces[i] / 100, c0 = pattern.pieces[i] / 10 % 10, n = pattern.pieces[i] % 10;
    const std::uint64_t code = static_cast<std::uint64_t>((k == 1 ? 0 : k == 3 ? 1 : 2) | c0 << 2 | n << 4);
    key |= code << (4 + 7 * i);
  }
  return key;
}

// Windows of 4 channels have 38 patterns, windows of 8 have 258.
constexpr std::size_t patternCount(int lanes) { return lanes == 4 ? 38 : 258; }

// Every pattern of a window of Lanes channels, and its key, sorted by key.
template <int Lanes>
struct SortedPatterns {
  std::array<WindowPattern, patternCount(Lanes)> patterns{};
  std::array<std::uint64_t, patternCount(Lanes)> keys{};
};

template <int Lanes>
constexpr SortedPatterns<Lanes> windowPatterns() {
  std::array<WindowPattern, patternCount(Lanes)> list{};
  std::size_t count = 0;
  for (int k : {1, 3, 4}) {
    for (int c0 = 0; c0 < k; ++c0) {
      const int n = std::min(k - c0, Lanes);
      extendPattern(list.data(), count, WindowPattern{1, {piece(k, c0, n)}}, n, Lanes);
    }
  }
  if (count != list.size()) {
    throw "patternCount is not the number of patterns";  // stops the compilation
  }
  // An insertion sort of the keys with the patterns' places: few enough
  // steps for the compilers' limits on constant evaluation.
  SortedPatterns<Lanes> sorted;
  std::array<std::size_t, patternCount(Lanes)> order{};
  for (std::size_t i = 0; i < count; ++i) {
    sorted.keys[i] = patternKey(list[i]);
    order[i] = i;
  }
  for (std::size_t i = 1; i < count; ++i) {
    const std::uint64_t key = sorted.keys[i];
    const std::size_t at = order[i];
    std::size_t j = i;
    for (; j > 0 && sorted.keys[j - 1] > key; --j) {
      sorted.keys[j] = sorted.keys[j - 1];
      order[j] = order[j - 1];
    }
    sorted.keys[j] = key;
    order[j] = at;
  }
  for (std::size_t i = 0; i < count; ++i) {
    sorted.patterns[i] = list[order[i]];
  }
  return sorted;
}

template <int Lanes>
inline constexpr SortedPatterns<Lanes> kWindowPatterns = windowPatterns<Lanes>();

}  // namespace bucketInterleaveDetail

class BucketInterleave {
 public:
  // The instruction sets a kernel may use, chosen at run time so that the
  // library still runs on plain x86-64; each later one includes the earlier.
  enum class Path { Sse2, Avx2, Avx512 };

  static bool supports(Path path) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
    return path == Path::Sse2 || (path == Path::Avx2 && avx2) || (path == Path::Avx512 && avx512);
  }

  // The fastest path this processor runs (see the top of this file).
  static Path bestPath() {
    static const Path best = supports(Path::Avx2) ? Path::Avx2 : Path::Sse2;
    return best;
  }

  // destination holds pixels * channels floats; it may be null when that is 0.
  // path: only one that supports() answers true for.
  BucketInterleave(float* destination, std::size_t pixels, std::size_t channels, Path path = bestPath())
      : m_destination(destination), m_pixels(pixels), m_channels(channels), m_path(path) {}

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
    if (moveWholeOutputs() || moveWindows()) {
      return;
    }
    zeroUpTo(m_channels);
    if (m_path != Path::Sse2 && !m_movedBefore) {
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
  // Segments a pass over the buffer takes: enough for the demo's seven
  // outputs in one (DemoKernel in wzDisplayBench).
  static constexpr std::size_t kMaxSegments = 8;
  // The whole-output kernels are compiled for two to four outputs.
  static constexpr std::size_t kMaxWhole = 4;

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

  // Moves the queued segments into every pixel. Past the first pass, the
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

  // Pixels [0, end) of up to eight segments, unrolled so that every
  // segment's pointer, stride and offset is a value of its own.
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
        kernelOf(std::make_index_sequence<3>()), kernelOf(std::make_index_sequence<4>()),
        kernelOf(std::make_index_sequence<5>()), kernelOf(std::make_index_sequence<6>()),
        kernelOf(std::make_index_sequence<7>()), kernelOf(std::make_index_sequence<8>())};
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
      using PairKernel = void (*)(const Pair*, float*, std::size_t, std::size_t);
      static constexpr PairKernel kernels[kMaxSegments / 2] = {&pairPixels<0>, &pairPixels<0, 1>,
                                                               &pairPixels<0, 1, 2>, &pairPixels<0, 1, 2, 3>};
      kernels[pairCount - 1](pairs, m_destination + first * m_channels, m_channels, end - first);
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

  // Four pixels of whole outputs of widths W..., which fill all the
  // channels: where each of the 4C floats of a block comes from, as a lane
  // of one of the C vectors the outputs' four pixels are loaded as (output
  // s's come after those of the outputs before it).
  template <int... W>
  struct WholeOutputs {
    static constexpr int kCount = sizeof...(W);
    static constexpr int kChannels = (W + ...);
    static constexpr int kWidth[] = {W...};
    struct Lane {
      int vector;
      int lane;
    };
    static constexpr std::array<Lane, 4 * kChannels> lanes() {
      std::array<Lane, 4 * kChannels> map{};
      int offset = 0;
      for (int s = 0; s < kCount; ++s) {
        for (int p = 0; p < 4; ++p) {
          for (int c = 0; c < kWidth[s]; ++c) {
            const int f = p * kWidth[s] + c;
            map[p * kChannels + offset + c] = Lane{offset + f / 4, f % 4};
          }
        }
        offset += kWidth[s];
      }
      return map;
    }
    static constexpr std::array<Lane, 4 * kChannels> kLanes = lanes();
    // The vectors loaded: output and vector of it.
    static constexpr std::array<Lane, kChannels> loads() {
      std::array<Lane, kChannels> list{};
      int v = 0;
      for (int s = 0; s < kCount; ++s) {
        for (int i = 0; i < kWidth[s]; ++i) {
          list[v++] = Lane{s, i};
        }
      }
      return list;
    }
    static constexpr std::array<Lane, kChannels> kLoads = loads();
  };

  // Two lanes of a result, (vector, lane) each: the vector itself where both
  // are in it, else one shufps that puts them in lanes 0 and 2.
  template <int V0, int L0, int V1, int L1>
  static __m128 pairOf(const __m128* in) {
    if constexpr (V0 == V1) {
      return in[V0];
    } else {
      return _mm_shuffle_ps(in[V0], in[V1], _MM_SHUFFLE(L1, L1, L0, L0));
    }
  }
  // Where lane `which` (0 or 1) of such a pair ends up.
  static constexpr int pairLane(int v0, int l0, int v1, int l1, int which) {
    return v0 == v1 ? (which == 0 ? l0 : l1) : 2 * which;
  }

  // Vector K of a block: at most three shufps.
  template <class Layout, int K>
  static __m128 vectorOf(const __m128* in) {
    constexpr auto& m = Layout::kLanes;
    constexpr int v0 = m[4 * K].vector, l0 = m[4 * K].lane, v1 = m[4 * K + 1].vector, l1 = m[4 * K + 1].lane;
    constexpr int v2 = m[4 * K + 2].vector, l2 = m[4 * K + 2].lane, v3 = m[4 * K + 3].vector,
                  l3 = m[4 * K + 3].lane;
    if constexpr (v0 == v1 && v1 == v2 && v2 == v3) {
      // Four floats of one output in a row: a pixel's RGBA, already in place.
      static_assert(l0 == 0 && l1 == 1 && l2 == 2 && l3 == 3);
      return in[v0];
    } else {
      constexpr int low0 = pairLane(v0, l0, v1, l1, 0), low1 = pairLane(v0, l0, v1, l1, 1);
      constexpr int high0 = pairLane(v2, l2, v3, l3, 0), high1 = pairLane(v2, l2, v3, l3, 1);
      // (Clang's _mm_shuffle_ps is a macro: no template arguments inside it.)
      const __m128 low = pairOf<v0, l0, v1, l1>(in);
      const __m128 high = pairOf<v2, l2, v3, l3>(in);
      return _mm_shuffle_ps(low, high, _MM_SHUFFLE(high1, high0, low1, low0));
    }
  }

  template <class Layout, std::size_t... V>
  static void wholeBlock(const float* const* from, float* to, std::index_sequence<V...>) {
    constexpr auto& load = Layout::kLoads;
    const __m128 in[] = {_mm_loadu_ps(from[load[V].vector] + 4 * load[V].lane)...};
    (_mm_storeu_ps(to + 4 * V, vectorOf<Layout, V>(in)), ...);
  }

  // The same lane program on 256-bit vectors: two blocks of four pixels at a
  // time, the first block in the low 128 bits and the next in the high ones,
  // so each vshufps does the work of two shufps.
  template <int V0, int L0, int V1, int L1>
  __attribute__((target("avx2"))) static __m256 widePairOf(const __m256* in) {
    if constexpr (V0 == V1) {
      return in[V0];
    } else {
      return _mm256_shuffle_ps(in[V0], in[V1], _MM_SHUFFLE(L1, L1, L0, L0));
    }
  }

  template <class Layout, int K>
  __attribute__((target("avx2"))) static __m256 wideVectorOf(const __m256* in) {
    constexpr auto& m = Layout::kLanes;
    constexpr int v0 = m[4 * K].vector, l0 = m[4 * K].lane, v1 = m[4 * K + 1].vector, l1 = m[4 * K + 1].lane;
    constexpr int v2 = m[4 * K + 2].vector, l2 = m[4 * K + 2].lane, v3 = m[4 * K + 3].vector,
                  l3 = m[4 * K + 3].lane;
    if constexpr (v0 == v1 && v1 == v2 && v2 == v3) {
      return in[v0];
    } else {
      constexpr int low0 = pairLane(v0, l0, v1, l1, 0), low1 = pairLane(v0, l0, v1, l1, 1);
      constexpr int high0 = pairLane(v2, l2, v3, l3, 0), high1 = pairLane(v2, l2, v3, l3, 1);
      const __m256 low = widePairOf<v0, l0, v1, l1>(in);
      const __m256 high = widePairOf<v2, l2, v3, l3>(in);
      return _mm256_shuffle_ps(low, high, _MM_SHUFFLE(high1, high0, low1, low0));
    }
  }

  template <class Layout, std::size_t... V>
  __attribute__((target("avx2"))) static void wideBlock(const float* const* from, float* to,
                                                        std::index_sequence<V...>) {
    constexpr auto& load = Layout::kLoads;
    // Vector i of the first block's output and vector i of the next's; for
    // a float output these are neighbours.
    const __m256 in[] = {halvesOf<Layout::kWidth[load[V].vector] == 1>(
        from[load[V].vector] + 4 * load[V].lane, 4 * Layout::kWidth[load[V].vector])...};
    const __m256 out[] = {wideVectorOf<Layout, V>(in)...};
    // Results k and k + 1 hold the first block's vectors k, k + 1 in their
    // low halves and the next block's in their high ones: two vperm2f128
    // make them two 32-byte stores.
    constexpr std::size_t C = Layout::kChannels;
    (storePair<V, C>(out, to), ...);
  }

  template <bool Neighbours>
  __attribute__((target("avx2"))) static __m256 halvesOf(const float* low, std::size_t step) {
    if constexpr (Neighbours) {
      return _mm256_loadu_ps(low);
    } else {
      return _mm256_loadu2_m128(low + step, low);
    }
  }

  template <std::size_t K, std::size_t C>
  __attribute__((target("avx2"))) static void storePair(const __m256* out, float* to) {
    if constexpr (K % 2 == 0 && K + 1 < C) {
      _mm256_storeu_ps(to + 4 * K, _mm256_permute2f128_ps(out[K], out[K + 1], 0x20));
      _mm256_storeu_ps(to + 4 * C + 4 * K, _mm256_permute2f128_ps(out[K], out[K + 1], 0x31));
    } else if constexpr (K % 2 == 0) {
      _mm256_storeu2_m128(to + 4 * C + 4 * K, to + 4 * K, out[K]);
    }
  }

  template <class Layout>
  __attribute__((target("avx2"))) static void wideBlocks(const Segment* segments, float* to,
                                                         std::size_t blocks) {
    const float* from[Layout::kCount];
    for (int s = 0; s < Layout::kCount; ++s) {
      from[s] = segments[s].source;
    }
    for (std::size_t n = blocks / 2; n != 0; --n, to += 8 * Layout::kChannels) {
      wideBlock<Layout>(from, to, std::make_index_sequence<Layout::kChannels>());
      for (int s = 0; s < Layout::kCount; ++s) {
        from[s] += 8 * Layout::kWidth[s];
      }
    }
    if (blocks % 2 != 0) {
      wholeBlock<Layout>(from, to, std::make_index_sequence<Layout::kChannels>());
    }
  }

  // And on 512-bit vectors: four blocks at a time, one in each 128 bits,
  // put together from four 16-byte loads and taken apart into four 16-byte
  // stores.
  template <int V0, int L0, int V1, int L1>
  __attribute__((target("avx512f"))) static __m512 widestPairOf(const __m512* in) {
    if constexpr (V0 == V1) {
      return in[V0];
    } else {
      return _mm512_shuffle_ps(in[V0], in[V1], _MM_SHUFFLE(L1, L1, L0, L0));
    }
  }

  template <class Layout, int K>
  __attribute__((target("avx512f"))) static __m512 widestVectorOf(const __m512* in) {
    constexpr auto& m = Layout::kLanes;
    constexpr int v0 = m[4 * K].vector, l0 = m[4 * K].lane, v1 = m[4 * K + 1].vector, l1 = m[4 * K + 1].lane;
    constexpr int v2 = m[4 * K + 2].vector, l2 = m[4 * K + 2].lane, v3 = m[4 * K + 3].vector,
                  l3 = m[4 * K + 3].lane;
    if constexpr (v0 == v1 && v1 == v2 && v2 == v3) {
      return in[v0];
    } else {
      constexpr int low0 = pairLane(v0, l0, v1, l1, 0), low1 = pairLane(v0, l0, v1, l1, 1);
      constexpr int high0 = pairLane(v2, l2, v3, l3, 0), high1 = pairLane(v2, l2, v3, l3, 1);
      const __m512 low = widestPairOf<v0, l0, v1, l1>(in);
      const __m512 high = widestPairOf<v2, l2, v3, l3>(in);
      return _mm512_shuffle_ps(low, high, _MM_SHUFFLE(high1, high0, low1, low0));
    }
  }

  __attribute__((target("avx512f"))) static __m512 quartersOf(const float* first, std::size_t step) {
    __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(first));
    v = _mm512_insertf32x4(v, _mm_loadu_ps(first + step), 1);
    v = _mm512_insertf32x4(v, _mm_loadu_ps(first + 2 * step), 2);
    return _mm512_insertf32x4(v, _mm_loadu_ps(first + 3 * step), 3);
  }

  template <class Layout, std::size_t... V>
  __attribute__((target("avx512f"))) static void widestBlock(const float* const* from, float* to,
                                                             std::index_sequence<V...>) {
    constexpr auto& load = Layout::kLoads;
    const __m512 in[] = {
        quartersOf(from[load[V].vector] + 4 * load[V].lane, 4 * Layout::kWidth[load[V].vector])...};
    constexpr std::size_t step = 4 * Layout::kChannels;
    (storeQuarters(to + 4 * V, step, widestVectorOf<Layout, V>(in)), ...);
  }

  // (GCC 12 warns that _mm512_extractf32x4_ps and _mm512_castps512_ps128
  // read an undefined vector.)
  template <int Q>
  __attribute__((target("avx512f"))) static __m128 quarter(__m512 v) {
    return _mm512_mask_extractf32x4_ps(_mm_setzero_ps(), 0xF, v, Q);
  }

  __attribute__((target("avx512f"))) static void storeQuarters(float* first, std::size_t step, __m512 v) {
    _mm_storeu_ps(first, quarter<0>(v));
    _mm_storeu_ps(first + step, quarter<1>(v));
    _mm_storeu_ps(first + 2 * step, quarter<2>(v));
    _mm_storeu_ps(first + 3 * step, quarter<3>(v));
  }

  template <class Layout>
  __attribute__((target("avx512f"))) static void widestBlocks(const Segment* segments, float* to,
                                                              std::size_t blocks) {
    const float* from[Layout::kCount];
    for (int s = 0; s < Layout::kCount; ++s) {
      from[s] = segments[s].source;
    }
    for (std::size_t n = blocks / 4; n != 0; --n, to += 16 * Layout::kChannels) {
      widestBlock<Layout>(from, to, std::make_index_sequence<Layout::kChannels>());
      for (int s = 0; s < Layout::kCount; ++s) {
        from[s] += 16 * Layout::kWidth[s];
      }
    }
    for (std::size_t n = blocks % 4; n != 0; --n, to += 4 * Layout::kChannels) {
      wholeBlock<Layout>(from, to, std::make_index_sequence<Layout::kChannels>());
      for (int s = 0; s < Layout::kCount; ++s) {
        from[s] += 4 * Layout::kWidth[s];
      }
    }
  }
  using WholeKernel = void (*)(const Segment*, float*, std::size_t);

  template <class Layout>
  static void wholeBlocks(const Segment* segments, float* to, std::size_t blocks) {
    const float* from[Layout::kCount];
    for (int s = 0; s < Layout::kCount; ++s) {
      from[s] = segments[s].source;
    }
    for (std::size_t n = blocks; n != 0; --n, to += 4 * Layout::kChannels) {
      wholeBlock<Layout>(from, to, std::make_index_sequence<Layout::kChannels>());
      for (int s = 0; s < Layout::kCount; ++s) {
        from[s] += 4 * Layout::kWidth[s];
      }
    }
  }

  // Every layout of N outputs, each 1, 3 or 4 wide: layout I has output s
  // kWholeWidths[I / 3^s % 3] wide.
  static constexpr int kWholeWidths[] = {1, 3, 4};
  static constexpr std::size_t power3(std::size_t n) { return n == 0 ? 1 : 3 * power3(n - 1); }
  template <Path P, std::size_t I, std::size_t... S>
  static constexpr WholeKernel wholeKernelOf(std::index_sequence<S...>) {
    using Layout = WholeOutputs<kWholeWidths[I / power3(S) % 3]...>;
    if constexpr (P == Path::Sse2) {
      return &wholeBlocks<Layout>;
    } else if constexpr (P == Path::Avx2) {
      return &wideBlocks<Layout>;
    } else {
      return &widestBlocks<Layout>;
    }
  }
  template <Path P, std::size_t N, std::size_t... I>
  static constexpr std::array<WholeKernel, sizeof...(I)> wholeKernels(std::index_sequence<I...>) {
    return {wholeKernelOf<P, I>(std::make_index_sequence<N>())...};
  }
  template <Path P>
  static WholeKernel wholeKernelFor(std::size_t count, std::size_t index) {
    static constexpr auto two = wholeKernels<P, 2>(std::make_index_sequence<power3(2)>());
    static constexpr auto three = wholeKernels<P, 3>(std::make_index_sequence<power3(3)>());
    static constexpr auto four = wholeKernels<P, 4>(std::make_index_sequence<power3(4)>());
    return count == 2 ? two[index] : count == 3 ? three[index] : four[index];
  }

  // The kernel for the queued segments if they are 2 to 4 whole outputs of
  // 1, 3 or 4 components that fill every channel, else null.
  WholeKernel wholeKernel() const {
    if (m_movedBefore || m_count < 2 || m_count > kMaxWhole || m_offset != m_channels) {
      return nullptr;
    }
    std::size_t index = 0;
    for (std::size_t s = m_count; s-- > 0;) {
      const Segment& segment = m_segments[s];
      const std::size_t kind = segment.width == 1 ? 0 : segment.width == 3 ? 1 : segment.width == 4 ? 2 : 3;
      if (!segment.source || segment.stride != segment.width || kind == 3) {
        return nullptr;
      }
      index = index * 3 + kind;
    }
    switch (m_path) {
      case Path::Sse2:
        return wholeKernelFor<Path::Sse2>(m_count, index);
      case Path::Avx2:
        return wholeKernelFor<Path::Avx2>(m_count, index);
      case Path::Avx512:
        return wholeKernelFor<Path::Avx512>(m_count, index);
    }
    return nullptr;
  }

  // Five to eight whole outputs that fill every channel, when the channels
  // are a multiple of four, go in windows: every pixel is then whole 16-byte
  // vectors, and a window of a pixel, 8 channels from 8w (or the last 4),
  // comes from the outputs that cover them (the first may start before the
  // window, the last end after it). A window runs a block program like the
  // whole outputs' (its four pixels' vectors, each put together with at
  // most three shufps from the outputs' four-pixel vectors), compiled for
  // every way outputs can cover a window (windowPatterns()). A window of 8
  // stores each pixel's two vectors one after the other, into the same
  // cache line mostly, which is what lets the processor retire two stores a
  // cycle; windows of 4, a pixel's stores a pixel apart, went at half that
  // speed (DemoKernel in wzDisplayBench). The windows of a run of pixels go
  // one after another, the run short enough that its pixels stay in the
  // level-one cache from one window to the next. The windows take SSE2 on
  // every path: their 256-bit form, which needs a vinsertf128 a load and can
  // store only 16 bytes at a time, is slower.
  template <int Lanes, int... E>
  struct WindowPieces {
    static constexpr int kCount = sizeof...(E);
    static constexpr int kWidth[sizeof...(E)] = {(E / 100)...};
    static constexpr int kFirst[sizeof...(E)] = {(E / 10 % 10)...};
    static constexpr int kSize[sizeof...(E)] = {(E % 10)...};
    static constexpr int kVectors = ((E / 100) + ...);
    struct Lane {
      int vector;
      int lane;
    };
    // Lane l of pixel p's window, at Lanes * p + l: the vector and lane of
    // the pieces' loads. Vector K of the block is then pixel K / (Lanes / 4)'s
    // vector K % (Lanes / 4).
    static constexpr std::array<Lane, 4 * Lanes> lanes() {
      std::array<Lane, 4 * Lanes> map{};
      for (int p = 0; p < 4; ++p) {
        int lane = 0, base = 0;
        for (int i = 0; i < kCount; ++i) {
          for (int c = 0; c < kSize[i]; ++c, ++lane) {
            const int f = p * kWidth[i] + kFirst[i] + c;
            map[Lanes * p + lane] = Lane{base + f / 4, f % 4};
          }
          base += kWidth[i];
        }
      }
      return map;
    }
    static constexpr std::array<Lane, 4 * Lanes> kLanes = lanes();
    static constexpr std::array<Lane, kVectors> loads() {
      std::array<Lane, kVectors> list{};
      int v = 0;
      for (int i = 0; i < kCount; ++i) {
        for (int j = 0; j < kWidth[i]; ++j) {
          list[v++] = Lane{i, j};
        }
      }
      return list;
    }
    static constexpr std::array<Lane, kVectors> kLoads = loads();
  };

  template <int Lanes, class Layout, std::size_t... V, std::size_t... K>
  static void windowBlock(const float* const* from, float* to, std::size_t channels,
                          std::index_sequence<V...>, std::index_sequence<K...>) {
    constexpr auto& load = Layout::kLoads;
    constexpr std::size_t perPixel = Lanes / 4;
    const __m128 in[] = {_mm_loadu_ps(from[load[V].vector] + 4 * load[V].lane)...};
    (_mm_storeu_ps(to + K / perPixel * channels + 4 * (K % perPixel), vectorOf<Layout, K>(in)), ...);
  }

  using WindowKernel = void (*)(const float* const*, float*, std::size_t, std::size_t);

  template <int Lanes, class Layout>
  static void windowBlocks(const float* const* sources, float* to, std::size_t channels, std::size_t blocks) {
    const float* from[Layout::kCount];
    for (int i = 0; i < Layout::kCount; ++i) {
      from[i] = sources[i];
    }
    for (std::size_t n = blocks; n != 0; --n, to += 4 * channels) {
      windowBlock<Lanes, Layout>(from, to, channels, std::make_index_sequence<Layout::kVectors>(),
                                 std::make_index_sequence<Lanes>());
      for (int i = 0; i < Layout::kCount; ++i) {
        from[i] += 4 * Layout::kWidth[i];
      }
    }
  }

  using WindowPattern = bucketInterleaveDetail::WindowPattern;

  template <int Lanes, std::size_t I, std::size_t... S>
  static constexpr WindowKernel windowKernelOf(std::index_sequence<S...>) {
    constexpr auto& patterns = bucketInterleaveDetail::kWindowPatterns<Lanes>.patterns;
    return &windowBlocks<Lanes, WindowPieces<Lanes, patterns[I].pieces[S]...>>;
  }
  template <int Lanes, std::size_t... I>
  static constexpr std::array<WindowKernel, sizeof...(I)> windowKernels(std::index_sequence<I...>) {
    constexpr auto& patterns = bucketInterleaveDetail::kWindowPatterns<Lanes>.patterns;
    return {windowKernelOf<Lanes, I>(std::make_index_sequence<patterns[I].count>())...};
  }
  // The kernel of a window of Lanes channels, or null.
  template <int Lanes>
  static WindowKernel windowKernel(const WindowPattern& pattern) {
    constexpr auto& patterns = bucketInterleaveDetail::kWindowPatterns<Lanes>.patterns;
    static constexpr auto kernels = windowKernels<Lanes>(std::make_index_sequence<patterns.size()>());
    constexpr auto& keys = bucketInterleaveDetail::kWindowPatterns<Lanes>.keys;
    const std::uint64_t key = bucketInterleaveDetail::patternKey(pattern);
    const auto* found = std::lower_bound(keys.begin(), keys.end(), key);
    if (found == keys.end() || *found != key) {
      return nullptr;
    }
    return kernels[static_cast<std::size_t>(found - keys.begin())];
  }

  // Windows of 8 channels and a last one of 4, outputs of at most 4.
  static constexpr std::size_t kMaxWindows = kMaxSegments + 1;
  static constexpr std::size_t kRunBlocks = 32;

  bool moveWindows() {
    if (m_movedBefore || m_count <= kMaxWhole || m_offset != m_channels || m_channels % 4 != 0) {
      return false;
    }
    for (std::size_t s = 0; s < m_count; ++s) {
      const Segment& segment = m_segments[s];
      if (!segment.source || segment.stride != segment.width || segment.width == 2 || segment.width == 0) {
        return false;
      }
    }
    const std::size_t windows = (m_channels + 7) / 8;
    WindowKernel kernels[kMaxWindows];
    const float* sources[kMaxWindows][8];
    std::size_t widths[kMaxWindows][8];
    std::size_t pieces[kMaxWindows];
    for (std::size_t w = 0; w < windows; ++w) {
      const std::size_t first = 8 * w, last = std::min(first + 8, m_channels);
      WindowPattern pattern{0, {}};
      for (std::size_t s = 0; s < m_count; ++s) {
        const Segment& segment = m_segments[s];
        const std::size_t begin = std::max(segment.offset, first);
        const std::size_t end = std::min(segment.offset + segment.width, last);
        if (begin < end) {
          sources[w][pattern.count] = segment.source;
          widths[w][pattern.count] = segment.width;
          pattern.pieces[pattern.count++] = bucketInterleaveDetail::piece(
              static_cast<int>(segment.width), static_cast<int>(begin - segment.offset),
              static_cast<int>(end - begin));
        }
      }
      pieces[w] = static_cast<std::size_t>(pattern.count);
      kernels[w] = last - first == 8 ? windowKernel<8>(pattern) : windowKernel<4>(pattern);
      if (!kernels[w]) {
        return false;
      }
    }
    const std::size_t blocks = m_pixels / 4;
    for (std::size_t first = 0; first < blocks; first += kRunBlocks) {
      const std::size_t run = std::min(kRunBlocks, blocks - first);
      for (std::size_t w = 0; w < windows; ++w) {
        const float* from[8];
        for (std::size_t i = 0; i < pieces[w]; ++i) {
          from[i] = sources[w][i] + 4 * first * widths[w][i];
        }
        kernels[w](from, m_destination + 4 * first * m_channels + 8 * w, m_channels, run);
      }
    }
    for (std::size_t s = 0; s < m_count; ++s) {
      copyExact(m_segments[s], 4 * blocks, m_pixels);
    }
    m_count = 0;
    m_movedBefore = true;
    return true;
  }

  bool moveWholeOutputs() {
    const WholeKernel kernel = wholeKernel();
    if (!kernel) {
      return false;
    }
    const std::size_t blocks = m_pixels / 4;
    kernel(m_segments, m_destination, blocks);
    for (std::size_t s = 0; s < m_count; ++s) {
      copyExact(m_segments[s], 4 * blocks, m_pixels);
    }
    m_count = 0;
    m_movedBefore = true;
    return true;
  }

  float* m_destination;
  std::size_t m_pixels;
  std::size_t m_channels;
  std::size_t m_offset = 0;
  Segment m_segments[kMaxSegments];
  std::size_t m_count = 0;
  Path m_path;
  bool m_movedBefore = false;
  const float m_zeros[8] = {};
};

}  // namespace wzDisplay
