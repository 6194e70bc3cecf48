// What the host's handles are, shared by the sources of libwzhost only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wzhost/Host.h"

namespace wzhost::detail {

// A parameter value of any type code. Types without storage here (MATRIX,
// POINTER, ...) keep only their code and read as zero everywhere.
struct Value {
  uint8_t type = AI_TYPE_NONE;
  bool b = false;
  int32_t i = 0;
  uint32_t u = 0;
  float f[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const char* s = "";  // interned text; never null
};

Value zeroValue(uint8_t type);
std::string valueText(const Value& value);

// The interned empty text, which a string read answers when it has nothing.
const char* emptyText();
const char* intern(const char* text);

struct ParamDecl {
  const char* name;  // interned
  Value defaultValue;
};

struct Param {
  const char* name;  // interned
  Value value;
  bool user;
};

struct Metadata {
  std::optional<std::string> param;
  std::string key;
  std::string value;
};

}  // namespace wzhost::detail

// The list that a node type's parameters method fills; only open during that call.
struct AtList {
  AtNodeEntry* entry = nullptr;
  bool open = false;
  std::vector<std::string> faults;
};

struct AtNodeEntry {
  std::string name;
  int32_t nodeType = 0;
  uint8_t outputType = AI_TYPE_NONE;
  std::string version;
  const AtCommonMethods* common = nullptr;
  const AtDriverNodeMethods* driver = nullptr;
  void* pluginData = nullptr;
  std::vector<wzhost::detail::ParamDecl> params;
  std::vector<wzhost::detail::Metadata> metadata;
  AtList list;
};

struct AtNode {
  std::string name;
  const AtNodeEntry* entry = nullptr;
  // Declared parameters in declaration order, then user parameters in order of creation.
  std::vector<wzhost::detail::Param> params;
  // Written during initialize, read by worker threads during a render.
  std::atomic<void*> localData{nullptr};
  bool driverInitializeCalled = false;
  bool driverInitializeFlag = false;
};

struct AtOutputIterator {
  struct Entry {
    AtString name;
    std::string text;
    int32_t pixelType;
    const void* data;
  };
  std::vector<Entry> entries;
  std::size_t position = 0;
  std::size_t calls = 0;
};

namespace wzhost::detail {

struct Registry {
  Registry();

  std::mutex mutex;
  std::vector<std::unique_ptr<AtNodeEntry>> entries;  // "options" first
  std::vector<std::unique_ptr<AtNode>> nodes;         // without the options node
  std::unique_ptr<AtNode> optionsNode;
  std::vector<std::string> outputs;
  std::map<void*, std::vector<std::string>> libraries;  // dlopen handle -> type names

  AtNodeEntry* findEntryLocked(const std::string& name) const;
};

// Made on first use and never destroyed, so plug-ins and threads that outlive
// main's return still find it.
Registry& registry();

// Lookup by host string: pointer equality first, text after, so a name made
// from any equal text matches.
const Param* findParam(const AtNode* node, AtString name);
Param* findParam(AtNode* node, const std::string& name);

// Fresh parameter values from an entry's declarations.
std::vector<Param> defaultParams(const AtNodeEntry& entry);

}  // namespace wzhost::detail
