// Runs the input as a little program of operations on a data map and a nested
// one, and keeps a plain model of each map (name -> stored type and value)
// beside them. Every lookup's answer, every thrown text and every comparison is
// checked against the model, and after every step each map must hold exactly
// the model's entries, by pointer.
//
// Program bytes: an operation byte, then its operands (missing operands read
// as zero). Names come from a small alphabet so that they collide.
#include <Imath/ImathBox.h>
#include <Imath/ImathColor.h>
#include <Imath/ImathVec.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <type_traits>

#include "ImagingLibrary.h"

using namespace WZCore;

namespace {

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

void check(bool ok, const std::string& what) {
  if (!ok) finding(what);
}

// Quotes, format directives, blanks and a byte above ASCII, all of which the
// error texts must carry through unchanged.
const char* const kNames[] = {"", "a", "b", "ab", "x\"y", "%s", "driver type", "\xc3\xa9"};

// The value stored for a token: distinct tokens give distinct values, and
// token 0 gives what a created member holds.
template <typename T>
T valueFor(uint8_t token);
template <>
bool valueFor<bool>(uint8_t token) {
  return token & 1;
}
template <>
int valueFor<int>(uint8_t token) {
  return -static_cast<int>(token);
}
template <>
unsigned valueFor<unsigned>(uint8_t token) {
  return token;
}
template <>
float valueFor<float>(uint8_t token) {
  return token * 0.5f;
}
template <>
double valueFor<double>(uint8_t token) {
  return token * 0.25;
}
template <>
std::string valueFor<std::string>(uint8_t token) {
  return std::string(token % 17, 'v') + (token >= 17 ? std::to_string(token) : "");
}
template <>
Imath::V2i valueFor<Imath::V2i>(uint8_t token) {
  return Imath::V2i(token, 0);
}
template <>
Imath::V2f valueFor<Imath::V2f>(uint8_t token) {
  return Imath::V2f(0.0f, token);
}
template <>
Imath::V3f valueFor<Imath::V3f>(uint8_t token) {
  return Imath::V3f(0.0f, 0.0f, token);
}
template <>
Imath::Color3f valueFor<Imath::Color3f>(uint8_t token) {
  return Imath::Color3f(token, 0.0f, 0.0f);
}
template <>
Imath::Color4f valueFor<Imath::Color4f>(uint8_t token) {
  return Imath::Color4f(0.0f, 0.0f, 0.0f, token);
}
template <>
Imath::Box2i valueFor<Imath::Box2i>(uint8_t token) {
  return token == 0 ? Imath::Box2i() : Imath::Box2i(Imath::V2i(0), Imath::V2i(token));
}

// Kinds of stored member: the twelve value types, a map, and null.
enum Kind : uint8_t {
  kBool,
  kInt,
  kUInt,
  kFloat,
  kDouble,
  kString,
  kV2i,
  kV2f,
  kV3f,
  kColor3f,
  kColor4f,
  kBox2i,
  kCompound,
  kNull,
  kKindCount
};

uint8_t normalToken(Kind kind, uint8_t token) { return kind == kBool ? token & 1 : token; }

struct Entry {
  Kind kind;
  uint8_t token;  // value types only
  const Data* pointer;
};
using Model = std::map<std::string, Entry>;

// The maps the program works on: the root, the one nested in it, and every map
// made by a lookup that creates (those stay empty, since nothing writes them).
struct World {
  CompoundDataPtr root = new CompoundData;
  CompoundDataPtr nested = new CompoundData;
  Model rootModel;
  Model nestedModel;
  CompoundDataPtr snapshot;  // a shallow copy taken by the program
  Model snapshotModel;

  CompoundData& target(bool inner) { return inner ? *nested : *root; }
  Model& model(bool inner) { return inner ? nestedModel : rootModel; }

  const Model& modelOf(const Data* compound) const {
    static const Model empty;
    return compound == nested.get() ? nestedModel : empty;
  }
};

template <typename T>
DataPtr make(uint8_t token) {
  return new TypedData<T>(valueFor<T>(token));
}

DataPtr makeKind(Kind kind, uint8_t token) {
  switch (kind) {
    case kBool:
      return make<bool>(token);
    case kInt:
      return make<int>(token);
    case kUInt:
      return make<unsigned>(token);
    case kFloat:
      return make<float>(token);
    case kDouble:
      return make<double>(token);
    case kString:
      return make<std::string>(token);
    case kV2i:
      return make<Imath::V2i>(token);
    case kV2f:
      return make<Imath::V2f>(token);
    case kV3f:
      return make<Imath::V3f>(token);
    case kColor3f:
      return make<Imath::Color3f>(token);
    case kColor4f:
      return make<Imath::Color4f>(token);
    case kBox2i:
      return make<Imath::Box2i>(token);
    default:
      return nullptr;
  }
}

TypeId typeIdOf(Kind kind) {
  static const TypeId ids[] = {
      TypeId::BoolData,    TypeId::IntData,   TypeId::UIntData,    TypeId::FloatData, TypeId::DoubleData,
      TypeId::StringData,  TypeId::V2iData,   TypeId::V2fData,     TypeId::V3fData,   TypeId::Color3fData,
      TypeId::Color4fData, TypeId::Box2iData, TypeId::CompoundData};
  return ids[kind];
}

// What equals must answer for two models, following maps by pointer.
bool modelsEqual(const World& world, const Model& a, const Model& b, int depth = 0) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.kind != y->second.kind) return false;
    if (x->second.pointer == y->second.pointer) continue;
    if (x->second.kind == kCompound) {
      if (depth > 4 || !modelsEqual(world, world.modelOf(x->second.pointer), world.modelOf(y->second.pointer),
                                    depth + 1)) {
        return false;
      }
    } else if (x->second.kind != kNull && x->second.token != y->second.token) {
      return false;
    }
  }
  return true;
}

// The map holds exactly the model's entries, by pointer and type.
void checkAgainstModel(const CompoundData& map, const Model& model, const char* which) {
  const CompoundDataMap& members = map.readable();
  check(members.size() == model.size(), std::string(which) + ": member count differs from the model");
  auto m = model.begin();
  for (const auto& [name, data] : members) {
    check(name.string() == m->first,
          std::string(which) + ": member \"" + name.string() + "\" not in the model");
    check(data.get() == m->second.pointer, std::string(which) + ": member \"" + m->first + "\" was replaced");
    if (data) check(data->typeId() == typeIdOf(m->second.kind), std::string(which) + ": member type changed");
    ++m;
  }
}

std::string missingText(const std::string& name) {
  return "CompoundData has no child named \"" + name + "\".";
}

std::string wrongTypeText(const std::string& name, const char* type) {
  return "CompoundData child \"" + name + "\" is not of type \"" + type + "\".";
}

// One lookup of T under name, mutable or const, checked against the model.
template <typename T>
void lookup(World& world, bool inner, const std::string& name, bool throwFlag, bool createFlag, bool viaConst,
            Kind kind) {
  CompoundData& map = world.target(inner);
  Model& model = world.model(inner);
  const InternedString key(name);
  check(key.string() == name && key == InternedString(name.c_str()), "interned name differs from its text");

  const auto found = model.find(name);
  const bool present = found != model.end();
  const bool matches = present && found->second.kind == kind;
  const bool creates = !present && createFlag && !viaConst;
  const bool throws = !matches && !creates && throwFlag;

  const T* result = nullptr;
  try {
    result = viaConst ? static_cast<const CompoundData&>(map).member<T>(key, throwFlag)
                      : map.member<T>(key, throwFlag, createFlag);
  } catch (const Exception& e) {
    check(throws, "lookup of \"" + name + "\" threw: " + e.what());
    const std::string expected = present ? wrongTypeText(name, T::staticTypeName()) : missingText(name);
    check(e.what() == expected,
          std::string("thrown text \"") + e.what() + "\", expected \"" + expected + "\"");
    return;
  }
  check(!throws, "lookup of \"" + name + "\" did not throw");
  if (matches) {
    check(result == found->second.pointer, "lookup of \"" + name + "\" did not give the stored member");
  } else if (creates) {
    check(result != nullptr, "create of \"" + name + "\" gave null");
    check(result->typeId() == T::staticTypeId(), "created member of another type");
    // Only the map holds the new member.
    check(result->refCount() == 1, "created member held " + std::to_string(result->refCount()) + " times");
    if constexpr (std::is_same_v<T, CompoundData>) {
      check(result->readable().empty(), "created map not empty");
    } else {
      check(result->readable() == valueFor<typename T::ValueType>(0), "created member not zero");
    }
    model[name] = Entry{kind, 0, result};
    // A later lookup finds that same object.
    check(map.member<T>(key) == result, "created member not found again");
  } else {
    check(result == nullptr,
          "lookup of \"" + name + "\" gave a member where the model has none of that type");
  }
}

void lookupKind(World& world, bool inner, const std::string& name, bool throwFlag, bool createFlag,
                bool viaConst, Kind kind) {
  switch (kind) {
    case kBool:
      return lookup<BoolData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kInt:
      return lookup<IntData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kUInt:
      return lookup<UIntData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kFloat:
      return lookup<FloatData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kDouble:
      return lookup<DoubleData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kString:
      return lookup<StringData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kV2i:
      return lookup<V2iData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kV2f:
      return lookup<V2fData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kV3f:
      return lookup<V3fData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kColor3f:
      return lookup<Color3fData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kColor4f:
      return lookup<Color4fData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    case kBox2i:
      return lookup<Box2iData>(world, inner, name, throwFlag, createFlag, viaConst, kind);
    default:
      return lookup<CompoundData>(world, inner, name, throwFlag, createFlag, viaConst, kCompound);
  }
}

void compare(const World& world, const Data& a, const Model& aModel, const Data* b, const Model& bModel,
             const char* what) {
  const bool expected = modelsEqual(world, aModel, bModel);
  check(a.equals(b) == expected, std::string(what) + ": equals disagrees with the model");
  check(b->equals(&a) == expected, std::string(what) + ": equals is not symmetric");
}

void run(const uint8_t* data, std::size_t size) {
  World world;
  std::size_t at = 0;
  const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  for (int steps = 0; at < size && steps < 512; ++steps) {
    const uint8_t op = next();
    const uint8_t operand = next();
    const bool inner = operand & 0x80;
    const std::string name = kNames[operand & 7];
    switch (op % 7) {
      case 0: {  // store a value, a map or null under a name
        const Kind kind = static_cast<Kind>(next() % kKindCount);
        const uint8_t token = normalToken(kind, next());
        DataPtr value;
        if (kind == kCompound) {
          // The root may hold the nested map; the nested one a fresh map, so
          // that no map ever holds itself.
          value = inner ? DataPtr(new CompoundData) : DataPtr(world.nested);
        } else {
          value = makeKind(kind, token);
        }
        world.target(inner).writable()[name] = value;
        world.model(inner)[name] = Entry{kind, token, value.get()};
        break;
      }
      case 1:  // erase
        world.target(inner).writable().erase(InternedString(name));
        world.model(inner).erase(name);
        break;
      case 2:
      case 3: {  // a lookup: type, then the flags
        const uint8_t how = next();
        const Kind asked = static_cast<Kind>(how % (kCompound + 1));
        lookupKind(world, inner, name, operand & 0x10, operand & 0x20, op % 7 == 3, asked);
        break;
      }
      case 4: {  // a shallow copy of the root or the nested map, equal to it
        const CompoundData& source = world.target(inner);
        world.snapshot = new CompoundData(source.readable());
        world.snapshotModel = world.model(inner);
        compare(world, source, world.model(inner), world.snapshot.get(), world.snapshotModel, "copy");
        check(world.snapshot->equals(world.snapshot.get()), "a map differs from itself");
        break;
      }
      case 5: {  // make an object by type id, registered or not
        const TypeId type = static_cast<TypeId>(operand % 20);
        bool registered = false;
        for (int k = 0; k < kNull; ++k) registered = registered || typeIdOf(static_cast<Kind>(k)) == type;
        try {
          const ObjectPtr object = Object::create(type);
          check(registered, "made an object of an unregistered type id");
          check(object && object->isOfType(type), "made object is not of its type");
          const Data* made = dynamic_cast<const Data*>(object.get());
          check(made && made->typeId() == type, "made object has another type id");
        } catch (const Exception& e) {
          check(!registered, std::string("could not make a registered type: ") + e.what());
          const std::string prefix = "Cannot create an object of type id " + std::to_string(operand % 20);
          check(std::string(e.what()).rfind(prefix, 0) == 0, std::string("unclear refusal: ") + e.what());
        }
        break;
      }
      default: {  // compare a map against the snapshot, and the two maps
        if (world.snapshot) {
          compare(world, world.target(inner), world.model(inner), world.snapshot.get(), world.snapshotModel,
                  "snapshot");
        }
        compare(world, *world.root, world.rootModel, world.nested.get(), world.nestedModel,
                "root and nested");
        const DataPtr other = makeKind(static_cast<Kind>(operand % kCompound), 1);
        check(!world.root->equals(other.get()) && !other->equals(world.root.get()),
              "a map equals a value of another type");
        check(!world.root->equals(nullptr), "a map equals null");
        break;
      }
    }
    checkAgainstModel(*world.root, world.rootModel, "root");
    checkAgainstModel(*world.nested, world.nestedModel, "nested");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(data, size);
  } catch (const std::exception& e) {
    finding(std::string("unexpected exception: ") + e.what());
  }
  return 0;
}
