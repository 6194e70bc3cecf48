// getParameters against a small renderer of our own: the Ai* functions that
// libWZCoreArnold leaves undefined are defined here, over a node this test
// describes, and the program exports them to the library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ImagingLibrary.h"
#include "Renderer.h"

namespace {

// One parameter of the fake node. Numbers of every type are kept as floats in v and converted by
// the getter that is called, so an integer must be exactly representable as a float to come back
// unchanged.
struct FakeParam {
  const char* name;
  uint8_t type;
  bool user;
  float v[4];       // numeric and vector values
  const char* str;  // string value, may be null
  bool listed;      // false: AiNodeParamAt reports this index as missing
};

}  // namespace

// Gives the node type a body for this test. The getters log into reads through find(), which lets
// a test check which parameters were fetched, how often and in what order.
extern "C" struct AtNode {
  std::vector<FakeParam> params;
  std::vector<std::string> reads;  // names asked for, in order
};

namespace {

// Logs the name before searching, so failed lookups are recorded too. The getters receive a const
// node, hence the cast; it is valid because the tests create their nodes as non-const objects. The
// first entry with a matching name wins, and nameless entries are passed over before strcmp could
// see a null.
const FakeParam& find(const AtNode* node, AtString name) {
  const_cast<AtNode*>(node)->reads.push_back(name.data ? name.data : "<null>");
  for (const FakeParam& p : node->params) {
    if (p.name && name.data && std::strcmp(p.name, name.data) == 0) {
      return p;
    }
  }
  // Static, so the returned reference stays valid. It is zero-filled, so an unknown name reads as
  // 0, false or a null string.
  static const FakeParam none{};
  return none;
}

}  // namespace

extern "C" {

// Counts unlisted entries as well, so a caller walking the indices must cope with AiNodeParamAt
// returning false partway.
int32_t AiNodeParamCount(const AtNode* node) { return static_cast<int32_t>(node->params.size()); }

bool AiNodeParamAt(const AtNode* node, int32_t index, AtParamInfo* info) {
  // The range is checked before the entry is looked at. On false, info is left untouched.
  if (index < 0 || index >= static_cast<int32_t>(node->params.size()) || !node->params[index].listed) {
    return false;
  }
  const FakeParam& p = node->params[index];
  info->name = p.name;
  info->type = p.type;
  info->isUserParameter = p.user;
  return true;
}

int32_t AiNodeGetInt(const AtNode* node, AtString param) {
  return static_cast<int32_t>(find(node, param).v[0]);
}
uint32_t AiNodeGetUInt(const AtNode* node, AtString param) {
  // 4000000000 is 1953125 times 2048, so a float holds it exactly. It is above the largest
  // int32_t, so a conversion through a signed integer would not preserve it.
  return static_cast<uint32_t>(find(node, param).v[0]);
}
bool AiNodeGetBool(const AtNode* node, AtString param) { return find(node, param).v[0] != 0.0f; }
float AiNodeGetFlt(const AtNode* node, AtString param) { return find(node, param).v[0]; }
AtRGB AiNodeGetRGB(const AtNode* node, AtString param) {
  const FakeParam& p = find(node, param);
  return {p.v[0], p.v[1], p.v[2]};
}
AtRGBA AiNodeGetRGBA(const AtNode* node, AtString param) {
  const FakeParam& p = find(node, param);
  return {p.v[0], p.v[1], p.v[2], p.v[3]};
}
AtVector AiNodeGetVec(const AtNode* node, AtString param) {
  const FakeParam& p = find(node, param);
  return {p.v[0], p.v[1], p.v[2]};
}
AtVector2 AiNodeGetVec2(const AtNode* node, AtString param) {
  const FakeParam& p = find(node, param);
  return {p.v[0], p.v[1]};
}
AtString AiNodeGetStr(const AtNode* node, AtString param) { return {find(node, param).str}; }

}  // extern "C"

namespace {

using namespace WZCore;
using WZCoreArnold::ParameterAlgo::getParameters;

// Fills v from the front and leaves the rest zero. At most four values may be given, since v has
// four slots and the loop does not check. Entries start out listed; a test clears the flag
// afterwards.
FakeParam param(const char* name, uint8_t type, bool user, std::initializer_list<float> values,
                const char* str = nullptr) {
  FakeParam p{name, type, user, {0, 0, 0, 0}, str, true};
  int i = 0;
  for (float v : values) {
    p.v[i++] = v;
  }
  return p;
}

// The first nine entries have types that getParameters converts, and the last eight must be
// skipped. User and built-in parameters are mixed in both groups, so the flag cannot decide the
// outcome. The last entry uses the bare type number 200 in place of a named type.
AtNode everyType() {
  AtNode node;
  node.params = {
      param("driverType", AI_TYPE_STRING, false, {}, "exr"),
      param("count", AI_TYPE_INT, false, {-12}),
      param("samples", AI_TYPE_UINT, false, {4000000000.0f}),
      param("enabled", AI_TYPE_BOOLEAN, false, {1}),
      param("gain", AI_TYPE_FLOAT, false, {0.25f}),
      param("tint", AI_TYPE_RGB, true, {0.1f, 0.2f, 0.3f}),
      param("key", AI_TYPE_RGBA, true, {0.4f, 0.5f, 0.6f, 0.7f}),
      param("up", AI_TYPE_VECTOR, true, {0, 1, -1}),
      param("offset", AI_TYPE_VECTOR2, true, {2.5f, -3.5f}),
      param("matrix", AI_TYPE_MATRIX, false, {1}),
      param("bytes", AI_TYPE_BYTE, true, {1}),
      param("pointer", AI_TYPE_POINTER, true, {1}),
      param("list", AI_TYPE_ARRAY, false, {1}),
      param("node", AI_TYPE_NODE, true, {1}),
      param("mode", AI_TYPE_ENUM, false, {1}),
      param("half", AI_TYPE_HALF, true, {1}),
      param("oddity", 200, true, {1}),
  };
  return node;
}

TEST(GetParametersFake, ConvertsEverySupportedTypeAndSkipsTheRest) {
  AtNode node = everyType();
  CompoundDataPtr map = new CompoundData;
  getParameters(&node, map->writable());

  // Nine of the seventeen parameters are converted.
  EXPECT_EQ(map->readable().size(), 9u);
  EXPECT_EQ(map->member<StringData>("driverType", true)->readable(), "exr");
  EXPECT_EQ(map->member<IntData>("count", true)->readable(), -12);
  EXPECT_EQ(map->member<UIntData>("samples", true)->readable(), 4000000000u);
  EXPECT_EQ(map->member<BoolData>("enabled", true)->readable(), true);
  EXPECT_EQ(map->member<FloatData>("gain", true)->readable(), 0.25f);
  EXPECT_EQ(map->member<Color3fData>("tint", true)->readable(), Imath::Color3f(0.1f, 0.2f, 0.3f));
  EXPECT_EQ(map->member<Color4fData>("key", true)->readable(), Imath::Color4f(0.4f, 0.5f, 0.6f, 0.7f));
  EXPECT_EQ(map->member<V3fData>("up", true)->readable(), Imath::V3f(0, 1, -1));
  EXPECT_EQ(map->member<V2fData>("offset", true)->readable(), Imath::V2f(2.5f, -3.5f));
  for (const char* skipped : {"matrix", "bytes", "pointer", "list", "node", "mode", "half", "oddity"}) {
    EXPECT_EQ(map->readable().count(skipped), 0u) << skipped;
  }
  // Each supported parameter is read once, by its own name; skipped ones never.
  EXPECT_EQ(node.reads, (std::vector<std::string>{"driverType", "count", "samples", "enabled", "gain", "tint",
                                                  "key", "up", "offset"}));
}

TEST(GetParametersFake, ReplacesExistingEntriesAndKeepsOthers) {
  AtNode node;
  node.params = {param("fileName", AI_TYPE_STRING, false, {}, "new.exr"),
                 param("gain", AI_TYPE_FLOAT, true, {2})};
  CompoundDataPtr map = new CompoundData;
  // The old entry has a different type from the incoming string, so replacing it must not depend
  // on what the map held.
  map->writable()["fileName"] = new IntData(1);
  map->writable()["gain"] = new FloatData(1);
  map->writable()["pixelAspect"] = new FloatData(2);
  // This extra handle keeps the old object alive, so the new one cannot be given the same address
  // and the pointer comparison below is meaningful. A final count of 1 means that only this handle
  // remains.
  DataPtr oldGain = map->writable()["gain"];
  getParameters(&node, map->writable());
  // Two entries replaced in place and "pixelAspect", which the node does not have, left as it was.
  EXPECT_EQ(map->readable().size(), 3u);
  EXPECT_EQ(map->member<StringData>("fileName", true)->readable(), "new.exr");
  EXPECT_EQ(map->member<FloatData>("gain", true)->readable(), 2.0f);
  EXPECT_NE(map->readable().at("gain").get(), oldGain.get());
  EXPECT_EQ(oldGain->refCount(), 1u);  // the map let go of it
  EXPECT_EQ(map->member<FloatData>("pixelAspect", true)->readable(), 2.0f);
}

TEST(GetParametersFake, ToleratesGapsNamelessEntriesAndNullStrings) {
  AtNode node;
  // Four entries, of which two should arrive: "unset" as an empty string in spite of its null
  // value, and "last". The nameless entry gets no key at all.
  node.params = {param("unset", AI_TYPE_STRING, false, {}, nullptr), param(nullptr, AI_TYPE_INT, true, {5}),
                 param("hidden", AI_TYPE_INT, true, {6}), param("last", AI_TYPE_INT, true, {7})};
  // Index 2 now reports failure while the count is still 4. The walk must go on past it to reach
  // "last" at index 3.
  node.params[2].listed = false;
  CompoundDataMap map;
  getParameters(&node, map);
  ASSERT_EQ(map.size(), 2u);
  const auto* unset = dynamic_cast<const StringData*>(map.at("unset").get());
  ASSERT_NE(unset, nullptr);
  EXPECT_EQ(unset->readable(), "");
  EXPECT_EQ(static_cast<const IntData*>(map.at("last").get())->readable(), 7);
  EXPECT_EQ(map.count("hidden"), 0u);
}

TEST(GetParametersFake, NodeWithoutParametersLeavesTheMapAlone) {
  AtNode node;
  CompoundDataMap map;
  map["kept"] = new StringData("yes");
  getParameters(&node, map);
  ASSERT_EQ(map.size(), 1u);
  // The temporary DataPtr owns the comparison object until the end of the full expression, so the
  // raw pointer stays valid during equals().
  EXPECT_TRUE(map.at("kept")->equals(DataPtr(new StringData("yes")).get()));
}

}  // namespace
