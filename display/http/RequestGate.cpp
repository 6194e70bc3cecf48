/*
 * Parses Host and Origin values into one normal form and decides from it whether a request may
 * proceed. checkAccess puts the Host test before everything else, then, for data only, tests
 * Origin and Sec-Fetch-Site. Both header tests go through parseAuthority and end in allowsName, so
 * they differ only in how they treat the port. They compare against m_port, which starts at 0, so
 * setPort has to run before requests are checked.
 */
#include "RequestGate.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace wzdisplay {

namespace net = boost::asio;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The five-character cap keeps the sum at 99999 or less, so it cannot overflow before the range
// test. "8080" builds up as 8, 80, 808, 8080; "70000" and "0" are refused, as are signs and
// spaces.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The text form an address is compared in ("::1", "127.0.0.1").
std::string addressText(const net::ip::address& address) { return address.to_string(); }

}  // namespace

std::optional<Authority> parseAuthority(std::string_view text) {
  Authority result;
  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      hasPort = true;
    }
    // Hex digits, colons and dots only: a zone id ("%eth0") names an interface
    // of the client, and the address parser stops at a NUL, so "[::1\0junk]"
    // would pass for "[::1]".
    const auto literal = [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    };
    if (host.empty() || !std::all_of(host.begin(), host.end(), literal)) return std::nullopt;
    boost::system::error_code ec;
    const auto v6 = net::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    result.address = net::ip::address(v6);
    // Written back from the parsed address, so different spellings compare equal:
    // "[0:0:0:0:0:0:0:1]" and "[::1]" both give "::1".
    result.host = addressText(*result.address);
  } else {
    // Splitting at the first colon leaves any later one in the port, where parsePort refuses it.
    // An IPv6 address without brackets therefore fails: "::1" has an empty host here.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), nameCharacter)) {
      return std::nullopt;
    }
    result.host.reserve(host.size());
    for (const char c : host) result.host += lower(c);
    boost::system::error_code ec;
    const auto v4 = net::ip::make_address_v4(result.host, ec);
    // Failure to parse as IPv4 is no error: the text stays a plain name and address stays unset,
    // which sends allowsName down its name branch.
    if (!ec) result.address = net::ip::address(v4);
  }
  if (hasPort) {
    // A colon promises a port, so "name:" is refused rather than read as a name without one.
    result.port = parsePort(port);
    if (!result.port) return std::nullopt;
  }
  return result;
}

HostRules::HostRules(const net::ip::address& listenAddress, const std::vector<std::string>& allowedNames)
    : m_listen(listenAddress) {
  for (const auto& name : allowedNames) {
    const auto authority = parseAuthority(name);
    // m_names holds hosts alone, so a port given here would be lost; it is refused instead.
    if (!authority || authority->port) {
      throw std::invalid_argument("--allow-host \"" + name +
                                  "\" is not a host name or address (give it without a port)");
    }
    m_names.push_back(authority->host);
  }
}

bool HostRules::allowsName(const Authority& authority) const {
  if (authority.address) {
    const auto& a = *authority.address;
    if (a.is_v4() && a.to_v4().to_bytes()[0] == 127) return true;
    if (a.is_v6() && a.to_v6().is_loopback()) return true;
    // Bound to every address: any address of the machine is ours. An address
    // is never a rebound name, so this lets no other site's page in.
    if (m_listen.is_unspecified() || a == m_listen) return true;
  } else if (authority.host == "localhost") {
    return true;
  }
  return std::find(m_names.begin(), m_names.end(), authority.host) != m_names.end();
}

bool HostRules::allowsHost(std::string_view host) const {
  const auto authority = parseAuthority(host);
  if (!authority) return false;
  // A Host without a port passes whatever m_port is; only a port that is given has to match.
  if (authority->port && *authority->port != m_port) return false;
  return allowsName(*authority);
}

bool HostRules::allowsOrigin(std::string_view origin) const {
  constexpr std::string_view scheme = "http://";
  if (origin.substr(0, scheme.size()) != scheme) return false;
  const auto authority = parseAuthority(origin.substr(scheme.size()));
  if (!authority) return false;
  if (authority->port.value_or(80) != m_port) return false;
  return allowsName(*authority);
}

Access checkAccess(const HostRules& rules, const RequestOrigin& request, bool forData) {
  // Exactly one Host: with none there is nothing to check, and with two it would be unclear which
  // one counts.
  if (request.hosts.size() != 1 || !rules.allowsHost(request.hosts.front())) return Access::UnknownHost;
  if (!forData) return Access::Allowed;
  if (request.origins.size() > 1 || request.fetchSites.size() > 1) return Access::ForeignOrigin;
  if (!request.origins.empty() && !rules.allowsOrigin(request.origins.front())) return Access::ForeignOrigin;
  if (!request.fetchSites.empty()) {
    const std::string_view site = request.fetchSites.front();
    // "none": the user's own act (a typed or bookmarked URL). Anything else,
    // values yet to come included, is some other page's doing.
    if (site != "same-origin" && site != "none") return Access::ForeignOrigin;
  }
  return Access::Allowed;
}

}  // namespace wzdisplay
