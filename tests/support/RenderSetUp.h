// Sets up a render in the host of this process: the plug-in loaded, what an
// earlier test or benchmark left cleared, the options and the outputs set.
#pragma once

#include <string>
#include <vector>

#include "wzhost/Host.h"

namespace testsupport {

struct RenderSettings {
  int width = 64;
  int height = 64;
  int bucketSize = 0;  // 0: the renderer's own
  int threads = 3;     // 0: every core
  int aaSamples = 1;
  std::vector<std::string> outputs;  // "NAME TYPE"
};

void setUpRender(const RenderSettings& settings);

// A wzDisplay node named name whose "driverType" is driverType.
AtNode* addDisplayNode(const std::string& name, const std::string& driverType);

}  // namespace testsupport
