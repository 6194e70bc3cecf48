// Packets made by the display link's own encoder, as a renderer sends them (PacketBytes.h
// writes packets byte by byte instead, to state the wire itself or to break it).
#pragma once

#include <string>
#include <vector>

#include "WZDisplayLink/DisplayProtocol.h"

namespace wzdisplaytest {

inline std::vector<unsigned char> createImage(const std::string& name, int width, int height,
                                              const std::vector<std::string>& channels) {
  WZCoreImage::DisplayProtocol::Buffer b;
  WZCoreImage::DisplayProtocol::appendCreateImage(b, false, name, width, height, channels);
  return b;
}

// A rectangle of every channel, one plane after the other.
inline std::vector<unsigned char> updatePlanes(const std::string& name, const std::vector<std::string>& channels,
                                               int x, int y, int width, int height,
                                               const std::vector<float>& planes) {
  WZCoreImage::DisplayProtocol::Buffer b;
  WZCoreImage::DisplayProtocol::appendUpdateImageV2(b, false, name, channels, x, y, width, height, planes.data());
  return b;
}

}  // namespace wzdisplaytest
