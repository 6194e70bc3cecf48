// A wzrender child whose receiver holds its regions after the first few
// until the test lets them go (see tests/support/ThrottledReceiver.cpp), so
// that a test sees the render midway on any machine, however fast or
// loaded, instead of making the render slow and hoping.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace heldrender {

// The arguments that route the render through the throttled receiver into a
// receiver of `innerType`; regions after the first `letThrough` wait for
// `gate`.
inline std::vector<std::string> arguments(const std::string& gate, int letThrough,
                                          const std::string& innerType = "exr") {
  return {"--driver-type", "throttled",
          "--param",       "throttledType=" + innerType,
          "--param",       "throttleGate=" + gate,
          "--param",       "int:throttleAfter=" + std::to_string(letThrough)};
}

inline testsupport::ChildOptions preloadingTheThrottledReceiver() {
  testsupport::ChildOptions options;
  options.environment = {std::string("LD_PRELOAD=") + WZ_THROTTLED_RECEIVER};
  return options;
}

// Until the receiver says it holds a region: false if the program ended
// first or a minute passed.
inline bool held(const std::string& gate, testsupport::ChildProcess& program) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::ifstream(gate + ".held")) {
    if (program.poll() != testsupport::ChildProcess::running || std::chrono::steady_clock::now() >= end) {
      return static_cast<bool>(std::ifstream(gate + ".held"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void open(const std::string& gate) { std::ofstream(gate) << "go\n"; }

}  // namespace heldrender
