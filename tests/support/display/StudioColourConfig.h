// A small OpenColorIO config for tests: two displays, sRGB with its curve and a raw view,
// and a projector with a plain gamma; and where to write it.
#pragma once

#include <fstream>
#include <string>

#include "TemporaryFolder.h"

namespace testsupport {

// Two displays: sRGB with its curve and a raw view, and a plain gamma.
inline const char* const studioConfig = R"(ocio_profile_version: 2
roles:
  default: linear
  scene_linear: linear
displays:
  sRGB:
    - !<View> {name: Standard, colorspace: srgb_display}
    - !<View> {name: Raw, colorspace: linear}
  Projector:
    - !<View> {name: Gamma 2.2, colorspace: gamma22}
active_displays: [Projector, sRGB]
active_views: []
colorspaces:
  - !<ColorSpace>
    name: linear
  - !<ColorSpace>
    name: srgb_display
    from_reference: !<ExponentWithLinearTransform> {gamma: 2.4, offset: 0.055, direction: inverse}
  - !<ColorSpace>
    name: gamma22
    from_reference: !<ExponentTransform> {value: [2.2, 2.2, 2.2, 1], direction: inverse}
)";

inline std::string writeConfig(const TemporaryFolder& folder, const std::string& text) {
  const std::string path = folder.file("config.ocio");
  std::ofstream(path) << text;
  return path;
}

}  // namespace testsupport
