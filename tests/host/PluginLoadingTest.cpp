/*
 * Checks how the host loads plug-in libraries, registers their node types and runs nodes through
 * their life. Most expectations rest on counters kept in the test plug-ins, which their hooks
 * raise and testPluginCounters reads by library path. A plug-in stays loaded from one test to the
 * next in the same process, and its counters run on, so node tests compare differences with a
 * starting copy. Refusals are checked from two sides: the text of the HostError, and the absence
 * of leftovers such as registered types or hooks without their cleanup.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "TestPluginAccess.h"
#include "TestPluginPaths.h"
#include "wzhost/Host.h"

namespace {

using wzhost::HostError;

// Loads nothing itself; each test picks its library. Destroying the nodes frees their names for
// the next test, while the registered types stay.
class PluginLoading : public ::testing::Test {
 protected:
  void TearDown() override { wzhost::destroyAllNodes(); }
};

// Turns a refusal into its message, so that two refusals can be compared as strings. If the load
// succeeds, the result is "(loaded)", which contains none of the fragments the tests look for.
std::string errorOf(const std::string& path) {
  try {
    wzhost::loadPlugin(path);
  } catch (const HostError& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST_F(PluginLoading, RegistersBothTypesAndCallsTheirHooks) {
  const auto names = wzhost::loadPlugin(HOST_TEST_PLUGIN);
  // The names of the types this library registered, the driver first.
  EXPECT_EQ(names, (std::vector<std::string>{"hostTestDriver", "hostTestShape"}));
  const auto all = wzhost::nodeTypeNames();
  ASSERT_FALSE(all.empty());
  // The host's own options type comes before those from plug-ins.
  EXPECT_EQ(all.front(), "options");

  AtNodeEntry* driver = wzhost::findNodeEntry("hostTestDriver");
  AtNodeEntry* shape = wzhost::findNodeEntry("hostTestShape");
  ASSERT_NE(driver, nullptr);
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(wzhost::findNodeEntry("hostTestNothing"), nullptr);

  EXPECT_EQ(wzhost::entryName(driver), "hostTestDriver");
  EXPECT_EQ(wzhost::entryNodeType(driver), AI_NODE_DRIVER);
  EXPECT_EQ(wzhost::entryOutputType(driver), AI_TYPE_NONE);
  EXPECT_EQ(wzhost::entryVersion(driver), "1.2.3");
  EXPECT_EQ(wzhost::entryNodeType(shape), 0x1);
  EXPECT_EQ(wzhost::entryOutputType(shape), AI_TYPE_RGB);
  ASSERT_NE(wzhost::entryCommonMethods(driver), nullptr);
  EXPECT_NE(wzhost::entryCommonMethods(driver)->pluginInitialize, nullptr);
  ASSERT_NE(wzhost::entryDriverMethods(driver), nullptr);
  // Calls the plug-in's method straight through the table, with no node, to show that the table
  // leads to working code.
  EXPECT_TRUE(wzhost::entryDriverMethods(driver)->supportsPixelType(nullptr, AI_TYPE_RGBA));
  EXPECT_FALSE(wzhost::entryDriverMethods(driver)->supportsPixelType(nullptr, AI_TYPE_FLOAT));
  // A type that is not a driver has no driver methods, and the lookup says so with null.
  EXPECT_EQ(wzhost::entryDriverMethods(shape), nullptr);

  const auto driverParams = wzhost::entryParameters(driver);
  ASSERT_EQ(driverParams.size(), 2u);
  EXPECT_EQ(driverParams[0].name, "driverType");
  EXPECT_EQ(driverParams[0].type, AI_TYPE_STRING);
  EXPECT_EQ(driverParams[0].defaultValue, "");
  EXPECT_EQ(driverParams[1].name, "fileName");
  EXPECT_EQ(driverParams[1].defaultValue, "out.exr");
  const auto shapeParams = wzhost::entryParameters(shape);
  ASSERT_EQ(shapeParams.size(), 1u);
  EXPECT_EQ(shapeParams[0].name, "shape");
  EXPECT_EQ(shapeParams[0].defaultValue, "sphere");

  // Entries about the type itself have no param; those about a parameter carry its name. They are
  // compared in order, with the fileName entry between the two of the type.
  const auto meta = wzhost::entryMetadata(driver);
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_FALSE(meta[0].param.has_value());
  EXPECT_EQ(meta[0].key, "maya.translator");
  EXPECT_EQ(meta[0].value, "test");
  EXPECT_EQ(meta[1].param, std::optional<std::string>("fileName"));
  EXPECT_EQ(meta[1].key, "desc");
  EXPECT_EQ(meta[1].value, "where it goes");
  EXPECT_FALSE(meta[2].param.has_value());
  EXPECT_EQ(meta[2].key, "maya.attr_prefix");
  // An entry with an empty value is kept as an entry, not dropped.
  EXPECT_EQ(meta[2].value, "");
  EXPECT_TRUE(wzhost::entryMetadata(shape).empty());

  // Only the driver type has a pluginInitialize hook.
  const auto counters = testPluginCounters(HOST_TEST_PLUGIN);
  EXPECT_EQ(counters.pluginInitialize, 1);
  // One call for each of the two types.
  EXPECT_EQ(counters.parameters, 2);
  // The library was accepted, so cleanup is not due.
  EXPECT_EQ(counters.pluginCleanup, 0);
}

TEST_F(PluginLoading, LoadingAgainChangesNothing) {
  const auto first = wzhost::loadPlugin(HOST_TEST_PLUGIN);
  // Copied after the first load, so the comparison holds whether or not an earlier test had
  // already loaded the library.
  const auto before = testPluginCounters(HOST_TEST_PLUGIN);
  const auto typesBefore = wzhost::nodeTypeNames();
  // The second load still returns the type names, not an empty list, though it registers nothing.
  EXPECT_EQ(wzhost::loadPlugin(HOST_TEST_PLUGIN), first);
  const auto after = testPluginCounters(HOST_TEST_PLUGIN);
  EXPECT_EQ(after.parameters, before.parameters);
  EXPECT_EQ(after.pluginInitialize, before.pluginInitialize);
  EXPECT_EQ(wzhost::nodeTypeNames(), typesBefore);
}

TEST_F(PluginLoading, RefusesTypeNamesAlreadyRegistered) {
  wzhost::loadPlugin(HOST_TEST_PLUGIN);
  const std::string message = errorOf(HOST_TEST_PLUGIN_CLASH);
  EXPECT_NE(message.find(HOST_TEST_PLUGIN_CLASH), std::string::npos) << message;
  EXPECT_NE(message.find("'hostTestDriver' is already registered"), std::string::npos) << message;
  // Refused before any of its hooks ran.
  const auto clash = testPluginCounters(HOST_TEST_PLUGIN_CLASH);
  // Zero means the names were checked before the parameter hooks ran, so a clash needs no undoing.
  // The counters are those of the clashing library, not of the one already loaded.
  EXPECT_EQ(clash.parameters, 0);
  EXPECT_EQ(clash.pluginInitialize, 0);
}

TEST_F(PluginLoading, RefusesFaultyLibrariesWholeAndSaysWhy) {
  // Keyed by the fault's name, which also starts the names of the types in that library:
  // nullMethods has nullMethodsShape. The lookups after each refusal rely on this.
  const std::map<std::string, std::string> expected = {
      {"noLoader", "it exports no NodeLoader"},
      {"nullMethods", "record 1 ('nullMethodsShape') has null methods"},
      {"nullName", "record 1 has a null name"},
      {"nullCommon", "('nullCommonShape') has a null commonMethods table"},
      {"nullDerived", "('nullDerivedShape') has a null derivedMethods table"},
      {"duplicateName", "node type 'duplicateNameDriver' is described twice"},
      {"parameterTwice", "parameters of 'parameterTwiceShape': parameter 'shape' is declared twice"},
      {"initializeFails", "pluginInitialize of 'initializeFailsShape' failed"},
      {"missingWriteBucket", "('missingWriteBucketDriver') is a driver without a writeBucket method"},
      {"loaderThrows", "NodeLoader(1) threw: no second record today"},
      {"loaderNeverEnds", "NodeLoader answers true for more than 4096 node types"},
  };
  const std::vector<std::pair<std::string, std::string>> plugins = {HOST_TEST_FAULT_PLUGINS};
  // Together with the lookup in the loop, this catches a plug-in added to the list without its
  // message here.
  ASSERT_EQ(plugins.size(), expected.size());
  std::map<std::string, HostTestCounters> afterFirstRefusal;
  for (const auto& [fault, path] : plugins) {
    SCOPED_TRACE(fault);
    // ASSERT, because expected.at() below would throw for a fault that has no entry.
    ASSERT_EQ(expected.count(fault), 1u);
    const std::string message = errorOf(path);
    EXPECT_NE(message.find("cannot load plug-in '" + path + "'"), std::string::npos) << message;
    EXPECT_NE(message.find(expected.at(fault)), std::string::npos) << message;
    // Nothing of a refused library stays registered, its valid first record included.
    EXPECT_EQ(wzhost::findNodeEntry(fault + "Driver"), nullptr);
    EXPECT_EQ(wzhost::findNodeEntry(fault + "Shape"), nullptr);
    // Every plug-in hook that had succeeded got its cleanup.
    const auto counters = testPluginCounters(path);
    // Initialize counts successes here; a hook that failed is counted apart, in
    // failedPluginInitialize, and gets no cleanup.
    EXPECT_EQ(counters.pluginCleanup, counters.pluginInitialize);
    // Kept before the second attempt below, which may run the hooks again and raise the counters;
    // the exact counts at the end are for one refusal.
    afterFirstRefusal[fault] = counters;
    // Refusing twice gives the same answer: the refusal left no half state.
    EXPECT_EQ(errorOf(path), message);
  }
  // The two faults that arise after a hook succeeded did call cleanup.
  EXPECT_EQ(afterFirstRefusal["parameterTwice"].pluginCleanup, 1);
  // One hook succeeded and one failed, and the cleanup belongs to the one that succeeded.
  EXPECT_EQ(afterFirstRefusal["initializeFails"].pluginCleanup, 1);
  EXPECT_EQ(afterFirstRefusal["initializeFails"].failedPluginInitialize, 1);
}

TEST_F(PluginLoading, RefusesWhatCannotBeOpened) {
  const std::string missing = "/nonexistent/dir/noPlugin.so";
  const std::string notALibrary = ::testing::TempDir() + "wzhost_not_a_library.so";
  // The stream is a temporary, so it is closed and its content written by the end of this
  // statement, before the load reads the file.
  std::ofstream(notALibrary) << std::string(4096, 'x');  // long enough to be read as a header
  struct Case {
    std::string path;
    std::string dlerrorText;
  };
  // The texts are those of the Linux loader: one for a path that does not exist, one for a file
  // that exists but is not an ELF library.
  const Case cases[] = {{missing, "No such file"}, {notALibrary, "invalid ELF header"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string message = errorOf(c.path);
    // The host's own prefix with the path comes first, then the loader's reason after the colon.
    EXPECT_NE(message.find("cannot load plug-in '" + c.path + "': "), std::string::npos) << message;
    EXPECT_NE(message.find(c.dlerrorText), std::string::npos) << message;
  }
  std::remove(notALibrary.c_str());
}

TEST_F(PluginLoading, NodesRunTheirTypesLifecycle) {
  wzhost::loadPlugin(HOST_TEST_PLUGIN);
  // Earlier tests may have created nodes in this process, so the counts below are differences from
  // this copy.
  const auto start = testPluginCounters(HOST_TEST_PLUGIN);

  AtNode* driver = wzhost::createNode("hostTestDriver", "out");
  // Created without a name, which is allowed.
  AtNode* shape = wzhost::createNode("hostTestShape");
  auto now = testPluginCounters(HOST_TEST_PLUGIN);
  EXPECT_EQ(now.nodeInitialize - start.nodeInitialize, 2);
  EXPECT_EQ(now.liveNodes - start.liveNodes, 2);
  EXPECT_EQ(wzhost::nodeName(driver), "out");
  EXPECT_EQ(wzhost::nodeEntry(driver), wzhost::findNodeEntry("hostTestDriver"));
  EXPECT_EQ(wzhost::findNode("out"), driver);
  // In creation order. The options node is not part of this list, which is also why it can be
  // empty at the end.
  EXPECT_EQ(wzhost::allNodes(), (std::vector<AtNode*>{driver, shape}));

  // Creating a driver node also runs its driver initialize, and the flag keeps what that reported.
  // The shape has no such method, so both stay false for it.
  EXPECT_TRUE(wzhost::driverInitializeCalled(driver));
  EXPECT_TRUE(wzhost::driverInitializeFlag(driver));
  EXPECT_FALSE(wzhost::driverInitializeCalled(shape));
  EXPECT_FALSE(wzhost::driverInitializeFlag(shape));
  ASSERT_NE(wzhost::localData(driver), nullptr);
  EXPECT_EQ(wzhost::localData(driver), AiNodeGetLocalData(driver));
  // Each node has its own local data.
  EXPECT_NE(wzhost::localData(driver), wzhost::localData(shape));

  wzhost::updateNode(driver);
  EXPECT_EQ(testPluginCounters(HOST_TEST_PLUGIN).nodeUpdate - start.nodeUpdate, 1);

  wzhost::destroyNode(driver);
  // The counters come back as a copy, so they have to be fetched again after each step.
  now = testPluginCounters(HOST_TEST_PLUGIN);
  EXPECT_EQ(now.nodeFinish - start.nodeFinish, 1);
  EXPECT_EQ(wzhost::findNode("out"), nullptr);
  // The pointer is compared with the live nodes and refused, so destroying twice ends in an error
  // and not in a second nodeFinish.
  EXPECT_THROW(wzhost::destroyNode(driver), HostError);

  wzhost::destroyAllNodes();
  now = testPluginCounters(HOST_TEST_PLUGIN);
  // One from destroyNode and one from destroyAllNodes, which must not finish the driver again.
  EXPECT_EQ(now.nodeFinish - start.nodeFinish, 2);
  EXPECT_EQ(now.liveNodes, start.liveNodes);
  EXPECT_TRUE(wzhost::allNodes().empty());
}

TEST_F(PluginLoading, RefusesBadNodeRequests) {
  wzhost::loadPlugin(HOST_TEST_PLUGIN);
  wzhost::createNode("hostTestDriver", "taken");
  const auto before = testPluginCounters(HOST_TEST_PLUGIN);
  struct Case {
    std::string type, name, fragment;
  };
  // The name "options" counts as taken although no test node has it, because the options node
  // holds it. The last row asks for a second node of the options type under a free name, which is
  // refused too.
  const Case cases[] = {
      {"noSuchType", "a", "unknown node type 'noSuchType'"},
      {"hostTestShape", "taken", "the name is in use"},
      {"hostTestShape", "options", "the name is in use"},
      {"options", "b", "only one options node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.name);
    try {
      wzhost::createNode(c.type, c.name);
      ADD_FAILURE() << "created";
    } catch (const HostError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  // Unchanged, so a refused request did not get as far as the type's initialize hook and there is
  // nothing to finish.
  EXPECT_EQ(testPluginCounters(HOST_TEST_PLUGIN).nodeInitialize, before.nodeInitialize);
  // Just the node called "taken", created above.
  EXPECT_EQ(wzhost::allNodes().size(), 1u);
  // The options node belongs to the host and cannot be destroyed by a caller; a null node is an
  // error as well.
  EXPECT_THROW(wzhost::destroyNode(wzhost::options()), HostError);
  EXPECT_THROW(wzhost::destroyNode(nullptr), HostError);
}

}  // namespace
