// A small plug-in for the host's loader tests: a driver type and a second,
// non-driver type. Built several times; HOST_TEST_FAULT picks one fault that
// the loader must refuse, HOST_TEST_PREFIX the type names' prefix. Counters of
// the hooks the host called are exported for the tests.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Renderer.h"
#include "TestPluginAccess.h"

#ifndef HOST_TEST_FAULT
#define HOST_TEST_FAULT none
#endif
#ifndef HOST_TEST_PREFIX
#define HOST_TEST_PREFIX "hostTest"
#endif

// The codes must differ, because the #if lines below compare them as numbers. A fault name without
// a code here counts as 0 in #if, the same as none, so a new fault needs its own nonzero number.
#define FAULT_none 0
#define FAULT_noLoader 1
#define FAULT_nullMethods 2
#define FAULT_nullName 3
#define FAULT_nullCommon 4
#define FAULT_nullDerived 5
#define FAULT_duplicateName 6
#define FAULT_parameterTwice 7
#define FAULT_initializeFails 8
#define FAULT_missingWriteBucket 9
#define FAULT_loaderThrows 10
#define FAULT_loaderNeverEnds 11
#define CONCAT(a, b) a##b
// The extra macro level is needed because ## does not expand its operands. FAULT_CODE expands
// HOST_TEST_FAULT first and CONCAT then pastes the result, so nullName becomes FAULT_nullName,
// which is 3. Pasting directly would give FAULT_HOST_TEST_FAULT.
#define FAULT_CODE(f) CONCAT(FAULT_, f)
#define FAULT FAULT_CODE(HOST_TEST_FAULT)

namespace {

// Serves twice: as the tallies the tests read, and through its address as the plug-in data that
// the cleanup hook recognises.
HostTestCounters counters;

AtString str(const char* text) { return AiCreateAtStringData_private(text); }

bool pluginInitializeHook(void** pluginData) {
  ++counters.pluginInitialize;
  *pluginData = &counters;
  return true;
}

#if FAULT == FAULT_initializeFails
// Keeps its own tally and hands out null, so a cleanup call made with that data would not raise
// pluginCleanup.
bool failingInitializeHook(void** pluginData) {
  ++counters.failedPluginInitialize;
  *pluginData = nullptr;
  return false;
}
#endif

void pluginCleanupHook(void* pluginData) {
  // Both types share this hook, but only the driver's initialize hook hands out &counters. A
  // cleanup call that carries other data is not counted.
  if (pluginData == &counters) ++counters.pluginCleanup;
}

void driverParameters(AtList* params, AtNodeEntry* entry) {
  ++counters.parameters;
  AiNodeParamStr(params, -1, "driverType", "");
  AiNodeParamStr(params, -1, "fileName", "out.exr");
  // str(nullptr) is the null string, so this entry names no parameter, unlike the next one, which
  // belongs to fileName.
  AiMetaDataSetStr(entry, str(nullptr), str("maya.translator"), str("test"));
  AiMetaDataSetStr(entry, str("fileName"), str("desc"), str("where it goes"));
  AiMetaDataSetStr(entry, str(nullptr), str("maya.attr_prefix"), str(""));
}

void shapeParameters(AtList* params, AtNodeEntry* /*entry*/) {
  ++counters.parameters;
  AiNodeParamStr(params, -1, "shape", "sphere");
#if FAULT == FAULT_parameterTwice
  // Declares the name a second time in the same list; the differing default does not make it
  // another parameter.
  AiNodeParamStr(params, -1, "shape", "cube");
#endif
}

// Each node owns a heap cell so that a missing finish shows as a leak.
void nodeInitialize(AtNode* node) {
  ++counters.nodeInitialize;
  ++counters.liveNodes;
  // The cell holds the running number of the node: 1 for the first one initialized, 2 for the
  // second. nodeFinish frees it, so the host must call the two in pairs.
  AiNodeSetLocalData(node, new int(counters.nodeInitialize));
}

void driverInitialize(AtNode* node) {
  AiDriverInitialize(node, true);
  nodeInitialize(node);
}

void nodeUpdate(AtNode* /*node*/) { ++counters.nodeUpdate; }

void nodeFinish(AtNode* node) {
  ++counters.nodeFinish;
  // liveNodes is nodeInitialize minus nodeFinish, so it returns to 0 once all nodes have been
  // finished.
  --counters.liveNodes;
  delete static_cast<int*>(AiNodeGetLocalData(node));
  // Clears the pointer so that the node does not keep the address of the freed cell.
  AiNodeSetLocalData(node, nullptr);
}

bool supportsPixelType(const AtNode* /*node*/, uint8_t type) { return type == AI_TYPE_RGBA; }
const char** extension() { return nullptr; }
void open(AtNode*, AtOutputIterator*, AtBBox2, AtBBox2, int32_t) {}
bool needsBucket(AtNode*, int32_t, int32_t, int32_t, int32_t, uint16_t) { return true; }
void prepareBucket(AtNode*, int32_t, int32_t, int32_t, int32_t, uint16_t) {}
void processBucket(AtNode*, AtOutputIterator*, AtAOVSampleIterator*, int32_t, int32_t, int32_t, int32_t,
                   uint16_t) {}
[[maybe_unused]] void writeBucket(AtNode*, AtOutputIterator*, AtAOVSampleIterator*, int32_t, int32_t, int32_t,
                                  int32_t) {}
void close(AtNode*, AtOutputIterator*) {}

// The hooks are matched to the fields by position, so their order must follow AtCommonMethods. The
// attribute is there because some fault builds leave parts of these tables without a user:
// noLoader drops NodeLoader, and nullCommon drops the reference to shapeCommon.
[[maybe_unused]] const AtCommonMethods driverCommon = {
    pluginInitializeHook, pluginCleanupHook, driverParameters, driverInitialize, nodeUpdate, nodeFinish};
[[maybe_unused]] const AtCommonMethods shapeCommon = {
#if FAULT == FAULT_initializeFails
    failingInitializeHook,
#else
    nullptr,
#endif
    pluginCleanupHook,     shapeParameters, nodeInitialize, nodeUpdate, nodeFinish};

[[maybe_unused]] const AtDriverNodeMethods driverTable = {supportsPixelType,
                                                          extension,
                                                          open,
                                                          needsBucket,
                                                          prepareBucket,
                                                          processBucket,
#if FAULT == FAULT_missingWriteBucket
                                                          nullptr,
#else
                                                          writeBucket,
#endif
                                                          close};
// The non-driver type has no derived methods the host looks at, but a table all the same.
[[maybe_unused]] const int shapeTable = 0;

[[maybe_unused]] const AtNodeMethods driverMethods = {&driverCommon, &driverTable};
[[maybe_unused]] const AtNodeMethods shapeMethods = {
#if FAULT == FAULT_nullCommon
    nullptr,
#else
    &shapeCommon,
#endif
#if FAULT == FAULT_nullDerived
    nullptr,
#else
    &shapeTable,
#endif
};

}  // namespace

extern "C" {

// C linkage and default visibility let dlsym find this by its plain name. It stands outside the
// fault conditions, so the noLoader build exports it too.
__attribute__((visibility("default"))) const HostTestCounters* hostTestCounters() { return &counters; }

#if FAULT != FAULT_noLoader
// Fills one record per index and returns false when there are no more: 0 is the driver, 1 the
// shape, 2 ends the list. The record faults sit at index 1, so the loader meets them after it has
// already accepted a good record and must deal with both.
__attribute__((visibility("default"))) bool NodeLoader(int32_t index, AtNodeLib* record) {
  switch (index) {
    case 0:
      record->nodeType = AI_NODE_DRIVER;
      record->outputType = AI_TYPE_NONE;
      record->name = HOST_TEST_PREFIX "Driver";
      record->methods = &driverMethods;
      // Copies six bytes, the five characters and the terminator, into the record's own array; the
      // name, by contrast, is passed as a pointer.
      std::strcpy(record->version, "1.2.3");
      return true;
    case 1:
#if FAULT == FAULT_loaderThrows
      // Thrown on the second call, when index 0 has already returned true.
      throw std::runtime_error("no second record today");
#endif
      record->nodeType = 0x1;
      record->outputType = AI_TYPE_RGB;
#if FAULT == FAULT_nullName
      record->name = nullptr;
#elif FAULT == FAULT_duplicateName
      record->name = HOST_TEST_PREFIX "Driver";
#else
      record->name = HOST_TEST_PREFIX "Shape";
#endif
#if FAULT == FAULT_nullMethods
      record->methods = nullptr;
#else
      record->methods = &shapeMethods;
#endif
      std::strcpy(record->version, "1.2.3");
      return true;
    default:
#if FAULT == FAULT_loaderNeverEnds
      // The host copies the name at once, so one buffer serves every index.
      static char name[64];
      std::snprintf(name, sizeof name, HOST_TEST_PREFIX "Extra%d", static_cast<int>(index));
      record->name = name;
      record->methods = &shapeMethods;
      // True for every index from 2 upwards, so the list has no end and the loader must stop by a
      // limit of its own. With the default prefix, index 2 yields hostTestExtra2 and index 3
      // hostTestExtra3, so no name repeats.
      return index >= 0;
#else
      return false;
#endif
  }
}
#endif

}  // extern "C"
