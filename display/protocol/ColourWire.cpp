/*
 * Turns the colour configuration into what the page receives: a JSON list of displays with their
 * views and default view, and a binary frame holding one baked table. Both functions build a new
 * string from their argument and keep no state.
 */
#include "ColourWire.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "ViewerProtocolDescription.h"

namespace wzdisplay {

std::string colourViewsJson(const ColourConfig* config) {
  nlohmann::json displays = nlohmann::json::array();
  // Stays JSON null without a config, so the key is still sent, beside an empty array of displays.
  nlohmann::json defaultDisplay;
  if (config) {
    for (const ColourDisplay& display : config->displays()) {
      displays.push_back({{"name", display.name},
                          {"views", display.views},
                          {"defaultView", config->defaultView(display.name)}});
    }
    defaultDisplay = config->defaultDisplay();
  }
  // Names come from a file: anything not UTF-8 is replaced rather than thrown on.
  return nlohmann::json{{"displays", std::move(displays)}, {"defaultDisplay", std::move(defaultDisplay)}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string makeColourTableFrame(const ViewTable& table) {
  namespace frame = protocol::colourTableFrame;
  std::string out(frame::headerBytes + table.rgb.size() * frame::valueBytes, '\0');
  protocol::putField<frame::size>(out.data(), table.size);
  protocol::putField<frame::valueCount>(out.data(), table.rgb.size());
  protocol::putField<frame::shaperOffset>(out.data(), ViewTable::shaperOffset);
  protocol::putField<frame::shaperMax>(out.data(), ViewTable::shaperMax);
  static_assert(sizeof(float) == frame::valueBytes, "the table's values are float32");
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!table.rgb.empty())
    std::memcpy(out.data() + frame::headerBytes, table.rgb.data(), table.rgb.size() * sizeof(float));
  return out;
}

}  // namespace wzdisplay
