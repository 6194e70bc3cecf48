// The value a receiver's channel must hold for a pixel of the scene, by the
// channel names the plug-in gives the scene's AOVs.
#pragma once

#include <stdexcept>
#include <string>

#include "Scene.h"

inline float sceneChannelValue(const std::string& channel, const wzrender::PixelValues& v) {
  const std::size_t dot = channel.rfind('.');
  const std::string layer = dot == std::string::npos ? "" : channel.substr(0, dot);
  const std::string component = dot == std::string::npos ? channel : channel.substr(dot + 1);
  const int index = component == "R"   ? 0
                    : component == "G" ? 1
                    : component == "B" ? 2
                    : component == "A" ? 3
                                       : -1;
  if (layer.empty() && index >= 0) {
    return index == 0 ? v.rgba.r : index == 1 ? v.rgba.g : index == 2 ? v.rgba.b : v.rgba.a;
  }
  if (layer.empty() && channel == "Z") {
    return v.z;
  }
  if (index >= 0 && index < 3) {
    if (layer == "diffuse") return v.diffuse[index];
    if (layer == "specular") return v.specular[index];
    if (layer == "albedo") return v.albedo[index];
    if (layer == "N") return v.n[index];
    if (layer == "P") return v.p[index];
  }
  throw std::invalid_argument("no scene value for channel \"" + channel + "\"");
}
