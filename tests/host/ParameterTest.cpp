/*
 * Checks how the host stores node parameters and how the renderer's AiNodeGet calls read them
 * back. The Parameters tests write to a plug-in node through the wzhost setters, then read through
 * the C calls, so both sides must agree on name, type and value. The two sides treat mistakes
 * differently: a setter throws HostError and leaves the node as it was, while a read gives a zero
 * value. The Options tests do the same for the host's options node, which outlives a test and so
 * has to be reset after each one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "EveryParameterType.h"
#include "TestPluginPaths.h"
#include "wzhost/Host.h"

namespace {

using wzhost::HostError;

// Interns the text through the host, so equal texts give equal data pointers; some tests below
// compare those pointers.
AtString S(const char* text) { return AiCreateAtStringData_private(text); }

// Gives each test a fresh hostTestDriver node whose two declared parameters, driverType and
// fileName, stand at their defaults.
class Parameters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before createNode, which refuses a type that is not registered. Loading the same
    // plug-in again for the next test is allowed.
    wzhost::loadPlugin(HOST_TEST_PLUGIN);
    node = wzhost::createNode("hostTestDriver", "params");
  }
  void TearDown() override {
    wzhost::destroyAllNodes();
    // The options node is not removed with the others, so its values are put back separately.
    wzhost::resetOptions();
  }

  // Reads the whole parameter list through the C calls: the count first, then one AiNodeParamAt
  // for each index below it.
  std::vector<AtParamInfo> infos() const {
    std::vector<AtParamInfo> list(static_cast<std::size_t>(AiNodeParamCount(node)));
    for (std::size_t k = 0; k < list.size(); ++k) {
      EXPECT_TRUE(AiNodeParamAt(node, static_cast<int32_t>(k), &list[k]));
    }
    return list;
  }

  // Owned by the host; valid from SetUp until destroyAllNodes in TearDown.
  AtNode* node = nullptr;
};

TEST_F(Parameters, DeclaredOnesStartAtTheirDefaultsPerNode) {
  // Created before the values below are set, so its unchanged fileName shows that values belong to
  // the node and not to the type.
  AtNode* other = wzhost::createNode("hostTestDriver", "other");
  EXPECT_STREQ(AiNodeGetStr(node, S("fileName")).data, "out.exr");
  EXPECT_STREQ(AiNodeGetStr(node, S("driverType")).data, "");
  wzhost::setStr(node, "fileName", "mine.exr");
  wzhost::setStr(node, "driverType", "memory");
  EXPECT_STREQ(AiNodeGetStr(node, S("fileName")).data, "mine.exr");
  EXPECT_STREQ(AiNodeGetStr(node, S("driverType")).data, "memory");
  EXPECT_STREQ(AiNodeGetStr(other, S("fileName")).data, "out.exr");
  // The value is the host's own interned text.
  EXPECT_EQ(AiNodeGetStr(node, S("driverType")).data, S("memory").data);
  // A name made by hand, not by the host, still finds the parameter.
  EXPECT_STREQ(AiNodeGetStr(node, AtString{"fileName"}).data, "mine.exr");
}

TEST_F(Parameters, UserParametersOfEveryTypeRoundTrip) {
  // Sets the values that the reads below expect: one user parameter for each type read here, and
  // the declared fileName.
  testsupport::EveryParameterType().setOn(node);

  EXPECT_STREQ(AiNodeGetStr(node, S("fileName")).data, "beauty.exr");
  EXPECT_EQ(AiNodeGetInt(node, S("quality")), -7);
  // Larger than 2147483647, so it would not survive being held as a signed 32-bit integer.
  EXPECT_EQ(AiNodeGetUInt(node, S("port")), 4000000000u);
  EXPECT_TRUE(AiNodeGetBool(node, S("acceptsRedraws")));
  EXPECT_EQ(AiNodeGetFlt(node, S("gain")), 1.25f);
  const AtRGB tint = AiNodeGetRGB(node, S("tint"));
  // Exact comparison on purpose: a stored float must come back unchanged, with no rounding on the
  // way.
  EXPECT_EQ(tint.r, 0.1f);
  EXPECT_EQ(tint.g, 0.2f);
  EXPECT_EQ(tint.b, 0.3f);
  const AtRGBA key = AiNodeGetRGBA(node, S("key"));
  EXPECT_EQ(key.r, 0.4f);
  EXPECT_EQ(key.g, 0.5f);
  EXPECT_EQ(key.b, 0.6f);
  EXPECT_EQ(key.a, 0.7f);
  const AtVector up = AiNodeGetVec(node, S("up"));
  EXPECT_EQ(up.x, 0.0f);
  EXPECT_EQ(up.y, 1.0f);
  EXPECT_EQ(up.z, -2.0f);
  const AtVector2 offset = AiNodeGetVec2(node, S("offset"));
  EXPECT_EQ(offset.x, 3.5f);
  EXPECT_EQ(offset.y, -4.5f);

  // Setting again with the same type replaces the value, and adds no parameter.
  const int32_t count = AiNodeParamCount(node);
  wzhost::setInt(node, "quality", 12);
  wzhost::setBool(node, "acceptsRedraws", false);
  EXPECT_EQ(AiNodeGetInt(node, S("quality")), 12);
  EXPECT_FALSE(AiNodeGetBool(node, S("acceptsRedraws")));
  // Both names existed already, so the count taken before the two sets still holds.
  EXPECT_EQ(AiNodeParamCount(node), count);
}

TEST_F(Parameters, MissingOrMistypedReadsGiveZeroValues) {
  wzhost::setFlt(node, "gain", 2.5f);
  wzhost::setRGBA(node, "background", AtRGBA{1, 1, 1, 1});
  wzhost::setInt(node, "count", 9);
  // Declared without a value: a matrix parameter exists, but none of the reads below match its
  // type.
  wzhost::declareUserParameter(node, "xform", AI_TYPE_MATRIX);
  const AtString missing = S("noSuchParameter");
  const AtString none{nullptr};
  // Covers an unknown name, a null name and four parameters that are not strings.
  for (AtString name : {missing, none, S("gain"), S("background"), S("count"), S("xform")}) {
    SCOPED_TRACE(name.data ? name.data : "(null)");
    const AtString text = AiNodeGetStr(node, name);
    // The fallback is an empty text and not a null pointer, so a caller can compare it without a
    // check. ASSERT stops here because the next line reads through it.
    ASSERT_NE(text.data, nullptr);
    EXPECT_STREQ(text.data, "");
  }
  // The integer count holds 9, yet a float read gives 0: there is no conversion between number
  // types.
  for (AtString name : {missing, none, S("count"), S("xform"), S("fileName")}) {
    EXPECT_EQ(AiNodeGetFlt(node, name), 0.0f);
  }
  // Likewise gain holds 2.5 and reads as integer 0, not as a truncated 2, and as false.
  for (AtString name : {missing, S("gain"), S("xform")}) {
    EXPECT_EQ(AiNodeGetInt(node, name), 0);
    EXPECT_EQ(AiNodeGetUInt(node, name), 0u);
    EXPECT_FALSE(AiNodeGetBool(node, name));
  }
  // Same component count is no excuse: RGB, RGBA and vectors are distinct types.
  const AtRGB asRGB = AiNodeGetRGB(node, S("background"));
  // The stored components are all 1, so copying the first three would give a sum of 3.
  EXPECT_EQ(asRGB.r + asRGB.g + asRGB.b, 0.0f);
  const AtVector asVec = AiNodeGetVec(node, S("background"));
  EXPECT_EQ(asVec.x + asVec.y + asVec.z, 0.0f);
  const AtRGBA asRGBA = AiNodeGetRGBA(node, S("gain"));
  // The fallback colour has alpha 0 as well, not an opaque 1.
  EXPECT_EQ(asRGBA.r + asRGBA.a, 0.0f);
  const AtVector2 asVec2 = AiNodeGetVec2(node, missing);
  EXPECT_EQ(asVec2.x + asVec2.y, 0.0f);
  // A null node reads as a node without parameters.
  EXPECT_STREQ(AiNodeGetStr(nullptr, S("fileName")).data, "");
  EXPECT_EQ(AiNodeGetInt(nullptr, S("count")), 0);
  EXPECT_EQ(AiNodeParamCount(nullptr), 0);
  EXPECT_EQ(AiNodeGetLocalData(nullptr), nullptr);
}

TEST_F(Parameters, WrongTypesAreRefusedAndChangeNothing) {
  wzhost::setFlt(node, "gain", 2.5f);
  // Taken after gain is added, so that a refused call which still added a parameter would show in
  // the count below.
  const int32_t count = AiNodeParamCount(node);
  EXPECT_THROW(wzhost::setInt(node, "fileName", 3), HostError);
  EXPECT_THROW(wzhost::setFlt(node, "driverType", 1.0f), HostError);
  EXPECT_THROW(wzhost::setStr(node, "gain", "loud"), HostError);
  EXPECT_THROW(wzhost::setRGB(node, "gain", AtRGB{1, 2, 3}), HostError);
  // A declared name cannot be taken by a user parameter, even with the same type.
  EXPECT_THROW(wzhost::declareUserParameter(node, "fileName", AI_TYPE_STRING), HostError);
  // A user parameter cannot be declared again with another type; repeating the same type is
  // accepted, as the list test below shows.
  EXPECT_THROW(wzhost::declareUserParameter(node, "gain", AI_TYPE_INT), HostError);
  // Writing to a null node throws, while reading from one gives zero values.
  EXPECT_THROW(wzhost::setStr(nullptr, "gain", "x"), HostError);
  EXPECT_STREQ(AiNodeGetStr(node, S("fileName")).data, "out.exr");
  EXPECT_EQ(AiNodeGetFlt(node, S("gain")), 2.5f);
  EXPECT_EQ(AiNodeParamCount(node), count);
  try {
    wzhost::setInt(node, "fileName", 3);
  } catch (const HostError& e) {
    const std::string message = e.what();
    // The message must name the parameter, the type it has and the type that was asked for.
    EXPECT_NE(message.find("'fileName'"), std::string::npos) << message;
    EXPECT_NE(message.find("STRING"), std::string::npos) << message;
    EXPECT_NE(message.find("INT"), std::string::npos) << message;
  }
}

TEST_F(Parameters, CountAndAtListDeclaredFirstThenUserInCreationOrder) {
  wzhost::setFlt(node, "gain", 1.0f);
  wzhost::declareUserParameter(node, "xform", AI_TYPE_MATRIX);
  wzhost::declareUserParameter(node, "handle", AI_TYPE_POINTER);
  wzhost::setStr(node, "layerName", "beauty");
  // Setting a declared parameter late must not move it: it stays in second place, ahead of the
  // user ones.
  wzhost::setStr(node, "fileName", "set after the user ones");
  wzhost::declareUserParameter(node, "xform", AI_TYPE_MATRIX);  // again, same type: nothing new

  struct Expected {
    const char* name;
    uint8_t type;
    bool user;
  };
  // The four user parameters follow in the order of their first set or declaration, whichever call
  // made them.
  const Expected expected[] = {
      {"driverType", AI_TYPE_STRING, false}, {"fileName", AI_TYPE_STRING, false},
      {"gain", AI_TYPE_FLOAT, true},         {"xform", AI_TYPE_MATRIX, true},
      {"handle", AI_TYPE_POINTER, true},     {"layerName", AI_TYPE_STRING, true},
  };
  const auto list = infos();
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t k = 0; k < list.size(); ++k) {
    SCOPED_TRACE(expected[k].name);
    EXPECT_STREQ(list[k].name, expected[k].name);
    // The list gives the interned name too, so the pointers are equal and not just the texts.
    EXPECT_EQ(list[k].name, S(expected[k].name).data);
    EXPECT_EQ(list[k].type, expected[k].type);
    EXPECT_EQ(list[k].isUserParameter, expected[k].user);
    EXPECT_EQ(wzhost::parameterType(node, expected[k].name), std::optional<uint8_t>(expected[k].type));
  }
  EXPECT_EQ(wzhost::parameterType(node, "absent"), std::nullopt);

  // Filled with values no parameter here has, so a failed call that wrote to it would be noticed.
  AtParamInfo info{"untouched", 77, true};
  // One below the range, the first index past the end (6 here) and one far beyond.
  for (int32_t index : {-1, static_cast<int32_t>(list.size()), 1000}) {
    EXPECT_FALSE(AiNodeParamAt(node, index, &info)) << index;
  }
  EXPECT_STREQ(info.name, "untouched");
  EXPECT_EQ(info.type, 77);
  // The index is valid this time; a null place alone makes the call return false.
  EXPECT_FALSE(AiNodeParamAt(node, 0, nullptr));
}

TEST_F(Parameters, ReadsFromManyThreadsAtOnce) {
  wzhost::setFlt(node, "gain", 0.5f);
  wzhost::setStr(node, "layerName", "beauty");
  // Fetched once before the threads start, as the pointer their reads must match.
  void* const local = wzhost::localData(node);
  constexpr int kThreads = 8;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k) {
        // S() runs inside the threads, so interning names is exercised concurrently along with the
        // reads. The last read goes to the options node, shared by the whole process, where
        // bucket_size has its default of 64.
        bool ok = AiNodeGetFlt(node, S("gain")) == 0.5f &&
                  std::strcmp(AiNodeGetStr(node, S("layerName")).data, "beauty") == 0 &&
                  AiNodeGetLocalData(node) == local &&
                  AiNodeGetInt(AiUniverseGetOptions(nullptr), S("bucket_size")) == 64;
        if (!ok) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// Needs no plug-in and creates no node: the options node is there from the host itself. Resetting
// it after each test keeps one test's values out of the next.
class Options : public ::testing::Test {
 protected:
  void TearDown() override { wzhost::resetOptions(); }
};

TEST_F(Options, DefaultsAsDeclared) {
  AtNode* options = AiUniverseGetOptions(nullptr);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options, wzhost::options());
  EXPECT_EQ(wzhost::entryName(wzhost::nodeEntry(options)), "options");
  EXPECT_EQ(wzhost::findNodeEntry("options"), wzhost::nodeEntry(options));

  struct Expected {
    const char* name;
    uint8_t type;
    const char* text;
  };
  // Order matters: row k is compared with declared parameter k. The last column is the default as
  // text, the form in which the entry keeps it.
  const Expected expected[] = {
      {"xres", AI_TYPE_INT, "320"},
      {"yres", AI_TYPE_INT, "240"},
      {"region_min_x", AI_TYPE_INT, "-1"},
      {"region_min_y", AI_TYPE_INT, "-1"},
      {"region_max_x", AI_TYPE_INT, "-1"},
      {"region_max_y", AI_TYPE_INT, "-1"},
      {"pixel_aspect_ratio", AI_TYPE_FLOAT, "1"},
      {"bucket_size", AI_TYPE_INT, "64"},
      {"bucket_scanning", AI_TYPE_STRING, "spiral"},
      {"threads", AI_TYPE_INT, "0"},
      {"AA_samples", AI_TYPE_INT, "3"},
      {"outputs", AI_TYPE_ARRAY, ""},
  };
  const auto declared = wzhost::entryParameters(wzhost::nodeEntry(options));
  ASSERT_EQ(declared.size(), std::size(expected));
  for (std::size_t k = 0; k < declared.size(); ++k) {
    SCOPED_TRACE(expected[k].name);
    EXPECT_EQ(declared[k].name, expected[k].name);
    EXPECT_EQ(declared[k].type, expected[k].type);
    EXPECT_EQ(declared[k].defaultValue, expected[k].text);
    // The node's values are the defaults, through the renderer's reads.
    const AtString name = S(expected[k].name);
    // Integers can be compared through their text, "-1" for -1. A float cannot, since
    // std::to_string(1.0f) gives "1.000000" and not "1", so pixel_aspect_ratio is read separately
    // below.
    if (expected[k].type == AI_TYPE_INT) {
      EXPECT_EQ(std::to_string(AiNodeGetInt(options, name)), expected[k].text);
    }
  }
  EXPECT_EQ(AiNodeGetFlt(options, S("pixel_aspect_ratio")), 1.0f);
  EXPECT_STREQ(AiNodeGetStr(options, S("bucket_scanning")).data, "spiral");
  EXPECT_TRUE(wzhost::outputs().empty());
}

TEST_F(Options, ResetRestoresDefaults) {
  AtNode* options = wzhost::options();
  wzhost::setInt(options, "xres", 1920);
  wzhost::setFlt(options, "pixel_aspect_ratio", 2.0f);
  wzhost::setStr(options, "bucket_scanning", "top");
  // Not declared by the options type, so this adds a user parameter, which the reset has to remove
  // again.
  wzhost::setInt(options, "custom", 5);
  wzhost::setOutputs({"RGBA RGBA", "Z FLOAT"});
  EXPECT_EQ(AiNodeGetInt(options, S("xres")), 1920);
  EXPECT_EQ(wzhost::outputs(), (std::vector<std::string>{"RGBA RGBA", "Z FLOAT"}));
  // Type checks hold for the options node as well: xres is an integer.
  EXPECT_THROW(wzhost::setFlt(options, "xres", 3.0f), HostError);

  wzhost::resetOptions();
  // Read through the pointer taken before the reset: the node stays the same one and its values
  // change in place.
  EXPECT_EQ(AiNodeGetInt(options, S("xres")), 320);
  EXPECT_EQ(AiNodeGetFlt(options, S("pixel_aspect_ratio")), 1.0f);
  EXPECT_STREQ(AiNodeGetStr(options, S("bucket_scanning")).data, "spiral");
  EXPECT_EQ(wzhost::parameterType(options, "custom"), std::nullopt);
  EXPECT_TRUE(wzhost::outputs().empty());
}

TEST_F(Options, OutputsWithABadLineAreRefusedWhole) {
  wzhost::setOutputs({"RGBA RGBA"});
  // The first line is good and the second has an unknown type. Neither may be stored, and the
  // earlier list must remain, so the lines have to be checked before the old list is replaced.
  EXPECT_THROW(wzhost::setOutputs({"diffuse RGB", "N NORMAL"}), HostError);
  EXPECT_EQ(wzhost::outputs(), (std::vector<std::string>{"RGBA RGBA"}));
}

}  // namespace
