/*
 * Decides whether an address belongs to a configured network or is plain loopback, and makes
 * access tokens. Network::parse turns text into an address and a prefix length, and contains
 * compares that many leading bits. Both sides are first brought to the same byte form, so an IPv4
 * client seen through an IPv6 socket still matches an IPv4 network.
 */
#include "NetworkAccess.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace wzdisplay {

namespace {

// The address as bytes, IPv4-mapped IPv6 addresses as their IPv4 form.
std::vector<unsigned char> addressBytes(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    const auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_bytes();
    return {b.begin(), b.end()};
  }
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = address.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

}  // namespace

// Without a slash the prefix is the full length, so the network is that single address. Bits
// beyond the prefix are kept as written, and text shows them.
Network Network::parse(const std::string& cidr) {
  const auto slash = cidr.find('/');
  boost::system::error_code ec;
  Network network;
  network.m_address = boost::asio::ip::make_address(cidr.substr(0, slash), ec);
  if (ec) throw std::invalid_argument("\"" + cidr + "\" is not an address or network (like 10.0.0.0/8)");
  const unsigned bits = network.m_address.is_v4() ? 32 : 128;
  network.m_prefix = bits;
  if (slash != std::string::npos) {
    const std::string prefix = cidr.substr(slash + 1);
    // The length and digit tests come first, so stoul gets one to three digits and cannot throw.
    if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(prefix) > bits) {
      throw std::invalid_argument("\"" + cidr + "\" has a bad prefix length");
    }
    network.m_prefix = static_cast<unsigned>(std::stoul(prefix));
  }
  return network;
}

bool Network::contains(const boost::asio::ip::address& address) const {
  const auto mine = addressBytes(m_address);
  const auto theirs = addressBytes(address);
  // IPv4 and IPv6 never match each other, not even with a prefix of 0.
  if (mine.size() != theirs.size()) return false;
  unsigned bits = m_prefix;
  for (std::size_t i = 0; i < mine.size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // Keeps the top bits of the byte. For /20 the first two bytes use 0xFF, and the third takes 4
    // bits: 0xFF00 >> 4 ends in 0xF0.
    const auto mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((mine[i] & mask) != (theirs[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::string Network::text() const { return m_address.to_string() + "/" + std::to_string(m_prefix); }

bool isPlainLoopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4() == boost::asio::ip::address_v4::loopback();
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// getrandom may be interrupted or return less than asked, so it is repeated until all 32 bytes are
// filled; other errors throw. The token has 64 characters, high half of each byte first: 0x3f
// gives "3f".
std::string generateToken() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

}  // namespace wzdisplay
