/*
 * Copies the parameters of an Arnold node into a map from name to typed data. getParameters walks
 * the node's parameters by index; for each, parameterData picks the getter that fits the declared
 * type and wraps the result. A parameter whose type has no case there gets no entry in the map.
 */
#include "ImagingLibrary.h"
#include "Renderer.h"

namespace WZCoreArnold {
namespace ParameterAlgo {
namespace {

// The value of one parameter as data, or null for a type with no matching data.
WZCore::DataPtr parameterData(const AtNode* node, const AtParamInfo& info) {
  const AtString name{info.name};
  switch (info.type) {
    case AI_TYPE_STRING: {
      const AtString value = AiNodeGetStr(node, name);
      // A null string is stored as an empty one, since building a std::string from a null pointer
      // is undefined.
      return new WZCore::StringData(value.data ? std::string(value.data) : std::string());
    }
    case AI_TYPE_INT:
      return new WZCore::IntData(AiNodeGetInt(node, name));
    case AI_TYPE_UINT:
      return new WZCore::UIntData(AiNodeGetUInt(node, name));
    case AI_TYPE_BOOLEAN:
      return new WZCore::BoolData(AiNodeGetBool(node, name));
    case AI_TYPE_FLOAT:
      return new WZCore::FloatData(AiNodeGetFlt(node, name));
    case AI_TYPE_RGB: {
      const AtRGB v = AiNodeGetRGB(node, name);
      return new WZCore::Color3fData(Imath::Color3f(v.r, v.g, v.b));
    }
    case AI_TYPE_RGBA: {
      const AtRGBA v = AiNodeGetRGBA(node, name);
      return new WZCore::Color4fData(Imath::Color4f(v.r, v.g, v.b, v.a));
    }
    case AI_TYPE_VECTOR: {
      const AtVector v = AiNodeGetVec(node, name);
      return new WZCore::V3fData(Imath::V3f(v.x, v.y, v.z));
    }
    case AI_TYPE_VECTOR2: {
      const AtVector2 v = AiNodeGetVec2(node, name);
      return new WZCore::V2fData(Imath::V2f(v.x, v.y));
    }
    default:
      return nullptr;
  }
}

}  // namespace

void getParameters(AtNode* node, WZCore::CompoundDataMap& parameters) {
  const int32_t count = AiNodeParamCount(node);
  for (int32_t index = 0; index < count; ++index) {
    // Cleared for each index, so that nothing of the previous parameter shows through.
    AtParamInfo info{};
    if (!AiNodeParamAt(node, index, &info) || !info.name) {
      continue;
    }
    if (WZCore::DataPtr data = parameterData(node, info)) {
      // Replaces whatever the map held under this name; entries under the names of skipped
      // parameters stay as they were.
      parameters[WZCore::InternedString(info.name)] = data;
    }
  }
}

}  // namespace ParameterAlgo
}  // namespace WZCoreArnold
