// The display link's wire protocol (the tev image viewer's IPC): encoding of
// every packet kind and a decoder that checks a packet completely before any
// of it is used.
//
// A packet is a little-endian uint32 total length (counting its own 4 bytes),
// one type byte, then the payload. Integers are little-endian, bools one byte,
// strings UTF-8 ending in one NUL, floats 32-bit IEEE little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace WZCoreImage {
namespace DisplayProtocol {

constexpr std::uint16_t defaultPort = 14158;
constexpr std::size_t headerSize = 5;  // length and type

enum class PacketType : std::uint8_t {
  OpenImage = 0,
  ReloadImage = 1,
  CloseImage = 2,
  UpdateImage = 3,
  CreateImage = 4,
  UpdateImageV2 = 5,
  UpdateImageV3 = 6,
  OpenImageV2 = 7,
  VectorGraphics = 8,
};

// "OpenImage", "UpdateImageV3", ...; "unknown" for anything else.
const char* packetTypeName(PacketType type);

using Buffer = std::vector<unsigned char>;

// Each encoder appends one whole packet to out. They throw std::length_error
// when the packet would not fit its 32-bit length or a count its int32 field.
void appendOpenImage(Buffer& out, bool grabFocus, std::string_view pathAndChannelSelector);
void appendReloadImage(Buffer& out, bool grabFocus, std::string_view name);
void appendCloseImage(Buffer& out, std::string_view name);
// width × height floats of one channel, row by row.
void appendUpdateImage(Buffer& out, bool grabFocus, std::string_view name, std::string_view channel,
                       std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                       const float* data);
void appendCreateImage(Buffer& out, bool grabFocus, std::string_view name, std::int32_t width,
                       std::int32_t height, const std::vector<std::string>& channels);
// Channel by channel: channel c of pixel p at c × width × height + p.
void appendUpdateImageV2(Buffer& out, bool grabFocus, std::string_view name,
                         const std::vector<std::string>& channels, std::int32_t x, std::int32_t y,
                         std::int32_t width, std::int32_t height, const float* planarData);
// Channel c of pixel p at offsets[c] + p × strides[c] in data (floatCount floats).
void appendUpdateImageV3(Buffer& out, bool grabFocus, std::string_view name,
                         const std::vector<std::string>& channels, std::int32_t x, std::int32_t y,
                         std::int32_t width, std::int32_t height, const std::int64_t* offsets,
                         const std::int64_t* strides, const float* data, std::size_t floatCount);
// The fast path for interleaved pixels (offset c, stride nChannels): rows of
// width × nChannels floats, rowStride floats apart in the source, copied once
// straight into the packet.
void appendUpdateImageV3Interleaved(Buffer& out, bool grabFocus, std::string_view name,
                                    const std::vector<std::string>& channels, std::int32_t x, std::int32_t y,
                                    std::int32_t width, std::int32_t height, const float* firstPixel,
                                    std::size_t rowStride);
// The same packet written into out, which has room for its
// updateImageV3InterleavedSize bytes: for senders that keep packets in memory
// of their own.
void writeUpdateImageV3Interleaved(unsigned char* out, bool grabFocus, std::string_view name,
                                   const std::vector<std::string>& channels, std::int32_t x, std::int32_t y,
                                   std::int32_t width, std::int32_t height, const float* firstPixel,
                                   std::size_t rowStride);
void appendOpenImageV2(Buffer& out, bool grabFocus, std::string_view path, std::string_view channelSelector);
// The drawing commands travel as opaque bytes after the image name.
void appendVectorGraphics(Buffer& out, bool grabFocus, std::string_view name, const unsigned char* commands,
                          std::size_t size);

// The size of the UpdateImageV3 packet that appendUpdateImageV3Interleaved makes.
std::uint64_t updateImageV3InterleavedSize(std::string_view name, const std::vector<std::string>& channels,
                                           std::int64_t width, std::int64_t height);

struct Limits {
  std::uint64_t maxPacketBytes = 256ull << 20;  // the updates
  std::uint64_t maxImagePixels = 1ull << 28;    // 16384 × 16384
  std::uint32_t maxChannels = 1024;
  // Packets that carry only names and paths (open, reload, close, create).
  std::uint64_t maxSmallPacketBytes = 1u << 20;
  std::uint64_t maxVectorGraphicsBytes = 16u << 20;
};

// The largest packet of the type that the limits allow.
std::uint64_t maxPacketBytesOf(PacketType type, const Limits& limits);

// A decoded packet. Pixel data is not copied: pixelData points into the bytes
// that were decoded and is valid while they are.
struct Packet {
  PacketType type = PacketType::OpenImage;
  bool grabFocus = false;
  std::string name;             // the image's name; for the open packets the path
  std::string channelSelector;  // the open packets
  std::vector<std::string> channels;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // For every update kind, where channel c of pixel p is: the float at
  // offsets[c] + p × strides[c] (UpdateImage and V2 are given theirs).
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> strides;
  const unsigned char* pixelData = nullptr;
  std::size_t pixelFloatCount = 0;

  bool isUpdate() const {
    return type == PacketType::UpdateImage || type == PacketType::UpdateImageV2 ||
           type == PacketType::UpdateImageV3;
  }
  // Channel c of pixel p (row by row inside the rectangle); checked by the decoder.
  float value(std::size_t c, std::size_t p) const {
    float v;
    std::memcpy(
        &v, pixelData + 4 * static_cast<std::size_t>(offsets[c] + static_cast<std::int64_t>(p) * strides[c]),
        sizeof v);
    return v;
  }
};

// Reads the total length from the first four bytes of a packet and checks it
// against the limits before anything is read or allocated for the rest.
bool readPacketLength(const unsigned char* lengthBytes, const Limits& limits, std::uint32_t& length,
                      std::string& reason);

// Checks a packet's first five bytes: the length at least a header, the type
// known and the length within that type's bound. These are the faults that
// lose the stream's framing; everything after them is checked by decodePacket.
bool readPacketHeader(const unsigned char* header, const Limits& limits, std::uint32_t& length,
                      PacketType& type, std::string& reason);

// Decodes one whole packet (length prefix included). On failure returns false
// and says why in reason; packet is then unspecified.
bool decodePacket(const unsigned char* bytes, std::size_t size, const Limits& limits, Packet& packet,
                  std::string& reason);

// Whether an update's rectangle lies inside an image of the given size.
bool rectangleInside(const Packet& packet, std::int64_t imageWidth, std::int64_t imageHeight,
                     std::string& reason);

// True for valid UTF-8.
bool isValidUtf8(std::string_view text);

// Bytes read from a stream: whole packets lie in them, each packet in one
// block. Blocks are mapped memory; growing one moves its pages, not its bytes.
class PacketBlock {
 public:
  explicit PacketBlock(std::size_t capacity);
  ~PacketBlock();
  PacketBlock(const PacketBlock&) = delete;
  PacketBlock& operator=(const PacketBlock&) = delete;
  unsigned char* data() { return m_data; }
  std::size_t capacity() const { return m_capacity; }
  // Only while nothing points into the block.
  void grow(std::size_t capacity);

 private:
  unsigned char* m_data;
  std::size_t m_capacity;
};
using PacketBlockPtr = std::shared_ptr<PacketBlock>;

// Cuts a byte stream into packets as the bytes arrive, with no more memory
// than they need: a packet's declared length is checked at its fifth byte but
// never allocated up front. Small packets share 1 MiB chunks; a larger one
// gets a block of its own that grows with what has arrived, so that its bytes
// land where they stay. A read in a chunk ends where a packet of the size seen
// last would end, so that with packets of one size none is cut off at a
// chunk's end and moved; a read never goes past the end of a large packet.
class PacketStream {
 public:
  static constexpr std::size_t chunkBytes = 1u << 20;

  explicit PacketStream(const Limits& limits) : m_limits(limits) {}

  struct Space {
    unsigned char* data = nullptr;
    std::size_t size = 0;
  };
  // Where the next read goes: at most `most` bytes (0 only when most is 0).
  // Throws std::bad_alloc when no memory can be had.
  Space space(std::size_t most = static_cast<std::size_t>(-1));
  // n bytes arrived in the last space(). False, with reason, when the framing
  // is broken (see readPacketHeader); the stream is then unusable.
  bool received(std::size_t n, std::string& reason);

  struct Whole {
    PacketBlockPtr block;  // keeps the bytes alive
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
  };
  // The packets completed since the last call, in order.
  std::vector<Whole> take() { return std::exchange(m_whole, {}); }

  // The packet being read: its bytes so far, and its declared length (0 until
  // its header is in).
  std::size_t partialBytes() const { return m_end - m_begin; }
  std::uint32_t partialLength() const { return m_length; }
  PacketType partialType() const { return m_type; }

  // A chunk that no packet needs any more, for reuse; any thread. Every holder of a chunk
  // lets its copy go through here, which orders its reads before the chunk's next use.
  void recycle(PacketBlockPtr block);
  // How many bytes of spare chunks the stream may keep, never fewer than 2 chunks; any thread.
  // A chunk used again costs no page faults, where a new one costs one every 4 KiB.
  void keepSpares(std::size_t bytes);

 private:
  PacketBlockPtr newChunk();

  Limits m_limits;
  PacketBlockPtr m_block;
  std::size_t m_begin = 0;   // the packet being read starts here in m_block
  std::size_t m_end = 0;     // bytes read into m_block
  bool m_dedicated = false;  // m_block is the current packet's own
  std::uint32_t m_length = 0;
  PacketType m_type = PacketType::OpenImage;
  std::size_t m_predicted = 64u << 10;  // how far a read past a packet's end may go
  std::vector<Whole> m_whole;
  std::mutex m_spareMutex;
  std::vector<PacketBlockPtr> m_spare;
  std::size_t m_spareLimit = 2;  // chunks
};

}  // namespace DisplayProtocol
}  // namespace WZCoreImage
