#include "Progress.h"

#include "Image.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace wzdisplay {

void ProgressRecorder::written(ImagePixels& pixels, const Rect& rect) {
  pixels.progress.record(rect, static_cast<double>(pixels.updated));
}

std::string progressJson(const Image& image, std::uint64_t& sent, const std::function<double()>& clock,
                         double windowMs) {
  nlohmann::json document;
  nlohmann::json marks = nlohmann::json::array();
  const bool any = image.read([&](const ImagePixels& pixels) {
    const ImageProgress& p = pixels.progress;
    if (p.recorded() == sent) return false;
    const double now = clock();
    // Older than the window: faded out on the page already.
    for (const auto& m : p.since(std::min(sent, p.recorded()))) {
      if (m.at >= now - windowMs) marks.push_back({m.rect.x, m.rect.y, m.rect.width, m.rect.height, m.at});
    }
    sent = p.recorded();
    document = {{"type", "progress"},         {"image", image.id},  {"pixels", p.total()},
                {"covered", p.covered()},     {"pass", p.pass()},   {"buckets", p.passBuckets()},
                {"started", p.passStarted()}, {"last", p.lastAt()}, {"now", now}};
    return true;
  });
  if (!any) return {};
  document["marks"] = std::move(marks);
  return document.dump();
}

}  // namespace wzdisplay
