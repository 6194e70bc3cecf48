// What the viewer page reads: the catalogue as JSON and pixels as binary frames.
#pragma once

#include <string>
#include <vector>

#include "Catalogue.h"

namespace wzdisplay {

// {"images":[...]} with the fields the viewer reads, newest first.
std::string catalogueJson(const std::vector<ImageInfo>& images, const char* type = nullptr);

// The viewer's binary frame of a rectangle of an image: a 24-byte header, then
// all channels, channel by channel, row by row.
std::string makePixelFrame(const Image& image, const Rect& rect);

}  // namespace wzdisplay
