// Images to and from OpenEXR (float channels).
#pragma once

#include <cstdint>
#include <string>

#include "Catalogue.h"

namespace wzdisplay {

// The whole image as an OpenEXR file in memory, every channel float.
std::string encodeExr(const Image& image);

// What a file read may declare, checked against its header before anything is allocated.
struct ExrReadLimits {
  std::uint64_t maxPixels = 0;    // width × height
  std::uint32_t maxChannels = 0;  // of the file, whether selected or not
  std::uint64_t maxBytes = 0;     // the image's cost in the catalogue
};

// Reads the data window of the file open at fd (named path in messages) into
// a new image named name, keeping the channels that the selector picks (empty:
// all; otherwise the channel of that name and those of that layer, "diffuse"
// picking "diffuse.R" ...). Null, with reason, on any failure.
ImagePtr readExr(int fd, const std::string& path, const std::string& channelSelector, std::uint32_t id,
                 const std::string& name, const ExrReadLimits& limits, std::string& reason);

}  // namespace wzdisplay
