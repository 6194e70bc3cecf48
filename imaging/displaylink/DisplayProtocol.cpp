/*
 * Builds and parses packets that consist of a 32-bit length, a type byte and a payload, and cuts a
 * received byte stream into such packets. The append functions work out the payload size first,
 * because the length goes out ahead of the fields, and then write the fields in the order
 * decodePayload reads them. For receiving, PacketStream::space says where to put the next bytes
 * and received takes their count and queues finished packets, which share ownership of the memory
 * block they lie in. decodePacket turns the bytes of one packet into a Packet whose pixel data
 * still points into those bytes. Faults in incoming bytes come back as false with a reason, while
 * the writers throw for sizes the format cannot carry.
 */
#include "WZDisplayLink/DisplayProtocol.h"

#include <sys/mman.h>

#include <algorithm>
#include <boost/format.hpp>
#include <limits>
#include <new>
#include <stdexcept>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "The display protocol code copies floats and integers as they are in memory: little-endian hosts only"
#endif

namespace WZCoreImage {
namespace DisplayProtocol {

namespace {

// The length field is an unsigned 32-bit number that counts the header as well as the payload.
constexpr std::uint64_t maxPacketLength = std::numeric_limits<std::uint32_t>::max();

// Appends a packet field by field. The bytes are appended, not written into
// space resized (and so zero-filled) first: the payload is copied once.
class Writer {
 public:
  // Writes the header at once, so payloadSize must equal the bytes of all fields written
  // afterwards; the length is not patched later.
  Writer(Buffer& out, PacketType type, std::uint64_t payloadSize) : m_out(out) {
    const std::uint64_t total = headerSize + payloadSize;
    // Checked before m_out is touched, so a packet that is too large leaves the buffer as it was.
    if (total > maxPacketLength) {
      throw std::length_error(
          boost::str(boost::format("display packet %s of %d bytes exceeds the protocol's 4 GiB limit") %
                     packetTypeName(type) % total));
    }
    const std::size_t needed = m_out.size() + static_cast<std::size_t>(total);
    // Growing to at least twice the capacity keeps a run of small packets from reallocating each
    // time. With 90 of 100 bytes used and a 40-byte packet, needed is 130 and 200 are reserved.
    if (m_out.capacity() < needed) m_out.reserve(std::max(needed, 2 * m_out.capacity()));
    raw(static_cast<std::uint32_t>(total));
    m_out.push_back(static_cast<unsigned char>(type));
  }
  ~Writer() = default;

  // The width on the wire is the width of T, so callers must pass exactly the integer type that
  // the reader asks for.
  template <typename T>
  void raw(T value) {
    bytes(&value, sizeof value);
  }
  void boolean(bool value) { m_out.push_back(value ? 1 : 0); }
  // The text must contain no NUL of its own, since Reader::string ends at the first one.
  void string(std::string_view text) {
    bytes(text.data(), text.size());
    m_out.push_back(0);
  }
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (size) m_out.insert(m_out.end(), p, p + size);
  }

 private:
  // Packets are added behind what the buffer already holds, so several can be queued in one
  // buffer.
  Buffer& m_out;
};

// Counts travel as signed 32-bit integers; a larger count would arrive as a negative or wrong
// number.
std::int32_t checkedCount(std::size_t count, const char* what) {
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error(boost::str(boost::format("display packet: too many %s") % what));
  }
  return static_cast<std::int32_t>(count);
}

// The extra byte is the terminating NUL: "abc" takes 4 bytes.
std::uint64_t stringSize(std::string_view text) { return text.size() + 1; }

// The initial 4 is the count field. For the channels "R" and "G" the result is 4 + 2 + 2 = 8.
std::uint64_t channelsSize(const std::vector<std::string>& channels) {
  std::uint64_t size = 4;
  for (const auto& c : channels) size += stringSize(c);
  return size;
}

// Negative sizes must be refused before the casts, which would turn them into huge unsigned
// values. The product of two 32-bit sizes always fits in 64 bits.
std::uint64_t pixelCount(std::int64_t width, std::int64_t height) {
  if (width < 0 || height < 0) throw std::length_error("display packet: negative rectangle size");
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

// A template so that Writer and RawWriter produce the same field layout; its size must agree with
// channelsSize.
template <typename W>
void writeChannels(W& w, const std::vector<std::string>& channels) {
  w.raw(checkedCount(channels.size(), "channels"));
  for (const auto& c : channels) w.string(c);
}

template <typename W>
void writeRectangle(W& w, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  w.raw(x);
  w.raw(y);
  w.raw(width);
  w.raw(height);
}

// Reads a packet's fields, recording the first fault.
class Reader {
 public:
  // Keeps only the pointer, so the bytes must outlive the reader.
  Reader(const unsigned char* data, std::size_t size) : m_data(data), m_size(size) {}

  // An empty m_error means success, so the reasons given to fail must not be empty.
  bool failed() const { return !m_error.empty(); }
  const std::string& error() const { return m_error; }
  std::size_t remaining() const { return m_size - m_pos; }
  const unsigned char* here() const { return m_data + m_pos; }
  void fail(std::string reason) {
    if (m_error.empty()) m_error = std::move(reason);
  }

  // After a fault this returns zero and does not move, which lets callers read several fields in a
  // row and check failed() once at the end.
  template <typename T>
  T raw(const char* what) {
    T value{};
    if (failed()) return value;
    if (remaining() < sizeof value) {
      fail(boost::str(boost::format("packet ends inside %s") % what));
      return value;
    }
    // Copied rather than read through a cast pointer, because strings of varying length come
    // before the numbers and leave them unaligned.
    std::memcpy(&value, m_data + m_pos, sizeof value);
    m_pos += sizeof value;
    return value;
  }
  // Any byte but 0 is true, as other readers of the protocol take it.
  bool boolean(const char* what) { return raw<std::uint8_t>(what) != 0; }
  std::string string(const char* what) {
    if (failed()) return {};
    // The search stops at the packet's end. For "ab" and its NUL with 10 bytes left, length is 2
    // and m_pos advances by 3.
    const void* end = std::memchr(m_data + m_pos, 0, remaining());
    if (!end) {
      fail(boost::str(boost::format("unterminated string in %s") % what));
      return {};
    }
    const auto length = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - (m_data + m_pos));
    std::string text(reinterpret_cast<const char*>(m_data + m_pos), length);
    m_pos += length + 1;
    if (!isValidUtf8(text)) fail(boost::str(boost::format("%s is not valid UTF-8") % what));
    return text;
  }
  // Has no check of its own: size must not exceed remaining(), or the subtraction there would wrap
  // around. The callers pass remaining() itself.
  void skip(std::size_t size) { m_pos += size; }

 private:
  const unsigned char* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
  std::string m_error;
};

void readName(Reader& r, Packet& p, const char* what) {
  p.name = r.string(what);
  if (!r.failed() && p.name.empty()) r.fail(boost::str(boost::format("%s is empty") % what));
}

// The count is checked against zero, the configured limit and the bytes left before it is used for
// anything.
void readChannels(Reader& r, Packet& p, const Limits& limits) {
  const auto n = r.raw<std::int32_t>("channel count");
  if (r.failed()) return;
  if (n < 1) {
    r.fail(boost::str(boost::format("channel count %d is not positive") % n));
    return;
  }
  if (static_cast<std::uint32_t>(n) > limits.maxChannels) {
    r.fail(boost::str(boost::format("channel count %d exceeds the limit of %d") % n % limits.maxChannels));
    return;
  }
  // Every name takes at least its NUL: a count larger than the bytes left is a lie.
  if (static_cast<std::size_t>(n) > r.remaining()) {
    r.fail(boost::str(boost::format("channel count %d exceeds the packet's size") % n));
    return;
  }
  // Comes after the checks, so a false count in a short packet cannot cause a large allocation.
  p.channels.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n && !r.failed(); ++i) {
    p.channels.push_back(r.string("channel name"));
    if (!r.failed() && p.channels.back().empty())
      r.fail(boost::str(boost::format("channel %d has an empty name") % i));
  }
}

// Negative x and y pass here, as the image's size is not known yet; rectangleInside compares the
// position with the image.
void readRectangle(Reader& r, Packet& p, const Limits& limits) {
  p.x = r.raw<std::int32_t>("rectangle");
  p.y = r.raw<std::int32_t>("rectangle");
  p.width = r.raw<std::int32_t>("rectangle");
  p.height = r.raw<std::int32_t>("rectangle");
  if (r.failed()) return;
  // Zero is allowed and gives an empty rectangle, unlike the image size in CreateImage.
  if (p.width < 0 || p.height < 0) {
    r.fail(boost::str(boost::format("negative rectangle size %dx%d") % p.width % p.height));
    return;
  }
  // Both sides are widened before multiplying: 65536 x 65536 is 2^32, which does not fit in 32
  // bits.
  const std::uint64_t pixels = static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height);
  if (pixels > limits.maxImagePixels) {
    r.fail(boost::str(boost::format("rectangle of %d pixels exceeds the limit of %d") % pixels %
                      limits.maxImagePixels));
  }
}

// What an UpdateImage V2 or V3 packet starts with: grabFocus, the image
// name, its channels and the rectangle.
void readUpdateHeader(Reader& r, Packet& p, const Limits& limits) {
  p.grabFocus = r.boolean("grabFocus");
  readName(r, p, "image name");
  readChannels(r, p, limits);
  readRectangle(r, p, limits);
}

// The pixel data: `expected` floats, the bytes after them ignored; with
// expected 0 (V3) all whole floats that are left.
void readPixelData(Reader& r, Packet& p, std::uint64_t expected, bool exact) {
  if (r.failed()) return;
  // Rounds down, so one to three stray bytes at the end do not count as a float.
  const std::uint64_t floats = r.remaining() / 4;
  if (exact && floats < expected) {
    r.fail(boost::str(boost::format("pixel data holds %d floats where the rectangle needs %d") % floats %
                      expected));
    return;
  }
  // Points into the packet's bytes instead of copying them, so the Packet's pixels are usable only
  // while those bytes live. The address may not be aligned for float, since strings of varying
  // length precede it.
  p.pixelData = r.here();
  p.pixelFloatCount = static_cast<std::size_t>(exact ? expected : floats);
  r.skip(r.remaining());
}

// Bytes after the last field are ignored, as other readers of the protocol do.
void expectEnd(Reader& r, PacketType) { r.skip(r.remaining()); }

// Each case reads its fields in the order the matching append function writes them; a change to
// one needs the same change in the other. After a fault the Packet may be partly filled, and the
// caller has to look at r.failed().
void decodePayload(Reader& r, Packet& p, const Limits& limits) {
  switch (p.type) {
    case PacketType::OpenImage: {
      p.grabFocus = r.boolean("grabFocus");
      const std::string text = r.string("path");
      // "path:channelSelector"; the selector is what follows the last colon,
      // unless that colon is a drive letter's ("C:/x.exr", "d:\\x.exr").
      auto colon = text.rfind(':');
      // "C:/x.exr" has its last colon at 1 and stays whole, while "C:/x.exr:RGB" has it at 8 and
      // splits into "C:/x.exr" and "RGB". The size test guards the access to text[2].
      if (colon == 1 && text.size() > 2 && (text[2] == '/' || text[2] == '\\')) colon = std::string::npos;
      p.name = colon == std::string::npos ? text : text.substr(0, colon);
      p.channelSelector = colon == std::string::npos ? std::string() : text.substr(colon + 1);
      // Catches text such as ":RGB", where the split leaves nothing in front of the colon.
      if (!r.failed() && p.name.empty()) r.fail("path is empty");
      expectEnd(r, p.type);
      break;
    }
    case PacketType::OpenImageV2:
      p.grabFocus = r.boolean("grabFocus");
      readName(r, p, "path");
      // Unlike the path, the selector may be empty. It has its own string here, so colons in the
      // path need no interpretation.
      p.channelSelector = r.string("channel selector");
      expectEnd(r, p.type);
      break;
    case PacketType::ReloadImage:
      p.grabFocus = r.boolean("grabFocus");
      readName(r, p, "image name");
      expectEnd(r, p.type);
      break;
    case PacketType::CloseImage:
      readName(r, p, "image name");
      expectEnd(r, p.type);
      break;
    case PacketType::CreateImage: {
      p.grabFocus = r.boolean("grabFocus");
      readName(r, p, "image name");
      p.width = r.raw<std::int32_t>("image size");
      p.height = r.raw<std::int32_t>("image size");
      if (r.failed()) break;
      // An image must have at least one pixel, so zero is refused here.
      if (p.width < 1 || p.height < 1) {
        r.fail(boost::str(boost::format("image size %dx%d is not positive") % p.width % p.height));
        break;
      }
      const std::uint64_t pixels = static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height);
      if (pixels > limits.maxImagePixels) {
        r.fail(boost::str(boost::format("image of %d pixels exceeds the limit of %d") % pixels %
                          limits.maxImagePixels));
        break;
      }
      readChannels(r, p, limits);
      if (!r.failed()) {
        // Compares each name with the ones before it: for "R", "G", "R" the match is found at i =
        // 2, j = 0. The break leaves just the inner loop; the outer one stops through r.failed().
        // The work grows with the square of the channel count, which readChannels has limited.
        for (std::size_t i = 0; i < p.channels.size() && !r.failed(); ++i) {
          for (std::size_t j = 0; j < i; ++j) {
            if (p.channels[i] == p.channels[j]) {
              r.fail(boost::str(boost::format("channel name \"%s\" appears twice") % p.channels[i]));
              break;
            }
          }
        }
      }
      expectEnd(r, p.type);
      break;
    }
    case PacketType::UpdateImage: {
      p.grabFocus = r.boolean("grabFocus");
      readName(r, p, "image name");
      // This packet type carries a single channel name with no count in front, so readChannels
      // does not fit.
      std::string channel = r.string("channel name");
      if (!r.failed() && channel.empty()) r.fail("channel name is empty");
      p.channels.push_back(std::move(channel));
      readRectangle(r, p, limits);
      // After a failed rectangle this product may be meaningless, which does no harm because
      // readPixelData returns before using it.
      readPixelData(r, p, static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height), true);
      // Describes the single plane in the same terms as V3, so users of a Packet can handle the
      // three update types alike: the plane starts at float 0 and steps by 1.
      p.offsets.assign(1, 0);
      p.strides.assign(1, 1);
      break;
    }
    case PacketType::UpdateImageV2: {
      readUpdateHeader(r, p, limits);
      const std::uint64_t pixels = static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height);
      readPixelData(r, p, pixels * p.channels.size(), true);
      p.offsets.resize(p.channels.size());
      p.strides.assign(p.channels.size(), 1);
      // The planes follow one another in channel order. A 4x2 rectangle with 3 channels needs 24
      // floats, and its offsets are 0, 8 and 16.
      for (std::size_t c = 0; c < p.channels.size(); ++c)
        p.offsets[c] = static_cast<std::int64_t>(c * pixels);
      break;
    }
    case PacketType::UpdateImageV3: {
      readUpdateHeader(r, p, limits);
      if (r.failed()) break;
      const std::size_t n = p.channels.size();
      // Each channel needs 8 bytes of offset and 8 of stride. Checked before the vectors are
      // resized, and by division so that no product can overflow.
      if (r.remaining() / 16 < n) {
        r.fail("packet ends inside the channel offsets and strides");
        break;
      }
      p.offsets.resize(n);
      p.strides.resize(n);
      // All offsets come first and then all strides; they are not stored in pairs.
      for (auto& o : p.offsets) o = r.raw<std::int64_t>("channel offsets");
      for (auto& s : p.strides) s = r.raw<std::int64_t>("channel strides");
      // The packet has no float count, so what is left defines it; the loop below then checks that
      // each channel stays inside it.
      readPixelData(r, p, 0, false);
      if (r.failed()) break;
      const auto pixels = static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height);
      const auto floats = static_cast<std::uint64_t>(p.pixelFloatCount);
      for (std::size_t c = 0; c < n; ++c) {
        const std::int64_t offset = p.offsets[c];
        const std::int64_t stride = p.strides[c];
        if (offset < 0 || stride < 0) {
          r.fail(boost::str(boost::format("channel %d has a negative offset or stride") % c));
          break;
        }
        // An empty rectangle reads no pixels, so a non-negative offset is valid even when there
        // are no floats at all.
        if (pixels == 0) continue;
        // offset + (pixels - 1) × stride < floats, without overflow.
        const auto o = static_cast<std::uint64_t>(offset);
        const auto s = static_cast<std::uint64_t>(stride);
        // Take 4 pixels, offset 1 and stride 3: the last float read has index 10. With 11 floats,
        // (11 - 1 - 1) / 3 = 3 steps fit and 3 are needed; with 10 floats only 2 fit and the
        // packet is refused. Testing o first keeps floats - 1 - o from wrapping. Stride 0 repeats
        // one float for each pixel and must not reach the division.
        if (o >= floats || (s && (pixels - 1) > (floats - 1 - o) / s)) {
          r.fail(boost::str(
              boost::format("pixel data of %d floats is too short for channel %d (offset %d, stride %d)") %
              floats % c % offset % stride));
          break;
        }
      }
      break;
    }
    case PacketType::VectorGraphics:
      p.grabFocus = r.boolean("grabFocus");
      readName(r, p, "image name");
      // The drawing commands are not used; they are skipped whole.
      if (!r.failed()) r.skip(r.remaining());
      break;
  }
}

}  // namespace

// Values outside the enumerators give "unknown". The results are string literals and must not be
// freed.
const char* packetTypeName(PacketType type) {
  switch (type) {
    case PacketType::OpenImage:
      return "OpenImage";
    case PacketType::ReloadImage:
      return "ReloadImage";
    case PacketType::CloseImage:
      return "CloseImage";
    case PacketType::UpdateImage:
      return "UpdateImage";
    case PacketType::CreateImage:
      return "CreateImage";
    case PacketType::UpdateImageV2:
      return "UpdateImageV2";
    case PacketType::UpdateImageV3:
      return "UpdateImageV3";
    case PacketType::OpenImageV2:
      return "OpenImageV2";
    case PacketType::VectorGraphics:
      return "VectorGraphics";
  }
  return "unknown";
}

// The 1 in the size is the grabFocus byte, here and in the other functions that write one.
void appendOpenImage(Buffer& out, bool grabFocus, std::string_view pathAndChannelSelector) {
  Writer w(out, PacketType::OpenImage, 1 + stringSize(pathAndChannelSelector));
  w.boolean(grabFocus);
  w.string(pathAndChannelSelector);
}

void appendReloadImage(Buffer& out, bool grabFocus, std::string_view name) {
  Writer w(out, PacketType::ReloadImage, 1 + stringSize(name));
  w.boolean(grabFocus);
  w.string(name);
}

// The only packet type without a grabFocus byte, so its payload is just the name.
void appendCloseImage(Buffer& out, std::string_view name) {
  Writer w(out, PacketType::CloseImage, stringSize(name));
  w.string(name);
}

void appendUpdateImage(Buffer& out, bool grabFocus, std::string_view name, std::string_view channel,
                       std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                       const float* data) {
  // Throws on a negative size before Writer has put a header into the buffer.
  const std::uint64_t floats = pixelCount(width, height);
  // The 16 is the rectangle's four 32-bit integers, and each pixel is one 4-byte float.
  Writer w(out, PacketType::UpdateImage, 1 + stringSize(name) + stringSize(channel) + 16 + 4 * floats);
  w.boolean(grabFocus);
  w.string(name);
  w.string(channel);
  writeRectangle(w, x, y, width, height);
  w.bytes(data, static_cast<std::size_t>(4 * floats));
}

// The 8 in the size is width and height; there is no position, as this describes a whole image.
void appendCreateImage(Buffer& out, bool grabFocus, std::string_view name, std::int32_t width,
                       std::int32_t height, const std::vector<std::string>& channels) {
  Writer w(out, PacketType::CreateImage, 1 + stringSize(name) + 8 + channelsSize(channels));
  w.boolean(grabFocus);
  w.string(name);
  w.raw(width);
  w.raw(height);
  writeChannels(w, channels);
}

// planarData must hold one full width x height plane per channel, in the order of channels,
// because the packet carries no offsets and the reader derives them from that order.
void appendUpdateImageV2(Buffer& out, bool grabFocus, std::string_view name,
                         const std::vector<std::string>& channels, std::int32_t x, std::int32_t y,
                         std::int32_t width, std::int32_t height, const float* planarData) {
  const std::uint64_t floats = pixelCount(width, height) * channels.size();
  Writer w(out, PacketType::UpdateImageV2, 1 + stringSize(name) + channelsSize(channels) + 16 + 4 * floats);
  w.boolean(grabFocus);
  w.string(name);
  writeChannels(w, channels);
  writeRectangle(w, x, y, width, height);
  w.bytes(planarData, static_cast<std::size_t>(4 * floats));
}

// offsets and strides need one entry per channel and count floats, not bytes. The last pixel of
// each channel must lie within floatCount, or decodePayload refuses the packet.
void appendUpdateImageV3(Buffer& out, bool grabFocus, std::string_view name,
                         const std::vector<std::string>& channels, std::int32_t x, std::int32_t y,
                         std::int32_t width, std::int32_t height, const std::int64_t* offsets,
                         const std::int64_t* strides, const float* data, std::size_t floatCount) {
  // Called only for its exception on negative sizes; the amount of data comes from floatCount, not
  // from the rectangle.
  pixelCount(width, height);
  const std::uint64_t n = channels.size();
  Writer w(out, PacketType::UpdateImageV3,
           1 + stringSize(name) + channelsSize(channels) + 16 + 16 * n +
               4 * static_cast<std::uint64_t>(floatCount));
  w.boolean(grabFocus);
  w.string(name);
  writeChannels(w, channels);
  writeRectangle(w, x, y, width, height);
  w.bytes(offsets, static_cast<std::size_t>(8 * n));
  w.bytes(strides, static_cast<std::size_t>(8 * n));
  w.bytes(data, 4 * floatCount);
}

// The exact size of the whole packet, header included, which is the room
// writeUpdateImageV3Interleaved needs at its target. For name "a", channel "R" and 2x1 pixels the
// part after the header is 1 + 2 + 6 + 16 + 16 + 8 = 49 bytes.
std::uint64_t updateImageV3InterleavedSize(std::string_view name, const std::vector<std::string>& channels,
                                           std::int64_t width, std::int64_t height) {
  const std::uint64_t n = channels.size();
  return headerSize + 1 + stringSize(name) + channelsSize(channels) + 16 + 16 * n +
         4 * pixelCount(width, height) * n;
}

namespace {

// Writer's fields into memory that has room for the whole packet.
class RawWriter {
 public:
  // Takes the full packet size, where Writer takes the payload size alone. The caller must provide
  // that many bytes at out, since the later writes advance without a bound.
  RawWriter(unsigned char* out, PacketType type, std::uint64_t total) : m_out(out) {
    if (total > maxPacketLength) {
      throw std::length_error(
          boost::str(boost::format("display packet %s of %d bytes exceeds the protocol's 4 GiB limit") %
                     packetTypeName(type) % total));
    }
    raw(static_cast<std::uint32_t>(total));
    *m_out++ = static_cast<unsigned char>(type);
  }

  template <typename T>
  void raw(T value) {
    bytes(&value, sizeof value);
  }
  void boolean(bool value) { *m_out++ = value ? 1 : 0; }
  void string(std::string_view text) {
    bytes(text.data(), text.size());
    *m_out++ = 0;
  }
  void bytes(const void* data, std::size_t size) {
    // An empty string_view may have a null data pointer, which memcpy does not permit even for
    // zero bytes.
    if (size) std::memcpy(m_out, data, size);
    m_out += size;
  }

 private:
  unsigned char* m_out;
};

// Shared by the appending and the in-place function, so both give the same bytes. The amount
// written must match updateImageV3InterleavedSize.
template <typename W>
void writeInterleavedPayload(W& w, bool grabFocus, std::string_view name,
                             const std::vector<std::string>& channels, std::int32_t x, std::int32_t y,
                             std::int32_t width, std::int32_t height, const float* firstPixel,
                             std::size_t rowStride) {
  const std::uint64_t n = channels.size();
  w.boolean(grabFocus);
  w.string(name);
  writeChannels(w, channels);
  writeRectangle(w, x, y, width, height);
  // Channel c of the first pixel is float c, and the next pixel is n floats on. For three channels
  // the offsets are 0, 1, 2 and the strides 3, 3, 3.
  for (std::uint64_t c = 0; c < n; ++c) w.raw(static_cast<std::int64_t>(c));
  for (std::uint64_t c = 0; c < n; ++c) w.raw(static_cast<std::int64_t>(n));
  const std::size_t rowFloats = static_cast<std::size_t>(width) * static_cast<std::size_t>(n);
  // rowStride is the distance in floats between row starts. Rows without gaps go out in one copy;
  // otherwise only the used part of each is sent. With width 4, 3 channels and rowStride 16, 12
  // floats are copied per row and 4 are left out, so the packet's pixels are always dense.
  if (rowFloats == rowStride) {
    w.bytes(firstPixel, 4 * rowFloats * static_cast<std::size_t>(height));
  } else {
    for (std::int32_t row = 0; row < height; ++row) {
      w.bytes(firstPixel + static_cast<std::size_t>(row) * rowStride, 4 * rowFloats);
    }
  }
}

}  // namespace

void appendUpdateImageV3Interleaved(Buffer& out, bool grabFocus, std::string_view name,
                                    const std::vector<std::string>& channels, std::int32_t x, std::int32_t y,
                                    std::int32_t width, std::int32_t height, const float* firstPixel,
                                    std::size_t rowStride) {
  const std::uint64_t total = updateImageV3InterleavedSize(name, channels, width, height);
  // Writer adds the header size again, so it is taken off here.
  Writer w(out, PacketType::UpdateImageV3, total - headerSize);
  writeInterleavedPayload(w, grabFocus, name, channels, x, y, width, height, firstPixel, rowStride);
}

void writeUpdateImageV3Interleaved(unsigned char* out, bool grabFocus, std::string_view name,
                                   const std::vector<std::string>& channels, std::int32_t x, std::int32_t y,
                                   std::int32_t width, std::int32_t height, const float* firstPixel,
                                   std::size_t rowStride) {
  const std::uint64_t total = updateImageV3InterleavedSize(name, channels, width, height);
  RawWriter w(out, PacketType::UpdateImageV3, total);
  writeInterleavedPayload(w, grabFocus, name, channels, x, y, width, height, firstPixel, rowStride);
}

void appendOpenImageV2(Buffer& out, bool grabFocus, std::string_view path, std::string_view channelSelector) {
  Writer w(out, PacketType::OpenImageV2, 1 + stringSize(path) + stringSize(channelSelector));
  w.boolean(grabFocus);
  w.string(path);
  w.string(channelSelector);
}

// The commands are copied as they are, with no count or terminator; the packet's length alone
// tells where they end.
void appendVectorGraphics(Buffer& out, bool grabFocus, std::string_view name, const unsigned char* commands,
                          std::size_t size) {
  Writer w(out, PacketType::VectorGraphics, 1 + stringSize(name) + size);
  w.boolean(grabFocus);
  w.string(name);
  w.bytes(commands, size);
}

// Needs four readable bytes at lengthBytes. length is overwritten even when the result is false,
// so callers must not rely on it then.
bool readPacketLength(const unsigned char* lengthBytes, const Limits& limits, std::uint32_t& length,
                      std::string& reason) {
  std::memcpy(&length, lengthBytes, sizeof length);
  // Later code subtracts headerSize from the length, which would wrap around for a smaller value.
  if (length < headerSize) {
    reason = boost::str(boost::format("packet length %d is shorter than a packet header") % length);
    return false;
  }
  if (length > limits.maxPacketBytes) {
    reason = boost::str(boost::format("packet length %d exceeds the limit of %d bytes") % length %
                        limits.maxPacketBytes);
    return false;
  }
  return true;
}

// Taking the minimum means that a limit for one type can never raise the general one. Types not
// named here fall under the small-packet limit.
std::uint64_t maxPacketBytesOf(PacketType type, const Limits& limits) {
  switch (type) {
    case PacketType::UpdateImage:
    case PacketType::UpdateImageV2:
    case PacketType::UpdateImageV3:
      return limits.maxPacketBytes;
    case PacketType::VectorGraphics:
      return std::min(limits.maxVectorGraphicsBytes, limits.maxPacketBytes);
    default:
      return std::min(limits.maxSmallPacketBytes, limits.maxPacketBytes);
  }
}

// Judges a packet by its header alone, so that a length too great for its type is refused before
// memory is provided for the payload.
bool readPacketHeader(const unsigned char* header, const Limits& limits, std::uint32_t& length,
                      PacketType& type, std::string& reason) {
  if (!readPacketLength(header, limits, length, reason)) return false;
  // VectorGraphics serves as the highest known type value, here and in decodePacket; a new type
  // with a higher value needs both tests changed.
  if (header[4] > static_cast<unsigned char>(PacketType::VectorGraphics)) {
    reason = boost::str(boost::format("unknown packet type %d") % unsigned(header[4]));
    return false;
  }
  type = static_cast<PacketType>(header[4]);
  const std::uint64_t bound = maxPacketBytesOf(type, limits);
  if (length > bound) {
    reason = boost::str(boost::format("%s of %d bytes exceeds the limit of %d bytes for its type") %
                        packetTypeName(type) % length % bound);
    return false;
  }
  return true;
}

// bytes must hold exactly one packet. The Packet is meaningful only when the result is true, and
// its pixel data points into bytes.
bool decodePacket(const unsigned char* bytes, std::size_t size, const Limits& limits, Packet& packet,
                  std::string& reason) {
  if (size < headerSize) {
    reason = boost::str(boost::format("packet of %d bytes is shorter than a packet header") % size);
    return false;
  }
  std::uint32_t length = 0;
  if (!readPacketLength(bytes, limits, length, reason)) return false;
  if (length != size) {
    reason =
        boost::str(boost::format("packet length field says %d bytes but the packet has %d") % length % size);
    return false;
  }
  const unsigned char type = bytes[4];
  if (type > static_cast<unsigned char>(PacketType::VectorGraphics)) {
    reason = boost::str(boost::format("unknown packet type %d") % unsigned(type));
    return false;
  }
  // Clears what an earlier decode left in a reused Packet. Faults found above this point leave the
  // caller's Packet unchanged.
  packet = Packet();
  packet.type = static_cast<PacketType>(type);
  Reader r(bytes + headerSize, size - headerSize);
  decodePayload(r, packet, limits);
  if (r.failed()) {
    reason = boost::str(boost::format("%s: %s") % packetTypeName(packet.type) % r.error());
    return false;
  }
  return true;
}

bool rectangleInside(const Packet& packet, std::int64_t imageWidth, std::int64_t imageHeight,
                     std::string& reason) {
  // Widened to 64 bits so that x + w cannot overflow, as 2147483647 + 1 would in 32. An empty
  // rectangle exactly at the right or bottom edge counts as inside.
  const std::int64_t x = packet.x, y = packet.y, w = packet.width, h = packet.height;
  if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > imageWidth || y + h > imageHeight) {
    reason =
        boost::str(boost::format("%s: rectangle %dx%d at (%d, %d) lies outside the image \"%s\" of %dx%d") %
                   packetTypeName(packet.type) % w % h % x % y % packet.name % imageWidth % imageHeight);
    return false;
  }
  return true;
}

// Decodes each sequence to its code point and then checks the value, because well-formed bit
// patterns can still encode forbidden values. Empty text is valid.
bool isValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t code;
    // The lead byte's high bits give the number of bytes that follow, and its low bits are the top
    // of the code point.
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      // A continuation byte with no lead byte, or a lead byte from 0xF8 up.
      return false;
    }
    // n - i includes the lead byte, so more than extra bytes must be left; this keeps the loop
    // below inside the text.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each following byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    static const std::uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
    // C0 AF, for instance, decodes to 0x2F, below the 0x80 that a two-byte form must reach, and is
    // refused as overlong.
    if (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// At least one byte, because mmap refuses a length of zero.
PacketBlock::PacketBlock(std::size_t capacity) : m_capacity(std::max<std::size_t>(capacity, 1)) {
  // Mapped, not allocated: the pages are the kernel's zero pages until written,
  // so a block costs what has been read into it, and growing it moves no bytes.
  void* p = mmap(nullptr, m_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  m_data = static_cast<unsigned char*>(p);
}

PacketBlock::~PacketBlock() { munmap(m_data, m_capacity); }

// The mapping may move, so pointers into the block become invalid. space() grows only a dedicated
// block, whose packet is unfinished and has not been handed out. If mremap fails, the old mapping
// and capacity stay in force.
void PacketBlock::grow(std::size_t capacity) {
  if (capacity <= m_capacity) return;
  void* p = mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  m_data = static_cast<unsigned char*>(p);
  m_capacity = capacity;
}

// The lock covers only the spare list; a new chunk is mapped after it is released.
PacketBlockPtr PacketStream::newChunk() {
  {
    std::lock_guard<std::mutex> lock(m_spareMutex);
    if (!m_spare.empty()) {
      PacketBlockPtr chunk = std::move(m_spare.back());
      m_spare.pop_back();
      return chunk;
    }
  }
  return std::make_shared<PacketBlock>(chunkBytes);
}

void PacketStream::recycle(PacketBlockPtr block) {
  // Blocks made for a single large packet have other sizes and are not kept.
  if (!block || block->capacity() != chunkBytes) return;
  // Only a chunk nothing else holds; a few are kept, the rest let go. Every holder lets its
  // copy go here, under the lock, so that whatever it read of the chunk happens before the
  // chunk is read into again (the count alone orders nothing).
  std::lock_guard<std::mutex> lock(m_spareMutex);
  if (block.use_count() == 1 && m_spare.size() < m_spareLimit) m_spare.push_back(std::move(block));
  // The parameter would otherwise live until after the lock guard is gone and drop its share
  // outside the mutex.
  block.reset();
}

void PacketStream::keepSpares(std::size_t bytes) {
  // Declared before the lock so that it is destroyed after the unlock: the surplus chunks are then
  // unmapped without holding up other threads.
  std::vector<PacketBlockPtr> surplus;
  std::lock_guard<std::mutex> lock(m_spareMutex);
  m_spareLimit = std::max<std::size_t>(bytes / chunkBytes, 2);
  while (m_spare.size() > m_spareLimit) {
    surplus.push_back(std::move(m_spare.back()));
    m_spare.pop_back();
  }
}

// Returns where the next read should go and how much to ask for. It may move or enlarge the
// current block, so a Space from an earlier call must not be used afterwards.
PacketStream::Space PacketStream::space(std::size_t most) {
  if (most == 0) return {};
  const std::size_t pending = m_end - m_begin;
  // Carries only the unfinished packet over to the new block. Finished packets stay where they
  // are, and their shared pointers keep the old block alive and out of the spare list.
  auto moveTo = [&](PacketBlockPtr block) {
    if (pending) std::memcpy(block->data(), m_block->data() + m_begin, pending);
    PacketBlockPtr old = std::exchange(m_block, std::move(block));
    recycle(std::move(old));
    m_begin = 0;
    m_end = pending;
  };
  if (!m_block) {
    m_block = newChunk();
    m_begin = m_end = 0;
    m_dedicated = false;
  }
  std::size_t goal;
  if (m_length) {
    if (m_length > chunkBytes) {
      if (!m_dedicated) {
        // Starts small even if the header announces a huge packet, and grows as bytes really
        // arrive: for a packet of ten chunks the block goes from 1 to 2, 4, 8 and then 10 chunks.
        // Doubling pending ensures free space behind the copied bytes.
        moveTo(std::make_shared<PacketBlock>(
            std::min<std::size_t>(m_length, std::max(chunkBytes, 2 * pending))));
        m_dedicated = true;
      } else if (m_end == m_block->capacity()) {
        m_block->grow(std::min<std::size_t>(m_length, 2 * m_block->capacity()));
      }
    } else if (m_block->capacity() - m_begin < m_length) {
      // The packet must lie in one piece, and the rest of this chunk is too short for it.
      moveTo(newChunk());
    }
    goal = m_length - pending;
  } else {
    // Between packets, or inside a header: read packets of the size seen
    // last, so that the next packet's start is seldom cut off at a chunk's
    // end. After a packet too large for a chunk, only a header, so that the
    // next large one lands in its own block almost whole.
    goal = m_predicted > chunkBytes ? headerSize - pending : std::max<std::size_t>(m_predicted, 64u << 10);
    // The rest of the header must fit in any case. With nothing pending, changing chunks copies no
    // bytes, so it is also done when the wanted read would be cut short; the cap at chunkBytes
    // keeps a fresh chunk from being judged too small.
    const std::size_t room = m_block->capacity() - m_end;
    if (room < headerSize - pending || (pending == 0 && room < std::min(goal, chunkBytes)))
      moveTo(newChunk());
  }
  // In a chunk, also as many more packets of the size seen last as fit: reads
  // of several packets each, that still end where a packet ends when sizes repeat.
  const std::size_t room = m_block->capacity() - m_end;
  // With 40 bytes missing from the current packet, m_predicted 100 and room 350, three more
  // packets fit and goal becomes 340.
  if (!m_dedicated && m_predicted <= chunkBytes && goal < room)
    goal += (room - goal) / m_predicted * m_predicted;
  const std::size_t size = std::min({goal, room, most});
  return {m_block->data() + m_end, size};
}

// Call after n bytes have been stored at the address from space(), with n no larger than the size
// given there. One call may finish several packets or none.
bool PacketStream::received(std::size_t n, std::string& reason) {
  m_end += n;
  while (m_block) {
    const std::size_t pending = m_end - m_begin;
    // m_length is zero until the current packet's header has been accepted; space() relies on this
    // too.
    if (!m_length) {
      if (pending < headerSize) break;
      if (!readPacketHeader(m_block->data() + m_begin, m_limits, m_length, m_type, reason)) {
        // readPacketHeader may have stored the refused length. m_begin stays at the bad header, so
        // the stream cannot go on past it and a further call fails again.
        m_length = 0;
        return false;
      }
    }
    if (pending < m_length) break;
    // The entry holds a share of the block, which keeps the packet's bytes valid after the stream
    // has moved on.
    m_whole.push_back({m_block, m_block->data() + m_begin, m_length});
    m_predicted = m_length;
    m_begin += m_length;
    m_length = 0;
    // Giving up the block also ends the loop, and the next call of space() starts with a chunk
    // again.
    if (m_dedicated) {
      // Its block held that packet alone; it goes with it.
      m_block.reset();
      m_begin = m_end = 0;
      m_dedicated = false;
    }
  }
  return true;
}

}  // namespace DisplayProtocol
}  // namespace WZCoreImage
