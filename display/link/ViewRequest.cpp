/*
 * Reads a page's view message into a ViewRequest and picks out the tiles the page still holds. The
 * image comes first, then its channels, the comparison and the level; the rectangle and the held
 * tiles come last, because both are measured against that level. A refusal ends the reading with a
 * request that carries only an error text. Once a request is accepted, heldNow matches its held
 * tiles against the image's revision.
 */
#include "ViewRequest.h"

#include <algorithm>
#include <limits>

namespace wzdisplay {

// value is stored before the range is checked, so a false result may still have changed it; a
// missing or non-integer entry leaves it alone.
bool readInteger(const nlohmann::json& message, const char* name, std::int64_t low, std::int64_t high,
                 std::int64_t& value) {
  const auto it = message.find(name);
  if (it == message.end() || !it->is_number_integer()) return false;
  value = it->get<std::int64_t>();
  return value >= low && value <= high;
}

namespace {

// Built from a fresh ViewRequest, so nothing read before the refusal goes out with the error.
ViewRequest refused(std::string why) {
  ViewRequest request;
  request.error = std::move(why);
  return request;
}

// The view's visible tiles from its "rect", at its level; false if there is no such rectangle.
bool readVisible(const nlohmann::json& message, const Image& image, View& view) {
  const auto rect = message.find("rect");
  if (rect == message.end() || !rect->is_array() || rect->size() != 4 ||
      !std::all_of(rect->begin(), rect->end(),
                   [](const nlohmann::json& v) { return v.is_number_integer(); })) {
    return false;
  }
  // Each number clamped before any sum: x and y to within an image's width of the image, the
  // sizes to the image's, so that no page's numbers overflow.
  const auto clamped = [](const nlohmann::json& v, std::int64_t low, std::int64_t high) {
    // Compared while still unsigned: 2^64 - 1 would turn negative in get<std::int64_t>() and end
    // at the low limit instead of the high one.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return high;
    return std::clamp<std::int64_t>(v.get<std::int64_t>(), low, high);
  };
  const std::int64_t width = image.width, height = image.height;
  const std::int64_t x = clamped((*rect)[0], -width, width), y = clamped((*rect)[1], -height, height);
  const std::int64_t w = clamped((*rect)[2], 0, width), h = clamped((*rect)[3], 0, height);
  const std::int64_t x0 = std::clamp<std::int64_t>(x, 0, width), y0 = std::clamp<std::int64_t>(y, 0, height);
  // The far edges start from the unclipped x and y, so a part outside the image is not added back
  // inside: at width 1000, x = -100 and w = 300 give x0 = 0 and x1 = 200, not 300.
  const std::int64_t x1 = std::clamp<std::int64_t>(x + w, 0, width);
  const std::int64_t y1 = std::clamp<std::int64_t>(y + h, 0, height);
  view.visible =
      view.level.tilesTouching(Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                                    static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)});
  // No screen shows more tiles than this: a larger rectangle is cut from its top left, so that
  // a view costs what a screen of tiles does whatever it asks for.
  const std::int32_t across = std::min(view.visible.x1 - view.visible.x0, maxVisibleTiles);
  view.visible.x1 = view.visible.x0 + across;
  // The rows share what the columns leave of the limit: 100 tiles across allow 4096 / 100 = 40
  // rows. With across 0, the max with 1 avoids a division by zero.
  view.visible.y1 =
      view.visible.y0 + std::min(view.visible.y1 - view.visible.y0, maxVisibleTiles / std::max(1, across));
  return true;
}

// The "held" tiles, each of the view's level; false if they are not a list of revisions with
// their tiles, or more tiles than a screen holds.
bool readHeld(const nlohmann::json& message, const View& view, std::vector<HeldTiles>& held) {
  const auto list = message.find("held");
  if (list == message.end() || list->is_null()) return true;
  if (!list->is_array()) return false;
  std::size_t count = 0;
  for (const nlohmann::json& group : *list) {
    if (!group.is_object()) return false;
    std::int64_t revision = 0;
    if (!readInteger(group, "revision", 0, std::numeric_limits<std::int64_t>::max(), revision)) return false;
    const auto tiles = group.find("tiles");
    if (tiles == group.end() || !tiles->is_array()) return false;
    // Counted over all groups together, before this one is copied, so splitting tiles among many
    // revisions does not raise the limit.
    count += tiles->size();
    if (count > static_cast<std::size_t>(maxVisibleTiles)) return false;
    HeldTiles& tilesHeld = held.emplace_back();
    tilesHeld.revision = static_cast<std::uint64_t>(revision);
    for (const nlohmann::json& tile : *tiles) {
      // Checked against the level before the cast to 32 bits, which could turn a huge number into
      // a valid tile.
      if (!tile.is_number_integer() || tile.get<std::int64_t>() < 0 ||
          tile.get<std::int64_t>() >= view.level.tileCount())
        return false;
      tilesHeld.tiles.push_back(static_cast<std::int32_t>(tile.get<std::int64_t>()));
    }
  }
  return true;
}

}  // namespace

// Groups of the same revision are joined in message order, and a tile listed twice comes out
// twice.
std::vector<std::int32_t> heldNow(const ViewRequest& request, std::uint64_t revision) {
  std::vector<std::int32_t> slots;
  if (request.view.reference != 0) return slots;
  for (const HeldTiles& group : request.held) {
    if (group.revision == revision) slots.insert(slots.end(), group.tiles.begin(), group.tiles.end());
  }
  return slots;
}

ViewRequest readViewRequest(const nlohmann::json& message, const Catalogue& catalogue) {
  ViewRequest request;
  View& view = request.view;
  std::int64_t number = 0;
  readInteger(message, "view", 0, std::numeric_limits<std::uint32_t>::max(), number);
  view.number = static_cast<std::uint32_t>(number);
  std::int64_t id = 0;
  ImagePtr image;
  if (message.contains("image") && !message["image"].is_null()) {
    if (!readInteger(message, "image", 1, std::numeric_limits<std::uint32_t>::max(), id)) {
      return refused("view: \"image\" must be an image id");
    }
    image = catalogue.find(static_cast<std::uint32_t>(id));
  }
  // An absent image, or an id the catalogue does not find, is no error: view.image stays 0, and
  // the link clears its tiles.
  if (!image) return request;
  const auto channels = message.find("channels");
  if (channels == message.end() || !channels->is_array() || channels->empty() ||
      channels->size() > maxViewChannels) {
    return refused("view: \"channels\" must name one to four channels");
  }
  for (const auto& name : *channels) {
    const int index = name.is_string() ? image->channelIndex(name.get<std::string>()) : -1;
    if (index < 0) return refused("view: image " + std::to_string(id) + " has no channel " + name.dump());
    if (std::find(view.channels.begin(), view.channels.end(), index) != view.channels.end())
      return refused("view: \"channels\" names the channel " + name.dump() + " twice");
    view.channels.push_back(index);
  }
  ComparedView& compared = request.compared;
  // Starts as the image shown alone; after readComparison, the mode and reference are copied from
  // here into view, so the two agree.
  compared = ComparedView{image, view.channels, nullptr, {}, CompareMode::none};
  std::string why;
  if (!readComparison(message, catalogue, compared, why)) return refused(why);
  view.mode = compared.mode;
  view.reference = compared.reference ? compared.reference->id : 0;
  view.referenceChannels = compared.referenceChannels;
  std::int64_t level = 0;
  if (!readInteger(message, "level", 0, maxLevel, level)) return refused("view: \"level\" must be 0 to 12");
  view.image = image->id;
  // A level beyond the image's coarsest is lowered, not refused: 12 asked where the coarsest is 5
  // gives 5. Set before readVisible and readHeld, which both use it.
  view.level = LevelGeometry(image->width, image->height,
                             std::min(static_cast<int>(level), coarsestLevel(image->width, image->height)));
  if (!readVisible(message, *image, view)) {
    return refused("view: \"rect\" must be [x, y, width, height] in image pixels");
  }
  if (!readHeld(message, view, request.held)) {
    return refused("view: \"held\" must list at most " + std::to_string(maxVisibleTiles) +
                   " tiles of the level as [{\"revision\":R,\"tiles\":[tile, ...]}, ...]");
  }
  return request;
}

}  // namespace wzdisplay
