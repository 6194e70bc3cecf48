/*
 * Loads an OpenColorIO config, lists its displays and views, and bakes a view into a
 * three-dimensional table of RGB values when it is first asked for. load fixes the list, and the
 * other methods accept only names from it. A table starts as a grid of scene-linear colours spaced
 * by gridValue, which OpenColorIO then replaces with display colours, so whoever samples it must
 * apply the same spacing.
 */
#include "ColourConfig.h"

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace OCIO = OCIO_NAMESPACE;

namespace wzdisplay {

// Spaces the points evenly in log2(x + shaperOffset), which puts more of them near black. The
// first point is 0 and the last is shaperMax, up to rounding; the offset keeps the logarithm
// finite at 0.
double ViewTable::gridValue(int i, int size) {
  const double low = std::log2(static_cast<double>(shaperOffset));
  const double high = std::log2(static_cast<double>(shaperMax) + shaperOffset);
  // A grid of one point would divide by zero, so it gets the low end.
  const double u = size > 1 ? static_cast<double>(i) / (size - 1) : 0.0;
  const double x = std::exp2(low + u * (high - low)) - shaperOffset;
  // Rounding in exp2 and log2 can leave the first point slightly below 0.
  return std::max(0.0, x);
}

struct ColourConfig::Impl {
  OCIO::ConstConfigRcPtr config;
  // Guards tables only; config is set in load and not changed afterwards.
  mutable std::mutex mutex;
  mutable std::map<std::pair<std::string, std::string>, std::shared_ptr<const ViewTable>> tables;
};

ColourConfig::ColourConfig(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ColourConfig::~ColourConfig() = default;

// Returns null with the reason in why if the file cannot be read or validated, or if it offers
// nothing to show.
std::unique_ptr<ColourConfig> ColourConfig::load(const std::string& path, std::string& why) {
  // OpenColorIO writes its warnings to standard error by itself; what matters here is
  // reported through why.
  OCIO::SetLoggingLevel(OCIO::LOGGING_LEVEL_NONE);
  auto impl = std::make_unique<Impl>();
  try {
    impl->config = OCIO::Config::CreateFromFile(path.c_str());
    impl->config->validate();
  } catch (const OCIO::Exception& error) {
    why = "the colour config " + path + " cannot be used: " + error.what();
    return nullptr;
  }
  std::unique_ptr<ColourConfig> result(new ColourConfig(std::move(impl)));
  result->m_path = path;
  const OCIO::ConstConfigRcPtr& config = result->m_impl->config;
  for (int d = 0; d < config->getNumDisplays(); ++d) {
    ColourDisplay display;
    display.name = config->getDisplay(d);
    for (int v = 0; v < config->getNumViews(display.name.c_str()); ++v) {
      display.views.emplace_back(config->getView(display.name.c_str(), v));
    }
    // Displays without views are left out, so defaultView can rely on views.front().
    if (!display.views.empty()) result->m_displays.push_back(std::move(display));
  }
  if (result->m_displays.empty()) {
    why = "the colour config " + path + " has no display with a view";
    return nullptr;
  }
  const std::string preferred = config->getDefaultDisplay();
  // The config's default may be one of the displays left out above, in which case the first listed
  // one stands in. The list is not empty at this point.
  const bool known = std::any_of(result->m_displays.begin(), result->m_displays.end(),
                                 [&](const ColourDisplay& display) { return display.name == preferred; });
  result->m_defaultDisplay = known ? preferred : result->m_displays.front().name;
  return result;
}

// Gives the config's own default if it is among the listed views, else the first view, and an
// empty string for a display that is not listed.
std::string ColourConfig::defaultView(const std::string& display) const {
  for (const ColourDisplay& known : m_displays) {
    if (known.name != display) continue;
    const std::string preferred = m_impl->config->getDefaultView(display.c_str());
    const bool listed = std::find(known.views.begin(), known.views.end(), preferred) != known.views.end();
    return listed ? preferred : known.views.front();
  }
  return "";
}

bool ColourConfig::listed(const std::string& display, const std::string& view, std::string& why) const {
  const auto shown = std::find_if(m_displays.begin(), m_displays.end(),
                                  [&](const ColourDisplay& known) { return known.name == display; });
  if (shown == m_displays.end()) {
    why = "the colour config has no display \"" + display + "\"";
    return false;
  }
  if (std::find(shown->views.begin(), shown->views.end(), view) == shown->views.end()) {
    why = "the display \"" + display + "\" has no view \"" + view + "\"";
    return false;
  }
  return true;
}

std::shared_ptr<const ViewTable> ColourConfig::table(const std::string& display, const std::string& view,
                                                     std::string& why) const {
  // Only names the config lists reach OpenColorIO.
  if (!listed(display, view, why)) return nullptr;
  // Held through the whole build, so two requests for the same view build it once. Requests for
  // other views wait as well.
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  // Creates an empty slot if there is none. It is filled only on success, so a view that failed is
  // tried again on the next call.
  auto& kept = m_impl->tables[{display, view}];
  if (kept) return kept;

  auto table = std::make_shared<ViewTable>();
  const int size = ViewTable::defaultSize;
  table->size = size;
  table->rgb.resize(static_cast<std::size_t>(size) * size * size * 3);
  std::vector<double> axis(static_cast<std::size_t>(size));
  // Computed once per axis, so the logarithms are not repeated for each of the size cubed points.
  for (int i = 0; i < size; ++i) axis[static_cast<std::size_t>(i)] = ViewTable::gridValue(i, size);
  // Red varies fastest, then green, then blue. With a size of 4, the point r 1, g 2, b 3 starts at
  // float (1 + 2*4 + 3*16) * 3 = 171.
  std::size_t at = 0;
  for (int b = 0; b < size; ++b) {
    for (int g = 0; g < size; ++g) {
      for (int r = 0; r < size; ++r) {
        table->rgb[at++] = static_cast<float>(axis[static_cast<std::size_t>(r)]);
        table->rgb[at++] = static_cast<float>(axis[static_cast<std::size_t>(g)]);
        table->rgb[at++] = static_cast<float>(axis[static_cast<std::size_t>(b)]);
      }
    }
  }
  try {
    OCIO::DisplayViewTransformRcPtr transform = OCIO::DisplayViewTransform::Create();
    transform->setSrc(OCIO::ROLE_SCENE_LINEAR);
    transform->setDisplay(display.c_str());
    transform->setView(view.c_str());
    OCIO::ConstCPUProcessorRcPtr cpu = m_impl->config->getProcessor(transform)->getDefaultCPUProcessor();
    // Describes the table as an image one row high with three channels per pixel. It points at the
    // table's own floats, so apply overwrites the grid colours in place.
    OCIO::PackedImageDesc pixels(table->rgb.data(), static_cast<long>(size) * size * size, 1, 3);
    cpu->apply(pixels);
  } catch (const OCIO::Exception& error) {
    why = "the view \"" + view + "\" of \"" + display + "\" cannot be built: " + error.what();
    return nullptr;
  }
  // A view that makes NaN or an infinity of a finite value would paint garbage: keep
  // such values at 0 so the page draws them black.
  for (float& value : table->rgb) {
    if (!std::isfinite(value)) value = 0;
  }
  // Callers share ownership of the finished table, so it stays valid for them even after the
  // config is destroyed.
  kept = std::move(table);
  return kept;
}

}  // namespace wzdisplay
