// The web viewer's files, built into the binary so the server never reads them from disk.
#pragma once

#include <cstddef>
#include <string_view>

namespace wzdisplay {

struct ViewerAsset {
  const char* name;         // without the leading slash, e.g. "viewer.js"
  const char* contentType;  // e.g. "text/javascript; charset=utf-8"
  const unsigned char* data;
  std::size_t size;
};

// The built-in file with exactly this name ("index.html" is the one served for /), or nullptr.
const ViewerAsset* findViewerAsset(std::string_view name);

}  // namespace wzdisplay
