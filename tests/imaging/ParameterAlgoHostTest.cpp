// getParameters against the renderer stand-in's real nodes: the options node
// with its declared parameters, plus user parameters of every type.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "EveryParameterType.h"
#include "ImagingLibrary.h"
#include "wzhost/Host.h"

namespace {

using namespace WZCore;
using WZCoreArnold::ParameterAlgo::getParameters;

// The test's own list of convertible types, from which the expected names are worked out. It has
// to change together with the types getParameters handles.
const std::set<uint8_t> kSupported = {AI_TYPE_STRING,  AI_TYPE_INT,    AI_TYPE_UINT,
                                      AI_TYPE_BOOLEAN, AI_TYPE_FLOAT,  AI_TYPE_RGB,
                                      AI_TYPE_RGBA,    AI_TYPE_VECTOR, AI_TYPE_VECTOR2};

// The tests share one options node, so it is reset on both sides of each test. Otherwise values
// and user parameters set by one test would show up in the next.
class GetParametersHost : public testing::Test {
 protected:
  void SetUp() override { wzhost::resetOptions(); }
  void TearDown() override { wzhost::resetOptions(); }
};

TEST_F(GetParametersHost, DeclaredParametersCarryTheirCurrentValues) {
  AtNode* options = wzhost::options();
  wzhost::setInt(options, "xres", 1920);
  wzhost::setFlt(options, "pixel_aspect_ratio", 0.5f);
  wzhost::setStr(options, "bucket_scanning", "top");

  CompoundDataPtr map = new CompoundData;
  getParameters(options, map->writable());

  EXPECT_EQ(map->member<IntData>("xres", true)->readable(), 1920);
  // This test does not set yres or region_min_x, so 240 and -1 are the values the node has after a
  // reset.
  EXPECT_EQ(map->member<IntData>("yres", true)->readable(), 240);
  EXPECT_EQ(map->member<IntData>("region_min_x", true)->readable(), -1);
  EXPECT_EQ(map->member<FloatData>("pixel_aspect_ratio", true)->readable(), 0.5f);
  EXPECT_EQ(map->member<StringData>("bucket_scanning", true)->readable(), "top");
  EXPECT_EQ(map->readable().count("outputs"), 0u);  // an array: no matching data

  // Exactly the declared parameters of supported types, by the host's own list.
  std::set<std::string> expected;
  // Takes the expected names from the node entry instead of a fixed list, so the check follows the
  // host's declarations. Comparing whole sets catches missing names as well as extra ones.
  for (const wzhost::ParameterInfo& info : wzhost::entryParameters(wzhost::findNodeEntry("options"))) {
    if (kSupported.count(info.type)) {
      expected.insert(info.name);
    }
  }
  std::set<std::string> got;
  for (const auto& entry : map->readable()) {
    got.insert(entry.first.string());
  }
  EXPECT_EQ(got, expected);
}

TEST_F(GetParametersHost, UserParametersOfEveryTypeAfterTheDeclaredOnes) {
  AtNode* options = wzhost::options();
  // Adds the nine user parameters, one for each supported type, whose values are checked below.
  testsupport::EveryParameterType().setOn(options);
  const uint8_t unsupported[] = {AI_TYPE_BYTE, AI_TYPE_POINTER, AI_TYPE_NODE,   AI_TYPE_ARRAY, AI_TYPE_MATRIX,
                                 AI_TYPE_ENUM, AI_TYPE_CLOSURE, AI_TYPE_USHORT, AI_TYPE_HALF};
  for (uint8_t type : unsupported) {
    // The type number is part of the name, which keeps the names distinct and lets the later loop
    // rebuild them.
    wzhost::declareUserParameter(options, "unsupported" + std::to_string(type), type);
  }

  CompoundDataPtr withUser = new CompoundData;
  getParameters(options, withUser->writable());

  EXPECT_EQ(withUser->member<StringData>("fileName", true)->readable(), "beauty.exr");
  EXPECT_EQ(withUser->member<IntData>("quality", true)->readable(), -7);
  // Too large for a signed 32-bit integer, so it has to travel as unsigned all the way.
  EXPECT_EQ(withUser->member<UIntData>("port", true)->readable(), 4000000000u);
  EXPECT_EQ(withUser->member<BoolData>("acceptsRedraws", true)->readable(), true);
  EXPECT_EQ(withUser->member<FloatData>("gain", true)->readable(), 1.25f);
  EXPECT_EQ(withUser->member<Color3fData>("tint", true)->readable(), Imath::Color3f(0.1f, 0.2f, 0.3f));
  EXPECT_EQ(withUser->member<Color4fData>("key", true)->readable(), Imath::Color4f(0.4f, 0.5f, 0.6f, 0.7f));
  EXPECT_EQ(withUser->member<V3fData>("up", true)->readable(), Imath::V3f(0.0f, 1.0f, -2.0f));
  EXPECT_EQ(withUser->member<V2fData>("offset", true)->readable(), Imath::V2f(3.5f, -4.5f));
  for (uint8_t type : unsupported) {
    EXPECT_EQ(withUser->readable().count("unsupported" + std::to_string(type)), 0u) << wzhost::typeName(type);
  }

  // The declared ones are all still there, beside exactly the nine user ones.
  CompoundDataPtr declaredOnly = new CompoundData;
  // The reset drops the user parameters but must leave the node itself in place, because the same
  // pointer is read again next. The data in withUser was gathered earlier and is not affected.
  wzhost::resetOptions();
  getParameters(options, declaredOnly->writable());
  // The difference of exactly nine also shows that no unsupported parameter slipped in under
  // another name.
  EXPECT_EQ(withUser->readable().size(), declaredOnly->readable().size() + 9);
  for (const auto& entry : declaredOnly->readable()) {
    // Asserted first because at() throws for a missing key. The values are then compared through
    // equals(), not by pointer.
    ASSERT_EQ(withUser->readable().count(entry.first), 1u) << entry.first.string();
    EXPECT_TRUE(withUser->readable().at(entry.first)->equals(entry.second.get())) << entry.first.string();
  }
}

TEST_F(GetParametersHost, ReplacesWhatTheMapHeldUnderTheSameName) {
  AtNode* options = wzhost::options();
  wzhost::setStr(options, "fileName", "new.exr");
  CompoundDataMap map;
  map["fileName"] = new StringData("old.exr");
  // Holds a string where the node has an integer. The entry must become IntData with the reset
  // value 320, so the type changes along with the value.
  map["xres"] = new StringData("not a number");
  // Spelled differently from the node's "pixel_aspect_ratio", so it matches no parameter and must
  // survive.
  map["pixelAspect"] = new FloatData(2.0f);
  getParameters(options, map);
  EXPECT_TRUE(map.at("fileName")->equals(DataPtr(new StringData("new.exr")).get()));
  EXPECT_TRUE(map.at("xres")->equals(DataPtr(new IntData(320)).get()));
  EXPECT_TRUE(map.at("pixelAspect")->equals(DataPtr(new FloatData(2.0f)).get()));
}

}  // namespace
