// Host strings: every text is interned once and lives for the process, so equal
// texts give equal pointers and a string may be compared by its pointer.
#include <deque>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "HostInternal.h"

namespace wzhost::detail {
namespace {

class Interner {
 public:
  const char* intern(std::string_view text) {
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      auto it = set_.find(text);
      if (it != set_.end()) return it->data();
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto it = set_.find(text);
    if (it != set_.end()) return it->data();
    // A deque never moves its elements, so the views in set_ stay valid.
    const std::string& stored = storage_.emplace_back(text);
    set_.insert(std::string_view(stored));
    return stored.c_str();
  }

 private:
  std::shared_mutex mutex_;
  std::deque<std::string> storage_;
  std::unordered_set<std::string_view> set_;
};

Interner& interner() {
  // Never destroyed: strings must outlive every static destructor of the plug-ins.
  static Interner* instance = new Interner;
  return *instance;
}

}  // namespace

const char* intern(const char* text) { return text ? interner().intern(text) : nullptr; }

const char* emptyText() {
  static const char* const empty = interner().intern("");
  return empty;
}

}  // namespace wzhost::detail

namespace wzhost {

AtString makeString(const std::string& text) { return AtString{detail::interner().intern(text)}; }

std::string typeName(uint8_t type) {
  switch (type) {
    case AI_TYPE_BYTE:
      return "BYTE";
    case AI_TYPE_INT:
      return "INT";
    case AI_TYPE_UINT:
      return "UINT";
    case AI_TYPE_BOOLEAN:
      return "BOOL";
    case AI_TYPE_FLOAT:
      return "FLOAT";
    case AI_TYPE_RGB:
      return "RGB";
    case AI_TYPE_RGBA:
      return "RGBA";
    case AI_TYPE_VECTOR:
      return "VECTOR";
    case AI_TYPE_VECTOR2:
      return "VECTOR2";
    case AI_TYPE_STRING:
      return "STRING";
    case AI_TYPE_POINTER:
      return "POINTER";
    case AI_TYPE_NODE:
      return "NODE";
    case AI_TYPE_ARRAY:
      return "ARRAY";
    case AI_TYPE_MATRIX:
      return "MATRIX";
    case AI_TYPE_ENUM:
      return "ENUM";
    case AI_TYPE_CLOSURE:
      return "CLOSURE";
    case AI_TYPE_USHORT:
      return "USHORT";
    case AI_TYPE_HALF:
      return "HALF";
    case AI_TYPE_NONE:
      return "NONE";
    default:
      return "UNKNOWN(" + std::to_string(type) + ")";
  }
}

}  // namespace wzhost

extern "C" AtString AiCreateAtStringData_private(const char* text) {
  return AtString{wzhost::detail::intern(text)};
}
