// The lossless codec of one tile's half floats (each channel's halves row by
// row, as a tile frame carries them): the low bytes of every half, then the
// high bytes, each byte replaced by its difference from the one before (plus
// 128, modulo 256), then deflated at level 1 in the zlib format by
// libdeflate. The page inflates it with the browser's
// DecompressionStream("deflate") and undoes the filter in
// display/viewer/tilecodec.js. A tile whose deflated bytes would not be fewer
// than its halves is kept as it is, and its encoding says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wzdisplay {

// How a tile's bytes came out of the encoder; the value goes on the wire.
enum class TileEncoding : std::uint8_t {
  raw = 0,       // the halves as they are, little-endian
  deflated = 1,  // filtered (filterHalves), then deflated in the zlib format
};

// The filter before deflate: 2 * count bytes into bytes. Smooth values give
// runs of small differences that deflate finds.
void filterHalves(const std::uint16_t* halves, std::size_t count, unsigned char* bytes);
// Its inverse: 2 * count filtered bytes back into count halves.
void unfilterHalves(const unsigned char* bytes, std::size_t count, std::uint16_t* halves);

// Encodes tiles one after another, keeping its deflate state and filter
// buffer from one to the next, so that a worker thread holds one and
// allocates nothing once it has seen its largest tile. Not shared between
// threads.
class TileEncoder {
 public:
  TileEncoder();
  ~TileEncoder();
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;

  // The count halves' bytes into out (replacing what it held): deflated when
  // that is fewer bytes than the halves, otherwise the halves themselves.
  TileEncoding encode(const std::uint16_t* halves, std::size_t count, std::vector<unsigned char>& out);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The bytes of one encoded tile back into exactly count halves. False, with
// halves left unspecified, when they are not such a tile: an encoding not
// known, a raw tile of another length, a deflated one that is corrupt,
// truncated, inflates to any other number of bytes or has bytes after its
// end. A count more than deflate can code in size bytes is refused before any
// memory is reserved for it.
bool decodeTile(TileEncoding encoding, const unsigned char* bytes, std::size_t size, std::uint16_t* halves,
                std::size_t count);

}  // namespace wzdisplay
