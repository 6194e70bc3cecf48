// Feeds arbitrary bytes to the packet decoder as a stream of packets, and
// applies every packet it accepts to a small catalogue, as the server does.
#include <cstddef>
#include <cstdint>

#include "Catalogue.h"
#include "WZCoreImage/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static wzdisplay::Catalogue catalogue(1 << 20);
  P::Limits limits;
  limits.maxPacketBytes = 1 << 16;
  limits.maxImagePixels = 4096;
  limits.maxChannels = 16;
  std::size_t at = 0;
  while (size - at >= 4) {
    std::uint32_t length = 0;
    std::string reason;
    if (!P::readPacketLength(data + at, limits, length, reason) || length > size - at) break;
    P::Packet packet;
    if (P::decodePacket(data + at, length, limits, packet, reason)) {
      if (packet.isUpdate()) {
        // Every value the decoder vouches for must be readable.
        const std::size_t pixels = static_cast<std::size_t>(packet.width) * packet.height;
        volatile float sum = 0;
        for (std::size_t c = 0; c < packet.channels.size(); ++c) {
          for (std::size_t p = 0; p < pixels; ++p) sum = sum + packet.value(c, p);
        }
        catalogue.update(packet, reason);
      } else if (packet.type == P::PacketType::CreateImage) {
        catalogue.create(packet.name, packet.width, packet.height, packet.channels, reason);
      } else if (packet.type == P::PacketType::CloseImage) {
        catalogue.remove(packet.name);
      }
    } else if (reason.empty()) {
      __builtin_trap();  // a refusal must say why
    }
    at += length;
  }
  return 0;
}
