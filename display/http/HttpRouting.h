// What an HTTP request target asks for. Pure text handling: no path from a
// request ever reaches the file system; built-in files are looked up by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wzdisplay {

struct Route {
  // Image: /api/images/<id> (DELETE); ImageReload: /api/images/<id>/reload (POST).
  // ColourViews: /api/colour; ColourTable: /api/colour/table?display=D&view=V.
  enum class Kind {
    Asset,
    ImageList,
    Image,
    ImageExr,
    ImagePixels,
    ImageReload,
    ColourViews,
    ColourTable,
    WebSocket,
    NotFound
  };
  Kind kind = Kind::NotFound;
  std::string asset;                 // Asset: the built-in file's name ("index.html" for /)
  std::uint32_t id = 0;              // Image, ImageExr, ImagePixels, ImageReload
  std::optional<std::string> token;  // from ?token=
  // ImageList's page: ?limit=N (0: not given) and ?after=ID (the last id of
  // the page before; 0: from the newest). badQuery: either is not a number.
  std::uint64_t limit = 0;
  std::uint32_t after = 0;
  bool badQuery = false;
  std::optional<std::string> name;  // ?name= (an upload's), percent-decoded; a broken escape is badQuery
  // ColourTable's ?display= and ?view=, percent-decoded; a broken escape is badQuery.
  std::optional<std::string> display;
  std::optional<std::string> view;
};

Route parseTarget(std::string_view target);

// The token from an "Authorization: Bearer T" header value.
std::optional<std::string> bearerToken(std::string_view authorization);

// The value of the cookie called name in a Cookie header, if there is one.
std::optional<std::string> cookieValue(std::string_view cookies, std::string_view name);

// Compares in time that does not depend on where the texts differ.
bool tokensEqual(std::string_view given, std::string_view expected);

// A file name made of letters, digits, '-', '_' and '.', never empty and
// never starting with a dot.
std::string safeFileName(std::string_view name);
// The name an image's EXR export is saved under: its safe file name, with
// ".exr" added unless it ends in it already (an uploaded "demo.exr" stays
// "demo.exr").
std::string exportFileName(std::string_view name);

}  // namespace wzdisplay
