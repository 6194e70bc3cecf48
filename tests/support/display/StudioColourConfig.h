// A small OpenColorIO config for tests: two displays, sRGB with its curve and a raw view,
// and a projector with a plain gamma; and where to write it.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "TemporaryFolder.h"

namespace testsupport {

// The config's text, from studio.ocio beside this header: the browser test and the bench of
// a view's repaint read the same file.
inline const std::string studioConfig = [] {
  std::ifstream in(WZ_STUDIO_COLOUR_CONFIG);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}();

inline std::string writeConfig(const TemporaryFolder& folder, const std::string& text) {
  const std::string path = folder.file("config.ocio");
  std::ofstream(path) << text;
  return path;
}

}  // namespace testsupport
