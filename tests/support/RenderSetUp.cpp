/*
 * Brings the host to a known state, then writes the options taken from the settings. Call
 * setUpRender() before addDisplayNode(), since it destroys the nodes that exist.
 */
#include "RenderSetUp.h"

#include "RenderOptions.h"

namespace testsupport {

void setUpRender(const RenderSettings& settings) {
  wzhost::loadPlugin(WZ_DISPLAY_PLUGIN);
  wzhost::destroyAllNodes();
  wzhost::resetOptions();
  wzrender::RenderOptions options;
  options.width = settings.width;
  options.height = settings.height;
  // Zero or less keeps the bucket size that RenderOptions starts with.
  if (settings.bucketSize > 0) {
    options.bucketSize = settings.bucketSize;
  }
  options.threads = settings.threads;
  options.samples = settings.aaSamples;
  options.outputs = settings.outputs;
  wzrender::writeOptions(options);
}

AtNode* addDisplayNode(const std::string& name, const std::string& driverType) {
  AtNode* node = wzhost::createNode("wzDisplay", name);
  wzhost::setStr(node, "driverType", driverType);
  return node;
}

}  // namespace testsupport
