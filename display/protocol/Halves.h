// IEEE half floats, the values of the viewer's tile frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wzdisplay {

// float -> IEEE half, rounding to nearest even; infinities stay infinite,
// NaN stays NaN, values beyond the half range become infinite.
std::uint16_t toHalf(float value);
float fromHalf(std::uint16_t half);
// toHalf of each of n floats, eight at a time on processors that convert halves themselves
// (F16C), with the same results.
void toHalves(const float* values, std::size_t n, std::uint16_t* out);

}  // namespace wzdisplay
