#include "TileCodec.h"

#include <libdeflate.h>

#include <cstring>
#include <limits>
#include <new>

namespace wzdisplay {

// The halves are copied as bytes: the tile frame is little-endian, as every
// machine this server runs on.
static_assert(sizeof(std::uint16_t) == 2, "halves are two bytes");

namespace {
constexpr std::size_t inflateLimit = 1032;
constexpr std::size_t maxInflatedBytes = std::numeric_limits<std::size_t>::max() / 2;
}  // namespace

void filterHalves(const std::uint16_t* halves, std::size_t count, unsigned char* bytes) {
  if (count == 0) return;
  unsigned char* low = bytes;
  unsigned char* high = bytes + count;
  // The low byte of a difference of halves is the difference of their low
  // bytes, modulo 256; two separate loops let the compiler vectorise each.
  low[0] = static_cast<unsigned char>(halves[0]);
  for (std::size_t i = 1; i < count; ++i)
    low[i] = static_cast<unsigned char>(halves[i] - halves[i - 1] + 128u);
  high[0] = static_cast<unsigned char>((halves[0] >> 8) - (halves[count - 1] & 0xffu) + 128u);
  for (std::size_t i = 1; i < count; ++i)
    high[i] = static_cast<unsigned char>((halves[i] >> 8) - (halves[i - 1] >> 8) + 128u);
}

void unfilterHalves(const unsigned char* bytes, std::size_t count, std::uint16_t* halves) {
  if (count == 0) return;
  unsigned previous = 128u;  // so that the first byte, kept as it is, adds to nothing
  for (std::size_t i = 0; i < count; ++i) {
    previous = (previous + bytes[i] - 128u) & 0xffu;
    halves[i] = static_cast<std::uint16_t>(previous);
  }
  for (std::size_t i = 0; i < count; ++i) {
    previous = (previous + bytes[count + i] - 128u) & 0xffu;
    halves[i] = static_cast<std::uint16_t>(halves[i] | (previous << 8));
  }
}

struct TileEncoder::State {
  libdeflate_compressor* compressor = nullptr;
  std::vector<unsigned char> filtered;
};

TileEncoder::TileEncoder() : m_state(std::make_unique<State>()) {
  m_state->compressor = libdeflate_alloc_compressor(1);
  if (!m_state->compressor) throw std::bad_alloc();
}

TileEncoder::~TileEncoder() { libdeflate_free_compressor(m_state->compressor); }

TileEncoding TileEncoder::encode(const std::uint16_t* halves, std::size_t count,
                                 std::vector<unsigned char>& out) {
  const std::size_t size = 2 * count;
  out.resize(size);
  // Two bytes of header and four of checksum: nothing this small shrinks.
  if (size > 6) {
    State& s = *m_state;
    s.filtered.resize(size);
    filterHalves(halves, count, s.filtered.data());
    // Room for one byte fewer than the halves: 0 when the deflated tile would not fit.
    const std::size_t deflated =
        libdeflate_zlib_compress(s.compressor, s.filtered.data(), size, out.data(), size - 1);
    if (deflated > 0) {
      out.resize(deflated);
      return TileEncoding::deflated;
    }
  }
  if (size > 0) std::memcpy(out.data(), halves, size);
  return TileEncoding::raw;
}

bool decodeTile(TileEncoding encoding, const unsigned char* bytes, std::size_t size, std::uint16_t* halves,
                std::size_t count) {
  const std::size_t expected = 2 * count;
  if (encoding == TileEncoding::raw) {
    if (size != expected) return false;
    if (size > 0) std::memcpy(halves, bytes, size);
    return true;
  }
  if (encoding != TileEncoding::deflated) return false;
  // Deflate codes at most 258 bytes in 2 bits: a tile that claims more than
  // that of its bytes is refused before its memory is reserved.
  if (count > maxInflatedBytes / 2 || size > maxInflatedBytes / inflateLimit ||
      expected > size * inflateLimit)
    return false;
  std::vector<unsigned char> filtered(expected);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  if (!decompressor) throw std::bad_alloc();
  // No place for the size it inflates to: anything but exactly the tile fails.
  std::size_t used = 0;
  const auto result =
      libdeflate_zlib_decompress_ex(decompressor, bytes, size, filtered.data(), expected, &used, nullptr);
  libdeflate_free_decompressor(decompressor);
  if (result != LIBDEFLATE_SUCCESS || used != size) return false;
  unfilterHalves(filtered.data(), count, halves);
  return true;
}

}  // namespace wzdisplay
