// Feeds arbitrary request targets and header values to the server's own
// request handling: the target, the token's forms, file names, and the Host,
// Origin and Sec-Fetch-Site checks, the last against a plain model of which
// hosts are this server's.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "HttpRouting.h"
#include "RequestGate.h"

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The model: this server is "localhost", "viewer.example", any 127/8 address
// written as four decimal numbers, or ::1 in brackets; a port, if any, is
// written exactly ":14159".
bool modelHost(std::string_view text, bool portRequired) {
  const std::string t = lowered(text);
  if (t.find('\0') != std::string::npos) return false;  // inet_pton would stop there
  std::string host = t;
  std::string port;
  if (!t.empty() && t[0] == '[') {
    const auto close = t.find(']');
    if (close == std::string::npos) return false;
    host = t.substr(0, close + 1);
    port = t.substr(close + 1);
  } else if (const auto colon = t.find(':'); colon != std::string::npos) {
    host = t.substr(0, colon);
    port = t.substr(colon);
  }
  if (port.empty() ? portRequired : port != ":14159") return false;
  if (host == "localhost" || host == "viewer.example") return true;
  unsigned char bytes[16];
  if (host.size() > 2 && host.front() == '[') {
    const std::string inside = host.substr(1, host.size() - 2);
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return inet_pton(AF_INET6, inside.c_str(), bytes) == 1 && std::equal(bytes, bytes + 16, loopback);
  }
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 && bytes[0] == 127;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const wzdisplay::Route route = wzdisplay::parseTarget(text);
  // A file name reaching the asset table never carries a separator.
  if (route.kind == wzdisplay::Route::Kind::Asset && route.asset.find('/') != std::string::npos)
    __builtin_trap();
  wzdisplay::bearerToken(text);
  wzdisplay::tokensEqual(text, "0123456789abcdef");
  const std::string safe = wzdisplay::safeFileName(text);
  if (safe.empty() || safe[0] == '.' || safe.find_first_of("/\\\"") != std::string::npos) __builtin_trap();
  if (const auto value = wzdisplay::cookieValue(text, "wzdisplay-14159")) {
    if (text.find("wzdisplay-14159=" + *value) == std::string_view::npos) __builtin_trap();
  }

  static const wzdisplay::HostRules rules = [] {
    wzdisplay::HostRules r(boost::asio::ip::make_address("127.0.0.1"), {"Viewer.Example"});
    r.setPort(14159);
    return r;
  }();
  if (const auto authority = wzdisplay::parseAuthority(text)) {
    if (authority->host.empty() || lowered(authority->host) != authority->host) __builtin_trap();
    if (authority->port && *authority->port == 0) __builtin_trap();
    if (authority->address && authority->address->to_string() != authority->host) __builtin_trap();
  }
  const bool host = rules.allowsHost(text);
  if (host != modelHost(text, false)) __builtin_trap();
  const bool origin = rules.allowsOrigin(text);
  if (origin != (text.substr(0, 7) == "http://" && modelHost(text.substr(7), true))) __builtin_trap();

  // The input as each of the three headers in turn; data gets in only where all agree.
  wzdisplay::RequestOrigin request;
  request.hosts = {"127.0.0.1:14159"};
  request.origins = {text};
  const bool fromOrigin = wzdisplay::checkAccess(rules, request, true) == wzdisplay::Access::Allowed;
  if (fromOrigin != origin) __builtin_trap();
  request.origins.clear();
  request.fetchSites = {text};
  const bool fromSite = wzdisplay::checkAccess(rules, request, true) == wzdisplay::Access::Allowed;
  if (fromSite != (text == "same-origin" || text == "none")) __builtin_trap();
  request.fetchSites.clear();
  request.hosts = {text};
  if ((wzdisplay::checkAccess(rules, request, false) == wzdisplay::Access::Allowed) != host) __builtin_trap();
  return 0;
}
