// What the server writes for the viewer page, as viewer-protocol.json describes it: the
// WebSocket's JSON messages, the JSON of the HTTP image routes, and the whole-image pixel
// frame (the tile frame is TileFrame.h's). The statistics message is written by the
// statistics feed, which publishes it as text (Statistics.h).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "Compare.h"
#include "Progress.h"
#include "ViewerProtocolDescription.h"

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

// {"type":"error","message":M}: a request refused, and why.
std::string errorJson(const std::string& what);

// {"type":"pong","now":T,"t":...}: the server's time, and the page's "t" back when it sent one.
std::string pongJson(double now, const nlohmann::json* pageTime);

// The answer to {"type":"pixel",...}: every channel's exact value at a pixel, or why there
// is none; with a reference asked for, the reference's values too (null outside it).
struct PixelAnswer {
  std::uint32_t request = 0;
  std::string error;  // when not empty, the answer is only this
  std::uint32_t image = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t revision = 0;
  std::vector<float> values;
  std::optional<std::uint32_t> reference;
  std::optional<std::vector<float>> referenceValues;  // none: the pixel is outside the reference
};
// NaN and the infinities as "NaN", "inf" and "-inf", which JSON has no numbers for.
std::string pixelJson(const PixelAnswer& answer);

// {"type":"progress","image":ID,...,"ended":B}: the image's progress and the marks
// recorded since the last message and within the last windowMs, or "" when nothing was
// recorded and the pass did not end since; `sent` (0 before the first) moves on to what
// this one covers: twice its records, plus one when its pass had ended.
// Takes the image's lock, and reads the clock (the message's "now") under it, so
// that no mark stored meanwhile is later than the time the message gives.
std::string progressJson(const Image& image, std::uint64_t& sent, const std::function<double()>& clock,
                         double windowMs);

// The answer to the viewer's {"type":"snapshot","image":ID}:
// {"type":"snapshot","image":ID,"snapshot":NEW,"name":…} or {…,"error":…}.
// Made off the network threads; a viewer has one under way at most.
std::string snapshotAnswer(Catalogue& catalogue, const nlohmann::json& message);
// The answer to one asked for while the viewer's last is still being made: {…,"error":…}.
std::string snapshotBusyAnswer(const nlohmann::json& message);
// The answer when making it failed (the storer goes on): {"type":"snapshot","error":"snapshot failed: …"}.
std::string snapshotFailedAnswer(const std::string& what);

// {"type":"difference","view":N,"image":ID,"reference":ID,"mode":M,"channels":[...],
//  "common":[w,h],"count":n,"nonFinite":k,"mean":m,"rmse":r,"max":x}; mean, rmse and
// max are null when nothing is in common.
std::string differenceJson(const DifferenceTotals& totals, std::uint32_t viewNumber);

// A rectangle of the image as one binary frame (viewer-protocol.json's "pixels"): its
// header, then all channels, channel by channel, row by row (HTTP /pixels).
std::string makePixelFrame(const Image& image, const Rect& rect);

// The whole-image frame in pieces, for sending it without a copy of the
// image: its size, its header, and any range of the planes that follow.
constexpr std::size_t pixelFrameHeaderBytes = protocol::pixelsFrame::headerBytes;
std::uint64_t pixelFrameBytes(const Image& image);
std::string pixelFrameHeader(const Image& image);
// Copies size bytes of the planes (channel after channel) from offset, under the image's lock.
void copyPlaneBytes(const Image& image, std::uint64_t offset, char* out, std::size_t size);

}  // namespace wzdisplay
