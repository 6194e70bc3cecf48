// The bucket renderer against the recording driver: every pixel of the data
// window once per output with the scene's values, the documented method
// order, one writeBucket of a node at a time, routing, repeats and failures.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <set>
#include <thread>

#include "BucketRenderer.h"
#include "RecordingDriver.h"
#include "RenderOptions.h"
#include "Scene.h"
#include "wzhost/Host.h"

namespace {

using recording::Method;
using recording::NodeRecord;

// The host loads the plug-in first, then dlopen with RTLD_NOLOAD only looks up the copy already in
// memory. That way the log returned here is the one that copy fills. Null means the library was
// not loaded or has no such symbol, and SetUp turns it into a failure.
recording::Log* recordingLog() {
  wzhost::loadPlugin(WZ_RECORDING_PLUGIN);
  void* library = dlopen(WZ_RECORDING_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  if (!library) {
    return nullptr;
  }
  auto function = reinterpret_cast<RecordingDriverLogFunction>(dlsym(library, "recordingDriverLog"));
  // This gives back only the reference dlopen just took. The function pointer is used on the next
  // line, so it stays valid only as long as the host keeps its own reference.
  dlclose(library);  // still loaded by the host
  return function ? function() : nullptr;
}

// The frame most cases render: 64 x 48 in buckets of 16 on four threads,
// one sample a pixel, the beauty.
struct Frame : wzrender::RenderOptions {
  Frame() {
    width = 64;
    height = 48;
    bucketSize = 16;
    threads = 4;
    samples = 1;
    outputs = {"RGBA RGBA"};
  }
};

// Nodes, options and the recording log outlive a single test, so the fixture clears them on both
// sides of each one. A test writes its options with setFrame, creates its nodes, renders, and then
// reads what the driver recorded through record().
class BucketRender : public testing::Test {
 protected:
  void SetUp() override {
    m_log = recordingLog();
    // The lock below dereferences m_log, so SetUp has to stop here when the plug-in could not be
    // reached.
    ASSERT_NE(m_log, nullptr);
    // Destroying a node records a Finish, so leftover nodes go before the log is cleared. Clearing
    // first would leave the next test with records that are not its own.
    wzhost::destroyAllNodes();
    wzhost::resetOptions();
    std::lock_guard<std::mutex> guard(m_log->lock);
    m_log->nodes.clear();
  }
  void TearDown() override {
    wzhost::destroyAllNodes();
    wzhost::resetOptions();
  }

  static void setFrame(const Frame& f) { wzrender::writeOptions(f); }

  // The record is shared, not tied to the node: a test may fetch it early and go on reading it
  // after the node is destroyed, as the repeated-render test does.
  std::shared_ptr<NodeRecord> record(AtNode* node) { return m_log->find(node); }

  // Reads the events without taking the record's lock. That is fine once render() has returned; a
  // caller that runs during a render takes r.lock first, as the stop test does.
  static std::vector<Method> methods(const NodeRecord& r) {
    std::vector<Method> m;
    for (const recording::Event& e : r.events) {
      m.push_back(e.method);
    }
    return m;
  }

  // Every pixel of the data window exactly once per output, no other pixel,
  // and the bytes the scene gives for it.
  static void expectImage(const NodeRecord& r, const Frame& f) {
    const AtBBox2 data = r.dataWindow;
    wzrender::ImageSettings image;
    image.xres = f.width;
    image.yres = f.height;
    image.pixelAspect = f.pixelAspect;
    // The option counts samples along one axis and the scene wants the total, so samples = 2
    // becomes 4 here.
    image.samples = f.samples * f.samples;
    ASSERT_EQ(r.pixels.size(), r.outputsAtOpen.size());
    // Both ends of the window belong to it, hence the + 1. The default frame runs from 0,0 to
    // 63,47, which gives 64 * 48 = 3072 pixels.
    const std::size_t area = std::size_t(data.maxx - data.minx + 1) * std::size_t(data.maxy - data.miny + 1);
    for (std::size_t o = 0; o < r.pixels.size(); ++o) {
      const recording::OutputPixels& pixels = r.pixels[o];
      const wzrender::AovDescription* aov = wzrender::findAov(r.outputsAtOpen[o].name);
      ASSERT_NE(aov, nullptr);
      const auto type = static_cast<uint8_t>(r.outputsAtOpen[o].pixelType);
      // The size check is what catches pixels outside the window: the loop below only proves that
      // those inside are present, and with an equal count there is no room for others.
      EXPECT_EQ(pixels.writes.size(), area) << "output " << o;
      int wrong = 0;
      for (int y = data.miny; y <= data.maxy; ++y) {
        for (int x = data.minx; x <= data.maxx; ++x) {
          auto count = pixels.writes.find({x, y});
          // The first bad count ends the check, so a lost bucket gives one failure instead of
          // hundreds. It also guarantees that the pixel was written before its bytes are looked up
          // below.
          if (count == pixels.writes.end() || count->second != 1) {
            ADD_FAILURE() << "output " << o << " pixel " << x << "," << y << " written "
                          << (count == pixels.writes.end() ? 0 : count->second) << " times";
            return;
          }
          // The buffer is as long as one pixel of the output's type, and comparing the vectors
          // compares length as well as bytes. A pixel recorded with the wrong size therefore
          // counts as wrong too.
          std::vector<unsigned char> expected(wzrender::pixelTypeSize(type));
          wzrender::writePixel(wzrender::shadePixel(image, x, y), aov->aov, type, expected.data());
          wrong += pixels.bytes.at({x, y}) != expected;
        }
      }
      EXPECT_EQ(wrong, 0) << "output " << o << ": pixels that are not the scene's";
    }
  }

  recording::Log* m_log = nullptr;
};

struct CoverageCase {
  const char* what;
  Frame frame;
};

TEST_F(BucketRender, CoversTheDataWindowOncePerOutputWithTheScenesValues) {
  const std::vector<std::string> mixed{"RGBA RGBA", "diffuse RGB", "Z FLOAT",       "N VECTOR", "ID INT",
                                       "P VECTOR2", "albedo BYTE", "specular BOOL", "ID UINT"};
  std::vector<CoverageCase> cases;
  cases.push_back({"whole frame, one thread", Frame{}});
  {
    // 13 divides neither 64 nor 48, so full buckets alone cannot tile the frame and some must be
    // cut short. The nine outputs put differing pixel sizes through the same buckets.
    Frame f;
    f.threads = 7;
    f.outputs = mixed;
    f.bucketSize = 13;
    cases.push_back({"mixed outputs, odd buckets, 7 threads", f});
  }
  {
    // Zero threads asks for one per core, which the expected thread count further down works out
    // in the same way.
    Frame f;
    f.threads = 0;
    f.bucketOrder = "top";
    f.samples = 2;
    f.pixelAspect = 1.5f;
    cases.push_back({"all cores, top order, 4 samples, pixel aspect", f});
  }
  {
    // A region is min x, min y, max x, max y with both ends included: -10 to 40 is 51 pixels wide
    // and -6 to 55 is 62 high. The data window must keep that size and not be clipped to the 64 x
    // 48 frame.
    Frame f;
    f.region = {-10, -6, 40, 55};
    f.outputs = mixed;
    f.threads = 3;
    cases.push_back({"crop reaching outside the frame", f});
  }
  {
    Frame f;
    f.region = {20, 30, 20, 30};
    cases.push_back({"one-pixel crop", f});
  }
  {
    // 37 x 5 fits into a single bucket of 64, so 16 requested threads must come down to one.
    Frame f;
    f.width = 37;
    f.height = 5;
    f.bucketSize = 64;
    f.threads = 16;
    cases.push_back({"one bucket larger than the frame, more threads than buckets", f});
  }
  for (const CoverageCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Options and nodes from the previous case would otherwise carry over, and a leftover driver
    // would be rendered to as well.
    wzhost::destroyAllNodes();
    wzhost::resetOptions();
    setFrame(c.frame);
    AtNode* node = wzhost::createNode("recordingDriver", "driver");
    const wzrender::RenderStats stats = wzrender::render();
    auto r = record(node);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->problems, std::vector<std::string>{});
    std::vector<recording::Output> expectedOutputs;
    for (const std::string& line : c.frame.outputs) {
      const wzhost::OutputSpec spec = wzhost::parseOutput(line);
      expectedOutputs.push_back({spec.name, spec.pixelType});
    }
    EXPECT_EQ(r->outputsAtOpen, expectedOutputs);
    // The display window is the full frame even when a crop is set; only the data window follows
    // the region.
    EXPECT_EQ(r->displayWindow.minx, 0);
    EXPECT_EQ(r->displayWindow.miny, 0);
    EXPECT_EQ(r->displayWindow.maxx, c.frame.width - 1);
    EXPECT_EQ(r->displayWindow.maxy, c.frame.height - 1);
    const std::vector<int32_t> data{r->dataWindow.minx, r->dataWindow.miny, r->dataWindow.maxx,
                                    r->dataWindow.maxy};
    const std::vector<int32_t> whole{0, 0, c.frame.width - 1, c.frame.height - 1};
    EXPECT_EQ(data, c.frame.region.empty() ? whole : c.frame.region);
    EXPECT_EQ(r->bucketSize, c.frame.bucketSize);
    expectImage(*r, c.frame);
    // The expected count comes from the renderer's own bucketsFor, so this shows only that the
    // statistics agree with it. Whether the buckets really tile the window is left to expectImage.
    const int buckets = int(wzrender::bucketsFor(r->dataWindow, c.frame.bucketSize,
                                                 c.frame.bucketOrder == "top" ? wzrender::BucketOrder::TopDown
                                                                              : wzrender::BucketOrder::Spiral)
                                .size());
    EXPECT_EQ(stats.buckets, buckets);
    // hardware_concurrency may return 0 when the number of cores is unknown, hence the floor of
    // one.
    const int wanted =
        c.frame.threads > 0 ? c.frame.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(stats.threads, std::min(wanted, buckets));
  }
}

// Buckets of 8 cut the 64 x 48 frame into 8 x 6 = 48, enough work for six threads to overlap. Two
// nodes are used because the order of calls has to hold for each of them separately.
TEST_F(BucketRender, CallsEachNodesMethodsInOrderAndWritesOneBucketAtATime) {
  Frame f;
  f.bucketSize = 8;  // 48 buckets
  f.threads = 6;
  f.outputs = {"RGBA RGBA", "Z FLOAT"};
  setFrame(f);
  AtNode* first = wzhost::createNode("recordingDriver", "first");
  AtNode* second = wzhost::createNode("recordingDriver", "second");
  wzrender::render();
  const std::thread::id caller = std::this_thread::get_id();
  for (AtNode* node : {first, second}) {
    auto r = record(node);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->problems, std::vector<std::string>{}) << "overlaps the renderer promised would not happen";
    // Initialize, Open and Close are the least a rendered node can have; the indexing below relies
    // on it.
    ASSERT_GE(r->events.size(), 3u);
    EXPECT_EQ(r->events[0].method, Method::Initialize);
    EXPECT_EQ(r->events[1].method, Method::Open);
    EXPECT_EQ(r->events[1].thread, caller);
    EXPECT_EQ(r->events.back().method, Method::Close);
    EXPECT_EQ(r->events.back().thread, caller);

    // Per bucket: needs, prepare, process, write, in that order, on one thread.
    std::map<std::tuple<int, int, int, int>, std::vector<const recording::Event*>> perBucket;
    // Skips Initialize and Open at the front and Close at the back. Writing i + 1 on the left
    // avoids subtracting from an unsigned size.
    for (std::size_t i = 2; i + 1 < r->events.size(); ++i) {
      const recording::Event& e = r->events[i];
      EXPECT_NE(e.method, Method::Open);
      EXPECT_NE(e.method, Method::Close);
      // Workers run side by side, so events of different buckets are interleaved in the log.
      // Grouping by rectangle restores the sequence within one bucket. The pointers stay valid
      // because the render is over and the event list no longer grows.
      perBucket[{e.x, e.y, e.width, e.height}].push_back(&e);
    }
    EXPECT_EQ(perBucket.size(), 48u);
    std::set<std::thread::id> workers;
    std::set<uint16_t> threadIds;
    for (const auto& [bucket, events] : perBucket) {
      ASSERT_EQ(events.size(), 4u);
      const Method order[] = {Method::NeedsBucket, Method::PrepareBucket, Method::ProcessBucket,
                              Method::WriteBucket};
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(events[k]->method, order[k]);
        EXPECT_EQ(events[k]->thread, events[0]->thread);
      }
      EXPECT_EQ(events[1]->threadId, events[0]->threadId);
      // Thread ids count from zero and stay below the six threads asked for.
      EXPECT_LT(events[0]->threadId, 6);
      workers.insert(events[0]->thread);
      threadIds.insert(events[0]->threadId);
    }
    EXPECT_GT(workers.size(), 1u) << "the buckets were not spread over workers, so overlaps went untested";
    // Equal counts mean that the workers seen and the ids seen pair up in number: two workers
    // sharing an id, or one worker using two, would normally make the sets differ in size.
    EXPECT_EQ(workers.size(), threadIds.size()) << "one thread id per worker";
    expectImage(*r, f);
  }
}

// An output line holds a name, a type, then optionally a filter and a driver. Only a fourth word
// routes it: "diffuse RGB box" names a filter but no driver, so it reaches the three nodes just as
// "N VECTOR" does. Each node keeps the order of the option.
TEST_F(BucketRender, RoutesOutputsByDriverName) {
  Frame f;
  f.outputs = {"RGBA RGBA box left", "Z FLOAT gaussian right", "N VECTOR", "diffuse RGB box"};
  setFrame(f);
  AtNode* left = wzhost::createNode("recordingDriver", "left");
  AtNode* right = wzhost::createNode("recordingDriver", "right");
  AtNode* other = wzhost::createNode("recordingDriver", "other");
  wzrender::render();
  using O = recording::Output;
  EXPECT_EQ(record(left)->outputsAtOpen,
            (std::vector<O>{{"RGBA", AI_TYPE_RGBA}, {"N", AI_TYPE_VECTOR}, {"diffuse", AI_TYPE_RGB}}));
  EXPECT_EQ(record(right)->outputsAtOpen,
            (std::vector<O>{{"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}, {"diffuse", AI_TYPE_RGB}}));
  EXPECT_EQ(record(other)->outputsAtOpen, (std::vector<O>{{"N", AI_TYPE_VECTOR}, {"diffuse", AI_TYPE_RGB}}));
  for (AtNode* node : {left, right, other}) {
    expectImage(*record(node), f);
  }
}

// As the production renderer does: each node is asked about each output's
// type, and one it refuses is left out of that node's outputs only.
TEST_F(BucketRender, GivesNoNodeAnOutputItsDriverDoesNotTake) {
  Frame f;
  f.outputs = {"RGBA RGBA", "ID INT", "Z FLOAT", "specular BOOL box right", "ID UINT"};
  setFrame(f);
  AtNode* left = wzhost::createNode("recordingDriver", "left");
  AtNode* right = wzhost::createNode("recordingDriver", "right");
  wzhost::setStr(left, "refusePixelTypes", "INT UINT");
  wzhost::setStr(right, "refusePixelTypes", "BOOL");
  std::vector<std::string> skipped;
  wzrender::RenderControl control;
  // Called for each pair of node and refused output. "specular BOOL" is routed to the right node
  // alone, so the left one is never reported for it.
  control.skipped = [&](AtNode* node, const wzhost::OutputSpec& output) {
    skipped.push_back(wzhost::nodeName(node) + ": " + output.name + " " +
                      wzhost::typeName(uint8_t(output.pixelType)));
  };
  // The second pass expects the same list again: the renderer reports refusals on each render, and
  // a caller that wants one warning has to filter them itself.
  for (int render = 0; render < 2; ++render) {
    SCOPED_TRACE(render);
    skipped.clear();
    wzrender::render(wzrender::planRender(), {}, control);
    EXPECT_EQ(skipped, (std::vector<std::string>{"left: ID INT", "left: ID UINT", "right: specular BOOL"}));
    using O = recording::Output;
    EXPECT_EQ(record(left)->outputsAtOpen, (std::vector<O>{{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}}));
    // Both ID outputs stay, since refusal goes by pixel type and not by name.
    EXPECT_EQ(record(right)->outputsAtOpen,
              (std::vector<O>{
                  {"RGBA", AI_TYPE_RGBA}, {"ID", AI_TYPE_INT}, {"Z", AI_TYPE_FLOAT}, {"ID", AI_TYPE_UINT}}));
    for (AtNode* node : {left, right}) {
      expectImage(*record(node), f);
    }
  }
}

// 64 x 48 in buckets of 16 makes 4 x 3 = 12 questions to the refusing node, with no prepare,
// process or write after any of them. The second node shows that one node's refusal does not take
// the bucket away from the others.
TEST_F(BucketRender, SkipsTheBucketsANodeDoesNotNeed) {
  setFrame(Frame{});
  AtNode* refusing = wzhost::createNode("recordingDriver", "refusing");
  wzhost::setStr(refusing, "refuseBuckets", "true");
  AtNode* taking = wzhost::createNode("recordingDriver", "taking");
  wzrender::render();
  std::vector<Method> expected{Method::Initialize, Method::Open};
  expected.insert(expected.end(), 12, Method::NeedsBucket);
  expected.push_back(Method::Close);
  EXPECT_EQ(methods(*record(refusing)), expected);
  expectImage(*record(taking), Frame{});
}

TEST_F(BucketRender, RepeatedRendersReopenTheSameNodeAndFinishComesLast) {
  Frame f;
  f.bucketSize = 32;  // 4 buckets
  setFrame(f);
  AtNode* node = wzhost::createNode("recordingDriver", "driver");
  // Fetched before the first render and kept, so that the Finish recorded by destroyNode can still
  // be read below.
  auto r = record(node);
  for (int i = 0; i < 3; ++i) {
    wzrender::render();
    expectImage(*r, f);  // each render again covers every pixel once
  }
  wzhost::destroyNode(node);
  std::vector<Method> m = methods(*r);
  std::vector<Method> lifecycle;
  // The calls made per bucket come in an order that depends on the threads, so only the lifecycle
  // is compared as a sequence. The writes are counted instead: 3 renders of 4 buckets make 12.
  std::copy_if(m.begin(), m.end(), std::back_inserter(lifecycle), [](Method x) {
    return x != Method::NeedsBucket && x != Method::PrepareBucket && x != Method::ProcessBucket &&
           x != Method::WriteBucket;
  });
  EXPECT_EQ(lifecycle, (std::vector<Method>{Method::Initialize, Method::Open, Method::Close, Method::Open,
                                            Method::Close, Method::Open, Method::Close, Method::Finish}));
  EXPECT_EQ(std::count(m.begin(), m.end(), Method::WriteBucket), 12);
}

TEST_F(BucketRender, AFailingDriverStopsTheRenderButIsStillClosed) {
  Frame f;
  f.bucketSize = 4;  // 192 buckets
  f.threads = 4;
  setFrame(f);
  AtNode* node = wzhost::createNode("recordingDriver", "driver");
  // The driver fails at a write while other workers are busy. The error must reach the caller of
  // render() as an exception, and the node must still get its one Close as the last event.
  wzhost::setStr(node, "failAtWrite", "3");
  EXPECT_THROW(wzrender::render(), std::runtime_error);
  auto r = record(node);
  const std::vector<Method> m = methods(*r);
  EXPECT_EQ(std::count(m.begin(), m.end(), Method::Open), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), Method::Close), 1);
  EXPECT_EQ(m.back(), Method::Close);
  // The workers stop taking buckets: far fewer than all were written.
  EXPECT_LT(std::count(m.begin(), m.end(), Method::WriteBucket), 40);
  EXPECT_EQ(r->problems, std::vector<std::string>{});
}

// The option's name decides which value counts: "outputs" and "bucket_scanning" use text, the
// others use value, and the unused one is a filler.
struct BadOptionsCase {
  const char* what;
  const char* option;
  std::string text;  // a string option's value
  int value;         // an int option's value
  const char* messagePart;
};

TEST_F(BucketRender, RefusesUnusableOptionsBeforeOpeningAnything) {
  const BadOptionsCase cases[] = {
      {"zero width", "xres", "", 0, "resolution"},
      {"negative height", "yres", "", -4, "resolution"},
      {"zero bucket size", "bucket_size", "", 0, "bucket size"},
      {"huge width", "xres", "", 40000, "resolution"},
      {"too many samples", "AA_samples", "", 65, "AA_samples"},
      {"unknown order", "bucket_scanning", "zigzag", 0, "zigzag"},
      {"partly set crop region", "region_min_x", "", 5, "crop region"},
      {"unknown AOV", "outputs", "foo RGB", 0, "foo"},
      {"unknown AOV for a named driver", "outputs", "bar FLOAT box driver", 0, "bar"},
  };
  for (const BadOptionsCase& c : cases) {
    SCOPED_TRACE(c.what);
    wzhost::destroyAllNodes();
    wzhost::resetOptions();
    setFrame(Frame{});
    if (std::string(c.option) == "outputs") {
      // The valid output comes first, so a check that looked only at the first line would let the
      // bad one through.
      wzhost::setOutputs({"RGBA RGBA", c.text});
    } else if (std::string(c.option) == "bucket_scanning") {
      wzhost::setStr(wzhost::options(), c.option, c.text);
    } else {
      wzhost::setInt(wzhost::options(), c.option, c.value);
    }
    AtNode* node = wzhost::createNode("recordingDriver", "driver");
    try {
      wzrender::render();
      ADD_FAILURE() << "rendered";
    } catch (const wzrender::RenderError& e) {
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
    }
    // Initialize comes from creating the node. No Open after it shows that the options were
    // checked before a driver was touched.
    EXPECT_EQ(methods(*record(node)), std::vector<Method>{Method::Initialize});
  }
  // Empty crop regions, and one too large to be meant.
  for (const auto& region : std::vector<std::vector<int32_t>>{
           {10, 10, 9, 20}, {10, 10, 20, 9}, {-2000000000, 0, 2000000000, 10}}) {
    // The first two regions end one pixel before they begin, as in 9 - 10 + 1 = 0. The third is
    // 4000000001 pixels wide, more than a 32-bit integer holds, so a size computed in one would
    // overflow instead of being refused.
    Frame f;
    f.region = region;
    setFrame(f);
    EXPECT_THROW(wzrender::render(), wzrender::RenderError);
  }
  Frame f;
  f.pixelAspect = 0.0f;
  setFrame(f);
  EXPECT_THROW(wzrender::render(), wzrender::RenderError);
}

TEST_F(BucketRender, ReportsProgressOncePerBucketFromOneThreadAtATime) {
  Frame f;
  f.bucketSize = 8;
  f.threads = 8;
  setFrame(f);
  wzhost::createNode("recordingDriver", "driver");
  // A plain vector and plain flags suffice because the calls must come one at a time, which is the
  // very thing tested.
  std::vector<int> seen;
  std::atomic<int> inside{0};
  bool overlapped = false, wrongTotal = false;
  wzrender::render([&](int done, int total) {
    // fetch_add returns the count before the addition, so anything but zero means that another
    // call is still inside. The short sleep below keeps each call open long enough for an overlap
    // to show.
    overlapped = overlapped || inside.fetch_add(1) != 0;
    wrongTotal = wrongTotal || total != 48;
    seen.push_back(done);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    inside.fetch_sub(1);
  });
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(wrongTotal);
  std::vector<int> expected(48);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(seen, expected);
}

// A stop asked for mid-render (from the progress callback, as an interrupt
// would from its own thread) or an open check that answers false: no bucket
// is handed out after it, the buckets in flight still finish whole, and the
// node is closed as after a whole frame; a later render is whole again.
TEST_F(BucketRender, AStopOrAFailedOpenCheckHandsOutNoMoreBucketsAndStillCloses) {
  Frame f;
  f.bucketSize = 4;  // 16 x 12 buckets
  f.threads = 4;
  const int total = 16 * 12;
  struct Case {
    const char* what;
    int stopAfter;  // buckets done when the stop is asked for; -1: the open check refuses
  } cases[] = {{"stop after 5 buckets", 5}, {"stop after the first bucket", 1}, {"open check refuses", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wzhost::destroyAllNodes();
    setFrame(f);
    AtNode* node = wzhost::createNode("recordingDriver", "driver");
    // The renderer gets only a pointer to this flag, so it has to outlive the render. Being
    // atomic, it can be set in one thread and read by the workers.
    std::atomic<bool> stop{false};
    wzrender::RenderControl control;
    control.stop = &stop;
    bool openedAsked = false;
    control.opened = [&] {
      openedAsked = true;
      const auto r = record(node);
      // The guard ends with the callback, so the record is free again before any bucket is
      // recorded.
      std::lock_guard<std::mutex> guard(r->lock);
      // Asked once the node is open and before any bucket.
      EXPECT_EQ(methods(*r).back(), Method::Open);
      return c.stopAfter >= 0;
    };
    const wzrender::RenderPlan plan = wzrender::planRender();
    const wzrender::RenderStats stats = wzrender::render(
        plan,
        [&](int done, int) {
          // With stopAfter = -1 this never matches, so in that case the refusal alone ends the
          // render.
          if (done == c.stopAfter) {
            stop = true;
          }
        },
        control);
    EXPECT_TRUE(openedAsked);
    EXPECT_TRUE(stats.stopped);
    // The total stays that of the plan, 192, however few buckets were done.
    EXPECT_EQ(stats.total, total);
    const auto r = record(node);
    std::lock_guard<std::mutex> guard(r->lock);
    const std::vector<Method> m = methods(*r);
    const auto writes = std::count(m.begin(), m.end(), Method::WriteBucket);
    EXPECT_EQ(writes, stats.buckets);
    if (c.stopAfter < 0) {
      EXPECT_EQ(stats.buckets, 0);
    } else {
      // Each worker may have taken one more bucket before it saw the stop.
      EXPECT_GE(stats.buckets, c.stopAfter);
      // Four workers can each hold one bucket when the flag goes up, so a stop after 5 allows 5 to
      // 9 and a stop after 1 allows 1 to 5.
      EXPECT_LE(stats.buckets, c.stopAfter + f.threads);
    }
    // With a single node, each bucket begun asks NeedsBucket once. As many questions as finished
    // buckets means that none was dropped halfway.
    EXPECT_EQ(std::count(m.begin(), m.end(), Method::NeedsBucket), stats.buckets)
        << "a bucket was half rendered";
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), Method::Close);
    EXPECT_TRUE(r->problems.empty());
  }
  // The flag is the caller's: without it the next render is whole.
  const wzrender::RenderStats again = wzrender::render();
  EXPECT_FALSE(again.stopped);
  EXPECT_EQ(again.buckets, total);
}

}  // namespace
