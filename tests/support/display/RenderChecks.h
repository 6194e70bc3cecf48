// Checks of renders that went through the display receiver: the scene's
// value of every channel of an image the server holds (or served as a pixel
// frame), and wzrender run as a child process.
#pragma once

#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "ChildProcess.h"
#include "Scene.h"

// WZ_WZRENDER and WZ_DISPLAY_PLUGIN: paths given by the build.
namespace wzdisplaytest {

// Where each channel's value comes from: an output "NAME TYPE" of the scene,
// written the way the renderer writes it, and one of its components.
struct ChannelSource {
  wzrender::Aov aov;
  std::uint8_t type;
  int component;
};

inline std::map<std::string, ChannelSource> channelSources(const std::vector<std::string>& outputs) {
  std::map<std::string, ChannelSource> sources;
  for (const auto& line : outputs) {
    std::istringstream words(line);
    std::string name, typeText;
    words >> name >> typeText;
    const auto* aov = wzrender::findAov(name);
    if (!aov) throw std::invalid_argument("no AOV " + name);
    const std::map<std::string, std::uint8_t> types = {{"FLOAT", 4}, {"RGB", 5}, {"RGBA", 6}, {"VECTOR", 7}};
    const std::uint8_t type = types.at(typeText);
    if (type == 4) {
      sources[name] = {aov->aov, type, 0};
      continue;
    }
    const std::string prefix = (name == "RGB" || name == "RGBA") ? "" : name + ".";
    const char* components[] = {"R", "G", "B", "A"};
    for (int c = 0; c < (type == 6 ? 4 : 3); ++c) sources[prefix + components[c]] = {aov->aov, type, c};
  }
  return sources;
}

// Channels of the image that differ from the scene, pixel by pixel.
inline int wrongValues(const wzdisplay::ImagePtr& image, const std::vector<std::string>& outputs,
                       const wzrender::ImageSettings& settings) {
  const auto sources = channelSources(outputs);
  if (image->channels.size() != sources.size()) return -1;
  std::vector<ChannelSource> sourceOf;  // by channel index, looked up once
  for (const auto& channel : image->channels) sourceOf.push_back(sources.at(channel));
  return image->read([&](const wzdisplay::ImagePixels& pixels) {
    int wrong = 0;
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const wzrender::PixelValues values = wzrender::shadePixel(settings, x, y);
        for (std::size_t c = 0; c < image->channels.size(); ++c) {
          const auto& source = sourceOf[c];
          float pixel[4] = {};
          wzrender::writePixel(values, source.aov, source.type, pixel);
          wrong +=
              pixels.planes[c][static_cast<std::size_t>(y) * image->width + x] != pixel[source.component];
        }
      }
    }
    return wrong;
  });
}

// wzrender with the plug-in, quiet but for its errors.
inline testsupport::ChildProcess startWzrender(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"--plugin", WZ_DISPLAY_PLUGIN, "--quiet"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return testsupport::ChildProcess(WZ_WZRENDER, all);
}

// An image as the server's binary pixel frame carries it (a 24-byte header,
// then the planes), for wrongValues; null when the frame does not hold the
// named channels.
inline wzdisplay::ImagePtr imageFromFrame(const std::string& frame, const std::string& name,
                                          const std::vector<std::string>& channels) {
  if (frame.size() < 24) return nullptr;
  std::uint32_t id = 0, count = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::memcpy(&id, frame.data(), 4);
  std::memcpy(&x, frame.data() + 4, 4);
  std::memcpy(&y, frame.data() + 8, 4);
  std::memcpy(&width, frame.data() + 12, 4);
  std::memcpy(&height, frame.data() + 16, 4);
  std::memcpy(&count, frame.data() + 20, 4);
  if (x != 0 || y != 0 || width <= 0 || height <= 0 || count != channels.size()) return nullptr;
  auto image = std::make_shared<wzdisplay::Image>(id, name, width, height, channels, 0);
  const std::size_t planeBytes = 4 * image->pixelCount();
  if (frame.size() != 24 + count * planeBytes) return nullptr;
  image->write([&](wzdisplay::ImagePixels& pixels) {
    for (std::size_t c = 0; c < count; ++c)
      std::memcpy(pixels.planes[c].data(), frame.data() + 24 + c * planeBytes, planeBytes);
  });
  return image;
}

inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace wzdisplaytest
