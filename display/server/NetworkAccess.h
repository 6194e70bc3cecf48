// Who may connect: the loopback rule, allowed networks and the access token.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <vector>

namespace wzdisplay {

// An address with a prefix length, "192.168.1.0/24" or "fd00::/8".
class Network {
 public:
  // Throws std::invalid_argument for a text that is not one.
  static Network parse(const std::string& cidr);
  bool contains(const boost::asio::ip::address& address) const;
  std::string text() const;

 private:
  boost::asio::ip::address m_address;
  unsigned m_prefix = 0;
};

// Only 127.0.0.1 and ::1 count as loopback here: binding to anything else,
// other 127/8 addresses included, is an explicit choice to listen wider.
bool isPlainLoopback(const boost::asio::ip::address& address);

// 32 random bytes from the kernel's CSPRNG, as hex.
std::string generateToken();

}  // namespace wzdisplay
