// What the page is told of the OpenColorIO config: its displays and views (JSON), and a
// view's baked table as a frame (the description's colourTable).
#pragma once

#include <string>

#include "ColourConfig.h"

namespace wzdisplay {

// The colourViews document; config may be null (no displays).
std::string colourViewsJson(const ColourConfig* config);

// The colourTable frame of table: its header, then its float32 values.
std::string makeColourTableFrame(const ViewTable& table);

}  // namespace wzdisplay
