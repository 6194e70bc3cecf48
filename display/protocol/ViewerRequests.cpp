/*
 * Reads the page's JSON messages into plain structs. Each reader looks up the fields it needs,
 * tests their type and range before converting them, and reports a bad field in its result instead
 * of throwing. The readers share no state and none looks at "type"; messageType gives that for
 * choosing among them.
 */
#include "ViewerRequests.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace wzdisplay {

namespace {

// An integer field within [low, high].
std::optional<std::int64_t> integerIn(const nlohmann::json& message, const char* name, std::int64_t low,
                                      std::int64_t high) {
  const auto it = message.find(name);
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  // Values above 2^63 - 1 are held unsigned and would wrap in the signed read below: 2^64 - 1
  // would become -1 and pass in a range that includes it.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(high))
    return std::nullopt;
  const auto value = it->get<std::int64_t>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

// These bounds are the largest values of the request's own field types, so the casts after
// integerIn lose nothing.
constexpr std::int64_t maxId = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t maxCoordinate = std::numeric_limits<std::int32_t>::max();

}  // namespace

// The result points into the message's own string, so it must not be used after the message is
// changed or destroyed.
std::string_view messageType(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return {};
  return type->get_ref<const std::string&>();
}

PixelRequest readPixelRequest(const nlohmann::json& message) {
  PixelRequest request;
  // Read ahead of the validity test, so an invalid request still carries its number.
  request.request = static_cast<std::uint32_t>(integerIn(message, "request", 0, maxId).value_or(0));
  const auto image = integerIn(message, "image", 1, maxId);
  const auto x = integerIn(message, "x", 0, maxCoordinate);
  const auto y = integerIn(message, "y", 0, maxCoordinate);
  // Tests whether each value was read, not what it is: x and y of 0 are valid.
  request.valid = image && x && y;
  if (!request.valid) return request;
  request.image = static_cast<std::uint32_t>(*image);
  request.x = static_cast<std::int32_t>(*x);
  request.y = static_cast<std::int32_t>(*y);
  // A reference that is mistyped or out of range, 0 included, counts as not given and leaves the
  // request valid.
  if (const auto reference = integerIn(message, "reference", 1, maxId))
    request.reference = static_cast<std::uint32_t>(*reference);
  return request;
}

StatisticsRequest readStatisticsRequest(const nlohmann::json& message) {
  StatisticsRequest request;
  const auto on = message.find("on");
  request.on = on != message.end() && on->is_boolean() && on->get<bool>();
  const auto region = message.find("region");
  if (region == message.end() || region->is_null()) return request;
  const auto inRange = [](const nlohmann::json& v, std::int64_t low) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(maxCoordinate))
      return false;
    const auto value = v.get<std::int64_t>();
    return value >= low && value <= maxCoordinate;
  };
  // The order matters: elements are indexed only once the array is known to hold four, and added
  // only once each is in range, so the 64-bit sums cannot overflow. The far edges must fit 32 bits
  // as well: [2147483000, 0, 1000, 1] is refused because 2147484000 exceeds 2147483647.
  if (!region->is_array() || region->size() != 4 || !inRange((*region)[0], 0) || !inRange((*region)[1], 0) ||
      !inRange((*region)[2], 1) || !inRange((*region)[3], 1) ||
      (*region)[0].get<std::int64_t>() + (*region)[2].get<std::int64_t>() > maxCoordinate ||
      (*region)[1].get<std::int64_t>() + (*region)[3].get<std::int64_t>() > maxCoordinate) {
    request.error = "a statistics region is [x, y, width, height] of image pixels, at least one pixel";
    return request;
  }
  request.region = Rect{(*region)[0].get<std::int32_t>(), (*region)[1].get<std::int32_t>(),
                        (*region)[2].get<std::int32_t>(), (*region)[3].get<std::int32_t>()};
  return request;
}

std::optional<std::uint32_t> readSnapshotImage(const nlohmann::json& message) {
  const auto image = integerIn(message, "image", 1, maxId);
  if (!image) return std::nullopt;
  return static_cast<std::uint32_t>(*image);
}

}  // namespace wzdisplay
