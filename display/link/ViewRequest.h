// A page's view message read into a value, with what is wrong with it, before
// anything is changed by it:
// {"type":"view","view":N,"image":ID,"channels":[...],"rect":[x,y,w,h],"level":L,"reference":ID,
// "mode":M,"held":[{"revision":R,"tiles":[T,...]},...]}; an image of null or 0 stops the tiles. A reference
// and a mode compare the image with another (see Compare.h); null for either shows the image alone. "held"
// lists the tiles of the level (numbered row by row) that the page holds from its cache, by the image's
// revision they were sent at.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "Compare.h"
#include "View.h"

namespace wzdisplay {

constexpr std::size_t maxViewChannels = 4;
// Tiles a view shows at most: 64 x 64 tiles of 256 pixels, a screen of 16384 pixels square.
constexpr std::int32_t maxVisibleTiles = 4096;

// Tiles of a view's level the page holds, all sent at one revision of the image.
struct HeldTiles {
  std::uint64_t revision = 0;
  std::vector<std::int32_t> tiles;
};

struct ViewRequest {
  std::string error;  // not empty: the message is refused, and nothing changes
  View view;          // view.image 0: no image (or one just dropped), only the number
  ComparedView compared;
  std::vector<HeldTiles> held;  // at most maxVisibleTiles tiles in all
};

// The slots of the view's tiles that the page holds as they are at the image's revision: none
// when it compares images, whose tiles depend on the reference's revision too.
std::vector<std::int32_t> heldNow(const ViewRequest& request, std::uint64_t revision);

// The images are looked up in the catalogue as the message is read.
ViewRequest readViewRequest(const nlohmann::json& message, const Catalogue& catalogue);

// The integer called name in the message, when it is one within [low, high].
bool readInteger(const nlohmann::json& message, const char* name, std::int64_t low, std::int64_t high,
                 std::int64_t& value);

}  // namespace wzdisplay
