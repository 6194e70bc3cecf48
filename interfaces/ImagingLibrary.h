// What the output-driver plug-in needs of the imaging library: counted
// objects, data objects and their map, interned names, messages, the image
// receiver with its factory, and the conversion of a renderer node's
// parameters into a map. The libraries WZCore, WZCoreImage and WZCoreArnold
// implement it.
#pragma once

#include <Imath/ImathBox.h>
#include <Imath/ImathColor.h>
#include <Imath/ImathVec.h>

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Renderer.h"

namespace WZCore {

// An object that carries its own reference count, held through
// boost::intrusive_ptr. The count starts at zero and changes atomically; the
// last release deletes the object through its virtual destructor.
class RefCounted {
 public:
  RefCounted() : m_refCount(0) {}
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void addRef() const { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  void removeRef() const {
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }
  std::size_t refCount() const { return m_refCount.load(std::memory_order_acquire); }

 protected:
  virtual ~RefCounted() = default;

 private:
  mutable std::atomic<std::size_t> m_refCount;
};

inline void intrusive_ptr_add_ref(const RefCounted* object) { object->addRef(); }
inline void intrusive_ptr_release(const RefCounted* object) { object->removeRef(); }

// Thrown by the library with a message a user can act on.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

enum class TypeId : uint32_t {
  Invalid = 0,
  Object,
  Data,
  CompoundData,
  BoolData,
  IntData,
  UIntData,
  FloatData,
  DoubleData,
  StringData,
  V2iData,
  V2fData,
  V3fData,
  Color3fData,
  Color4fData,
  Box2iData,
};

class Object;
using ObjectPtr = boost::intrusive_ptr<Object>;

class Object : public RefCounted {
 public:
  virtual bool isOfType(TypeId type) const { return type == TypeId::Object; }

  // A new default-made object of a registered type; throws Exception for an
  // unknown type.
  static ObjectPtr create(TypeId type);
};

class Data;
using DataPtr = boost::intrusive_ptr<Data>;
using ConstDataPtr = boost::intrusive_ptr<const Data>;

class Data : public Object {
 public:
  bool isOfType(TypeId type) const override { return type == TypeId::Data || Object::isOfType(type); }
  // Value equality; false for null or data of another type.
  virtual bool equals(const Data* other) const = 0;
  virtual TypeId typeId() const = 0;
  virtual const char* typeName() const = 0;
};

template <typename T>
class TypedData : public Data {
 public:
  using ValueType = T;

  TypedData() : m_value() {}
  explicit TypedData(const T& value) : m_value(value) {}

  const T& readable() const { return m_value; }
  T& writable() { return m_value; }

  static TypeId staticTypeId();
  static const char* staticTypeName();

  bool isOfType(TypeId type) const override { return type == staticTypeId() || Data::isOfType(type); }
  bool equals(const Data* other) const override {
    return other && other->isOfType(staticTypeId()) &&
           static_cast<const TypedData<T>*>(other)->readable() == m_value;
  }
  TypeId typeId() const override { return staticTypeId(); }
  const char* typeName() const override { return staticTypeName(); }

 private:
  T m_value;
};

using BoolData = TypedData<bool>;
using IntData = TypedData<int>;
using UIntData = TypedData<unsigned int>;
using FloatData = TypedData<float>;
using DoubleData = TypedData<double>;
using StringData = TypedData<std::string>;
using V2iData = TypedData<Imath::V2i>;
using V2fData = TypedData<Imath::V2f>;
using V3fData = TypedData<Imath::V3f>;
using Color3fData = TypedData<Imath::Color3f>;
using Color4fData = TypedData<Imath::Color4f>;
using Box2iData = TypedData<Imath::Box2i>;

// The one stored copy of a text, held by pointer: equal texts give equal
// pointers, so comparing two names compares two pointers. Thread-safe.
class InternedString {
 public:
  InternedString();  // the empty text
  InternedString(const char* text);
  InternedString(const std::string& text);

  const std::string& string() const { return *m_value; }
  const char* c_str() const { return m_value->c_str(); }
  const std::string* internedString() const { return m_value; }

  bool operator==(const InternedString& other) const { return m_value == other.m_value; }
  bool operator!=(const InternedString& other) const { return m_value != other.m_value; }
  // Orders by text, so maps iterate in a stable order.
  bool operator<(const InternedString& other) const { return *m_value < *other.m_value; }

 private:
  const std::string* m_value;
};

using CompoundDataMap = std::map<InternedString, DataPtr>;

class CompoundData : public TypedData<CompoundDataMap> {
 public:
  CompoundData() = default;
  explicit CompoundData(const CompoundDataMap& members) : TypedData<CompoundDataMap>(members) {}

  // The member under name as T, uncounted. A missing name is created when
  // createIfMissing is set; otherwise, with throwExceptions, a missing or
  // mistyped member throws Exception, and without it gives null.
  template <typename T>
  T* member(const InternedString& name, bool throwExceptions = false, bool createIfMissing = false);
  template <typename T>
  const T* member(const InternedString& name, bool throwExceptions = false) const;

  // Same names, equal values.
  bool equals(const Data* other) const override;

 private:
  Data* memberImpl(const InternedString& name, TypeId type, const char* typeName, bool throwExceptions,
                   bool createIfMissing);
  const Data* memberImpl(const InternedString& name, TypeId type, const char* typeName,
                         bool throwExceptions) const;
};

using CompoundDataPtr = boost::intrusive_ptr<CompoundData>;
using ConstCompoundDataPtr = boost::intrusive_ptr<const CompoundData>;

template <typename T>
T* CompoundData::member(const InternedString& name, bool throwExceptions, bool createIfMissing) {
  return static_cast<T*>(memberImpl(name, T::staticTypeId(), T::staticTypeName(), throwExceptions, createIfMissing));
}

template <typename T>
const T* CompoundData::member(const InternedString& name, bool throwExceptions) const {
  return static_cast<const T*>(memberImpl(name, T::staticTypeId(), T::staticTypeName(), throwExceptions));
}

// Receives the library's messages. One handler is current for the process;
// Scope installs another for its lifetime (tests use it to capture).
class MessageHandler : public RefCounted {
 public:
  enum Level { Error = 0, Warning = 1, Info = 2, Debug = 3, Invalid = 4 };

  virtual void handle(Level level, const std::string& context, const std::string& message) = 0;

  static const char* levelAsString(Level level);

  // Sends to the current handler; safe from any thread.
  static void output(Level level, const std::string& context, const std::string& message);

  class Scope {
   public:
    explicit Scope(MessageHandler* handler);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    boost::intrusive_ptr<MessageHandler> m_handler;
  };
};

using MessageHandlerPtr = boost::intrusive_ptr<MessageHandler>;

void msg(MessageHandler::Level level, const std::string& context, const std::string& message);

}  // namespace WZCore

// The value types' ids and names live in the library.
#define WZCORE_DECLARE_TYPED_DATA(T)                        \
  template <>                                              \
  WZCore::TypeId WZCore::TypedData<T>::staticTypeId();     \
  template <>                                              \
  const char* WZCore::TypedData<T>::staticTypeName();
WZCORE_DECLARE_TYPED_DATA(bool)
WZCORE_DECLARE_TYPED_DATA(int)
WZCORE_DECLARE_TYPED_DATA(unsigned int)
WZCORE_DECLARE_TYPED_DATA(float)
WZCORE_DECLARE_TYPED_DATA(double)
WZCORE_DECLARE_TYPED_DATA(std::string)
WZCORE_DECLARE_TYPED_DATA(Imath::V2i)
WZCORE_DECLARE_TYPED_DATA(Imath::V2f)
WZCORE_DECLARE_TYPED_DATA(Imath::V3f)
WZCORE_DECLARE_TYPED_DATA(Imath::Color3f)
WZCORE_DECLARE_TYPED_DATA(Imath::Color4f)
WZCORE_DECLARE_TYPED_DATA(Imath::Box2i)
WZCORE_DECLARE_TYPED_DATA(WZCore::CompoundDataMap)
#undef WZCORE_DECLARE_TYPED_DATA

namespace WZCoreImage {

class DisplayDriver;
using DisplayDriverPtr = boost::intrusive_ptr<DisplayDriver>;

// An image receiver: gets an image's pixels region by region.
class DisplayDriver : public WZCore::RefCounted {
 public:
  DisplayDriver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                const std::vector<std::string>& channelNames);
  ~DisplayDriver() override;

  // The name the factory makes this kind by.
  virtual std::string typeName() const;
  // count floats, pixel by pixel over the inclusive box, row by row, one per
  // channel in channelNames() order. Throws a std::exception kind on failure.
  virtual void writeRegion(const Imath::Box2i& box, const float* data, std::size_t count) = 0;
  // The image is complete. Throws a std::exception kind on failure.
  virtual void closeImage() = 0;
  // True to stay open after a render and take the next one.
  virtual bool acceptsRedraws() const = 0;

  const Imath::Box2i& displayWindow() const { return m_displayWindow; }
  const Imath::Box2i& dataWindow() const { return m_dataWindow; }
  const std::vector<std::string>& channelNames() const { return m_channelNames; }

  // A new receiver of a registered type. An unknown type throws
  // WZCore::Exception naming it and the known ones.
  static DisplayDriverPtr create(const std::string& type, const Imath::Box2i& displayWindow,
                                 const Imath::Box2i& dataWindow, const std::vector<std::string>& channelNames,
                                 WZCore::ConstCompoundDataPtr parameters);

 private:
  Imath::Box2i m_displayWindow;
  Imath::Box2i m_dataWindow;
  std::vector<std::string> m_channelNames;
};

}  // namespace WZCoreImage

namespace WZCoreArnold {
namespace ParameterAlgo {

// Adds every parameter of the node (its type's declared ones and its own user
// parameters) under its name, as the matching TypedData. Parameters of types
// without a matching TypedData are skipped.
void getParameters(AtNode* node, WZCore::CompoundDataMap& parameters);

}  // namespace ParameterAlgo
}  // namespace WZCoreArnold
