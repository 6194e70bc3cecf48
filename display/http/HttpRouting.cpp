/*
 * Turns the raw text of a request's target and headers into checked values, and image names into
 * file names for download. parseTarget() reads the query into the Route first and then matches the
 * path, which is never percent-decoded. Malformed input comes back as nullopt, badQuery or
 * NotFound, not as an exception. The functions share no state.
 */
#include "HttpRouting.h"

#include <cctype>
#include <limits>

namespace wzdisplay {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query value; nullopt for a broken escape.
std::optional<std::string> decodeQueryValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the '%': "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, an
      // 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  // Eighteen digits stay below 10^18, which 64 bits hold, so the sum cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::uint32_t> parseId(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can pass 32 bits, so the range is checked before the cast: 4294967295 is accepted,
  // 4294967296 is not. Zero is refused because it is no image's id in a Route.
  if (value == 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Route parseTarget(std::string_view target) {
  Route route;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      const auto eq = pair.find('=');
      // A parameter without '=' is skipped, as an unknown key is. When a key is repeated, the last
      // usable value stands, but badQuery once set stays set.
      if (eq == std::string_view::npos) continue;
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value = pair.substr(eq + 1);
      if (key == "token") {
        route.token = decodeQueryValue(value);
        // Being set, it makes admit() refuse a GET of the index page instead of falling back to
        // the cookie.
        if (!route.token) route.token = std::string();  // present but broken: never matches
      } else if (key == "name" || key == "display" || key == "view") {
        std::optional<std::string>& field = key == "name"      ? route.name
                                            : key == "display" ? route.display
                                                               : route.view;
        field = decodeQueryValue(value);
        if (!field) route.badQuery = true;
      } else if (key == "limit" || key == "after") {
        const auto number = parseNumber(value);
        // Without the range check the cast below would cut a large number down to some other
        // image's id.
        if (!number || (key == "after" && *number > std::numeric_limits<std::uint32_t>::max())) {
          route.badQuery = true;
        } else if (key == "limit") {
          route.limit = *number;
        } else {
          route.after = static_cast<std::uint32_t>(*number);
        }
      }
    }
  }

  // The fixed paths come before the last branch, which would otherwise take "/ws" for an asset
  // named "ws".
  if (path == "/") {
    route.kind = Route::Kind::Asset;
    route.asset = "index.html";
  } else if (path == "/ws") {
    route.kind = Route::Kind::WebSocket;
  } else if (path == "/api/images") {
    route.kind = Route::Kind::ImageList;
  } else if (path == "/api/colour") {
    route.kind = Route::Kind::ColourViews;
  } else if (path == "/api/colour/table") {
    route.kind = Route::Kind::ColourTable;
  } else if (path.substr(0, 12) == "/api/images/") {
    // "/api/images/7/exr" leaves "7/exr", so id 7 and "exr". A bad id or an unknown word, "exr/"
    // included, leaves the kind at NotFound.
    const std::string_view rest = path.substr(12);
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const auto id = parseId(rest.substr(0, slash));
      const std::string_view what = rest.substr(slash + 1);
      if (id && (what == "exr" || what == "pixels" || what == "reload")) {
        route.kind = what == "exr"      ? Route::Kind::ImageExr
                     : what == "pixels" ? Route::Kind::ImagePixels
                                        : Route::Kind::ImageReload;
        route.id = *id;
      }
    } else if (const auto id = parseId(rest)) {
      route.kind = Route::Kind::Image;
      route.id = *id;
    }
  } else if (path.size() > 1 && path[0] == '/' && path.find('/', 1) == std::string_view::npos) {
    // Looked up by exact name among the built-in files; "..", "%2e" and the like
    // simply match none of them.
    route.kind = Route::Kind::Asset;
    route.asset = std::string(path.substr(1));
  }
  return route;
}

std::optional<std::string> bearerToken(std::string_view authorization) {
  constexpr std::string_view prefix = "Bearer ";
  // The prefix is matched with its exact case, and a header with nothing after it counts as no
  // token, so admit() goes on to the cookie.
  if (authorization.size() <= prefix.size() || authorization.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(prefix.size());
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  return std::string(token);
}

// Splits at semicolons, trims blanks around each pair and returns the first whose name matches
// exactly. The value starts after the first '=', so "a=1; b=x=y" gives "x=y" for b.
std::optional<std::string> cookieValue(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    const auto semicolon = cookies.find(';');
    std::string_view pair = cookies.substr(0, semicolon);
    cookies = semicolon == std::string_view::npos ? std::string_view() : cookies.substr(semicolon + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool tokensEqual(std::string_view given, std::string_view expected) {
  // A difference in length is recorded up front: the loop covers only expected, so "abcd" would
  // otherwise match "abc".
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    // Differences are gathered with no early exit, so the loop runs over all of expected wherever
    // the first mismatch lies.
    difference |= static_cast<unsigned char>(g ^ expected[i]);
  }
  // An empty expected token matches nothing, not even an empty given one.
  return difference == 0 && !expected.empty();
}

std::string safeFileName(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. Quotes and line
    // breaks are replaced too, which matters because startExport() puts the name inside a quoted
    // header value.
    out += plain ? c : '_';
  }
  if (!out.empty() && out[0] == '.') out[0] = '_';
  // The cut may take the extension with it; exportFileName() looks at the ending afterwards and
  // adds ".exr" again, so its result has at most 204 characters.
  if (out.size() > 200) out.resize(200);
  if (out.empty()) out = "image";
  return out;
}

std::string exportFileName(std::string_view name) {
  std::string file = safeFileName(name);
  // Only the copy is lowercased for the comparison, so "a.EXR" is kept as it is. The name ".exr"
  // arrives as "_exr", has no more than 4 characters and becomes "_exr.exr".
  std::string extension = file.size() > 4 ? file.substr(file.size() - 4) : std::string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".exr" ? file : file + ".exr";
}

}  // namespace wzdisplay
