// How receiver kinds make themselves known to DisplayDriver::create.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ImagingLibrary.h"

namespace WZCoreImage {

using DisplayDriverCreator = std::function<DisplayDriverPtr(
    const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
    const std::vector<std::string>& channelNames, const WZCore::ConstCompoundDataPtr& parameters)>;

// Registers (or replaces) the creator for a type name. Thread-safe.
void registerDisplayDriverType(const std::string& type, DisplayDriverCreator creator);
// Removes a type; tests use it to leave the registry as they found it.
void deregisterDisplayDriverType(const std::string& type);
// The registered type names, sorted.
std::vector<std::string> registeredDisplayDriverTypes();

// One line for a receiver's author, at namespace scope in its source file:
//   static DisplayDriverTypeDescription<MyDriver> g_description("myType");
// T is made from (displayWindow, dataWindow, channelNames, parameters).
template <typename T>
class DisplayDriverTypeDescription {
 public:
  explicit DisplayDriverTypeDescription(const std::string& type) {
    registerDisplayDriverType(type, [](const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                                       const std::vector<std::string>& channelNames,
                                       const WZCore::ConstCompoundDataPtr& parameters) {
      return DisplayDriverPtr(new T(displayWindow, dataWindow, channelNames, parameters));
    });
  }
};

}  // namespace WZCoreImage
