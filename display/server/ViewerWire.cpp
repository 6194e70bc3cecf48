#include "ViewerWire.h"

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

namespace wzdisplay {

std::string catalogueJson(const std::vector<ImageInfo>& images, const char* type) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& image : images) {
    list.push_back({{"id", image.id},
                    {"name", image.name},
                    {"width", image.width},
                    {"height", image.height},
                    {"channels", image.channels},
                    {"created", image.created},
                    {"updated", image.updated},
                    {"revision", image.revision}});
  }
  nlohmann::json document;
  if (type) document["type"] = type;
  document["images"] = std::move(list);
  // Names arrive checked as UTF-8; replacing keeps a stray byte from ever throwing here.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string stateJson(const std::vector<ImageInfo>& images, std::int64_t now) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& image : images) {
    list.push_back({{"id", image.id},
                    {"updated", image.updated},
                    {"revision", image.revision},
                    {"drawing", now - image.updated < drawingWindowMs}});
  }
  return nlohmann::json{{"type", "state"}, {"now", now}, {"images", std::move(list)}}.dump();
}

std::string makePixelFrame(const Image& image, const Rect& rect) {
  const std::size_t w = static_cast<std::size_t>(rect.width);
  const std::size_t h = static_cast<std::size_t>(rect.height);
  const std::size_t n = image.channels.size();
  std::string frame(24 + 4 * n * w * h, '\0');
  char* out = frame.data();
  const std::uint32_t id = image.id;
  const auto channelCount = static_cast<std::uint32_t>(n);
  std::memcpy(out, &id, 4);
  std::memcpy(out + 4, &rect.x, 4);
  std::memcpy(out + 8, &rect.y, 4);
  std::memcpy(out + 12, &rect.width, 4);
  std::memcpy(out + 16, &rect.height, 4);
  std::memcpy(out + 20, &channelCount, 4);
  out += 24;
  std::lock_guard<std::mutex> lock(image.mutex);
  for (std::size_t c = 0; c < n; ++c) {
    const float* plane = image.planes[c].data();
    for (std::size_t row = 0; row < h; ++row) {
      const float* from = plane +
                          (static_cast<std::size_t>(rect.y) + row) * static_cast<std::size_t>(image.width) +
                          static_cast<std::size_t>(rect.x);
      std::memcpy(out, from, 4 * w);
      out += 4 * w;
    }
  }
  return frame;
}

}  // namespace wzdisplay
