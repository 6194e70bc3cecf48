// The binary frame of a rectangle of one tile (the whole tile, or the part that
// changed): its header, then the rectangle's half floats, channel by channel, row by
// row, raw or compressed by the tile codec. The layout is viewer-protocol.json's "tile" frame, compiled into
// ViewerProtocolDescription.h; the page reads it through the protocol.js made from the
// same description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Catalogue.h"
#include "Halves.h"
#include "TileCodec.h"
#include "ViewerProtocolDescription.h"

namespace wzdisplay {

constexpr std::size_t tileHeaderBytes = protocol::tileFrame::headerBytes;
constexpr std::uint16_t imageTileKind = protocol::tileFrame::imageKind;
// In flip and wipe the page gets both images' tiles; these are the reference's, its id in the header.
constexpr std::uint16_t referenceTileKind = protocol::tileFrame::referenceKind;

struct TileHeader {
  std::uint16_t kind = imageTileKind;
  std::uint32_t imageId = 0;
  int level = 0;
  std::int32_t tx = 0;
  std::int32_t ty = 0;
  std::int32_t width = 0;  // the tile's
  std::int32_t height = 0;
  std::uint32_t view = 0;
  std::uint64_t revision = 0;
  double serverTime = 0;  // when it was made, ms since the epoch
  double changedAt = 0;   // when the oldest change it brings was stored (0: none, only a new view)
  Rect part;              // within the tile; empty (no values follow) for a tile of zeros
};

static_assert(protocol::tileFrame::rawEncoding == static_cast<std::uint32_t>(TileEncoding::raw) &&
                  protocol::tileFrame::deflatedEncoding == static_cast<std::uint32_t>(TileEncoding::deflated),
              "the frame's encodings are the codec's");

// `values` are the part's, channelCount planes of part.width x part.height. With an
// encoder they are compressed when that makes them smaller; without, they go raw.
std::string makeTileFrame(const TileHeader& header, const std::vector<float>& values,
                          std::size_t channelCount, TileEncoder* encoder = nullptr);

struct TileFrame {
  TileHeader header;
  std::size_t channelCount = 0;
  TileEncoding encoding = TileEncoding::raw;  // how its values came
  std::vector<std::uint16_t> halves;          // the part's, as makeTileFrame was given them, decoded
};
// A frame as makeTileFrame writes it, or nothing when it is not one: shorter than its
// header, of an unknown kind, a part outside the tile, or values that do not decode to
// the part's.
std::optional<TileFrame> readTileFrame(std::string_view frame);

}  // namespace wzdisplay
