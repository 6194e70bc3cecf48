/*
 * Finds the children of a CompoundData by name and type, and compares two compounds by value. The
 * two memberImpl overloads share their rules for a bad lookup, an exception or null as the caller
 * chooses, but only the non-const one can add a child. equals goes through each child's own
 * equals, so nested compounds are compared to their full depth.
 */
#include <boost/format.hpp>

#include "ImagingLibrary.h"

namespace WZCore {
namespace {

[[noreturn]] void throwMissing(const InternedString& name) {
  throw Exception(boost::str(boost::format("CompoundData has no child named \"%s\".") % name.string()));
}

[[noreturn]] void throwWrongType(const InternedString& name, const char* typeName) {
  throw Exception(boost::str(boost::format("CompoundData child \"%s\" is not of type \"%s\".") %
                             name.string() % typeName));
}

}  // namespace

// Creation is tried before the missing-child error, so with both flags set an absent name is
// created, not reported. The map keeps the child alive; the caller gets a plain pointer.
Data* CompoundData::memberImpl(const InternedString& name, TypeId type, const char* typeName,
                               bool throwExceptions, bool createIfMissing) {
  CompoundDataMap& members = writable();
  auto it = members.find(name);
  if (it != members.end()) {
    Data* value = it->second.get();
    if (value && value->isOfType(type)) {
      return value;
    }
    // Present but null or of another type: never replaced, even when asked to create.
    if (throwExceptions) {
      throwWrongType(name, typeName);
    }
    return nullptr;
  }
  if (createIfMissing) {
    ObjectPtr object = Object::create(type);
    DataPtr data(dynamic_cast<Data*>(object.get()));
    // Thrown whatever throwExceptions says: the type could be created but is not Data.
    if (!data) {
      throw Exception(boost::str(boost::format("Cannot store a \"%s\" in CompoundData child \"%s\".") %
                                 typeName % name.string()));
    }
    // Stored only once the cast has succeeded, so a failed creation leaves no null entry behind.
    members[name] = data;
    return data.get();
  }
  if (throwExceptions) {
    throwMissing(name);
  }
  return nullptr;
}

const Data* CompoundData::memberImpl(const InternedString& name, TypeId type, const char* typeName,
                                     bool throwExceptions) const {
  const CompoundDataMap& members = readable();
  auto it = members.find(name);
  if (it == members.end()) {
    if (throwExceptions) {
      throwMissing(name);
    }
    return nullptr;
  }
  // A null child counts as one of the wrong type, not as missing.
  const Data* value = it->second.get();
  if (value && value->isOfType(type)) {
    return value;
  }
  if (throwExceptions) {
    throwWrongType(name, typeName);
  }
  return nullptr;
}

bool CompoundData::equals(const Data* other) const {
  if (!other || !other->isOfType(TypeId::CompoundData)) {
    return false;
  }
  if (other == this) {
    return true;
  }
  // Anything of the map's id has the map as its value.
  const CompoundDataMap& mine = readable();
  const CompoundDataMap& theirs = static_cast<const TypedData<CompoundDataMap>*>(other)->readable();
  // Equal sizes let the loop below test only the end of the first map.
  if (mine.size() != theirs.size()) {
    return false;
  }
  // Both maps are ordered by text, so equal maps line up entry for entry.
  for (auto a = mine.begin(), b = theirs.begin(); a != mine.end(); ++a, ++b) {
    if (a->first != b->first) {
      return false;
    }
    const Data* left = a->second.get();
    const Data* right = b->second.get();
    // Two null children are equal, a null and a non-null one are not.
    if (!left || !right) {
      if (left != right) {
        return false;
      }
      continue;
    }
    if (!left->equals(right)) {
      return false;
    }
  }
  return true;
}

}  // namespace WZCore
