#include "PluginHarness.h"

#include <ostream>
#include <stdexcept>
#include <utility>

namespace plugintest {
namespace {

class RecordingReceiver : public WZCoreImage::DisplayDriver {
 public:
  RecordingReceiver(int id, std::string type, std::shared_ptr<ReceiverScript> script,
                    const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                    const std::vector<std::string>& channelNames)
      : DisplayDriver(displayWindow, dataWindow, channelNames),
        m_id(id),
        m_type(std::move(type)),
        m_script(std::move(script)) {}

  ~RecordingReceiver() override { m_script->record(event(Event::Destroyed)); }

  std::string typeName() const override {
    m_script->record(event(Event::TypeName));
    return m_type;
  }

  void writeRegion(const Imath::Box2i& region, const float* data, std::size_t count) override {
    Event e = event(Event::WriteRegion);
    e.region = region;
    e.data = data;
    e.count = count;
    if (m_script->copyValues && count > 0) {
      e.values.assign(data, data + count);
    }
    m_script->record(std::move(e));
    m_script->fail(m_script->writeFault);
  }

  void closeImage() override {
    m_script->record(event(Event::CloseImage));
    m_script->fail(m_script->closeFault);
  }

  bool acceptsRedraws() const override {
    m_script->record(event(Event::AcceptsRedraws));
    return m_script->acceptsRedraws;
  }

 private:
  Event event(Event::Kind kind) const {
    Event e{};
    e.kind = kind;
    e.receiver = m_id;
    return e;
  }

  int m_id;
  std::string m_type;
  std::shared_ptr<ReceiverScript> m_script;
};

}  // namespace

const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::None:
      return "None";
    case Fault::RuntimeError:
      return "RuntimeError";
    case Fault::LibraryError:
      return "LibraryError";
    case Fault::LogicError:
      return "LogicError";
    case Fault::Int:
      return "Int";
    case Fault::Struct:
      return "Struct";
  }
  return "?";
}

const char* kindName(Event::Kind kind) {
  switch (kind) {
    case Event::Created:
      return "Created";
    case Event::TypeName:
      return "TypeName";
    case Event::WriteRegion:
      return "WriteRegion";
    case Event::CloseImage:
      return "CloseImage";
    case Event::AcceptsRedraws:
      return "AcceptsRedraws";
    case Event::Destroyed:
      return "Destroyed";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const Event& event) {
  out << kindName(event.kind) << "(" << event.receiver;
  if (event.kind == Event::WriteRegion) {
    out << ", [" << event.region.min.x << " " << event.region.min.y << " " << event.region.max.x << " "
        << event.region.max.y << "], " << event.count;
  }
  return out << ")";
}

void ReceiverScript::clearFaults() {
  createFault = writeFault = closeFault = Fault::None;
  createEmpty = false;
}

std::vector<Event> ReceiverScript::events() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

std::vector<Event> ReceiverScript::events(Event::Kind kind) const {
  std::vector<Event> result;
  for (Event& e : events()) {
    if (e.kind == kind) {
      result.push_back(std::move(e));
    }
  }
  return result;
}

std::vector<Event> ReceiverScript::actions() const {
  std::vector<Event> result;
  for (Event& e : events()) {
    if (e.kind != Event::TypeName && e.kind != Event::AcceptsRedraws) {
      result.push_back(std::move(e));
    }
  }
  return result;
}

std::vector<Creation> ReceiverScript::creations() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_creations;
}

void ReceiverScript::clearLog() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.clear();
  m_creations.clear();
}

void ReceiverScript::releaseKept() {
  std::vector<WZCoreImage::DisplayDriverPtr> kept;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    kept.swap(m_kept);
  }
  // Released outside the lock: the destructor records its own event.
}

void ReceiverScript::record(Event event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(std::move(event));
}

int ReceiverScript::nextReceiverId() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return ++m_lastId;
}

void ReceiverScript::recordCreation(Creation creation) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_creations.push_back(std::move(creation));
}

void ReceiverScript::keep(const WZCoreImage::DisplayDriverPtr& receiver) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_kept.push_back(receiver);
}

void ReceiverScript::fail(Fault fault) const {
  switch (fault) {
    case Fault::None:
      return;
    case Fault::RuntimeError:
      throw std::runtime_error(failureText);
    case Fault::LibraryError:
      throw WZCore::Exception(failureText);
    case Fault::LogicError:
      throw std::logic_error(failureText);
    case Fault::Int:
      throw 42;
    case Fault::Struct:
      throw NonStdFailure{7};
  }
}

RecordingType::RecordingType(const std::string& name, std::shared_ptr<ReceiverScript> script) : m_name(name) {
  WZCoreImage::registerDisplayDriverType(
      name,
      [name, script](const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                     const std::vector<std::string>& channelNames,
                     const WZCore::ConstCompoundDataPtr& parameters) -> WZCoreImage::DisplayDriverPtr {
        Creation creation;
        creation.type = name;
        creation.displayWindow = displayWindow;
        creation.dataWindow = dataWindow;
        creation.channelNames = channelNames;
        creation.parameters = parameters;
        script->fail(script->createFault);
        if (script->createEmpty) {
          script->recordCreation(creation);
          return nullptr;
        }
        creation.receiver = script->nextReceiverId();
        script->recordCreation(creation);
        Event created{};
        created.kind = Event::Created;
        created.receiver = creation.receiver;
        script->record(created);
        WZCoreImage::DisplayDriverPtr receiver(
            new RecordingReceiver(creation.receiver, name, script, displayWindow, dataWindow, channelNames));
        if (script->keepReceivers) {
          script->keep(receiver);
        }
        return receiver;
      });
}

RecordingType::~RecordingType() { WZCoreImage::deregisterDisplayDriverType(m_name); }

void CapturingHandler::handle(Level level, const std::string& context, const std::string& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_messages.push_back({level, context, message});
}

std::vector<Message> CapturingHandler::messages() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_messages;
}

void CapturingHandler::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_messages.clear();
}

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
  switch (pixelType) {
    case AI_TYPE_FLOAT:
      return 1;
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
      return 3;
    case AI_TYPE_RGBA:
      return 4;
    default:
      return 0;
  }
}

float pixelValue(int outputIndex, std::size_t pixel, int component) {
  // Distinct for every (output, pixel, component) of the buckets used here,
  // and exact in single precision.
  return static_cast<float>(100000 * (outputIndex + 1) + 10 * pixel + component) + 0.25f;
}

Pixels::Pixels(int outputIndex, int32_t pixelType, std::size_t pixels) {
  // Types the driver refuses still get pixels: a renderer hands them over.
  const int components = componentsOf(pixelType) ? componentsOf(pixelType) : 2;
  m_size = pixels * components;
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
  ASSERT_NE(driver, nullptr);
  m_type = std::make_unique<RecordingType>(kType, script);
  m_handler.reset(new CapturingHandler);
  m_scope = std::make_unique<WZCore::MessageHandler::Scope>(m_handler.get());
  node = wzhost::createNode("wzDisplay");
  wzhost::setStr(node, "driverType", kType);
}

void DriverFixture::TearDown() {
  script->clearFaults();
  wzhost::destroyAllNodes();
  wzhost::resetOptions();
  script->releaseKept();
  m_scope.reset();
  m_type.reset();
}

void DriverFixture::open(const std::vector<Output>& outputs, AtBBox2 display, AtBBox2 data,
                         int32_t bucketSize) {
  wzhost::OutputIterator iterator;
  for (const Output& output : outputs) {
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
