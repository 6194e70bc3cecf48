/*
 * Decides whether a peer's address lies in a configured network, and makes random access tokens.
 * Network::parse brings each spelling of a network to one stored form, IPv4 where it can, and
 * contains brings the peer to the same form before comparing, so both must treat IPv4-mapped
 * addresses and scope ids alike.
 */
#include "NetworkAccess.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace wzdisplay {

namespace ip = boost::asio::ip;

namespace {

// IPv4-mapped IPv6 addresses as their IPv4 form.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

Network Network::parse(const std::string& cidr) {
  const std::string notOne = "\"" + cidr + "\" is not an address or network (like 10.0.0.0/8)";
  const auto slash = cidr.find('/');
  boost::system::error_code ec;
  // Without a slash, substr gets npos as its length and takes the whole text.
  const ip::address address = ip::make_address(cidr.substr(0, slash), ec);
  if (ec) throw std::invalid_argument(notOne);
  std::string withPrefix = cidr;
  if (slash == std::string::npos) {
    withPrefix += address.is_v4() ? "/32" : "/128";
  } else if (cidr.size() - slash - 1 > 3) {
    // Longer than any prefix; Asio's own reading of it would overflow.
    throw std::invalid_argument("\"" + cidr + "\" has a bad prefix length");
  }
  Network network;
  if (address.is_v4()) {
    // A bad prefix is left in ec here and in the IPv6 branch, and thrown for both at the end.
    network.m_v4 = ip::make_network_v4(withPrefix, ec);
  } else {
    const ip::network_v6 scoped = ip::make_network_v6(withPrefix, ec);
    // A scope id is not part of what a network covers.
    network.m_v6 = ip::network_v6(ip::address_v6(scoped.address().to_bytes()), scoped.prefix_length());
    const unsigned prefix = network.m_v6.prefix_length();
    if (!ec && network.m_v6.address().is_v4_mapped()) {
      // Below 96 bits the network is not the IPv4 one it looks like but a
      // wide part of IPv6 space ("::ffff:10.0.0.0/8" is ::/8, every IPv4
      // address among it): refused rather than guessed at.
      if (prefix < 96) {
        throw std::invalid_argument("\"" + cidr + "\" is IPv4-mapped: give a prefix of 96 or more (::ffff:" +
                                    "10.0.0.0/104 is 10.0.0.0/8), or the IPv4 network itself");
      }
      // The first 96 bits are the mapping itself, so a prefix of 104 leaves 8 for the IPv4
      // network. With m_v4 set, contains and text no longer use m_v6.
      network.m_v4 = ip::network_v4(ip::make_address_v4(ip::v4_mapped, network.m_v6.address()),
                                    static_cast<unsigned short>(prefix - 96));
    }
  }
  if (ec) throw std::invalid_argument("\"" + cidr + "\" has a bad prefix length");
  return network;
}

bool Network::contains(const ip::address& address) const {
  const ip::address peer = unmapped(address);
  if (m_v4) {
    return peer.is_v4() &&
           ip::network_v4(peer.to_v4(), m_v4->prefix_length()).canonical() == m_v4->canonical();
  }
  // An IPv4 peer is compared in its mapped form, so a wide IPv6 network such as ::/0 covers IPv4
  // clients too.
  const ip::address_v6 peer6 = peer.is_v4() ? ip::make_address_v6(ip::v4_mapped, peer.to_v4()) : peer.to_v6();
  // Rebuilt from its bytes to drop the scope id, which would otherwise make a link-local peer
  // differ from the stored network.
  const ip::address_v6 bare(peer6.to_bytes());
  return ip::network_v6(bare, m_v6.prefix_length()).canonical() == m_v6.canonical();
}

std::string Network::text() const {
  return m_v4 ? m_v4->canonical().to_string() : m_v6.canonical().to_string();
}

bool isPlainLoopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4() == boost::asio::ip::address_v4::loopback();
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::string generateToken() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is called
  // until all 32 are filled. Any other error throws, so no token is made from a partly filled
  // array.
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
    // High half first: the byte 0xa3 gives "a3", and 32 bytes give 64 characters.
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

}  // namespace wzdisplay
