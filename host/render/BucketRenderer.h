// The bucket renderer: draws the procedural scene into every driver node of
// the process, the way the production renderer drives its output drivers.
//
// What it reads from the options node (wzhost::options()): xres, yres, the
// crop region region_min_x..region_max_y (all -1: the whole frame; it may
// reach outside the frame), pixel_aspect_ratio, bucket_size, bucket_scanning
// ("spiral" from the centre outwards, or "top": rows from the top, each left
// to right), threads (0: every core), AA_samples (per axis, so AA_samples²
// samples per pixel, at least one) and the outputs lines.
//
// Output routing: a line "NAME TYPE FILTER DRIVER" goes to the driver node
// named DRIVER; a line without a driver name goes to every driver node. A
// node whose driver answers false to supportsPixelType for the output's type
// does not get it (see RenderControl::skipped). The
// filter name is accepted and ignored (the scene filters with a box). NAME is
// one of the scene's AOVs (see Scene.h).
//
// Per driver node, in creation order: update, then open on the calling
// thread. Buckets are then rendered on the worker pool; for each bucket and
// node, on that worker: needsBucket, and when it answers true prepareBucket,
// the pixels, processBucket and writeBucket. writeBucket of one node runs on
// one thread at a time, under a lock of that node; the other workers go on
// rendering. After the last bucket, close on the calling thread for each node.
// Nodes are left alive: a later render calls open, the buckets and close
// again, as an interactive session does; destroying them (finish) is the
// caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Renderer.h"
#include "Scene.h"
#include "wzhost/Host.h"

namespace wzrender {

// A setting the renderer cannot render with; the message names it.
class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class BucketOrder { Spiral, TopDown };

struct Bucket {
  int32_t x, y, width, height;
};

// The buckets covering window, bucketSize square (clipped at the window's
// right and bottom edges), in the order asked for. Each pixel of the window
// is in exactly one bucket.
std::vector<Bucket> bucketsFor(const AtBBox2& window, int32_t bucketSize, BucketOrder order);

struct RenderSetup {
  ImageSettings image;
  AtBBox2 displayWindow{};
  AtBBox2 dataWindow{};
  int32_t bucketSize = 64;
  BucketOrder order = BucketOrder::Spiral;
  int threads = 1;  // resolved: at least 1
};

// The options node read and checked as render() reads it; RenderError for an
// unusable value (a resolution or bucket size below 1, a resolution or crop
// region over 32768 pixels on a side, a crop region that is partly set or
// empty, a pixel aspect ratio that is not positive, AA_samples over 64, an
// unknown bucket_scanning).
RenderSetup readSetup();

struct RenderStats {
  int buckets = 0;     // buckets rendered
  int total = 0;       // buckets in the frame
  int threads = 0;     // workers used
  double seconds = 0;  // wall time from the first open to the last close
  // No bucket was handed out after a stop was asked for, or the open check
  // answered false; buckets < total then.
  bool stopped = false;
};

// Called once per finished bucket (every node written), never by two threads
// at once, with the count done so far and the total.
using ProgressCallback = std::function<void(int done, int total)>;

// What a caller may do to a render under way.
struct RenderControl {
  // Once true, no more buckets are handed out: the workers finish the ones in
  // flight and the nodes are closed as after the last bucket. May be set from
  // any thread (a signal watcher, a message handler) at any time.
  const std::atomic<bool>* stop = nullptr;
  // Called on the calling thread once every node is open, before any bucket;
  // false: no bucket is rendered and the nodes are closed at once (for a node
  // whose receiver could not be made, so that nothing is rendered for nobody).
  std::function<bool()> opened;
  // Called on the calling thread, before any node opens, for each output a
  // node's driver does not take (its supportsPixelType answers false): the
  // output is not given to that node, as the production renderer skips it.
  std::function<void(AtNode* node, const wzhost::OutputSpec& output)> skipped;
};

// The options and outputs read and checked once, for any number of renders.
struct RenderPlan {
  RenderSetup setup;
  std::vector<wzhost::OutputSpec> outputs;  // in the options' order
};

// readSetup() and the outputs lines; RenderError for an output line whose
// name is not an AOV of the scene or whose type the renderer cannot produce.
RenderPlan planRender();

// Renders one frame into every driver node. When a driver method throws, the
// remaining buckets are abandoned, every opened node is still closed, and the
// first exception is passed on.
RenderStats render(const RenderPlan& plan, const ProgressCallback& progress = {},
                   const RenderControl& control = {});

// render(planRender(), progress): RenderError for bad options or outputs
// (checked before anything is opened).
RenderStats render(const ProgressCallback& progress = {});

}  // namespace wzrender
