// The studio's colour pipeline: an OpenColorIO config's displays and views, each
// baked into a table the page applies to scene-linear values (after exposure and
// offset) instead of its built-in sRGB or gamma.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wzdisplay {

struct ColourDisplay {
  std::string name;
  std::vector<std::string> views;
};

// A view as a cube of size³ RGB display values over a log shaper: an input value x
// (scene-linear, clamped to [0, shaperMax]) sits at
//   u = (log2(x + shaperOffset) - log2(shaperOffset)) / (log2(shaperMax + shaperOffset) - log2(shaperOffset))
// along each axis, so the cube spends its points evenly over stops rather than over
// linear values, where a renderer's HDR values would crowd a few of them.
struct ViewTable {
  static constexpr int defaultSize = 33;
  static constexpr float shaperOffset = 1.0f / 4096.0f;
  static constexpr float shaperMax = 1024.0f;
  int size = 0;
  std::vector<float> rgb;  // size³ × 3, red fastest, then green, then blue

  // The scene-linear value at grid index i of size points: the shaper's inverse.
  static double gridValue(int i, int size);
};

class ColourConfig {
 public:
  // The config of the file at path (what $OCIO names), checked; null with why when it
  // cannot be read, is not valid, or has no display.
  static std::unique_ptr<ColourConfig> load(const std::string& path, std::string& why);
  ~ColourConfig();

  const std::string& path() const { return m_path; }
  const std::vector<ColourDisplay>& displays() const { return m_displays; }
  const std::string& defaultDisplay() const { return m_defaultDisplay; }
  // The config's default view of display; "" for a display it does not have.
  std::string defaultView(const std::string& display) const;

  // Whether the config lists display and view; false with why when it does not.
  bool listed(const std::string& display, const std::string& view, std::string& why) const;

  // The view from the config's scene_linear role, baked once and kept: null with why
  // for a display or view the config does not list, or one OpenColorIO cannot build.
  std::shared_ptr<const ViewTable> table(const std::string& display, const std::string& view,
                                         std::string& why) const;

 private:
  struct Impl;
  explicit ColourConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
  std::string m_path;
  std::vector<ColourDisplay> m_displays;
  std::string m_defaultDisplay;
};

}  // namespace wzdisplay
