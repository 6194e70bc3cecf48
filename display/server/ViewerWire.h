// What the viewer page reads: the catalogue and the images' live state as
// JSON, pixels as binary frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Catalogue.h"

namespace wzdisplay {

// The most images one list names: a page of /api/images, the WebSocket's catalogue.
constexpr std::size_t defaultListPage = 200;
constexpr std::size_t maxListPage = 1000;

// {"images":[...],"total":N} with the fields the viewer reads: the newest
// defaultListPage of images (given newest first), and how many there are.
// One image's entry, as the list gives it (the answer to an upload or a reload).
std::string imageJson(const ImageInfo& image);

// With drops, also "dropped": the latest images let go for room, [{"sequence","id","name","why"}].
std::string catalogueJson(const std::vector<ImageInfo>& images, const char* type = nullptr,
                          const std::vector<DroppedImage>* drops = nullptr);

// A page of /api/images: newest (highest id) first, at most limit images
// (0: defaultListPage; capped at maxListPage) with ids below after (0: from
// the newest), plus "total" and "next", the after of the next page (null on
// the last).
std::string imageListJson(std::vector<ImageInfo> images, std::uint64_t limit, std::uint32_t after);

// An image is "being drawn into" while its pixels changed this recently.
constexpr std::int64_t drawingWindowMs = 1500;

// {"type":"state","now":T,"images":[{"id","updated","revision","drawing"}]}:
// what changes while images are drawn, for every image, newest first.
std::string stateJson(const std::vector<ImageInfo>& images, std::int64_t now);

// The whole image as one binary frame: a 24-byte header, then all channels,
// channel by channel, row by row (HTTP /pixels).
std::string makePixelFrame(const Image& image, const Rect& rect);

// The whole-image frame in pieces, for sending it without a copy of the
// image: its size, its header, and any range of the planes that follow.
constexpr std::size_t pixelFrameHeaderBytes = 24;
std::uint64_t pixelFrameBytes(const Image& image);
std::string pixelFrameHeader(const Image& image);
// Copies size bytes of the planes (channel after channel) from offset, under the image's lock.
void copyPlaneBytes(const Image& image, std::uint64_t offset, char* out, std::size_t size);

}  // namespace wzdisplay
