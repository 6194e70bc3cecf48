// What the output-driver plug-in needs of the renderer: the handles and value
// types it passes around, the node-type record and method tables through which
// the renderer reaches the plug-in, and the renderer functions the plug-in
// calls, its own and those through which the imaging library reads a node's
// parameters. The functions have C linkage and are exported by the renderer's
// process; a plug-in finds them by plain name when it is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

// Opaque handles, only passed on by the plug-in.
struct AtNode;
struct AtNodeEntry;
struct AtList;
struct AtOutputIterator;
struct AtAOVSampleIterator;
struct AtUniverse;

// A host string: one pointer to NUL-terminated text; null means no string.
// Strings made by the host from equal texts hold equal pointers.
struct AtString {
  const char* data;
};

// Inclusive integer rectangle, in the order and sense of Imath::Box2i.
struct AtBBox2 {
  int32_t minx;
  int32_t miny;
  int32_t maxx;
  int32_t maxy;
};

}  // extern "C"

static_assert(std::is_standard_layout<AtString>::value && std::is_trivially_copyable<AtString>::value,
              "AtString crosses the C boundary by value");
static_assert(sizeof(AtString) == sizeof(const char*), "AtString is one pointer");
static_assert(sizeof(AtBBox2) == 16, "AtBBox2 is four 32-bit integers");

// Pixel and parameter type codes.
enum : uint8_t {
  AI_TYPE_BYTE = 0,
  AI_TYPE_INT = 1,
  AI_TYPE_UINT = 2,
  AI_TYPE_BOOLEAN = 3,
  AI_TYPE_FLOAT = 4,
  AI_TYPE_RGB = 5,
  AI_TYPE_RGBA = 6,
  AI_TYPE_VECTOR = 7,
  AI_TYPE_VECTOR2 = 8,
  AI_TYPE_STRING = 9,
  AI_TYPE_POINTER = 10,
  AI_TYPE_NODE = 11,
  AI_TYPE_ARRAY = 12,
  AI_TYPE_MATRIX = 13,
  AI_TYPE_ENUM = 14,
  AI_TYPE_CLOSURE = 15,
  AI_TYPE_USHORT = 16,
  AI_TYPE_HALF = 17,
  AI_TYPE_NONE = 0xFF,
};

// Node type codes.
enum : int32_t {
  AI_NODE_DRIVER = 0x40,
};

extern "C" {

// The method tables a plug-in hands over through its node-type record.
struct AtCommonMethods {
  bool (*pluginInitialize)(void** pluginData);  // optional hook, may be null
  void (*pluginCleanup)(void* pluginData);      // optional hook, may be null
  void (*parameters)(AtList* params, AtNodeEntry* entry);
  void (*initialize)(AtNode* node);
  void (*update)(AtNode* node);
  void (*finish)(AtNode* node);
};

struct AtDriverNodeMethods {
  bool (*supportsPixelType)(const AtNode* node, uint8_t pixelType);
  const char** (*extension)();
  void (*open)(AtNode* node, AtOutputIterator* outputs, AtBBox2 displayWindow, AtBBox2 dataWindow,
               int32_t bucketSize);
  bool (*needsBucket)(AtNode* node, int32_t x, int32_t y, int32_t width, int32_t height, uint16_t threadId);
  void (*prepareBucket)(AtNode* node, int32_t x, int32_t y, int32_t width, int32_t height, uint16_t threadId);
  void (*processBucket)(AtNode* node, AtOutputIterator* outputs, AtAOVSampleIterator* samples, int32_t x,
                        int32_t y, int32_t width, int32_t height, uint16_t threadId);
  void (*writeBucket)(AtNode* node, AtOutputIterator* outputs, AtAOVSampleIterator* samples, int32_t x,
                      int32_t y, int32_t width, int32_t height);
  void (*close)(AtNode* node, AtOutputIterator* outputs);
};

struct AtNodeMethods {
  const AtCommonMethods* commonMethods;
  const void* derivedMethods;  // AtDriverNodeMethods for a driver node
};

// The node-type record that the renderer owns and a plug-in's NodeLoader
// fills. x86-64 layout: type at 0, output type at 4, name at 8, methods at 16,
// version text at 24.
struct AtNodeLib {
  int32_t nodeType;
  uint8_t outputType;
  const char* name;
  const AtNodeMethods* methods;
  char version[32];
};

// The entry point every plug-in library exports.
typedef bool (*AtNodeLoaderFunction)(int32_t index, AtNodeLib* record);

// Renderer functions called by the plug-in.
AtString AiCreateAtStringData_private(const char* text);
void AiNodeParamStr(AtList* params, int32_t offset, const char* name, const char* defaultValue);
void AiMetaDataSetStr(AtNodeEntry* entry, AtString param, AtString key, AtString value);
void AiDriverInitialize(AtNode* node, bool supportsMultipleOutputs);
void AiNodeSetLocalData(AtNode* node, void* data);
void* AiNodeGetLocalData(const AtNode* node);
// Advances to the next output; any of the three places may be null and is then skipped.
bool AiOutputIteratorGetNext(AtOutputIterator* iterator, AtString* name, int32_t* pixelType,
                             const void** bucketData);
AtString AiNodeGetStr(const AtNode* node, AtString param);
AtNode* AiUniverseGetOptions(const AtUniverse* universe);
float AiNodeGetFlt(const AtNode* node, AtString param);

}  // extern "C"

static_assert(offsetof(AtNodeLib, nodeType) == 0 && offsetof(AtNodeLib, outputType) == 4 &&
                  offsetof(AtNodeLib, name) == 8 && offsetof(AtNodeLib, methods) == 16 &&
                  offsetof(AtNodeLib, version) == 24,
              "the renderer fixes the node-type record's layout");

// Renderer functions through which the imaging library's ParameterAlgo reads a
// node's parameters: the declared parameters of its node type and its own user
// parameters, each with a name and a type code (AI_TYPE_*), and typed reads by
// name.
extern "C" {

struct AtRGB {
  float r, g, b;
};
struct AtRGBA {
  float r, g, b, a;
};
struct AtVector {
  float x, y, z;
};
struct AtVector2 {
  float x, y;
};

struct AtParamInfo {
  const char* name;  // interned host text, valid while the node exists
  uint8_t type;      // AI_TYPE_*
  bool isUserParameter;
};

// Declared parameters of the node's type first, then its user parameters.
int32_t AiNodeParamCount(const AtNode* node);
// False for an index out of range.
bool AiNodeParamAt(const AtNode* node, int32_t index, AtParamInfo* info);

int32_t AiNodeGetInt(const AtNode* node, AtString param);
uint32_t AiNodeGetUInt(const AtNode* node, AtString param);
bool AiNodeGetBool(const AtNode* node, AtString param);
AtRGB AiNodeGetRGB(const AtNode* node, AtString param);
AtRGBA AiNodeGetRGBA(const AtNode* node, AtString param);
AtVector AiNodeGetVec(const AtNode* node, AtString param);
AtVector2 AiNodeGetVec2(const AtNode* node, AtString param);
// AiNodeGetStr and AiNodeGetFlt are above.

}  // extern "C"
