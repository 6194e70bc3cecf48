/*
 * Keeps rendered images in process memory under a text handle, so other code can fetch them by
 * that handle. The constructor sizes and zero-fills an image, then publishes its store in a
 * process-wide map; later region writes go through the shared checks and copy helpers into that
 * store. Two locks divide the work: one guards the map, the other guards a single image, and a
 * lookup releases the first before taking the second. Readers get a copy, so later writes never
 * alter what they hold.
 */
#include "WZCoreImage/MemoryDisplayDriver.h"

#include <boost/format.hpp>
#include <map>
#include <mutex>
#include <stdexcept>

#include "ReceiverSupport.h"
#include "WZCoreImage/DisplayDriverRegistry.h"

namespace WZCoreImage {

// One receiver's image and the lock that keeps snapshots whole.
struct MemoryDisplayDriver::Store {
  std::mutex mutex;
  MemoryImage image;
};

namespace {

constexpr const char* kType = "memory";

struct Handles {
  struct Entry {
    std::shared_ptr<MemoryDisplayDriver::Store> store;
    // Counts receivers made under this handle, not stores: it keeps growing while each new
    // receiver replaces the store above.
    std::size_t receiversCreated = 0;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

// Never destroyed, so receivers that outlive static destruction stay safe.
Handles& handles() {
  static Handles* instance = new Handles;
  return *instance;
}

}  // namespace

float MemoryImage::value(int x, int y, std::size_t channel) const {
  if (x < dataWindow.min.x || x > dataWindow.max.x || y < dataWindow.min.y || y > dataWindow.max.y ||
      channel >= channelNames.size()) {
    throw std::out_of_range(
        boost::str(boost::format("No value at (%d, %d), channel %d, in an image with data "
                                 "window %s and %d channels.") %
                   x % y % channel % ReceiverSupport::boxText(dataWindow) % channelNames.size()));
  }
  // Widened before subtracting because the extent of an int range may not fit an int. For a window
  // (10, 20) - (13, 22) with 3 channels, value(12, 21, 1) has width 4, pixel 1 * 4 + 2 = 6 and
  // index 6 * 3 + 1 = 19.
  const std::size_t width = std::size_t(int64_t(dataWindow.max.x) - dataWindow.min.x + 1);
  const std::size_t pixel = std::size_t(y - dataWindow.min.y) * width + std::size_t(x - dataWindow.min.x);
  return pixels[pixel * channelNames.size() + channel];
}

MemoryDisplayDriver::MemoryDisplayDriver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                                         const std::vector<std::string>& channelNames,
                                         const WZCore::ConstCompoundDataPtr& parameters)
    : DisplayDriver(displayWindow, dataWindow, channelNames) {
  const WZCore::CompoundData* p = parameters.get();
  m_handle = ReceiverSupport::stringParameter(p, "handle", kType).value_or(std::string());
  m_acceptsRedraws = ReceiverSupport::boolParameter(p, "acceptsRedraws", kType).value_or(false);
  const std::size_t floats = ReceiverSupport::imageFloatCount(dataWindow, channelNames.size(), kType);

  m_store = std::make_shared<Store>();
  // Filled without the store's lock, since no other thread can reach the store until it enters the
  // map below.
  MemoryImage& image = m_store->image;
  image.displayWindow = displayWindow;
  image.dataWindow = dataWindow;
  image.channelNames = channelNames;
  try {
    image.pixels.assign(floats, 0.0f);
  } catch (const std::bad_alloc&) {
    throw WZCore::Exception(boost::str(
        boost::format("The \"memory\" receiver has not enough memory for an image of %d values.") % floats));
  }

  // Published last, so a constructor that throws leaves the handle's earlier image in place. A
  // receiver whose store is replaced here still owns it and can go on writing, but lookups find
  // the new one.
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  Handles::Entry& entry = h.entries[m_handle];
  entry.store = m_store;
  ++entry.receiversCreated;
}

MemoryDisplayDriver::~MemoryDisplayDriver() = default;

std::string MemoryDisplayDriver::typeName() const { return kType; }

void MemoryDisplayDriver::writeRegion(const Imath::Box2i& box, const float* data, std::size_t count) {
  // A refused region throws and an empty one returns before the lock, so neither changes the
  // pixels or the call count.
  if (!ReceiverSupport::checkRegion(dataWindow(), channelNames().size(), box, data, count, kType)) {
    return;
  }
  std::lock_guard<std::mutex> lock(m_store->mutex);
  ReceiverSupport::copyRegion(m_store->image.pixels.data(), dataWindow(), channelNames().size(), box, data);
  ++m_store->image.writeRegionCalls;
}

void MemoryDisplayDriver::closeImage() {
  std::lock_guard<std::mutex> lock(m_store->mutex);
  ++m_store->image.closeImageCalls;
}

bool MemoryDisplayDriver::acceptsRedraws() const { return m_acceptsRedraws; }

std::shared_ptr<const MemoryImage> MemoryDisplayDriver::image(const std::string& handle) {
  std::shared_ptr<Store> store;
  {
    Handles& h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.entries.find(handle);
    if (it == h.entries.end()) {
      return nullptr;
    }
    // Sharing ownership keeps the store alive if the handle is cleared or reused once the map lock
    // is gone, and a long image copy then holds up no other handle.
    store = it->second.store;
  }
  std::lock_guard<std::mutex> lock(store->mutex);
  return std::make_shared<const MemoryImage>(store->image);
}

std::size_t MemoryDisplayDriver::receiversCreated(const std::string& handle) {
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  auto it = h.entries.find(handle);
  return it == h.entries.end() ? 0 : it->second.receiversCreated;
}

// Drops the map's references and the creation counts; a live receiver keeps its own store, which
// lookups no longer find.
void MemoryDisplayDriver::clear() {
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.entries.clear();
}

namespace {
using Type = ReceiverParameter::Type;
DisplayDriverTypeDescription<MemoryDisplayDriver> g_description(
    kType,
    {{{"handle", Type::Text, "", "the name the image is kept under"},
      {"acceptsRedraws", Type::Bool, "false", "stay open after a render and take the next one"}}},
    [](const WZCore::CompoundData* p) {
      // Called just for the errors they throw, with the same readers as the constructor, so both
      // accept the same values.
      ReceiverSupport::stringParameter(p, "handle", kType);
      ReceiverSupport::boolParameter(p, "acceptsRedraws", kType);
    });
}  // namespace

}  // namespace WZCoreImage
