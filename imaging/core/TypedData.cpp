/*
 * Gives each value type its type id and name, and creates default-valued objects from an id. The
 * macro lines supply the ids under which creators() files one function per type, and
 * Object::create looks the function up and calls it. A new type needs a line in both lists: with
 * the macro line alone it has an id, but Object::create throws for it.
 */
#include <boost/format.hpp>
#include <functional>
#include <map>
#include <string>

#include "ImagingLibrary.h"

// Takes the id and the text from one token, so they cannot drift apart: V2iData gives
// TypeId::V2iData and "V2iData". T must not contain a bare comma, which would split it into two
// macro arguments; the map type therefore goes in by its alias.
#define WZCORE_DEFINE_TYPED_DATA(T, NAME)               \
  template <>                                           \
  WZCore::TypeId WZCore::TypedData<T>::staticTypeId() { \
    return WZCore::TypeId::NAME;                        \
  }                                                     \
  template <>                                           \
  const char* WZCore::TypedData<T>::staticTypeName() {  \
    return #NAME;                                       \
  }

WZCORE_DEFINE_TYPED_DATA(bool, BoolData)
WZCORE_DEFINE_TYPED_DATA(int, IntData)
WZCORE_DEFINE_TYPED_DATA(unsigned int, UIntData)
WZCORE_DEFINE_TYPED_DATA(float, FloatData)
WZCORE_DEFINE_TYPED_DATA(double, DoubleData)
WZCORE_DEFINE_TYPED_DATA(std::string, StringData)
WZCORE_DEFINE_TYPED_DATA(Imath::V2i, V2iData)
WZCORE_DEFINE_TYPED_DATA(Imath::V2f, V2fData)
WZCORE_DEFINE_TYPED_DATA(Imath::V3f, V3fData)
WZCORE_DEFINE_TYPED_DATA(Imath::Color3f, Color3fData)
WZCORE_DEFINE_TYPED_DATA(Imath::Color4f, Color4fData)
WZCORE_DEFINE_TYPED_DATA(Imath::Box2i, Box2iData)
WZCORE_DEFINE_TYPED_DATA(WZCore::CompoundDataMap, CompoundData)

#undef WZCORE_DEFINE_TYPED_DATA

namespace WZCore {
namespace {

using Creator = std::function<ObjectPtr()>;
using CreatorMap = std::map<TypeId, Creator>;

// Imath's vectors and colours leave their components uninitialised when
// default-made, so created data gets an explicit zero instead.
template <typename V>
V zeroValue() {
  // Value-initialised: false, 0 or an empty string, and for Box2i the empty box that Imath's
  // constructor makes.
  return V();
}
// These specialisations must stay above creators(), whose addCreator calls would otherwise
// instantiate the general form first.
template <>
Imath::V2i zeroValue<Imath::V2i>() {
  return Imath::V2i(0);
}
template <>
Imath::V2f zeroValue<Imath::V2f>() {
  return Imath::V2f(0.0f);
}
template <>
Imath::V3f zeroValue<Imath::V3f>() {
  return Imath::V3f(0.0f);
}
template <>
Imath::Color3f zeroValue<Imath::Color3f>() {
  return Imath::Color3f(0.0f);
}
template <>
Imath::Color4f zeroValue<Imath::Color4f>() {
  return Imath::Color4f(0.0f);
}

template <typename T>
void addCreator(CreatorMap& creators) {
  // The function runs anew for each request, so no two callers share an object.
  creators[T::staticTypeId()] = [] { return ObjectPtr(new T(zeroValue<typename T::ValueType>())); };
}

// Filled once, on first use, and read-only afterwards, so no lock is needed.
const CreatorMap& creators() {
  // Threads that arrive during the first call wait until the whole map is built.
  static const CreatorMap map = [] {
    CreatorMap result;
    addCreator<BoolData>(result);
    addCreator<IntData>(result);
    addCreator<UIntData>(result);
    addCreator<FloatData>(result);
    addCreator<DoubleData>(result);
    addCreator<StringData>(result);
    addCreator<V2iData>(result);
    addCreator<V2fData>(result);
    addCreator<V3fData>(result);
    addCreator<Color3fData>(result);
    addCreator<Color4fData>(result);
    addCreator<Box2iData>(result);
    // The map's id makes the map class itself, with its own equality.
    result[TypeId::CompoundData] = [] { return ObjectPtr(new CompoundData); };
    return result;
  }();
  return map;
}

// Names only ids that creators() has no entry for; null for others, and the message then shows
// just the number.
const char* typeIdName(TypeId type) {
  switch (type) {
    case TypeId::Invalid:
      return "Invalid";
    case TypeId::Object:
      return "Object";
    case TypeId::Data:
      return "Data";
    default:
      break;
  }
  return nullptr;
}

}  // namespace

ObjectPtr Object::create(TypeId type) {
  const CreatorMap& map = creators();
  auto it = map.find(type);
  // Asking for TypeId::Data, for example, ends here, with ("Data") after the number in the
  // message.
  if (it == map.end()) {
    const char* name = typeIdName(type);
    throw Exception(
        boost::str(boost::format("Cannot create an object of type id %d%s: no such type is registered.") %
                   static_cast<uint32_t>(type) %
                   (name ? boost::str(boost::format(" (\"%s\")") % name) : std::string())));
  }
  return it->second();
}

}  // namespace WZCore
