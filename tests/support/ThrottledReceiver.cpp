// Preloaded into a child wzrender (LD_PRELOAD), this registers the receiver
// type "throttled": it hands every region to a receiver of another type
// ("throttledType", exr by default, made with the same settings), but holds
// each region after the first "throttleAfter" until the file named by
// "throttleGate" exists. When it first holds one it makes that name with
// ".held" added, so that a test knows the render is stopped midway, on any
// machine however fast or loaded, and lets it go by making the gate. A gate
// that holds a number N instead lets through the regions up to the Nth and
// holds the rest until it says more, so that a test can hand a render out
// a few regions at a time, as a slow one arrives, at the pace it checks.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ImagingLibrary.h"
#include "WZCoreImage/DisplayDriverRegistry.h"

namespace {

std::string textSetting(const WZCore::CompoundData* parameters, const char* name,
                        const std::string& fallback) {
  const auto& values = parameters->readable();
  const auto it = values.find(name);
  if (it == values.end()) return fallback;
  const auto* text = dynamic_cast<const WZCore::StringData*>(it->second.get());
  return text ? text->readable() : fallback;
}

int intSetting(const WZCore::CompoundData* parameters, const char* name, int fallback) {
  const auto& values = parameters->readable();
  const auto it = values.find(name);
  if (it == values.end()) return fallback;
  const auto* number = dynamic_cast<const WZCore::IntData*>(it->second.get());
  return number ? number->readable() : fallback;
}

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

class ThrottledReceiver : public WZCoreImage::DisplayDriver {
 public:
  ThrottledReceiver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                    const std::vector<std::string>& channelNames,
                    const WZCore::ConstCompoundDataPtr& parameters)
      : DisplayDriver(displayWindow, dataWindow, channelNames),
        m_gate(textSetting(parameters.get(), "throttleGate", "")),
        m_after(intSetting(parameters.get(), "throttleAfter", 0)),
        m_inner(DisplayDriver::create(textSetting(parameters.get(), "throttledType", "exr"), displayWindow,
                                      dataWindow, channelNames, parameters)) {}

  std::string typeName() const override { return "throttled"; }

  void writeRegion(const Imath::Box2i& box, const float* data, std::size_t count) override {
    const int index = m_written.fetch_add(1);
    if (!m_gate.empty() && index >= m_after) holdUntilTheGateLetsGo(index);
    m_inner->writeRegion(box, data, count);
  }

  void closeImage() override { m_inner->closeImage(); }
  bool acceptsRedraws() const override { return m_inner->acceptsRedraws(); }

 private:
  void holdUntilTheGateLetsGo(int index) {
    if (!m_said.exchange(true)) std::ofstream(m_gate + ".held") << "held\n";
    // Bounded, so that a child whose test went away ends by itself.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!letsGo(index) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Whether the gate lets the region of this index (from 0) through: any
  // gate that does not start with a digit lets all through; an empty one,
  // as seen while it is being written, none.
  bool letsGo(int index) const {
    if (!exists(m_gate)) return false;
    std::ifstream in(m_gate);
    const int first = in.peek();
    if (first == std::char_traits<char>::eof()) return false;
    if (first < '0' || first > '9') return true;
    long long allowed = 0;
    in >> allowed;
    return index < allowed;
  }

  const std::string m_gate;
  const int m_after;
  WZCoreImage::DisplayDriverPtr m_inner;
  std::atomic<int> m_written{0};
  std::atomic<bool> m_said{false};
};

// The settings are the inner receiver's too, so the type declares none.
const bool registered = [] {
  WZCoreImage::registerDisplayDriverType(
      "throttled",
      [](const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
         const std::vector<std::string>& channelNames, const WZCore::ConstCompoundDataPtr& parameters) {
        return WZCoreImage::DisplayDriverPtr(
            new ThrottledReceiver(displayWindow, dataWindow, channelNames, parameters));
      });
  return true;
}();

}  // namespace
