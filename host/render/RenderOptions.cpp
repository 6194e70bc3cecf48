/*
 * Copies a RenderOptions into the options node without checking it, leaving readSetup() to refuse
 * unusable values.
 */
#include "RenderOptions.h"

#include "wzhost/Host.h"

namespace wzrender {

void writeOptions(const RenderOptions& r) {
  AtNode* options = wzhost::options();
  wzhost::setInt(options, "xres", r.width);
  wzhost::setInt(options, "yres", r.height);
  const char* regionNames[] = {"region_min_x", "region_min_y", "region_max_x", "region_max_y"};
  // An empty region writes nothing, leaving the node's region values as they were; entries past
  // the fourth are ignored.
  for (std::size_t i = 0; i < r.region.size() && i < 4; ++i) {
    wzhost::setInt(options, regionNames[i], r.region[i]);
  }
  wzhost::setFlt(options, "pixel_aspect_ratio", r.pixelAspect);
  wzhost::setInt(options, "bucket_size", r.bucketSize);
  wzhost::setStr(options, "bucket_scanning", r.bucketOrder);
  wzhost::setInt(options, "threads", r.threads);
  wzhost::setInt(options, "AA_samples", r.samples);
  wzhost::setOutputs(r.outputs);
}

}  // namespace wzrender
