// The renderer functions through which ParameterAlgo::getParameters reads a
// node's parameters: the declared parameters of its node type and its own
// user parameters, each with a name and a type code (AI_TYPE_*), and typed
// reads by name. C linkage; the renderer's process exports them.
#pragma once

#include <cstdint>

#include "Renderer.h"

extern "C" {

struct AtRGB {
  float r, g, b;
};
struct AtRGBA {
  float r, g, b, a;
};
struct AtVector {
  float x, y, z;
};
struct AtVector2 {
  float x, y;
};

struct AtParamInfo {
  const char* name;  // interned host text, valid while the node exists
  uint8_t type;      // AI_TYPE_*
  bool isUserParameter;
};

// Declared parameters of the node's type first, then its user parameters.
int32_t AiNodeParamCount(const AtNode* node);
// False for an index out of range.
bool AiNodeParamAt(const AtNode* node, int32_t index, AtParamInfo* info);

int32_t AiNodeGetInt(const AtNode* node, AtString param);
uint32_t AiNodeGetUInt(const AtNode* node, AtString param);
bool AiNodeGetBool(const AtNode* node, AtString param);
AtRGB AiNodeGetRGB(const AtNode* node, AtString param);
AtRGBA AiNodeGetRGBA(const AtNode* node, AtString param);
AtVector AiNodeGetVec(const AtNode* node, AtString param);
AtVector2 AiNodeGetVec2(const AtNode* node, AtString param);
// AiNodeGetStr and AiNodeGetFlt are in Renderer.h.

}  // extern "C"
