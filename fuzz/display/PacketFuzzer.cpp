// Feeds arbitrary bytes to the packet stream as a socket would: once in reads
// as large as it allows and once in reads of pseudo-random sizes, and checks
// that both give the same packets and the same framing fault. Every packet is
// then decoded; one that decodes is applied to a small catalogue, as the
// server does, and one that does not (the server skips it) must say why.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;

namespace {

struct Cut {
  std::vector<std::vector<std::uint8_t>> packets;
  std::string fault;
};

// `nextSize` gives the most the next read may deliver.
template <typename NextSize>
Cut cut(const P::Limits& limits, const std::uint8_t* data, std::size_t size, NextSize nextSize) {
  P::PacketStream stream(limits);
  Cut result;
  std::size_t at = 0;
  while (at < size) {
    const P::PacketStream::Space space = stream.space(nextSize());
    if (space.size == 0) __builtin_trap();  // room is always given to a caller with budget
    const std::size_t n = std::min(space.size, size - at);
    std::memcpy(space.data, data + at, n);
    at += n;
    const bool inStep = stream.received(n, result.fault);
    if (!inStep && result.fault.empty()) __builtin_trap();  // a fault must say why
    // The packets before a fault are whole and count.
    for (const auto& whole : stream.take()) {
      if (whole.size < P::headerSize) __builtin_trap();
      std::uint32_t length;
      std::memcpy(&length, whole.bytes, 4);
      if (length != whole.size) __builtin_trap();
      result.packets.emplace_back(whole.bytes, whole.bytes + whole.size);
    }
    if (!inStep) break;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static wzdisplay::Catalogue catalogue(1 << 20);
  if (size < 1) return 0;
  P::Limits limits;
  limits.maxPacketBytes = 3u << 20;  // past a chunk, so that large packets get blocks of their own
  limits.maxSmallPacketBytes = 1 << 12;
  limits.maxVectorGraphicsBytes = 1 << 13;
  limits.maxImagePixels = 4096;
  limits.maxChannels = 16;
  // The first byte seeds the read sizes.
  std::uint32_t state = data[0] * 2654435761u + 1;
  ++data;
  --size;
  const Cut whole = cut(limits, data, size, [] { return static_cast<std::size_t>(-1); });
  const Cut pieces = cut(limits, data, size, [&] {
    state = state * 1103515245u + 12345u;
    const std::uint32_t r = state >> 8;
    return static_cast<std::size_t>(r % 4 == 0 ? 1 + r % 7 : 1 + r % 70000);
  });
  if (whole.packets != pieces.packets || whole.fault != pieces.fault) __builtin_trap();

  for (const auto& bytes : whole.packets) {
    P::Packet packet;
    std::string reason;
    if (!P::decodePacket(bytes.data(), bytes.size(), limits, packet, reason)) {
      if (reason.empty()) __builtin_trap();  // a skipped packet must say why
      continue;
    }
    if (packet.isUpdate()) {
      // Every value the decoder vouches for must be readable.
      const std::size_t pixels = static_cast<std::size_t>(packet.width) * packet.height;
      volatile float sum = 0;
      for (std::size_t c = 0; c < packet.channels.size(); ++c) {
        for (std::size_t p = 0; p < pixels; ++p) sum = sum + packet.value(c, p);
      }
      if (!catalogue.update(packet, reason)) {
        if (reason.empty()) __builtin_trap();
        continue;
      }
      // What was stored is what the packet holds (unless it names a channel twice).
      const auto image = catalogue.find(packet.name);
      std::vector<std::string> names = packet.channels;
      std::sort(names.begin(), names.end());
      if (!image || std::adjacent_find(names.begin(), names.end()) != names.end()) continue;
      image->read([&](const wzdisplay::ImagePixels& held) {
        for (std::size_t c = 0; c < packet.channels.size(); ++c) {
          const int k = image->channelIndex(packet.channels[c]);
          if (k < 0) continue;
          for (std::size_t p = 0; p < pixels; ++p) {
            const std::size_t x = packet.x + p % packet.width, y = packet.y + p / packet.width;
            const float stored = held.planes[static_cast<std::size_t>(k)][y * image->width + x];
            const float sent = packet.value(c, p);
            if (std::memcmp(&stored, &sent, sizeof stored) != 0) __builtin_trap();
          }
        }
      });
    } else if (packet.type == P::PacketType::CreateImage) {
      catalogue.create(packet.name, packet.width, packet.height, packet.channels, reason);
    } else if (packet.type == P::PacketType::CloseImage) {
      catalogue.remove(packet.name);
    }
  }
  return 0;
}
