// One user parameter of each type a node takes, with a value each, for the
// tests that read them back through the renderer's functions or into a map.
// Every value is exact in single precision; the unsigned one does not fit a
// signed int.
#pragma once

#include "wzhost/Host.h"

namespace testsupport {

struct EveryParameterType {
  const char* text = "beauty.exr";             // "fileName"
  int32_t integer = -7;                        // "quality"
  uint32_t unsignedInteger = 4000000000u;      // "port"
  bool flag = true;                            // "acceptsRedraws"
  float number = 1.25f;                        // "gain"
  AtRGB colour{0.1f, 0.2f, 0.3f};              // "tint"
  AtRGBA colourAlpha{0.4f, 0.5f, 0.6f, 0.7f};  // "key"
  AtVector vector{0.0f, 1.0f, -2.0f};          // "up"
  AtVector2 vector2{3.5f, -4.5f};              // "offset"

  // Sets all nine on node, under the names above.
  void setOn(AtNode* node) const {
    wzhost::setStr(node, "fileName", text);
    wzhost::setInt(node, "quality", integer);
    wzhost::setUInt(node, "port", unsignedInteger);
    wzhost::setBool(node, "acceptsRedraws", flag);
    wzhost::setFlt(node, "gain", number);
    wzhost::setRGB(node, "tint", colour);
    wzhost::setRGBA(node, "key", colourAlpha);
    wzhost::setVec(node, "up", vector);
    wzhost::setVec2(node, "offset", vector2);
  }
};

}  // namespace testsupport
