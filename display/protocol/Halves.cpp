#include "Halves.h"

#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace wzdisplay {

std::uint16_t toHalf(float value) {
  std::uint32_t x;
  std::memcpy(&x, &value, 4);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  x &= 0x7fffffffu;
  const std::uint32_t e = x >> 23;  // biased exponent
  const std::uint32_t mantissa = x & 0x7fffffu;
  if (e == 255) {
    // Infinity, or NaN with its payload's top bits and the quiet bit kept.
    return static_cast<std::uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u | (mantissa >> 13) : 0u));
  }
  if (e >= 143) return static_cast<std::uint16_t>(sign | 0x7c00u);  // 2^16 and up
  if (e >= 113) {
    // Normal half; a carry out of the mantissa moves into the exponent, up to infinity.
    std::uint32_t h = ((e - 112) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  if (e < 102) return sign;  // below half the smallest subnormal
  // Subnormal half: the value in units of 2^-24, rounded; 1024 is the smallest normal.
  const std::uint32_t m = mantissa | 0x800000u;
  const std::uint32_t shift = 126 - e;
  std::uint32_t h = m >> shift;
  const std::uint32_t rest = m & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1);
  if (rest > halfway || (rest == halfway && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

float fromHalf(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t e = (half >> 10) & 0x1fu;
  std::uint32_t m = half & 0x3ffu;
  std::uint32_t x;
  if (e == 31) {
    x = sign | 0x7f800000u | (m << 13);
  } else if (e != 0) {
    x = sign | ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    x = sign;
  } else {
    // Subnormal: normalise.
    e = 113;
    while (!(m & 0x400u)) {
      m <<= 1;
      --e;
    }
    x = sign | (e << 23) | ((m & 0x3ffu) << 13);
  }
  float value;
  std::memcpy(&value, &x, 4);
  return value;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// Round to nearest even, as toHalf; NaN stays NaN with its payload's top bits and the quiet
// bit, beyond the range is infinite, subnormals exact: the instruction's conversion is toHalf's.
__attribute__((target("avx,f16c"))) void toHalvesF16c(const float* values, std::size_t n,
                                                      std::uint16_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h =
        _mm256_cvtps_ph(_mm256_loadu_ps(values + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = toHalf(values[i]);
}
bool processorHasF16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & bit_F16C) || !(c & bit_AVX) || !(c & bit_OSXSAVE)) return false;
  // And the system saves the vector registers' upper halves.
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 6u) == 6u;
}
const bool hasF16c = processorHasF16c();
#endif

}  // namespace

void toHalves(const float* values, std::size_t n, std::uint16_t* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (hasF16c) return toHalvesF16c(values, n, out);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = toHalf(values[i]);
}

}  // namespace wzdisplay
