/*
 * Registers a driver type whose receivers add each region's float count to one process-wide total
 * and discard the rest. A driver can be made under this name only after doNothingReceiverType()
 * has run. The total is not reset, so measure one render by the difference between two readings.
 */
#include "DoNothingReceiver.h"

#include <atomic>

#include "ImagingLibrary.h"
#include "WZCoreImage/DisplayDriverRegistry.h"

namespace testsupport {
namespace {

constexpr const char* kType = "doNothing";

std::atomic<std::size_t> g_floats{0};
// The last region's data, so that nothing about the delivery can be left out.
std::atomic<const float*> g_lastData{nullptr};

class DoNothingReceiver : public WZCoreImage::DisplayDriver {
 public:
  using DisplayDriver::DisplayDriver;
  std::string typeName() const override { return kType; }
  void writeRegion(const Imath::Box2i&, const float* data, std::size_t count) override {
    // Only the address is kept; it is not read through later, so relaxed order is enough.
    g_lastData.store(data, std::memory_order_relaxed);
    g_floats.fetch_add(count, std::memory_order_relaxed);
  }
  void closeImage() override {}
  bool acceptsRedraws() const override { return false; }
};

}  // namespace

const char* doNothingReceiverType() {
  // A static's initialiser runs once even when threads race here, so the type is registered a
  // single time.
  static const bool registered = [] {
    WZCoreImage::registerDisplayDriverType(
        kType, [](const Imath::Box2i& display, const Imath::Box2i& data,
                  const std::vector<std::string>& channels, const WZCore::ConstCompoundDataPtr&) {
          return WZCoreImage::DisplayDriverPtr(new DoNothingReceiver(display, data, channels));
        });
    return true;
  }();
  (void)registered;
  return kType;
}

std::size_t doNothingFloats() { return g_floats.load(); }

}  // namespace testsupport
