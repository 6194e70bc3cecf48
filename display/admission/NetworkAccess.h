// Who may connect: the loopback rule, allowed networks and the access token.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <optional>
#include <string>
#include <vector>

namespace wzdisplay {

// An address with a prefix length, "192.168.1.0/24" or "fd00::/8"; an
// address alone is a network of one. An IPv4-mapped IPv6 network is the IPv4
// network it maps, its prefix counted from bit 96 ("::ffff:10.0.0.0/104" is
// 10.0.0.0/8; a prefix below 96 is refused), and an IPv4 client that arrives as an IPv4-mapped IPv6 address
// is matched as the IPv4 address it is, so that either spelling of a network
// admits the same clients.
class Network {
 public:
  // Throws std::invalid_argument for a text that is not one.
  static Network parse(const std::string& cidr);
  bool contains(const boost::asio::ip::address& address) const;
  std::string text() const;

 private:
  std::optional<boost::asio::ip::network_v4> m_v4;
  boost::asio::ip::network_v6 m_v6;  // when m_v4 is empty
};

// Only 127.0.0.1 and ::1 count as loopback here: binding to anything else,
// other 127/8 addresses included, is an explicit choice to listen wider.
bool isPlainLoopback(const boost::asio::ip::address& address);

// 32 random bytes from the kernel's CSPRNG, as hex.
std::string generateToken();

}  // namespace wzdisplay
