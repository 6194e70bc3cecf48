// What a wzrender run renders into, set up once: the options node from the
// arguments, the render plan read and checked from it, the plug-in loaded
// and its one driver node made with the user's parameters.
#pragma once

#include <set>
#include <string>

#include "Arguments.h"
#include "BucketRenderer.h"
#include "wzhost/Host.h"

namespace wzcli {

// The driver node's name; output lines may name it as their driver.
constexpr const char* kNodeName = "output";

struct Session {
  wzrender::RenderPlan plan;
  AtNode* node = nullptr;  // destroyed by the caller, so that finish's errors are seen
  // The warnings given for outputs the driver does not take: each once a
  // run, not once a render.
  std::set<std::string> skippedOutputWarnings;
};

// Everything checked before the plug-in's node exists: a failure (any
// std::exception) is bad input, with nothing rendered and no node left.
Session setUp(const Arguments& arguments);

}  // namespace wzcli
