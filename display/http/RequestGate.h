// Which HTTP requests get in: the Host must name this server (a page on a
// rebound name reaches loopback but not past this), and requests for data
// must come from the server's own page or from no page at all.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wzdisplay {

// A Host header or the authority of an Origin: "name", "name:port",
// "1.2.3.4:port", "[::1]:port". Names come back lower-case.
struct Authority {
  std::string host;  // without brackets
  std::optional<std::uint16_t> port;
  std::optional<boost::asio::ip::address> address;  // set for an IP literal
};
std::optional<Authority> parseAuthority(std::string_view text);

class HostRules {
 public:
  // listenAddress: what the HTTP side is bound to; allowedNames: the
  // operator's own names for the server (--allow-host). Throws
  // std::invalid_argument for a name that is not a host name or address.
  HostRules(const boost::asio::ip::address& listenAddress, const std::vector<std::string>& allowedNames);

  // The port is known once the server listens.
  void setPort(std::uint16_t port) { m_port = port; }
  std::uint16_t port() const { return m_port; }

  // A Host header naming this server: loopback (localhost, 127/8, [::1]), the
  // address listened on (any address when that is the wildcard), or an
  // allowed name; a port, when given, must be ours.
  bool allowsHost(std::string_view host) const;
  // "http://" and a host as above with our port (80 when none is given).
  bool allowsOrigin(std::string_view origin) const;

 private:
  bool allowsName(const Authority& authority) const;

  boost::asio::ip::address m_listen;
  std::vector<std::string> m_names;  // lower-case
  std::uint16_t m_port = 0;
};

// What a request carries that says who sent it; headers that appear more
// than once are listed as often.
struct RequestOrigin {
  std::vector<std::string_view> hosts;
  std::vector<std::string_view> origins;
  std::vector<std::string_view> fetchSites;  // Sec-Fetch-Site
};

enum class Access {
  Allowed,
  UnknownHost,    // 421: the request was meant for some other name
  ForeignOrigin,  // 403: sent by another site's page
};

// forData: everything but the page's own static files. Those go to any page
// (a link from elsewhere opens the viewer); data goes only to the viewer's
// page (Origin ours, Sec-Fetch-Site same-origin, or none: typed in by the
// user) or to clients that are no browser (neither header).
Access checkAccess(const HostRules& rules, const RequestOrigin& request, bool forData);

}  // namespace wzdisplay
