// How receiver kinds make themselves known to DisplayDriver::create, and the
// settings each reads, so that a program can list them and check a user's
// settings before it renders.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ImagingLibrary.h"

namespace WZCoreImage {

using DisplayDriverCreator = std::function<DisplayDriverPtr(
    const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
    const std::vector<std::string>& channelNames, const WZCore::ConstCompoundDataPtr& parameters)>;

// A setting a receiver refuses: a value it does not take or a required one
// missing. It is the user's mistake, not a failure of the receiver's
// destination, so a program may tell the two apart (wzrender's exit status).
class SettingError : public WZCore::Exception {
 public:
  using WZCore::Exception::Exception;
};

// Reads a receiver's settings from a parameter map exactly as making the
// receiver does, without opening anything; throws SettingError for the first
// one it refuses.
using DisplayDriverSettingsCheck = std::function<void(const WZCore::CompoundData* parameters)>;

// One setting a receiver reads from its parameter map.
struct ReceiverParameter {
  enum class Type { Text, Int, Bool, Float };

  std::string name;
  Type type = Type::Text;
  // As a user writes it; what a missing setting means, in words when it has
  // no fixed value.
  std::string defaultValue;
  std::string help;  // one line: what it does, the values it takes
  // Creation fails without it.
  bool required = false;
};

// "text", "int", "bool", "float".
const char* parameterTypeName(ReceiverParameter::Type type);

// What a setting's value is, in a user's words for a message: "text", "an
// integer", "true or false", "a number", "a colour", ...; "nothing" for null.
std::string parameterValueDescription(const WZCore::Data* value);

// Registers (or replaces) the creator for a type name, with the settings it
// reads; nullopt when the type declares none (then any setting may matter to
// it); and the check of their values, none when it has none. Thread-safe.
void registerDisplayDriverType(const std::string& type, DisplayDriverCreator creator,
                               std::optional<std::vector<ReceiverParameter>> parameters = std::nullopt,
                               DisplayDriverSettingsCheck check = {});
// Removes a type; tests use it to leave the registry as they found it.
void deregisterDisplayDriverType(const std::string& type);
// The registered type names, sorted.
std::vector<std::string> registeredDisplayDriverTypes();
// Whether a type of that name is registered.
bool isRegisteredDisplayDriverType(const std::string& type);
// The settings a registered type declared, in declaration order; nullopt for
// an unknown type or one that declared none.
std::optional<std::vector<ReceiverParameter>> displayDriverParameters(const std::string& type);
// Checks the settings a receiver of a registered type would be made with, as
// it reads them (nothing for a type registered without a check), so that a
// program can refuse a bad one before it renders. Throws SettingError for a
// refused setting and for a type that is not registered.
void checkDisplayDriverSettings(const std::string& type, const WZCore::CompoundData* parameters);

// One line for a receiver's author, at namespace scope in its source file:
//   static DisplayDriverTypeDescription<MyDriver> g_description("myType", {
//       {"fileName", ReceiverParameter::Type::Text, "", "the file to write", true}},
//       &MyDriver::checkSettings);
// T is made from (displayWindow, dataWindow, channelNames, parameters).
template <typename T>
class DisplayDriverTypeDescription {
 public:
  explicit DisplayDriverTypeDescription(
      const std::string& type, std::optional<std::vector<ReceiverParameter>> parameters = std::nullopt,
      DisplayDriverSettingsCheck check = {}) {
    registerDisplayDriverType(
        type,
        [](const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
           const std::vector<std::string>& channelNames, const WZCore::ConstCompoundDataPtr& parameters) {
          return DisplayDriverPtr(new T(displayWindow, dataWindow, channelNames, parameters));
        },
        std::move(parameters), std::move(check));
  }
};

}  // namespace WZCoreImage
