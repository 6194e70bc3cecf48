/*
 * Packs a rectangle of float values and its header into one binary frame, and parses such a frame
 * back. makeTileFrame converts the values to halves and lets the encoder choose between deflated
 * and raw bytes before it writes the header, since the encoding and the frame's size follow from
 * that choice. readTileFrame checks kind, bounds, encoding and size before it reserves memory for
 * the values, which it leaves as halves.
 */
#include "TileFrame.h"

#include <cstring>

namespace wzdisplay {

namespace tile = protocol::tileFrame;
using protocol::getField;
using protocol::putField;

namespace {

// out must have room for tile::headerBytes. Both kinds of frame get their header here, so their
// layouts cannot drift apart.
void putHeader(char* out, const TileHeader& header, std::size_t channelCount, TileEncoding encoding) {
  putField<tile::kind>(out, header.kind);
  putField<tile::level>(out, header.level);
  putField<tile::channelCount>(out, channelCount);
  putField<tile::imageId>(out, header.imageId);
  putField<tile::tileX>(out, header.tx);
  putField<tile::tileY>(out, header.ty);
  putField<tile::tileWidth>(out, header.width);
  putField<tile::tileHeight>(out, header.height);
  putField<tile::view>(out, header.view);
  putField<tile::revision>(out, header.revision);
  putField<tile::serverTime>(out, header.serverTime);
  putField<tile::changedAt>(out, header.changedAt);
  putField<tile::partX>(out, header.part.x);
  putField<tile::partY>(out, header.part.y);
  putField<tile::partWidth>(out, header.part.width);
  putField<tile::partHeight>(out, header.part.height);
  putField<tile::encoding>(out, static_cast<std::uint32_t>(encoding));
}

}  // namespace

std::string makeTileFrame(const TileHeader& header, const std::vector<float>& values,
                          std::size_t channelCount, TileEncoder* encoder) {
  // values must hold channelCount * part.width * part.height floats. That is not checked here, but
  // readTileFrame refuses a raw frame that breaks it.
  std::vector<std::uint16_t> halves(values.size());
  if (!values.empty()) toHalves(values.data(), values.size(), halves.data());
  // Without values the encoder is skipped and the frame is a bare header marked raw. With values
  // the encoder may still fall back to raw, so the header takes the encoding it returns.
  if (encoder && !halves.empty()) {
    std::vector<unsigned char> encoded;
    const TileEncoding encoding = encoder->encode(halves.data(), halves.size(), encoded);
    std::string frame(tile::headerBytes + encoded.size(), '\0');
    putHeader(frame.data(), header, channelCount, encoding);
    std::memcpy(frame.data() + tile::headerBytes, encoded.data(), encoded.size());
    return frame;
  }
  std::string frame(tile::headerBytes + tile::valueBytes * halves.size(), '\0');
  putHeader(frame.data(), header, channelCount, TileEncoding::raw);
  if (!halves.empty())
    std::memcpy(frame.data() + tile::headerBytes, halves.data(), tile::valueBytes * halves.size());
  return frame;
}

std::optional<TileFrame> readTileFrame(std::string_view frame) {
  // The field reads below go to fixed offsets and are given no length, so this test has to come
  // first.
  if (frame.size() < tile::headerBytes) return std::nullopt;
  const char* in = frame.data();
  TileFrame read;
  TileHeader& h = read.header;
  h.kind = getField<tile::kind>(in);
  if (h.kind != tile::imageKind && h.kind != tile::referenceKind) return std::nullopt;
  h.level = getField<tile::level>(in);
  read.channelCount = getField<tile::channelCount>(in);
  h.imageId = getField<tile::imageId>(in);
  h.tx = static_cast<std::int32_t>(getField<tile::tileX>(in));
  h.ty = static_cast<std::int32_t>(getField<tile::tileY>(in));
  h.width = getField<tile::tileWidth>(in);
  h.height = getField<tile::tileHeight>(in);
  h.view = getField<tile::view>(in);
  h.revision = static_cast<std::uint64_t>(getField<tile::revision>(in));
  h.serverTime = getField<tile::serverTime>(in);
  h.changedAt = getField<tile::changedAt>(in);
  h.part = Rect{getField<tile::partX>(in), getField<tile::partY>(in), getField<tile::partWidth>(in),
                getField<tile::partHeight>(in)};
  if (h.part.x + h.part.width > h.width || h.part.y + h.part.height > h.height) return std::nullopt;
  const std::size_t count =
      read.channelCount * static_cast<std::size_t>(h.part.width) * static_cast<std::size_t>(h.part.height);
  // Tested before the cast, so a number above the highest known encoding never becomes a
  // TileEncoding.
  if (getField<tile::encoding>(in) > tile::deflatedEncoding) return std::nullopt;
  read.encoding = static_cast<TileEncoding>(getField<tile::encoding>(in));
  const std::size_t size = frame.size() - tile::headerBytes;
  // Raw values must fill the frame exactly to its end: a 4 x 2 part of 3 channels has 24 halves,
  // so 48 bytes follow the header.
  if (read.encoding == TileEncoding::raw && size != tile::valueBytes * count) return std::nullopt;
  // Deflate codes at most 1032 bytes in one: the part's memory is reserved only for bytes that could hold it.
  if (read.encoding == TileEncoding::deflated && tile::valueBytes * count > size * 1032) return std::nullopt;
  read.halves.resize(count);
  // Catches what the size tests cannot: deflated bytes that are corrupt, cut short or inflate to
  // another length.
  if (!decodeTile(read.encoding, reinterpret_cast<const unsigned char*>(in + tile::headerBytes), size,
                  read.halves.data(), count))
    return std::nullopt;
  return read;
}

}  // namespace wzdisplay
