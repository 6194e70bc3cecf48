// Node types, nodes and their parameters, and the options node.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <initializer_list>

#include "HostInternal.h"

namespace wzhost::detail {
namespace {

// to_chars writes the shortest text that reads back as the same float, so 0.1f gives "0.1" and
// 1.0f gives "1". It adds no terminating null, hence the length comes from result.ptr.
std::string floatText(float f) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, f);
  return std::string(buffer, result.ptr);
}

// Joins with single spaces and none at the ends: 0, 0.5 and 1 give "0 0.5 1".
std::string floatsText(const float* f, int count) {
  std::string text;
  for (int k = 0; k < count; ++k) {
    if (k) text += ' ';
    text += floatText(f[k]);
  }
  return text;
}

void addDecl(AtNodeEntry& entry, const char* name, Value value) {
  entry.params.push_back(ParamDecl{intern(name), value});
}

Value intValue(int32_t i) {
  Value v = zeroValue(AI_TYPE_INT);
  v.i = i;
  return v;
}

// Builds the one type that comes from the host itself. Its common table stays null, which is why
// callers test common before using a hook.
std::unique_ptr<AtNodeEntry> makeOptionsEntry() {
  auto entry = std::make_unique<AtNodeEntry>();
  entry->name = "options";
  entry->nodeType = kOptionsNodeType;
  entry->list.entry = entry.get();
  addDecl(*entry, "xres", intValue(320));
  addDecl(*entry, "yres", intValue(240));
  addDecl(*entry, "region_min_x", intValue(-1));
  addDecl(*entry, "region_min_y", intValue(-1));
  addDecl(*entry, "region_max_x", intValue(-1));
  addDecl(*entry, "region_max_y", intValue(-1));
  Value aspect = zeroValue(AI_TYPE_FLOAT);
  aspect.f[0] = 1.0f;
  addDecl(*entry, "pixel_aspect_ratio", aspect);
  addDecl(*entry, "bucket_size", intValue(64));
  Value scanning = zeroValue(AI_TYPE_STRING);
  scanning.s = intern("spiral");
  addDecl(*entry, "bucket_scanning", scanning);
  addDecl(*entry, "threads", intValue(0));
  addDecl(*entry, "AA_samples", intValue(3));
  // An ARRAY value has no storage and keeps only its type code; the output lines themselves live
  // in Registry::outputs.
  addDecl(*entry, "outputs", zeroValue(AI_TYPE_ARRAY));
  return entry;
}

// Serves const and non-const callers alike, hence the const_cast; callers that were given a const
// node must only read through the result. The what text starts the message, as in "nodeName: null
// node".
AtNode& checkedNode(const AtNode* node, const char* what) {
  if (!node) throw HostError(std::string(what) + ": null node");
  return const_cast<AtNode&>(*node);
}

// All the typed setters end here. A known parameter keeps its type, so setFlt on the options'
// "xres" throws because that is declared as INT. An unknown name does not fail but creates a user
// parameter with the value's type.
void setValue(AtNode* node, const std::string& name, const Value& value) {
  AtNode& n = checkedNode(node, "setting a parameter");
  if (Param* p = findParam(&n, name)) {
    if (p->value.type != value.type) {
      throw HostError("parameter '" + name + "' of node '" + n.name + "' (" + n.entry->name + ") is " +
                      (p->user ? "a user parameter of type " : "declared as ") + typeName(p->value.type) +
                      ", cannot set it as " + typeName(value.type));
    }
    p->value = value;
    return;
  }
  // Appending keeps user parameters behind the declared ones. It may also move the vector, so a
  // Param pointer obtained earlier must not be used afterwards.
  n.params.push_back(Param{intern(name.c_str()), value, true});
}

}  // namespace

// Only the type code differs between results. s is set for every type, so reading it never meets a
// null.
Value zeroValue(uint8_t type) {
  Value v;
  v.type = type;
  v.s = emptyText();
  return v;
}

// Reads only the member that belongs to the type: a VECTOR2 of 0.5 and 1 gives "0.5 1". Types
// without storage give an empty text.
std::string valueText(const Value& v) {
  switch (v.type) {
    case AI_TYPE_STRING:
      return v.s;
    case AI_TYPE_INT:
      return std::to_string(v.i);
    case AI_TYPE_UINT:
      return std::to_string(v.u);
    case AI_TYPE_BOOLEAN:
      return v.b ? "true" : "false";
    case AI_TYPE_FLOAT:
      return floatText(v.f[0]);
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
      return floatsText(v.f, 3);
    case AI_TYPE_RGBA:
      return floatsText(v.f, 4);
    case AI_TYPE_VECTOR2:
      return floatsText(v.f, 2);
    default:
      return "";
  }
}

// The entry must be in place first, because the options node points to it and copies its
// parameters from it.
Registry::Registry() {
  entries.push_back(makeOptionsEntry());
  optionsNode = std::make_unique<AtNode>();
  optionsNode->name = "options";
  optionsNode->entry = entries.front().get();
  optionsNode->params = defaultParams(*entries.front());
}

// The caller must hold the mutex; locking here as well would deadlock, as std::mutex is not
// recursive. The pointer outlives the lock, since entries are held by unique_ptr and do not move
// when the vector grows.
AtNodeEntry* Registry::findEntryLocked(const std::string& name) const {
  for (const auto& entry : entries) {
    if (entry->name == name) return entry.get();
  }
  return nullptr;
}

Registry& registry() {
  // Initialisation of a local static is thread-safe, so simultaneous first calls still make one
  // registry.
  static Registry* instance = new Registry;
  return *instance;
}

// The cheap address pass settles names that are the same interned text; only a miss pays for the
// strcmp pass. The result is valid until the node's parameter list grows or is replaced.
const Param* findParam(const AtNode* node, AtString name) {
  if (!node || !name.data) return nullptr;
  for (const Param& p : node->params) {
    if (p.name == name.data) return &p;
  }
  for (const Param& p : node->params) {
    if (std::strcmp(p.name, name.data) == 0) return &p;
  }
  return nullptr;
}

// Does not test for null, so callers pass the node through checkedNode first. It compares text
// only, because a std::string's buffer is never the interned one.
Param* findParam(AtNode* node, const std::string& name) {
  for (Param& p : node->params) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// Values are copied, so setting one on a node leaves the type's defaults alone, while names share
// the interned text.
std::vector<Param> defaultParams(const AtNodeEntry& entry) {
  std::vector<Param> params;
  params.reserve(entry.params.size());
  for (const ParamDecl& decl : entry.params) params.push_back(Param{decl.name, decl.defaultValue, false});
  return params;
}

}  // namespace wzhost::detail

namespace wzhost {

using detail::checkedNode;
using detail::registry;
using detail::setValue;

std::vector<std::string> nodeTypeNames() {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  std::vector<std::string> names;
  for (const auto& entry : reg.entries) names.push_back(entry->name);
  return names;
}

AtNodeEntry* findNodeEntry(const std::string& name) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.findEntryLocked(name);
}

namespace {
// Unlike the C functions, the host side reports a null handle by throwing, and the entry accessors
// below get that from here.
const AtNodeEntry& checkedEntry(const AtNodeEntry* entry) {
  if (!entry) throw HostError("null node type");
  return *entry;
}
}  // namespace

std::string entryName(const AtNodeEntry* entry) { return checkedEntry(entry).name; }
int32_t entryNodeType(const AtNodeEntry* entry) { return checkedEntry(entry).nodeType; }
uint8_t entryOutputType(const AtNodeEntry* entry) { return checkedEntry(entry).outputType; }
std::string entryVersion(const AtNodeEntry* entry) { return checkedEntry(entry).version; }
const AtCommonMethods* entryCommonMethods(const AtNodeEntry* entry) { return checkedEntry(entry).common; }
const AtDriverNodeMethods* entryDriverMethods(const AtNodeEntry* entry) { return checkedEntry(entry).driver; }

// Defaults are given as text through valueText, so an ARRAY default shows its type but an empty
// value.
std::vector<ParameterInfo> entryParameters(const AtNodeEntry* entry) {
  std::vector<ParameterInfo> infos;
  for (const auto& decl : checkedEntry(entry).params) {
    infos.push_back(ParameterInfo{decl.name, decl.defaultValue.type, detail::valueText(decl.defaultValue)});
  }
  return infos;
}

std::vector<MetadataEntry> entryMetadata(const AtNodeEntry* entry) {
  std::vector<MetadataEntry> list;
  for (const auto& m : checkedEntry(entry).metadata) list.push_back(MetadataEntry{m.param, m.key, m.value});
  return list;
}

// Adds the node under the lock, then runs initialize without it, so the hook may call host
// functions that take the mutex. The node can therefore be found by others before its initialize
// has finished.
AtNode* createNode(const std::string& typeName, const std::string& nodeName) {
  auto& reg = registry();
  AtNode* raw = nullptr;
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    const AtNodeEntry* entry = reg.findEntryLocked(typeName);
    if (!entry)
      throw HostError("cannot create node '" + nodeName + "': unknown node type '" + typeName + "'");
    if (entry == reg.optionsNode->entry) {
      throw HostError("cannot create node '" + nodeName + "': there is only one options node");
    }
    // Names must be unique, but an empty one is exempt, so there can be many unnamed nodes.
    if (!nodeName.empty()) {
      bool taken = nodeName == reg.optionsNode->name ||
                   std::any_of(reg.nodes.begin(), reg.nodes.end(),
                               [&](const std::unique_ptr<AtNode>& n) { return n->name == nodeName; });
      if (taken) throw HostError("cannot create node '" + nodeName + "': the name is in use");
    }
    auto node = std::make_unique<AtNode>();
    node->name = nodeName;
    node->entry = entry;
    node->params = detail::defaultParams(*entry);
    // Taken before the move, which leaves node empty.
    raw = node.get();
    reg.nodes.push_back(std::move(node));
  }
  const AtCommonMethods* common = raw->entry->common;
  if (common && common->initialize) {
    try {
      common->initialize(raw);
    } catch (...) {
      // A node whose initialize failed never existed; finish is not owed.
      std::lock_guard<std::mutex> lock(reg.mutex);
      // Searched anew because the list was unlocked during the hook and may have changed; the hook
      // may even have destroyed the node itself.
      auto it = std::find_if(reg.nodes.begin(), reg.nodes.end(),
                             [&](const std::unique_ptr<AtNode>& n) { return n.get() == raw; });
      if (it != reg.nodes.end()) reg.nodes.erase(it);
      throw;
    }
  }
  return raw;
}

// Takes the node out of the registry under the lock, then runs finish and frees it outside. The
// hook can thus use locking host functions, and findNode no longer answers this node.
void destroyNode(AtNode* node) {
  auto& reg = registry();
  std::unique_ptr<AtNode> owned;
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (node && node == reg.optionsNode.get()) throw HostError("the options node cannot be destroyed");
    // Compares addresses without reading the node, so a null or already destroyed pointer that
    // matches no live node throws instead of being followed.
    auto it = std::find_if(reg.nodes.begin(), reg.nodes.end(),
                           [&](const std::unique_ptr<AtNode>& n) { return n.get() == node; });
    if (it == reg.nodes.end()) throw HostError("destroyNode: not a live node");
    owned = std::move(*it);
    reg.nodes.erase(it);
  }
  const AtCommonMethods* common = owned->entry->common;
  // If finish throws, owned still frees the node as the exception leaves.
  if (common && common->finish) common->finish(owned.get());
}

// Destroys the newest node first and goes on past failures. With A, B and C created in that order
// and B's finish throwing, C, B and A are all destroyed, and then B's exception is rethrown.
void destroyAllNodes() {
  std::exception_ptr first;
  for (;;) {
    AtNode* newest = nullptr;
    {
      auto& reg = registry();
      std::lock_guard<std::mutex> lock(reg.mutex);
      if (reg.nodes.empty()) break;
      // Looked up again each round, so a finish hook may itself destroy or create nodes.
      newest = reg.nodes.back().get();
    }
    try {
      // destroyNode removes the node before its finish can throw, so the list shrinks even on
      // failure and the loop moves on.
      destroyNode(newest);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// Runs the type's update hook without the registry lock; a type that has none is simply left
// alone.
void updateNode(AtNode* node) {
  AtNode& n = checkedNode(node, "updateNode");
  const AtCommonMethods* common = n.entry->common;
  if (common && common->update) common->update(&n);
}

AtNode* findNode(const std::string& nodeName) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // The options node is not in nodes, so it needs its own test. An empty name finds the first
  // unnamed node, if there is one.
  if (nodeName == reg.optionsNode->name) return reg.optionsNode.get();
  for (const auto& n : reg.nodes) {
    if (n->name == nodeName) return n.get();
  }
  return nullptr;
}

// A snapshot in order of creation, without the options node. The pointers are not owned and end
// with destroyNode.
std::vector<AtNode*> allNodes() {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  std::vector<AtNode*> list;
  for (const auto& n : reg.nodes) list.push_back(n.get());
  return list;
}

std::string nodeName(const AtNode* node) { return checkedNode(node, "nodeName").name; }
const AtNodeEntry* nodeEntry(const AtNode* node) { return checkedNode(node, "nodeEntry").entry; }
void* localData(const AtNode* node) {
  // Pairs with the release store in AiNodeSetLocalData.
  return checkedNode(node, "localData").localData.load(std::memory_order_acquire);
}
bool driverInitializeCalled(const AtNode* node) {
  return checkedNode(node, "driverInitializeCalled").driverInitializeCalled;
}
bool driverInitializeFlag(const AtNode* node) {
  return checkedNode(node, "driverInitializeFlag").driverInitializeFlag;
}

namespace {

// A value of the type with one member given, set on the node.
template <typename T>
void setMember(AtNode* node, const std::string& name, uint8_t type, T detail::Value::*member, T value) {
  // Starts from zero because setValue stores the whole Value, including the members not given
  // here.
  detail::Value v = detail::zeroValue(type);
  v.*member = value;
  setValue(node, name, v);
}

// A value of the type with its floats (the first ones, the rest 0), set on the node.
void setFloats(AtNode* node, const std::string& name, uint8_t type, std::initializer_list<float> floats) {
  detail::Value v = detail::zeroValue(type);
  // f holds four floats, so the list may have no more than that. For an RGB the three given fill
  // f[0] to f[2], and f[3] stays 0.
  std::copy(floats.begin(), floats.end(), v.f);
  setValue(node, name, v);
}

}  // namespace

void setStr(AtNode* node, const std::string& name, const std::string& value) {
  // Value keeps only a pointer, so the text is interned first; the caller's string may go away
  // after the call.
  setMember(node, name, AI_TYPE_STRING, &detail::Value::s, detail::intern(value.c_str()));
}
void setInt(AtNode* node, const std::string& name, int32_t value) {
  setMember(node, name, AI_TYPE_INT, &detail::Value::i, value);
}
void setUInt(AtNode* node, const std::string& name, uint32_t value) {
  // INT and UINT are separate types here, so this throws on a parameter that setInt created.
  setMember(node, name, AI_TYPE_UINT, &detail::Value::u, value);
}
void setBool(AtNode* node, const std::string& name, bool value) {
  setMember(node, name, AI_TYPE_BOOLEAN, &detail::Value::b, value);
}
void setFlt(AtNode* node, const std::string& name, float value) {
  setFloats(node, name, AI_TYPE_FLOAT, {value});
}
void setRGB(AtNode* node, const std::string& name, AtRGB value) {
  setFloats(node, name, AI_TYPE_RGB, {value.r, value.g, value.b});
}
void setRGBA(AtNode* node, const std::string& name, AtRGBA value) {
  setFloats(node, name, AI_TYPE_RGBA, {value.r, value.g, value.b, value.a});
}
void setVec(AtNode* node, const std::string& name, AtVector value) {
  setFloats(node, name, AI_TYPE_VECTOR, {value.x, value.y, value.z});
}
void setVec2(AtNode* node, const std::string& name, AtVector2 value) {
  setFloats(node, name, AI_TYPE_VECTOR2, {value.x, value.y});
}

// Declaring the same user parameter twice with one type is harmless and keeps its value. A
// parameter declared by the node type is refused even when the type agrees, as with "xres" on the
// options node. A new one starts at zero.
void declareUserParameter(AtNode* node, const std::string& name, uint8_t type) {
  AtNode& n = checkedNode(node, "declareUserParameter");
  if (detail::Param* p = detail::findParam(&n, name)) {
    if (p->user && p->value.type == type) return;
    throw HostError("cannot declare user parameter '" + name + "' of node '" + n.name + "' as " +
                    typeName(type) + ": it is " + (p->user ? "a user parameter of type " : "declared as ") +
                    typeName(p->value.type));
  }
  n.params.push_back(detail::Param{detail::intern(name.c_str()), detail::zeroValue(type), true});
}

// An empty result means there is no such parameter, which the zero values of the C getters cannot
// tell apart from a stored zero.
std::optional<uint8_t> parameterType(const AtNode* node, const std::string& name) {
  AtNode& n = checkedNode(node, "parameterType");
  if (const detail::Param* p = detail::findParam(&n, name)) return p->value.type;
  return std::nullopt;
}

// The pointer stays the same for the whole run, as resetOptions replaces the node's parameters and
// not the node.
AtNode* options() { return registry().optionsNode.get(); }

void resetOptions() {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // Replacing the whole list also drops user parameters, and ends any Param pointer into the old
  // one.
  reg.optionsNode->params = detail::defaultParams(*reg.optionsNode->entry);
  reg.outputs.clear();
}

}  // namespace wzhost
