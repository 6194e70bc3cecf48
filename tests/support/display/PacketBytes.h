// Builds protocol packets byte by byte, independently of the encoder, so that
// tests can state what is on the wire and make malformed packets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wzdisplaytest {

class PacketBytes {
 public:
  explicit PacketBytes(std::uint8_t type) : m_bytes{0, 0, 0, 0, type} {}

  PacketBytes& u8(std::uint8_t v) {
    m_bytes.push_back(v);
    return *this;
  }
  PacketBytes& i32(std::int32_t v) { return raw(&v, 4); }
  PacketBytes& i64(std::int64_t v) { return raw(&v, 8); }
  PacketBytes& f32(float v) { return raw(&v, 4); }
  // The text and its NUL.
  PacketBytes& str(const std::string& text) {
    raw(text.data(), text.size());
    return u8(0);
  }
  PacketBytes& raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    m_bytes.insert(m_bytes.end(), p, p + size);
    return *this;
  }
  // The bytes with the true length in front, unless a length is forced.
  std::vector<unsigned char> bytes(std::int64_t forcedLength = -1) const {
    std::vector<unsigned char> out = m_bytes;
    const auto length =
        static_cast<std::uint32_t>(forcedLength >= 0 ? forcedLength : static_cast<std::int64_t>(out.size()));
    std::memcpy(out.data(), &length, 4);
    return out;
  }

 private:
  std::vector<unsigned char> m_bytes;
};

}  // namespace wzdisplaytest
