/*
 * Keeps a process-wide table from type name to the functions and settings of one kind of receiver,
 * and makes receivers from it. Registration fills an entry; create, the settings check and the
 * queries look it up by the same name. All of them share one mutex, which guards just the table:
 * functions taken from an entry are copied under the lock and called after it is released. A type
 * must therefore be registered before it is created or checked, and an unknown name gives an error
 * that lists the names known at that moment.
 */
#include <boost/format.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "WZCoreImage/DisplayDriverRegistry.h"

namespace WZCoreImage {
namespace {

struct Registration {
  DisplayDriverCreator creator;
  // nullopt means nothing was declared, whereas an empty list declares that the type reads no
  // settings.
  std::optional<std::vector<ReceiverParameter>> parameters;
  // May be empty, unlike creator, which registration insists on.
  DisplayDriverSettingsCheck check;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Registration> creators;
};

// Made on first use, so receivers may register from static initialisers of
// any translation unit; never destroyed, so late deregistrations stay safe.
Registry& registry() {
  // The language makes this initialisation run once even when several threads arrive together, so
  // the mutex inside needs no guard of its own.
  static Registry* instance = new Registry;
  return *instance;
}

// Names are passed as format arguments, so a percent sign in one is printed as it stands. With
// "display" and "memory" known, the list reads "display", "memory": index 0 takes the format
// without the comma, later ones the format with it.
std::string unknownTypeMessage(const std::string& type, const std::vector<std::string>& known) {
  if (known.empty()) {
    return boost::str(boost::format("Unknown display driver type \"%s\" (no types are registered).") % type);
  }
  std::string list;
  for (std::size_t i = 0; i < known.size(); ++i) {
    list += boost::str(boost::format(i ? ", \"%s\"" : "\"%s\"") % known[i]);
  }
  return boost::str(boost::format("Unknown display driver type \"%s\" (known types: %s).") % type % list);
}

}  // namespace

DisplayDriver::DisplayDriver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                             const std::vector<std::string>& channelNames)
    : m_displayWindow(displayWindow), m_dataWindow(dataWindow), m_channelNames(channelNames) {}

DisplayDriver::~DisplayDriver() = default;

std::string DisplayDriver::typeName() const { return "DisplayDriver"; }

DisplayDriverPtr DisplayDriver::create(const std::string& type, const Imath::Box2i& displayWindow,
                                       const Imath::Box2i& dataWindow,
                                       const std::vector<std::string>& channelNames,
                                       WZCore::ConstCompoundDataPtr parameters) {
  DisplayDriverCreator creator;
  std::vector<std::string> known;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.creators.find(type);
    if (it != r.creators.end()) {
      // A copy, so that another thread may replace or remove the entry while this creator runs.
      creator = it->second.creator;
    } else {
      // Taken under the same lock, so the message shows what the lookup saw.
      for (const auto& entry : r.creators) {
        known.push_back(entry.first);
      }
    }
  }
  // Empty exactly when the lookup failed, since registration refuses an empty creator.
  if (!creator) {
    throw WZCore::Exception(unknownTypeMessage(type, known));
  }
  // Made outside the lock: a receiver may take its time opening its
  // destination, and other threads may want to create theirs meanwhile.
  return creator(displayWindow, dataWindow, channelNames, parameters);
}

const char* parameterTypeName(ReceiverParameter::Type type) {
  switch (type) {
    case ReceiverParameter::Type::Text:
      return "text";
    case ReceiverParameter::Type::Int:
      return "int";
    case ReceiverParameter::Type::Bool:
      return "bool";
    case ReceiverParameter::Type::Float:
      return "float";
  }
  // Reached only by a value outside the enumeration; without a default label, compilers can warn
  // about an enumerator left out above.
  return "text";
}

std::string parameterValueDescription(const WZCore::Data* value) {
  if (!value) {
    return "nothing";
  }
  using WZCore::TypeId;
  switch (value->typeId()) {
    case TypeId::BoolData:
      return "true or false";
    case TypeId::IntData:
      return "an integer";
    case TypeId::UIntData:
      return "an unsigned integer";
    case TypeId::FloatData:
    // Both precisions read the same to a user, who has no reason to tell them apart.
    case TypeId::DoubleData:
      return "a number";
    case TypeId::StringData:
      return "text";
    case TypeId::V2iData:
      return "two integers";
    case TypeId::V2fData:
      return "two numbers";
    case TypeId::V3fData:
      return "a vector";
    case TypeId::Color3fData:
      return "a colour";
    case TypeId::Color4fData:
      return "a colour with alpha";
    case TypeId::Box2iData:
      return "a box";
    case TypeId::CompoundData:
      return "a group of settings";
    default:
      return "a value of another kind";
  }
}

void registerDisplayDriverType(const std::string& type, DisplayDriverCreator creator,
                               std::optional<std::vector<ReceiverParameter>> parameters,
                               DisplayDriverSettingsCheck check) {
  if (!creator) {
    throw WZCore::Exception(
        boost::str(boost::format("Cannot register display driver type \"%s\" without a creator.") % type));
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Replaces the whole entry: parameters and check of an earlier registration go too, even when
  // the new one brings none.
  r.creators[type] = Registration{std::move(creator), std::move(parameters), std::move(check)};
}

void deregisterDisplayDriverType(const std::string& type) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Erasing an unknown name does nothing. A create already past its lookup still finishes with its
  // own copy.
  r.creators.erase(type);
}

std::vector<std::string> registeredDisplayDriverTypes() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> types;
  types.reserve(r.creators.size());
  for (const auto& entry : r.creators) {
    types.push_back(entry.first);
  }
  return types;  // std::map keeps them sorted
}

bool isRegisteredDisplayDriverType(const std::string& type) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The answer can be outdated once the lock is released, so create does its own lookup instead of
  // relying on it.
  return r.creators.count(type) != 0;
}

std::optional<std::vector<ReceiverParameter>> displayDriverParameters(const std::string& type) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.creators.find(type);
  if (it == r.creators.end()) {
    return std::nullopt;
  }
  return it->second.parameters;
}

void checkDisplayDriverSettings(const std::string& type, const WZCore::CompoundData* parameters) {
  DisplayDriverSettingsCheck check;
  // Kept apart from check, because a registered type may have an empty check and must then pass,
  // not be reported as unknown.
  bool found = false;
  std::vector<std::string> known;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.creators.find(type);
    found = it != r.creators.end();
    if (found) {
      check = it->second.check;
    } else {
      for (const auto& entry : r.creators) {
        known.push_back(entry.first);
      }
    }
  }
  if (!found) {
    // A mistyped name counts as the user's mistake here, while create throws the plain
    // WZCore::Exception with the same text.
    throw SettingError(unknownTypeMessage(type, known));
  }
  if (check) {
    check(parameters);  // outside the lock, as making the receiver reads them
  }
}

}  // namespace WZCoreImage
