#include "TileCodec.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

namespace wzdisplay {

// The halves are copied as bytes: the tile frame is little-endian, as every
// machine this server runs on.
static_assert(sizeof(std::uint16_t) == 2, "halves are two bytes");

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
  z_stream stream{};
  std::vector<unsigned char> filtered;
};

TileEncoder::TileEncoder() : m_state(std::make_unique<State>()) {
  if (deflateInit2(&m_state->stream, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
}

TileEncoder::~TileEncoder() { deflateEnd(&m_state->stream); }

TileEncoding TileEncoder::encode(const std::uint16_t* halves, std::size_t count,
                                 std::vector<unsigned char>& out) {
  const std::size_t size = 2 * count;
  out.resize(size);
  // Two bytes of header and four of checksum: nothing this small shrinks.
  if (size > 6 && size <= UINT_MAX) {
    State& s = *m_state;
    s.filtered.resize(size);
    filterHalves(halves, count, s.filtered.data());
    deflateReset(&s.stream);
    s.stream.next_in = s.filtered.data();
    s.stream.avail_in = static_cast<uInt>(size);
    s.stream.next_out = out.data();
    s.stream.avail_out = static_cast<uInt>(size - 1);
    if (deflate(&s.stream, Z_FINISH) == Z_STREAM_END) {
      out.resize(s.stream.total_out);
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
  if (encoding != TileEncoding::deflated || size > UINT_MAX || expected > UINT_MAX) return false;
  std::vector<unsigned char> filtered(expected);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
  stream.next_in = const_cast<unsigned char*>(bytes);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = filtered.data();
  stream.avail_out = static_cast<uInt>(expected);
  const int result = inflate(&stream, Z_FINISH);
  const bool whole = result == Z_STREAM_END && stream.total_out == expected && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return false;
  unfilterHalves(filtered.data(), count, halves);
  return true;
}

}  // namespace wzdisplay
