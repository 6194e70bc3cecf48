/*
 * Turns the options node into a checked plan, cuts the data window into buckets and feeds their
 * pixels to the driver nodes. planRender validates settings and outputs, planDrivers groups the
 * outputs by node, and render opens the nodes, runs the workers and closes the nodes again.
 * Workers share an atomic index into the bucket list and keep their own pixel buffers, so locks
 * are needed just for writing, progress and the first failure. An exception from a driver's open,
 * bucket or close method is held until the opened nodes have been closed, then rethrown.
 */
#include "BucketRenderer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "wzhost/Host.h"

namespace wzrender {

// Window bounds are inclusive, so a window from 0 to 129 is 130 pixels wide. An inverted window or
// a bucket size below 1 gives an empty list. The arithmetic is in 64 bits because the difference
// of two int32_t bounds can overflow 32.
std::vector<Bucket> bucketsFor(const AtBBox2& window, int32_t bucketSize, BucketOrder order) {
  std::vector<Bucket> buckets;
  if (bucketSize < 1 || window.maxx < window.minx || window.maxy < window.miny) {
    return buckets;
  }
  const int64_t width = int64_t(window.maxx) - window.minx + 1;
  const int64_t height = int64_t(window.maxy) - window.miny + 1;
  // Rounds up so that a partial bucket gets its own column: 130 pixels in buckets of 64 give (130
  // + 63) / 64 = 3 columns.
  const int64_t columns = (width + bucketSize - 1) / bucketSize;
  const int64_t rows = (height + bucketSize - 1) / bucketSize;
  const auto make = [&](int64_t column, int64_t row) {
    const int64_t x = window.minx + column * bucketSize;
    const int64_t y = window.miny + row * bucketSize;
    // Clips at the far edges: with maxx 129, the third column starts at x = 128 and is min(64, 129
    // + 1 - 128) = 2 wide.
    return Bucket{static_cast<int32_t>(x), static_cast<int32_t>(y),
                  static_cast<int32_t>(std::min<int64_t>(bucketSize, int64_t(window.maxx) + 1 - x)),
                  static_cast<int32_t>(std::min<int64_t>(bucketSize, int64_t(window.maxy) + 1 - y))};
  };
  const int64_t total = columns * rows;
  buckets.reserve(static_cast<std::size_t>(total));
  if (order == BucketOrder::TopDown) {
    for (int64_t row = 0; row < rows; ++row) {
      for (int64_t column = 0; column < columns; ++column) {
        buckets.push_back(make(column, row));
      }
    }
    return buckets;
  }
  // Spiral: from the centre bucket right, down, left, up, with runs of 1, 1,
  // 2, 2, 3, 3, ... steps, keeping the cells that lie on the grid.
  int64_t column = (columns - 1) / 2;
  // With an even count the start is the lower of the two middle cells, for example row 1 of 4.
  int64_t row = (rows - 1) / 2;
  const int64_t stepColumn[4] = {1, 0, -1, 0};
  const int64_t stepRow[4] = {0, 1, 0, -1};
  buckets.push_back(make(column, row));
  // The end is decided by the number of buckets stored, not by the run length. The path never
  // visits a cell twice, so reaching total means that the grid is covered once.
  for (int64_t run = 1; int64_t(buckets.size()) < total; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      // Run 1 uses directions 0 and 1, run 2 uses 2 and 3, and run 3 starts again at 0. On a 3 by
      // 3 grid the walk from (1,1) goes to (2,1), (2,2), (1,2), (0,2), (0,1), (0,0), (1,0) and
      // (2,0).
      const int direction = static_cast<int>(((run - 1) * 2 + turn) % 4);
      for (int64_t step = 0; step < run; ++step) {
        column += stepColumn[direction];
        row += stepRow[direction];
        // The position moves on even outside the grid; in a long, narrow window whole runs can
        // pass without storing anything.
        if (column >= 0 && column < columns && row >= 0 && row < rows) {
          buckets.push_back(make(column, row));
        }
      }
    }
  }
  return buckets;
}

namespace {

// Far beyond any frame this renderer is for, and small enough that pixel
// counts and buffer sizes stay well inside their types.
constexpr int32_t kMaxExtent = 32768;

int32_t optionInt(const char* name) { return AiNodeGetInt(wzhost::options(), wzhost::makeString(name)); }

// One output with its AOV and pixel size looked up in advance, so that the per-bucket loops need
// no search by name.
struct OutputPlan {
  std::string name;
  uint8_t pixelType;
  Aov aov;
  std::size_t pixelSize;
};

// One driver node's share of a render, used by all workers at once. The mutex makes it immovable,
// which is why the runs are held through unique_ptr. After planDrivers only writeLock changes.
struct DriverRun {
  AtNode* node = nullptr;
  const AtDriverNodeMethods* methods = nullptr;
  std::vector<OutputPlan> outputs;
  std::mutex writeLock;
};

// Entries are added in the order of run.outputs, so an index into that vector also addresses the
// iterator. The data pointers start null: open and close get them that way, and workers fill them
// in for each bucket.
wzhost::OutputIterator iteratorFor(const DriverRun& run) {
  wzhost::OutputIterator iterator;
  for (const OutputPlan& output : run.outputs) {
    iterator.add(output.name, output.pixelType, nullptr);
  }
  return iterator;
}

// Expects specs that passed planRender, because the result of findAov is dereferenced without a
// test. A driver node that ends up with no outputs still gets a run, and so is still opened and
// closed.
std::vector<std::unique_ptr<DriverRun>> planDrivers(const std::vector<wzhost::OutputSpec>& specs,
                                                    const RenderControl& control) {
  std::vector<std::unique_ptr<DriverRun>> runs;
  for (AtNode* node : wzhost::allNodes()) {
    const AtNodeEntry* entry = wzhost::nodeEntry(node);
    const AtDriverNodeMethods* methods = wzhost::entryDriverMethods(entry);
    if (wzhost::entryNodeType(entry) != AI_NODE_DRIVER || !methods) {
      continue;
    }
    auto run = std::make_unique<DriverRun>();
    run->node = node;
    run->methods = methods;
    const std::string name = wzhost::nodeName(node);
    for (const wzhost::OutputSpec& spec : specs) {
      if (spec.driver.empty() || spec.driver == name) {
        const auto type = static_cast<uint8_t>(spec.pixelType);
        if (!methods->supportsPixelType(node, type)) {
          if (control.skipped) {
            control.skipped(node, spec);
          }
          continue;
        }
        run->outputs.push_back({spec.name, type, findAov(spec.name)->aov, pixelTypeSize(type)});
      }
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// One worker's reusable buffers for one node: a pixel buffer per output and
// the iterator pointing at them.
struct WorkerNodeState {
  // Indexed like DriverRun::outputs. The buffers keep their capacity from bucket to bucket, which
  // saves allocations.
  std::vector<std::vector<unsigned char>> pixels;
  wzhost::OutputIterator iterator;
};

}  // namespace

RenderSetup readSetup() {
  RenderSetup setup;
  setup.image.xres = optionInt("xres");
  setup.image.yres = optionInt("yres");
  if (setup.image.xres < 1 || setup.image.yres < 1) {
    throw RenderError("resolution " + std::to_string(setup.image.xres) + "x" +
                      std::to_string(setup.image.yres) + " has no pixels");
  }
  if (setup.image.xres > kMaxExtent || setup.image.yres > kMaxExtent) {
    throw RenderError("resolution " + std::to_string(setup.image.xres) + "x" +
                      std::to_string(setup.image.yres) + " is larger than " + std::to_string(kMaxExtent) +
                      " pixels on a side");
  }
  setup.image.pixelAspect = AiNodeGetFlt(wzhost::options(), wzhost::makeString("pixel_aspect_ratio"));
  // Written as a negated comparison so that NaN is refused too; infinity needs the separate test.
  if (!(setup.image.pixelAspect > 0.0f) || !std::isfinite(setup.image.pixelAspect)) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(setup.image.pixelAspect));
    throw RenderError(std::string("pixel aspect ratio ") + text + " is not a positive number");
  }
  // Zero and negative values count as one sample. The limit is tested before squaring, so samples
  // is at most 64 * 64 = 4096.
  const int32_t aa = std::max(optionInt("AA_samples"), 1);
  if (aa > 64) {
    throw RenderError("AA_samples " + std::to_string(aa) + " is more than 64 per axis");
  }
  setup.image.samples = aa * aa;

  setup.displayWindow = AtBBox2{0, 0, setup.image.xres - 1, setup.image.yres - 1};
  const int32_t region[4] = {optionInt("region_min_x"), optionInt("region_min_y"), optionInt("region_max_x"),
                             optionInt("region_max_y")};
  // Only all four at -1 mean the whole frame. A region of 10,10,-1,-1 is taken as given and then
  // refused as empty, since its maximum is below its minimum.
  const bool unset = std::all_of(region, region + 4, [](int32_t v) { return v == -1; });
  if (unset) {
    setup.dataWindow = setup.displayWindow;
  } else {
    setup.dataWindow = AtBBox2{region[0], region[1], region[2], region[3]};
    if (region[2] < region[0] || region[3] < region[1]) {
      throw RenderError("crop region " + std::to_string(region[0]) + "," + std::to_string(region[1]) + "," +
                        std::to_string(region[2]) + "," + std::to_string(region[3]) +
                        " is empty: its maximum must not be below its minimum");
    }
  }

  // Widened before subtracting, since region bounds come unchecked from the options and their
  // difference may not fit in 32 bits.
  const int64_t regionWidth = int64_t(setup.dataWindow.maxx) - setup.dataWindow.minx + 1;
  const int64_t regionHeight = int64_t(setup.dataWindow.maxy) - setup.dataWindow.miny + 1;
  if (regionWidth > kMaxExtent || regionHeight > kMaxExtent) {
    throw RenderError("crop region is larger than " + std::to_string(kMaxExtent) + " pixels on a side");
  }

  setup.bucketSize = optionInt("bucket_size");
  if (setup.bucketSize < 1) {
    throw RenderError("bucket size " + std::to_string(setup.bucketSize) + " is below 1");
  }
  const char* scanning = AiNodeGetStr(wzhost::options(), wzhost::makeString("bucket_scanning")).data;
  const std::string order = scanning ? scanning : "";
  if (order == "spiral") {
    setup.order = BucketOrder::Spiral;
  } else if (order == "top") {
    setup.order = BucketOrder::TopDown;
  } else {
    throw RenderError("bucket scanning \"" + order + "\" is unknown (known: spiral, top)");
  }

  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int32_t threads = optionInt("threads");
  // A negative setting leaves that many cores free: on 8 cores, -2 gives 6 workers and -10 is
  // raised to 1.
  setup.threads = std::max(1, threads > 0 ? threads : cores + threads);
  return setup;
}

RenderPlan planRender() {
  RenderPlan plan;
  plan.setup = readSetup();
  for (const std::string& line : wzhost::outputs()) {
    plan.outputs.push_back(wzhost::parseOutput(line));
    const wzhost::OutputSpec& spec = plan.outputs.back();
    // Checked here, before any node is touched, and relied on by planDrivers.
    if (!findAov(spec.name)) {
      throw RenderError("output \"" + line + "\": the scene has no AOV named \"" + spec.name +
                        "\" (known: " + knownAovNames() + ")");
    }
    if (pixelTypeSize(static_cast<uint8_t>(spec.pixelType)) == 0) {
      throw RenderError("output \"" + line + "\": the renderer cannot produce pixels of type " +
                        wzhost::typeName(static_cast<uint8_t>(spec.pixelType)));
    }
  }
  return plan;
}

RenderStats render(const ProgressCallback& progress) { return render(planRender(), progress); }

RenderStats render(const RenderPlan& plan, const ProgressCallback& progress, const RenderControl& control) {
  const RenderSetup& setup = plan.setup;
  std::vector<std::unique_ptr<DriverRun>> runs = planDrivers(plan.outputs, control);
  const std::vector<Bucket> buckets = bucketsFor(setup.dataWindow, setup.bucketSize, setup.order);
  const int total = static_cast<int>(buckets.size());

  RenderStats stats;
  stats.total = total;
  // More workers than buckets would have nothing to do; the outer max keeps one for an empty list.
  stats.threads = std::max(1, std::min(setup.threads, total));
  const auto start = std::chrono::steady_clock::now();

  // Runs before the first open, so an exception from here can leave directly with nothing to
  // close.
  for (const auto& run : runs) {
    wzhost::updateNode(run->node);
  }
  // Counts successful opens. Nodes open in the order of runs, so the first opened entries are
  // exactly those to close; a node whose open threw is not among them.
  std::size_t opened = 0;
  std::exception_ptr failure;
  try {
    for (const auto& run : runs) {
      wzhost::OutputIterator iterator = iteratorFor(*run);
      run->methods->open(run->node, iterator.get(), setup.displayWindow, setup.dataWindow, setup.bucketSize);
      ++opened;
    }
  } catch (...) {
    failure = std::current_exception();
  }

  const auto stopAsked = [&control] { return control.stop && control.stop->load(); };
  if (!failure && control.opened && !control.opened()) {
    stats.stopped = true;
  }
  std::atomic<int> next{0};
  // Internal flag, separate from the caller's read-only one. It starts out true after a failed
  // open or a refusal by control.opened, and then no worker runs.
  std::atomic<bool> stop{failure != nullptr || stats.stopped};
  std::mutex progressLock;
  std::mutex failureLock;
  // Changed only under progressLock while workers run, and read without it once they have been
  // joined.
  int done = 0;

  // Body of each worker, the calling thread included. Everything is caught inside, because an
  // exception leaving a std::thread function would terminate the process.
  const auto worker = [&](uint16_t threadId) {
    try {
      std::vector<WorkerNodeState> states(runs.size());
      for (std::size_t n = 0; n < runs.size(); ++n) {
        states[n].iterator = iteratorFor(*runs[n]);
        states[n].pixels.resize(runs[n]->outputs.size());
      }
      std::vector<PixelValues> shaded;
      std::vector<char> needed(runs.size());
      // Relaxed order is enough: the flag only ends the loop, and failure is read after the join.
      while (!stop.load(std::memory_order_relaxed)) {
        if (stopAsked()) {
          break;
        }
        // Each fetch_add hands out a different index, so no two workers get the same bucket. Every
        // worker ends by drawing an index past the last one or by seeing a stop.
        const int index = next.fetch_add(1);
        if (index >= total) {
          break;
        }
        const Bucket& b = buckets[static_cast<std::size_t>(index)];
        bool any = false;
        // All nodes are asked before shading, so the pixels are computed once for all of them, or
        // not at all when none wants the bucket.
        for (std::size_t n = 0; n < runs.size(); ++n) {
          needed[n] = runs[n]->methods->needsBucket(runs[n]->node, b.x, b.y, b.width, b.height, threadId);
          any = any || needed[n];
        }
        if (any) {
          shaded.resize(std::size_t(b.width) * std::size_t(b.height));
          for (int32_t j = 0; j < b.height; ++j) {
            for (int32_t i = 0; i < b.width; ++i) {
              shaded[std::size_t(j) * std::size_t(b.width) + std::size_t(i)] =
                  shadePixel(setup.image, b.x + i, b.y + j);
            }
          }
        }
        for (std::size_t n = 0; n < runs.size(); ++n) {
          if (!needed[n]) {
            continue;
          }
          DriverRun& run = *runs[n];
          WorkerNodeState& state = states[n];
          run.methods->prepareBucket(run.node, b.x, b.y, b.width, b.height, threadId);
          for (std::size_t o = 0; o < run.outputs.size(); ++o) {
            const OutputPlan& output = run.outputs[o];
            std::vector<unsigned char>& pixels = state.pixels[o];
            // Sized for this bucket, as edge buckets are smaller: 64 by 64 pixels at 12 bytes make
            // 49152 bytes. Resizing may move the buffer, so its address is set in the iterator
            // anew each time.
            pixels.resize(shaded.size() * output.pixelSize);
            for (std::size_t p = 0; p < shaded.size(); ++p) {
              writePixel(shaded[p], output.aov, output.pixelType, pixels.data() + p * output.pixelSize);
            }
            state.iterator.setData(o, pixels.data());
          }
          state.iterator.reset();
          run.methods->processBucket(run.node, state.iterator.get(), nullptr, b.x, b.y, b.width, b.height,
                                     threadId);
          // processBucket may have advanced the iterator, so it is reset again before writeBucket
          // reads it.
          state.iterator.reset();
          // Taken after shading, conversion and processBucket, so those still run in parallel. It
          // is released at the end of this node's turn, before the next node is handled.
          std::lock_guard<std::mutex> lock(run.writeLock);
          run.methods->writeBucket(run.node, state.iterator.get(), nullptr, b.x, b.y, b.width, b.height);
        }
        // Covers the callback as well as the count, so the reported numbers rise one by one. A
        // bucket that no node needed counts as done too.
        std::lock_guard<std::mutex> lock(progressLock);
        ++done;
        if (progress) {
          progress(done, total);
        }
      }
    } catch (...) {
      // Keeps the first exception only. The other workers see stop before drawing another bucket
      // and finish the one they are on.
      std::lock_guard<std::mutex> lock(failureLock);
      if (!failure) {
        failure = std::current_exception();
      }
      stop = true;
    }
  };

  if (!stop) {
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread works as number 0; with a single worker no thread is
    // created.
    for (int t = 1; t < stats.threads; ++t) {
      pool.emplace_back(worker, static_cast<uint16_t>(t));
    }
    worker(0);
    for (std::thread& thread : pool) {
      thread.join();
    }
  }

  // Each close has its own try, so one that throws does not keep the later nodes from being
  // closed. An earlier failure takes precedence over one from here.
  for (std::size_t n = 0; n < opened; ++n) {
    try {
      wzhost::OutputIterator iterator = iteratorFor(*runs[n]);
      runs[n]->methods->close(runs[n]->node, iterator.get());
    } catch (...) {
      if (!failure) {
        failure = std::current_exception();
      }
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  stats.buckets = done;
  // Fewer buckets done than planned means that the caller's stop took effect. A stop that came
  // after the last bucket was handed out leaves this false.
  stats.stopped = stats.stopped || done < total;
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return stats;
}

}  // namespace wzrender
