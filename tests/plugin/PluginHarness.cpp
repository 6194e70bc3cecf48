/*
 * Loads the plug-in through the host and gives the tests their node, pixels and shortcuts into the
 * driver's method table. SetUp builds a chain that later calls depend on: the scripted type is
 * registered, message capture starts, and then a node is created whose "driverType" names that
 * type. open, writeBucket and close pass this node straight to the driver's functions, and what
 * the receiver does ends up in the shared script. TearDown takes the chain apart in an order that
 * keeps type and capture alive until the nodes are gone.
 */
#include "PluginHarness.h"

#include <map>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace plugintest {

AtNodeEntry* pluginEntry() {
  wzhost::loadPlugin(WZ_DISPLAY_PLUGIN);
  AtNodeEntry* entry = wzhost::findNodeEntry("wzDisplay");
  if (!entry) {
    throw std::runtime_error("wzDisplay is not registered after loading " WZ_DISPLAY_PLUGIN);
  }
  return entry;
}

const AtCommonMethods& commonMethods() { return *wzhost::entryCommonMethods(pluginEntry()); }

const AtDriverNodeMethods& driverMethods() { return *wzhost::entryDriverMethods(pluginEntry()); }

AtBBox2 box(int32_t minx, int32_t miny, int32_t maxx, int32_t maxy) {
  return AtBBox2{minx, miny, maxx, maxy};
}

Imath::Box2i toBox2i(const AtBBox2& b) {
  return Imath::Box2i(Imath::V2i(b.minx, b.miny), Imath::V2i(b.maxx, b.maxy));
}

int componentsOf(int32_t pixelType) {
  // Floats a pixel of each type the driver takes, as the renderer hands them over.
  static const std::map<int32_t, int> components = {
      {AI_TYPE_FLOAT, 1}, {AI_TYPE_RGB, 3}, {AI_TYPE_VECTOR, 3}, {AI_TYPE_RGBA, 4}};
  const auto found = components.find(pixelType);
  // Zero marks a type the driver refuses; Pixels relies on it to fall back to two components.
  return found == components.end() ? 0 : found->second;
}

// Output 1, pixel 3, component 2 gives 200000 + 30 + 2 + 0.25 = 200032.25. Values stay distinct
// while a bucket has fewer than 10000 pixels, since pixel 10000 would run into the next output's
// range.
float pixelValue(int outputIndex, std::size_t pixel, int component) {
  // Distinct for every (output, pixel, component) of the buckets used here,
  // and exact in single precision.
  return static_cast<float>(100000 * (outputIndex + 1) + 10 * pixel + component) + 0.25f;
}

Pixels::Pixels(int outputIndex, int32_t pixelType, std::size_t pixels) {
  // Types the driver refuses still get pixels: a renderer hands them over.
  const int components = componentsOf(pixelType) ? componentsOf(pixelType) : 2;
  m_size = pixels * components;
  // An empty bucket still gets one float of storage, while size() reports 0.
  m_data.reset(new float[m_size == 0 ? 1 : m_size]);
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < components; ++c) {
      m_data[p * components + c] = pixelValue(outputIndex, p, c);
    }
  }
}

void DriverFixture::SetUp() {
  AtNodeEntry* entry = pluginEntry();
  driver = wzhost::entryDriverMethods(entry);
  // A fatal failure here leaves SetUp early, with `node` still null.
  ASSERT_NE(driver, nullptr);
  m_type = std::make_unique<testsupport::ScriptedType>(kType, script);
  m_handler.reset(new testsupport::CapturingHandler);
  m_scope = std::make_unique<WZCore::MessageHandler::Scope>(m_handler.get());
  node = wzhost::createNode("wzDisplay");
  wzhost::setStr(node, "driverType", kType);
}

void DriverFixture::TearDown() {
  // Must come first: destroying a node can close its receiver, and a fault still armed would throw
  // out of the teardown.
  script->clearFaults();
  wzhost::destroyAllNodes();
  wzhost::resetOptions();
  script->releaseKept();
  // The scope was given a raw pointer to the handler, so it ends while m_handler still owns it.
  m_scope.reset();
  m_type.reset();
}

void DriverFixture::open(const std::vector<Output>& outputs, AtBBox2 display, AtBBox2 data,
                         int32_t bucketSize) {
  wzhost::OutputIterator iterator;
  for (const Output& output : outputs) {
    // An open passes names and types only; pixel data comes with the buckets.
    iterator.add(output.name, output.type, nullptr);
  }
  driver->open(node, iterator.get(), display, data, bucketSize);
}

void DriverFixture::writeBucket(wzhost::OutputIterator& outputs, int32_t x, int32_t y, int32_t width,
                                int32_t height) {
  driver->writeBucket(node, outputs.get(), nullptr, x, y, width, height);
}

void DriverFixture::close() { driver->close(node, nullptr); }

}  // namespace plugintest
