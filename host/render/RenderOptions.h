// What a render is asked for, as its caller gives it: written into the
// options node, where readSetup() and render() read it. The defaults are the
// options node's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wzrender {

struct RenderOptions {
  int width = 320;
  int height = 240;
  // min x, min y, max x, max y; empty: the whole frame. Written as given, so
  // that a region set in part reaches the checks that refuse it.
  std::vector<int32_t> region;
  float pixelAspect = 1.0f;
  int bucketSize = 64;
  std::string bucketOrder = "spiral";
  int threads = 0;  // 0: every core
  int samples = 3;  // AA_samples, per axis
  std::vector<std::string> outputs;
};

void writeOptions(const RenderOptions& options);

}  // namespace wzrender
