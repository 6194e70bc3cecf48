#include "HalfConversion.h"

#include <cmath>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace WZCoreImage {
namespace {

// The smallest magnitude that rounds to infinity: halfway between half's
// largest value, 65504, and the next power of two, with the tie going to
// the even neighbour, infinity.
constexpr float kHalfOverflow = 65520.0f;

void countOutOfRange(const float* in, std::size_t begin, std::size_t end, std::size_t channels,
                     uint64_t* outOfRange) {
  for (std::size_t i = begin; i < end; ++i) {
    if (std::isfinite(in[i]) && std::fabs(in[i]) >= kHalfOverflow) {
      ++outOfRange[i % channels];
    }
  }
}

void convertPortable(const float* in, half* out, std::size_t begin, std::size_t end, std::size_t channels,
                     uint64_t* outOfRange) {
  for (std::size_t i = begin; i < end; ++i) {
    out[i] = half(in[i]);
  }
  countOutOfRange(in, begin, end, channels, outOfRange);
}

#if defined(__x86_64__)
__attribute__((target("avx,f16c"))) void convertF16c(const float* in, half* out, std::size_t count,
                                                     std::size_t channels, uint64_t* outOfRange) {
  const __m128i magnitude = _mm_set1_epi16(0x7fff);
  const __m128i infinity = _mm_set1_epi16(0x7c00);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i bits = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bits);
    const __m128i infinite = _mm_cmpeq_epi16(_mm_and_si128(bits, magnitude), infinity);
    // Rare: only where an infinity came out is there anything to count.
    if (!_mm_testz_si128(infinite, infinite)) {
      countOutOfRange(in, i, i + 8, channels, outOfRange);
    }
  }
  convertPortable(in, out, i, count, channels, outOfRange);
}

// AVX and F16C on the processor, with the system saving the AVX registers.
bool detectF16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    return false;
  }
  const bool osxsave = ecx & (1u << 27), avx = ecx & (1u << 28), f16c = ecx & (1u << 29);
  if (!(osxsave && avx && f16c)) {
    return false;
  }
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 6u) == 6u;  // SSE and AVX state
}

bool hasF16c() {
  static const bool has = detectF16c();
  return has;
}
#endif

}  // namespace

void convertToHalf(const float* in, half* out, std::size_t count, std::size_t channels,
                   uint64_t* outOfRange) {
#if defined(__x86_64__)
  if (hasF16c()) {
    convertF16c(in, out, count, channels, outOfRange);
    return;
  }
#endif
  convertPortable(in, out, 0, count, channels, outOfRange);
}

}  // namespace WZCoreImage
