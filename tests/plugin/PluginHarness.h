// Shared pieces of the wzDisplay.so tests: the plug-in loaded through the host
// stand-in as the renderer loads it, and a fixture that gives each test a
// fresh wzDisplay node whose receiver follows a script.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CapturingHandler.h"
#include "ImagingLibrary.h"
#include "Renderer.h"
#include "ScriptedReceiver.h"
#include "wzhost/Host.h"

namespace plugintest {

using testsupport::Creation;
using testsupport::Event;
using testsupport::Fault;
using testsupport::faultName;
using testsupport::Message;
using testsupport::NotAStdException;
using testsupport::ReceiverScript;

// Loads the plug-in through the host (once; later calls find it loaded).
AtNodeEntry* pluginEntry();
const AtCommonMethods& commonMethods();
const AtDriverNodeMethods& driverMethods();

AtBBox2 box(int32_t minx, int32_t miny, int32_t maxx, int32_t maxy);
Imath::Box2i toBox2i(const AtBBox2& b);

// A name and type of one output, as the renderer yields it at open.
struct Output {
  std::string name;
  int32_t type;
};

int componentsOf(int32_t pixelType);  // 0 for the types the driver refuses

// Exactly sized heap pixels for one output of one bucket, filled with
// value(output, pixel, component); nothing around them, so an over-read is a
// heap-buffer-overflow under AddressSanitizer.
class Pixels {
 public:
  Pixels(int outputIndex, int32_t pixelType, std::size_t pixels);
  const float* data() const { return m_data.get(); }
  std::size_t size() const { return m_size; }

 private:
  std::unique_ptr<float[]> m_data;
  std::size_t m_size;
};

float pixelValue(int outputIndex, std::size_t pixel, int component);

// A fresh wzDisplay node whose "driverType" names a scripted receiver type,
// with messages captured; everything is torn down after the test.
class DriverFixture : public ::testing::Test {
 public:
  static constexpr const char* kType = "recording";

 protected:
  void SetUp() override;
  void TearDown() override;

  void open(const std::vector<Output>& outputs, AtBBox2 display = box(0, 0, 63, 63),
            AtBBox2 data = box(0, 0, 63, 63), int32_t bucketSize = 16);
  void writeBucket(wzhost::OutputIterator& outputs, int32_t x, int32_t y, int32_t width, int32_t height);
  void close();

  std::vector<Message> messages() const { return m_handler->messages(); }

  std::shared_ptr<ReceiverScript> script = std::make_shared<ReceiverScript>();
  AtNode* node = nullptr;
  const AtDriverNodeMethods* driver = nullptr;

 private:
  std::unique_ptr<testsupport::ScriptedType> m_type;
  boost::intrusive_ptr<testsupport::CapturingHandler> m_handler;
  std::unique_ptr<WZCore::MessageHandler::Scope> m_scope;
};

}  // namespace plugintest
