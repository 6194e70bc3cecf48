// Shared pieces of the wzDisplay.so tests: the plug-in loaded through the host
// stand-in as the renderer loads it, a recording receiver registered in the
// imaging library's factory, a capturing message handler, and a fixture that
// gives each test a fresh wzDisplay node.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ImagingLibrary.h"
#include "Renderer.h"
#include "WZCoreImage/DisplayDriverRegistry.h"
#include "wzhost/Host.h"

namespace plugintest {

// Thrown by the recording receiver when told to fail with something that is
// not a std::exception; the plug-in must let it pass.
struct NonStdFailure {
  int code;
};

// How a recording receiver (or its creator) fails when told to.
enum class Fault {
  None,
  RuntimeError,  // std::runtime_error
  LibraryError,  // WZCore::Exception
  LogicError,    // std::logic_error
  Int,           // throw int
  Struct,        // throw NonStdFailure
};

const char* faultName(Fault fault);

// One call seen by a recording receiver or its creator, in order.
struct Event {
  enum Kind { Created, TypeName, WriteRegion, CloseImage, AcceptsRedraws, Destroyed };
  Kind kind;
  int receiver = 0;  // 1, 2, ... in creation order within one script
  Imath::Box2i region;
  const float* data = nullptr;
  std::size_t count = 0;
  std::vector<float> values;  // copy of the floats handed to writeRegion
};

const char* kindName(Event::Kind kind);
std::ostream& operator<<(std::ostream& out, const Event& event);

// What the factory handed to a creation.
struct Creation {
  int receiver = 0;
  std::string type;
  Imath::Box2i displayWindow;
  Imath::Box2i dataWindow;
  std::vector<std::string> channelNames;
  WZCore::ConstCompoundDataPtr parameters;
};

// Tells the receivers of one registered type how to behave and keeps the log
// of everything they were asked. Set the knobs between driver calls only.
class ReceiverScript {
 public:
  Fault createFault = Fault::None;
  bool createEmpty = false;  // creation returns an empty handle
  Fault writeFault = Fault::None;
  Fault closeFault = Fault::None;
  bool acceptsRedraws = false;
  bool keepReceivers = false;  // hold a second reference to each new receiver
  bool copyValues = true;      // copy the floats of each writeRegion into the log
  std::string failureText = "receiver failure";

  void clearFaults();

  std::vector<Event> events() const;
  std::vector<Event> events(Event::Kind kind) const;
  // The log without the queries (typeName, acceptsRedraws).
  std::vector<Event> actions() const;
  std::vector<Creation> creations() const;
  void clearLog();
  // Drops the references kept under keepReceivers.
  void releaseKept();

  // Used by the receivers and the creator.
  void record(Event event);
  int nextReceiverId();
  void recordCreation(Creation creation);
  void keep(const WZCoreImage::DisplayDriverPtr& receiver);
  void fail(Fault fault) const;

 private:
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;
  std::vector<Creation> m_creations;
  std::vector<WZCoreImage::DisplayDriverPtr> m_kept;
  int m_lastId = 0;
};

// Registers a recording receiver type under a name for its lifetime.
class RecordingType {
 public:
  RecordingType(const std::string& name, std::shared_ptr<ReceiverScript> script);
  ~RecordingType();
  RecordingType(const RecordingType&) = delete;
  RecordingType& operator=(const RecordingType&) = delete;

 private:
  std::string m_name;
};

struct Message {
  WZCore::MessageHandler::Level level;
  std::string context;
  std::string text;
};

class CapturingHandler : public WZCore::MessageHandler {
 public:
  void handle(Level level, const std::string& context, const std::string& message) override;
  std::vector<Message> messages() const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<Message> m_messages;
};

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

// A fresh wzDisplay node whose "driverType" names a recording receiver type,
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
  std::unique_ptr<RecordingType> m_type;
  boost::intrusive_ptr<CapturingHandler> m_handler;
  std::unique_ptr<WZCore::MessageHandler::Scope> m_scope;
};

}  // namespace plugintest
