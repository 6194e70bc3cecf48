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
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(high))
    return std::nullopt;
  const auto value = it->get<std::int64_t>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

constexpr std::int64_t maxId = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t maxCoordinate = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::string_view messageType(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return {};
  return type->get_ref<const std::string&>();
}

PixelRequest readPixelRequest(const nlohmann::json& message) {
  PixelRequest request;
  request.request = static_cast<std::uint32_t>(integerIn(message, "request", 0, maxId).value_or(0));
  const auto image = integerIn(message, "image", 1, maxId);
  const auto x = integerIn(message, "x", 0, maxCoordinate);
  const auto y = integerIn(message, "y", 0, maxCoordinate);
  request.valid = image && x && y;
  if (!request.valid) return request;
  request.image = static_cast<std::uint32_t>(*image);
  request.x = static_cast<std::int32_t>(*x);
  request.y = static_cast<std::int32_t>(*y);
  if (const auto reference = integerIn(message, "reference", 1, maxId))
    request.reference = static_cast<std::uint32_t>(*reference);
  return request;
}

bool readStatisticsOn(const nlohmann::json& message) {
  const auto on = message.find("on");
  return on != message.end() && on->is_boolean() && on->get<bool>();
}

std::optional<std::uint32_t> readSnapshotImage(const nlohmann::json& message) {
  const auto image = integerIn(message, "image", 1, maxId);
  if (!image) return std::nullopt;
  return static_cast<std::uint32_t>(*image);
}

}  // namespace wzdisplay
