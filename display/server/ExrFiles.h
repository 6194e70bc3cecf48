// Images to and from OpenEXR (float channels).
#pragma once

#include <cstdint>
#include <string>

#include "Catalogue.h"

namespace wzdisplay {

// The whole image as an OpenEXR file in memory, every channel float.
std::string encodeExr(const Image& image);

// Reads a file's data window into a new image named name, keeping the
// channels that the selector picks (empty: all; otherwise the channel of
// that name and those of that layer, "diffuse" picking "diffuse.R" ...).
// Null, with reason, on any failure; limits bound the size before reading.
ImagePtr readExr(const std::string& path, const std::string& channelSelector, std::uint32_t id,
                 const std::string& name, std::uint64_t maxPixels, std::uint32_t maxChannels,
                 std::string& reason);

}  // namespace wzdisplay
