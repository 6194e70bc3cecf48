// Writes tile frames with the server's encoder, one JSON line each, for the test that
// reads them with the page's generated protocol.js: the header as given to the encoder,
// the bits of each value as the page should read it back, and the frame in base64.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "TileFrame.h"

namespace {

std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                              static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                              static_cast<unsigned char>(bytes[i + 2]));
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::uint32_t bitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// With an encoder, the values are compressed when that makes them smaller.
void write(const wzdisplay::TileHeader& h, const std::vector<float>& values, std::size_t channels,
           wzdisplay::TileEncoder* encoder = nullptr) {
  const std::string frame = wzdisplay::makeTileFrame(h, values, channels, encoder);
  const auto read = wzdisplay::readTileFrame(frame);
  const auto encoding = read ? static_cast<unsigned>(read->encoding) : 99u;
  std::cout << "{\"kind\":" << h.kind << ",\"level\":" << h.level << ",\"channelCount\":" << channels
            << ",\"imageId\":" << h.imageId << ",\"tileX\":" << h.tx << ",\"tileY\":" << h.ty
            << ",\"tileWidth\":" << h.width << ",\"tileHeight\":" << h.height << ",\"view\":" << h.view
            << ",\"revision\":" << h.revision << ",\"serverTime\":" << std::to_string(h.serverTime)
            << ",\"changedAt\":" << std::to_string(h.changedAt) << ",\"partX\":" << h.part.x
            << ",\"partY\":" << h.part.y << ",\"partWidth\":" << h.part.width
            << ",\"partHeight\":" << h.part.height << ",\"encoding\":" << encoding << ",\"valueBits\":[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::cout << (i ? "," : "") << bitsOf(wzdisplay::fromHalf(wzdisplay::toHalf(values[i])));
  }
  std::cout << "],\"frame\":\"" << base64(frame) << "\"}\n";
}

}  // namespace

int main() {
  const float inf = std::numeric_limits<float>::infinity();
  // Every field away from zero and from its neighbours, at the top of its range where
  // that shows a field read too narrow or signed.
  wzdisplay::TileHeader tile;
  tile.kind = wzdisplay::referenceTileKind;
  tile.imageId = 4000000001u;
  tile.level = 7;
  tile.tx = 70000;
  tile.ty = 3;
  tile.width = 256;
  tile.height = 200;
  tile.view = 4000000002u;
  tile.revision = 123456789012ull;
  tile.serverTime = 1767225600123.0;
  tile.changedAt = 1767225600001.0;
  tile.part = wzdisplay::Rect{32, 64, 3, 2};
  // Two channels of 3 x 2: normals, a subnormal, negative zero, the largest half, beyond
  // it (infinite), infinities and NaN.
  write(tile,
        {1.0f, -2.5f, 0.333f, 65504.0f, 1e9f, 5.96e-8f, -0.0f, inf, -inf,
         std::numeric_limits<float>::quiet_NaN(), 1024.5f, -0.0001f},
        2);
  // A tile of zeros: an empty part and no values.
  wzdisplay::TileHeader zeros;
  zeros.imageId = 1;
  zeros.width = 17;
  zeros.height = 9;
  zeros.view = 1;
  write(zeros, {}, 4);
  // A smooth whole tile that the encoder compresses.
  wzdisplay::TileHeader smooth;
  smooth.imageId = 2;
  smooth.width = 64;
  smooth.height = 32;
  smooth.view = 3;
  smooth.part = wzdisplay::Rect{0, 0, 64, 32};
  std::vector<float> ramp;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 64; ++x) ramp.push_back(0.01f * static_cast<float>(x + y) + static_cast<float>(c));
    }
  }
  wzdisplay::TileEncoder encoder;
  write(smooth, ramp, 3, &encoder);
  return 0;
}
