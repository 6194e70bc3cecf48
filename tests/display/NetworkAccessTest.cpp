// Allowed networks: CIDR texts read by Boost.Asio, IPv4-mapped IPv6 networks
// and peers matched as the IPv4 they are, and the loopback rule.
#include <gtest/gtest.h>

#include <stdexcept>

#include "NetworkAccess.h"

namespace ip = boost::asio::ip;

TEST(NetworkAccess, NetworksContainTheirAddressesWhicheverWayTheyAreSpelled) {
  const struct {
    const char* network;
    const char* address;
    bool contained;
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.9/24", "192.168.1.200", true},  // host bits are ignored
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3", "10.1.2.3", true},  // an address alone is a network of one
      {"10.1.2.3", "10.1.2.4", false},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"10.0.0.0/8", "::ffff:10.9.8.7", true},  // an IPv4 peer arriving as IPv4-mapped IPv6
      {"10.0.0.0/8", "::ffff:11.9.8.7", false},
      // IPv4-mapped networks: the prefix counts from the mapped address's 96 bits.
      {"::ffff:10.0.0.0/104", "10.20.30.40", true},
      {"::ffff:10.0.0.0/104", "11.20.30.40", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.1.1", true},
      {"::ffff:192.168.1.0/120", "192.168.1.5", true},
      {"::ffff:192.168.1.0/120", "192.168.2.5", false},
      {"::/0", "10.0.0.1", true},  // all of IPv6 holds the mapped IPv4 addresses
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"fd00::/8", "10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"fe80::/10", "fe80::1%1", true},  // a scope id is not part of the address matched
      {"127.0.0.0/8", "127.3.2.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    EXPECT_EQ(wzdisplay::Network::parse(c.network).contains(ip::make_address(c.address)), c.contained);
  }
}

TEST(NetworkAccess, BadNetworksAreRefusedAndGoodOnesReadBack) {
  for (const char* bad :
       {"10.0.0.0/33", "nonsense", "10.0.0.0/", "::1/129", "10.0.0.0/-1", "10.0.0.0/8/8",
        "10.0.0.0/99999999999999999999", "10.0.0/8", "/8", "", "10.0.0.0/ 8", "::ffff:10.0.0.0/x",
        // Taken for 10.0.0.0/8 once; as IPv6 it would be ::/8, all of IPv4 among it.
        "::ffff:10.0.0.0/8", "::ffff:0.0.0.0/95"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(wzdisplay::Network::parse(bad), std::invalid_argument);
  }
  const struct {
    const char* network;
    const char* text;
  } cases[] = {
      {"192.168.1.9/24", "192.168.1.0/24"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"fd00::1/8", "fd00::/8"},
  };
  for (const auto& c : cases) EXPECT_EQ(wzdisplay::Network::parse(c.network).text(), c.text);
}

TEST(NetworkAccess, OnlyThePlainLoopbackAddressesCountAsLoopback) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},   {"::1", true}, {"127.0.0.2", false},
               {"0.0.0.0", false},    {"::", false}, {"::ffff:127.0.0.1", false},
               {"192.168.1.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(wzdisplay::isPlainLoopback(ip::make_address(c.address)), c.loopback);
  }
}
