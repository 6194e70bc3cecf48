// What the viewer page reads: the catalogue and the images' live state as
// JSON, pixels as binary frames.
#pragma once

#include <string>
#include <vector>

#include "Catalogue.h"

namespace wzdisplay {

// {"images":[...]} with the fields the viewer reads, newest first.
std::string catalogueJson(const std::vector<ImageInfo>& images, const char* type = nullptr);

// An image is "being drawn into" while its pixels changed this recently.
constexpr std::int64_t drawingWindowMs = 1500;

// {"type":"state","now":T,"images":[{"id","updated","revision","drawing"}]}:
// what changes while images are drawn, for every image, newest first.
std::string stateJson(const std::vector<ImageInfo>& images, std::int64_t now);

// The whole image as one binary frame: a 24-byte header, then all channels,
// channel by channel, row by row (HTTP /pixels).
std::string makePixelFrame(const Image& image, const Rect& rect);

}  // namespace wzdisplay
