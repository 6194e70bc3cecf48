#include "PixelAnswer.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "ViewRequest.h"

namespace wzdisplay {

namespace {

nlohmann::json exactValue(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return static_cast<double>(v);  // the shortest text that reads back as this float's double
}

}  // namespace

std::string pixelAnswer(const nlohmann::json& message, const Catalogue& catalogue) {
  std::int64_t id = 0, x = 0, y = 0, request = 0;
  readInteger(message, "request", 0, std::numeric_limits<std::uint32_t>::max(), request);
  nlohmann::json answer{{"type", "pixel"}, {"request", request}};
  const bool valid = readInteger(message, "image", 1, std::numeric_limits<std::uint32_t>::max(), id) &&
                     readInteger(message, "x", 0, std::numeric_limits<std::int32_t>::max(), x) &&
                     readInteger(message, "y", 0, std::numeric_limits<std::int32_t>::max(), y);
  const ImagePtr image = valid ? catalogue.find(static_cast<std::uint32_t>(id)) : nullptr;
  if (!image || x >= image->width || y >= image->height) {
    answer["error"] = !valid ? "pixel: \"image\", \"x\" and \"y\" must be given" : "no such pixel";
    return answer.dump();
  }
  answer["image"] = id;
  answer["x"] = x;
  answer["y"] = y;
  const auto at =
      static_cast<std::size_t>(y) * static_cast<std::size_t>(image->width) + static_cast<std::size_t>(x);
  nlohmann::json values = nlohmann::json::array();
  {
    std::lock_guard<std::mutex> lock(image->mutex);
    for (const auto& plane : image->planes) values.push_back(exactValue(plane[at]));
    answer["values"] = std::move(values);
    answer["revision"] = image->revision;
  }
  std::int64_t referenceId = 0;
  if (readInteger(message, "reference", 1, std::numeric_limits<std::uint32_t>::max(), referenceId)) {
    // After the image's lock is let go: never two images' locks at once.
    const ImagePtr reference = catalogue.find(static_cast<std::uint32_t>(referenceId));
    answer["reference"] = referenceId;
    answer["referenceValues"] = nullptr;
    if (reference && x < reference->width && y < reference->height) {
      const auto there = static_cast<std::size_t>(y) * static_cast<std::size_t>(reference->width) +
                         static_cast<std::size_t>(x);
      nlohmann::json referenceValues = nlohmann::json::array();
      std::lock_guard<std::mutex> lock(reference->mutex);
      for (const auto& plane : reference->planes) referenceValues.push_back(exactValue(plane[there]));
      answer["referenceValues"] = std::move(referenceValues);
    }
  }
  return answer.dump();
}

}  // namespace wzdisplay
