// The renderer stand-in's C++ API. libwzhost also exports, with C linkage,
// every renderer function of Renderer.h;
// this header adds what a host program (the bucket renderer, wzrender, tests)
// needs on top: plug-in loading, node types and nodes, parameter setters, the
// options node and output iterators.
//
// Threads: load plug-ins, create and destroy nodes and set parameters on one
// thread. Host strings, AiNodeGetLocalData, the AiNodeGet* reads and output
// iterators (one iterator per thread) may be used from many threads at once
// while nothing is being set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Renderer.h"

namespace wzhost {

// Every refusal of the host API: unloadable plug-ins, unknown node types,
// wrong parameter types, bad output lines. The message says what and where.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Node type code of the built-in "options" node type.
constexpr int32_t kOptionsNodeType = 0x0800;

// ---------------------------------------------------------------- strings

// The host string for a text (the same as AiCreateAtStringData_private).
AtString makeString(const std::string& text);

// Name of a type code: "BYTE", "INT", "UINT", "BOOL", "FLOAT", "RGB", "RGBA",
// "VECTOR", "VECTOR2", "STRING", "POINTER", "NODE", "ARRAY", "MATRIX", "ENUM",
// "CLOSURE", "USHORT", "HALF", "NONE"; "UNKNOWN(n)" for any other code.
std::string typeName(uint8_t type);

// ---------------------------------------------------------------- plug-ins

// Opens the library (dlopen, RTLD_NOW | RTLD_LOCAL), calls its NodeLoader with
// 0, 1, 2, ... on a fresh zeroed record until it answers false, and registers
// every node type it describes: pluginInitialize (when not null) and then
// parameters are called for each. Returns the registered type names in
// NodeLoader's order.
//
// Throws HostError naming the library when it cannot be opened (with the
// dlerror text), has no NodeLoader, describes a record with a null name, null
// methods, a null commonMethods or derivedMethods table, a driver type whose
// driver table has a null entry, a name already registered (or twice), when
// pluginInitialize answers false, or parameters declares a parameter twice.
// A refused library registers nothing.
//
// Loading a library that is already loaded returns its type names again and
// changes nothing, so test fixtures may load in every test. Libraries are
// never closed.
std::vector<std::string> loadPlugin(const std::string& path);

// Names of all registered node types, "options" first, then in load order.
std::vector<std::string> nodeTypeNames();

// ---------------------------------------------------------------- node types

struct ParameterInfo {
  std::string name;
  uint8_t type = AI_TYPE_NONE;  // AI_TYPE_*
  std::string defaultValue;     // as text: "" / "abc", "320", "1.5", "true", "0 0 0"
};

struct MetadataEntry {
  std::optional<std::string> param;  // empty: on the node type as a whole
  std::string key;
  std::string value;
};

// Null when no type of that name is registered.
AtNodeEntry* findNodeEntry(const std::string& name);

std::string entryName(const AtNodeEntry* entry);
int32_t entryNodeType(const AtNodeEntry* entry);                          // e.g. AI_NODE_DRIVER
uint8_t entryOutputType(const AtNodeEntry* entry);                        // as the record gave it
std::string entryVersion(const AtNodeEntry* entry);                       // the record's version text
const AtCommonMethods* entryCommonMethods(const AtNodeEntry* entry);      // null for "options"
const AtDriverNodeMethods* entryDriverMethods(const AtNodeEntry* entry);  // null unless a driver
// Declared parameters in declaration order.
std::vector<ParameterInfo> entryParameters(const AtNodeEntry* entry);
// Metadata in the order first set; setting the same (param, key) again
// replaces the value in place.
std::vector<MetadataEntry> entryMetadata(const AtNodeEntry* entry);

// ---------------------------------------------------------------- nodes

// Creates a node whose declared parameters hold their defaults, then calls the
// type's initialize (when not null). A non-empty name must be unique.
// Throws HostError for an unknown type, for "options" (there is one options
// node, see options()) or a name in use.
AtNode* createNode(const std::string& typeName, const std::string& nodeName = "");

// Calls the type's finish (when not null) and frees the node. Throws HostError
// for a pointer that is not a live node or for the options node. The node is
// gone even when finish throws; that exception is passed on.
void destroyNode(AtNode* node);

// Destroys every node but the options node, newest first (test fixtures).
void destroyAllNodes();

// Calls the type's update (when not null), as the renderer does before a render.
void updateNode(AtNode* node);

// Null when there is no node of that name.
AtNode* findNode(const std::string& nodeName);
std::vector<AtNode*> allNodes();  // in creation order, without the options node

std::string nodeName(const AtNode* node);
const AtNodeEntry* nodeEntry(const AtNode* node);

// What AiNodeSetLocalData stored, null before that.
void* localData(const AtNode* node);
// Whether AiDriverInitialize has been called for the node, and the flag it got
// last (false when never called).
bool driverInitializeCalled(const AtNode* node);
bool driverInitializeFlag(const AtNode* node);

// ---------------------------------------------------------------- parameters

// Setters by name. A declared parameter must have the setter's type, otherwise
// HostError. An unknown name becomes a user parameter of the setter's type; a
// user parameter that exists with another type is a HostError too.
void setStr(AtNode* node, const std::string& name, const std::string& value);
void setInt(AtNode* node, const std::string& name, int32_t value);
void setUInt(AtNode* node, const std::string& name, uint32_t value);
void setBool(AtNode* node, const std::string& name, bool value);
void setFlt(AtNode* node, const std::string& name, float value);
void setRGB(AtNode* node, const std::string& name, AtRGB value);
void setRGBA(AtNode* node, const std::string& name, AtRGBA value);
void setVec(AtNode* node, const std::string& name, AtVector value);
void setVec2(AtNode* node, const std::string& name, AtVector2 value);

// Adds a user parameter of any AI_TYPE_* code holding the zero value; types
// without a setter (MATRIX, POINTER, BYTE, ...) only exist this way, so that
// readers meet parameters they do not support. Declaring a name that is
// already a user parameter of the same type does nothing; a declared
// parameter's name, or a user one with another type, is a HostError.
void declareUserParameter(AtNode* node, const std::string& name, uint8_t type);

// The type of a declared or user parameter, empty when the node has none of
// that name.
std::optional<uint8_t> parameterType(const AtNode* node, const std::string& name);

// ---------------------------------------------------------------- options

// The options node (also AiUniverseGetOptions(nullptr)), of type "options",
// with declared parameters: xres INT 320, yres INT 240, region_min_x,
// region_min_y, region_max_x, region_max_y INT -1 (all -1: no crop),
// pixel_aspect_ratio FLOAT 1, bucket_size INT 64, bucket_scanning STRING
// "spiral", threads INT 0 (0: all cores), AA_samples INT 3, and outputs
// (ARRAY, kept by setOutputs/outputs, not readable through AiNodeGet*).
AtNode* options();

// Restores every option's default, removes the options' user parameters and
// empties outputs.
void resetOptions();

// Replaces the outputs list, "NAME TYPE [FILTER [DRIVER]]" each. Every line is
// checked with parseOutput first; on a bad line HostError and nothing changes.
void setOutputs(const std::vector<std::string>& lines);
std::vector<std::string> outputs();

struct OutputSpec {
  std::string name;
  int32_t pixelType = 0;  // AI_TYPE_*
  std::string filter;     // empty when not given
  std::string driver;     // empty when not given
};

// Parses one output line: whitespace-separated NAME TYPE [FILTER [DRIVER]],
// TYPE one of BYTE INT UINT BOOL FLOAT RGB RGBA VECTOR VECTOR2, in any case.
// Throws HostError with the line in the message for an unknown type, or for
// fewer than two or more than four words.
OutputSpec parseOutput(const std::string& line);

// ---------------------------------------------------------------- outputs

// A renderer-side output iterator over entries the caller describes: each has
// a name, a pixel type code and a data pointer (the caller keeps the pixels).
// AiOutputIteratorGetNext on get() yields the entries in order and then false,
// and never rewinds by itself. Use one iterator per thread.
class OutputIterator {
 public:
  struct Entry {
    std::string name;
    int32_t pixelType = 0;
    const void* data = nullptr;
  };

  OutputIterator();
  explicit OutputIterator(const std::vector<Entry>& entries);
  ~OutputIterator();
  OutputIterator(OutputIterator&&) noexcept;
  OutputIterator& operator=(OutputIterator&&) noexcept;
  OutputIterator(const OutputIterator&) = delete;
  OutputIterator& operator=(const OutputIterator&) = delete;

  void add(const std::string& name, int32_t pixelType, const void* data);
  // Points entry `index` at other pixels (the next bucket's); HostError when
  // out of range.
  void setData(std::size_t index, const void* data);
  std::size_t size() const;
  Entry entry(std::size_t index) const;

  // The handle to pass to driver methods; valid as long as this object.
  AtOutputIterator* get();

  // Back to the first entry, and the call counter back to zero, for the next
  // bucket or method.
  void reset();
  // AiOutputIteratorGetNext calls since construction or the last reset(),
  // the ones that answered false included.
  std::size_t getNextCalls() const;

 private:
  std::unique_ptr<AtOutputIterator> impl_;
};

}  // namespace wzhost
