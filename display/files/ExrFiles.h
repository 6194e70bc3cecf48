// Images to and from OpenEXR (float channels).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Catalogue.h"

namespace wzdisplay {

// The whole image as an OpenEXR file of float channels, written into out.
// The rows are copied a block at a time under the image's lock and compressed
// without it, so the protocol side keeps storing meanwhile; a block may be
// newer than the one before. Holds no reference to the image between blocks:
// false, with reason, once it is dropped, or when cancel is set.
bool encodeExr(const std::weak_ptr<Image>& image, std::string& out, std::string& reason,
               const std::atomic<bool>& cancel);

// The most memory encodeExr takes for the image (the file and one block of rows).
std::uint64_t exrExportBytes(const Image& image);
// Rows copied at a time: whole compressor blocks of about 4 MiB.
std::size_t exrBlockRows(const Image& image);

// What a file read may declare, checked against its header before anything is allocated.
struct ExrReadLimits {
  std::uint64_t maxPixels = 0;    // width × height
  std::uint32_t maxChannels = 0;  // of the file, whether selected or not
  std::uint64_t maxBytes = 0;     // the image's cost in the catalogue
  // Every part of a multi-part file, its channels named after the part
  // ("diffuse" and "R": "diffuse.R"); else such a file is refused.
  bool everyPart = false;
};

// Reads the data window (of every part: their union) of the file open at fd (named path in messages) into
// a new image named name, keeping the channels that the selector picks (empty:
// all; otherwise the channel of that name and those of that layer, "diffuse"
// picking "diffuse.R" ...). Null, with reason, on any failure.
ImagePtr readExr(int fd, const std::string& path, const std::string& channelSelector, std::uint32_t id,
                 const std::string& name, const ExrReadLimits& limits, std::string& reason);
// The same from a file held in memory (label names it in messages).
ImagePtr readExrBytes(std::string_view bytes, const std::string& label, const std::string& channelSelector,
                      std::uint32_t id, const std::string& name, const ExrReadLimits& limits,
                      std::string& reason);

}  // namespace wzdisplay
