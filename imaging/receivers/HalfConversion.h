// Floats to half for the exr receiver's half images, a row at a time, with
// the hardware's conversion where the processor has one. Rounds to nearest,
// ties to even, as Imath's half does, so both give the same bits.
#pragma once

#include <Imath/half.h>

#include <cstddef>
#include <cstdint>

namespace WZCoreImage {

// Converts count values (whole pixels of channels interleaved values) and
// adds to outOfRange[c] every finite value of channel c that half stores as
// infinity (beyond ±65504, after rounding).
void convertToHalf(const float* in, half* out, std::size_t count, std::size_t channels, uint64_t* outOfRange);

}  // namespace WZCoreImage
