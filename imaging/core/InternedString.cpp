#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "ImagingLibrary.h"

namespace WZCore {
namespace {

// Every text ever interned, keyed by a view of its one stored copy. Never
// freed, so the pointers stay valid even while static objects are destroyed.
class InternTable {
 public:
  const std::string* intern(std::string_view text) {
    {
      std::shared_lock<std::shared_mutex> lock(m_mutex);
      auto it = m_strings.find(text);
      if (it != m_strings.end()) {
        return it->second.get();
      }
    }
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    // Another thread may have stored it between the two locks.
    auto it = m_strings.find(text);
    if (it != m_strings.end()) {
      return it->second.get();
    }
    auto stored = std::make_unique<const std::string>(text);
    const std::string* result = stored.get();
    m_strings.emplace(std::string_view(*result), std::move(stored));
    return result;
  }

 private:
  std::shared_mutex m_mutex;
  std::unordered_map<std::string_view, std::unique_ptr<const std::string>> m_strings;
};

InternTable& internTable() {
  static InternTable* table = new InternTable;
  return *table;
}

const std::string* emptyString() {
  static const std::string* empty = internTable().intern(std::string_view());
  return empty;
}

}  // namespace

InternedString::InternedString() : m_value(emptyString()) {}

InternedString::InternedString(const char* text)
    : m_value(text ? internTable().intern(std::string_view(text)) : emptyString()) {}

InternedString::InternedString(const std::string& text) : m_value(internTable().intern(text)) {}

}  // namespace WZCore
