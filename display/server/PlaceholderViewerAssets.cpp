// A one-page stand-in for the web viewer, built only while the viewer's own
// files are not in the tree.
#include <cstring>

#include "ViewerAssets.h"

namespace wzdisplay {

namespace {

const char placeholderPage[] =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>wzdisplay</title></head>\n"
    "<body><h1>wzdisplay</h1><p>The viewer is not built into this server. The images are listed at "
    "<a href=\"api/images\">api/images</a>.</p></body></html>\n";

const ViewerAsset placeholderAssets[] = {
    {"index.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(placeholderPage),
     sizeof placeholderPage - 1},
};

}  // namespace

const ViewerAsset* findViewerAsset(std::string_view name) {
  for (const auto& asset : placeholderAssets) {
    if (name == asset.name) return &asset;
  }
  return nullptr;
}

}  // namespace wzdisplay
