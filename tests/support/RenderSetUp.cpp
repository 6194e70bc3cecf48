#include "RenderSetUp.h"

namespace testsupport {

void setUpRender(const RenderSettings& settings) {
  wzhost::loadPlugin(WZ_DISPLAY_PLUGIN);
  wzhost::destroyAllNodes();
  wzhost::resetOptions();
  AtNode* options = wzhost::options();
  wzhost::setInt(options, "xres", settings.width);
  wzhost::setInt(options, "yres", settings.height);
  if (settings.bucketSize > 0) {
    wzhost::setInt(options, "bucket_size", settings.bucketSize);
  }
  wzhost::setInt(options, "threads", settings.threads);
  wzhost::setInt(options, "AA_samples", settings.aaSamples);
  wzhost::setOutputs(settings.outputs);
}

AtNode* addDisplayNode(const std::string& name, const std::string& driverType) {
  AtNode* node = wzhost::createNode("wzDisplay", name);
  wzhost::setStr(node, "driverType", driverType);
  return node;
}

}  // namespace testsupport
