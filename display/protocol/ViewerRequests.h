// What the page asks for, read from its WebSocket messages: the message's type, and the
// fields of the kinds that need no more than the message to read. A view's fields name
// an image's channels and a reference, so the link reads them against the catalogue.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Geometry.h"

namespace wzdisplay {

// The message's "type", or "" when it is not an object with a string "type".
std::string_view messageType(const nlohmann::json& message);

// {"type":"pixel","image":ID,"x":X,"y":Y,"request":N,"reference":ID}.
struct PixelRequest {
  std::uint32_t request = 0;  // 0 when missing or not a request number
  bool valid = false;         // "image", "x" and "y" given, in range
  std::uint32_t image = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::uint32_t> reference;  // given as an image id
};
PixelRequest readPixelRequest(const nlohmann::json& message);

// {"type":"statistics","on":true|false,"region":[x,y,w,h]}: whether the page wants its view's
// statistics (anything but true is false), and of which image pixels (a crop; none: all). A
// region that is not four integers, or has no pixels, is refused: `error` says why, and the
// request is otherwise read.
struct StatisticsRequest {
  bool on = false;
  std::optional<Rect> region;
  std::string error;
};
StatisticsRequest readStatisticsRequest(const nlohmann::json& message);

// {"type":"snapshot","image":ID}: the image id, or none when "image" is not one.
std::optional<std::uint32_t> readSnapshotImage(const nlohmann::json& message);

}  // namespace wzdisplay
