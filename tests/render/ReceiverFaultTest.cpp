// A receiver that fails in the middle of a render on many threads, through
// the loaded wzDisplay plug-in and the bucket renderer: failures of the
// standard kinds are reported once each and the render goes on, every other
// bucket arriving intact; any other kind stops the render and comes out of
// it, and the node still closes, renders again and finishes, leaking nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <tuple>

#include "BucketRenderer.h"
#include "CapturingHandler.h"
#include "ChildProcess.h"
#include "FaultyReceiver.h"
#include "ImagingLibrary.h"
#include "RenderSetUp.h"
#include "Scene.h"
#include "SceneChannels.h"
#include "TemporaryFolder.h"
#include "wzhost/Host.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ProgramResult;
using testsupport::runProgram;
using testsupport::TemporaryFolder;

// A fixture render has two display nodes with the same outputs and the same receiver type, one
// left healthy and one told through its parameters when and how to fail. A test renders, sorts
// what escaped with thrownBy, and then compares the captured messages and the per-handle records
// in the faulty namespace with what the scene's own shading gives. Those records outlive the
// receivers, so closes and releases can be counted after a node is gone. The last test leaves the
// fixture aside and runs wzrender as a child process under a file size limit.
constexpr int kWidth = 64, kHeight = 48, kBucket = 4;  // 16 x 12 buckets
// 16 * 12 = 192 buckets; the tests derive their expected failure counts from this.
constexpr int kBuckets = (kWidth / kBucket) * (kHeight / kBucket);
constexpr int kThreads = 6;
const char* const kFaulty = "faulty";    // the node (and handle) told to fail
const char* const kHealthy = "healthy";  // a second node on the same outputs

using Param = std::pair<const char*, const char*>;  // string parameters of the faulty node

// Compares the corners lexicographically, so two boxes count as the same set element exactly when
// all four coordinates match. The tests rely on that to find buckets offered twice.
struct BoxLess {
  bool operator()(const Imath::Box2i& a, const Imath::Box2i& b) const {
    return std::tie(a.min.x, a.min.y, a.max.x, a.max.y) < std::tie(b.min.x, b.min.y, b.max.x, b.max.y);
  }
};
using Regions = std::set<Imath::Box2i, BoxLess>;

// Joins the lines in sorted order, because workers on several threads report in no fixed order.
// Duplicates are kept, so a message reported twice still makes a difference.
std::string sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

// What came out of a render: nothing, a std exception, or another kind.
std::string thrownBy(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    // The prefix keeps a std exception whose text happens to be "int" from passing for a thrown
    // int.
    return std::string("std: ") + e.what();
  } catch (int) {
    return "int";
  } catch (const testsupport::NotAStdException&) {
    return "struct";
  } catch (...) {
    return "something else";
  }
  return "nothing";
}

// Fixture that can be restarted in the middle of a test: the tests with a case table call TearDown
// and SetUp themselves before each case, so both have to work on whatever state the previous case
// left.
class ReceiverFault : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::setUpRender(
        {kWidth, kHeight, kBucket, kThreads, 1, {"RGBA RGBA", "diffuse RGB", "Z FLOAT", "N VECTOR"}});
    // Drops the records of earlier cases, so that latest() cannot return an image from one of
    // them.
    faulty::clear();
    // The healthy node first, so that it is open when the faulty one fails to.
    for (const char* name : {kHealthy, kFaulty}) {
      // The handle equals the node's name, which is what lets latest(kHealthy) and latest(kFaulty)
      // tell the two nodes' images apart.
      wzhost::setStr(testsupport::addDisplayNode(name, "faulty"), "handle", name);
    }
    m_handler = new testsupport::CapturingHandler;
    m_scope = std::make_unique<WZCore::MessageHandler::Scope>(m_handler.get());
  }
  void TearDown() override {
    // The nodes go first, while the handler is still in scope and the receivers' records still
    // exist; the leak checks below need both nodes finished.
    wzhost::destroyAllNodes();
    m_scope.reset();
    wzhost::resetOptions();
    EXPECT_EQ(faulty::liveReceivers(), 0) << "a receiver outlived its node";
    for (const auto& image : faulty::images()) {
      // Exactly one: zero would be a leak, two a double release.
      EXPECT_EQ(image->destroyed(), 1) << image->handle;
    }
    faulty::clear();
  }

  // Looked up by name on each call instead of being stored, so it follows the node through
  // restarts and gives null once the node is destroyed.
  static AtNode* faultyNode() { return wzhost::findNode(kFaulty); }

  static void setFaults(const std::vector<Param>& params) {
    for (const Param& p : params) {
      wzhost::setStr(faultyNode(), p.first, p.second);
    }
  }
  // Blanks only the kinds of fault. Settings such as failEvery keep their values, but they have
  // nothing left to act on.
  static void clearFaults() {
    for (const char* name : {"createFault", "writeFault", "closeFault"}) {
      wzhost::setStr(faultyNode(), name, "");
    }
  }

  std::vector<std::string> messages() { return m_handler->lines(); }

  // The newest record for the handle, or null if no receiver was made. The shared pointer keeps
  // the record readable after the receiver itself has been destroyed.
  static std::shared_ptr<const faulty::Image> latest(const std::string& handle) {
    const auto found = faulty::images(handle);
    return found.empty() ? nullptr : found.back();
  }

  // Every bucket of the frame, as a region.
  static Regions allBuckets() {
    Regions regions;
    for (const wzrender::Bucket& b : wzrender::bucketsFor(AtBBox2{0, 0, kWidth - 1, kHeight - 1}, kBucket,
                                                          wzrender::BucketOrder::Spiral)) {
      // Both corners are inclusive, hence the - 1: a bucket at x = 4 of width 4 spans 4 to 7. The
      // spiral order is lost in the set and does not matter here.
      regions.insert(Imath::Box2i(Imath::V2i(b.x, b.y), Imath::V2i(b.x + b.width - 1, b.y + b.height - 1)));
    }
    return regions;
  }

  // The image holds the scene's values in every pixel of every bucket but the
  // refused ones, each stored once, and nothing in the refused ones.
  static void expectSceneImage(const faulty::Image& image, const Regions& refused = {}) {
    // The position of a name in this list is also its index within a pixel's values below. A
    // failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(image.channelNames, (std::vector<std::string>{"R", "G", "B", "A", "diffuse.R", "diffuse.G",
                                                            "diffuse.B", "Z", "N.R", "N.G", "N.B"}));
    // These must match the resolution and sampling given to setUpRender, because the values are
    // compared exactly, without a tolerance.
    wzrender::ImageSettings settings;
    settings.xres = kWidth;
    settings.yres = kHeight;
    settings.samples = 1;
    const std::size_t channels = image.channelNames.size();
    const std::vector<int> writes = image.writes();
    const std::vector<float> values = image.values();
    int wrongCount = 0, wrongValue = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool inRefused = std::any_of(refused.begin(), refused.end(), [&](const Imath::Box2i& r) {
          return r.intersects(Imath::V2i(x, y));
        });
        const std::size_t pixel = image.pixelIndex(x, y);
        if (writes[pixel] != (inRefused ? 0 : 1)) {
          // Only the first three wrong pixels are described, though all are counted; a lost frame
          // would otherwise print 3072 failures.
          if (++wrongCount <= 3) {
            ADD_FAILURE() << "pixel " << x << "," << y << " stored " << writes[pixel] << " times";
          }
          continue;
        }
        if (inRefused) {
          continue;
        }
        const wzrender::PixelValues v = wzrender::shadePixel(settings, x, y);
        for (std::size_t c = 0; c < channels; ++c) {
          // The comparison adds 0 or 1, so this counts wrong channel values, not pixels.
          wrongValue += values[pixel * channels + c] != sceneChannelValue(image.channelNames[c], v);
        }
      }
    }
    EXPECT_EQ(wrongCount, 0);
    EXPECT_EQ(wrongValue, 0) << "values that are not the scene's";
  }

  boost::intrusive_ptr<testsupport::CapturingHandler> m_handler;
  std::unique_ptr<WZCore::MessageHandler::Scope> m_scope;
};

// Failures of the standard kinds: one message each, the render goes on.
struct StdCase {
  // Serves twice: as the trace of the case and, through the failureText parameter, as the text the
  // receiver fails with and the message must repeat.
  const char* what;
  std::vector<Param> faults;
  const char* context;  // of the expected messages
  // Null marks the write cases, whose messages end in the refused bucket's region instead of a
  // fixed suffix.
  const char* suffix;   // of their text, after the failure text
};

TEST_F(ReceiverFault, StandardFailuresAreReportedAndTheRenderGoesOn) {
  const StdCase cases[] = {
      {"creation, runtime_error", {{"createFault", "runtimeError"}}, "driverOpen", " on creation"},
      {"creation, library exception", {{"createFault", "libraryError"}}, "driverOpen", " on creation"},
      {"every 5th write, runtime_error",
       {{"writeFault", "runtimeError"}, {"failEvery", "5"}},
       "driverWriteBucket",
       nullptr},
      {"every 5th write, library exception",
       {{"writeFault", "libraryError"}, {"failEvery", "5"}},
       "driverWriteBucket",
       nullptr},
      {"every write, library exception", {{"writeFault", "libraryError"}}, "driverWriteBucket", nullptr},
      {"close, runtime_error", {{"closeFault", "runtimeError"}}, "driverClose", " on close"},
      {"close, library exception", {{"closeFault", "libraryError"}}, "driverClose", " on close"},
  };
  for (const StdCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp once, so each case, the first included, begins by
    // discarding the state before it.
    TearDown();
    SetUp();
    for (const Param& p : c.faults) {
      // The one integer parameter in these lists; it is carried as text and has to be set with the
      // integer call.
      if (std::string(p.first) == "failEvery") {
        wzhost::setInt(faultyNode(), p.first, std::stoi(p.second));
      } else {
        wzhost::setStr(faultyNode(), p.first, p.second);
      }
    }
    wzhost::setStr(faultyNode(), "failureText", c.what);

    wzrender::RenderStats stats;
    EXPECT_EQ(thrownBy([&] { stats = wzrender::render(); }), "nothing");
    // Refused buckets count too: the renderer went through the whole frame.
    EXPECT_EQ(stats.buckets, kBuckets);

    const auto healthy = latest(kHealthy);
    ASSERT_TRUE(healthy);
    expectSceneImage(*healthy);
    EXPECT_EQ(healthy->closeCalls(), 1);

    const bool creationFails = std::string(c.context) == "driverOpen";
    const auto image = latest(kFaulty);
    std::vector<std::string> expected;
    if (creationFails) {
      EXPECT_FALSE(image) << "no receiver was made";
      // For the first case this gives "ERROR wzOutputDriver:driverOpen: creation, runtime_error on
      // creation".
      expected.push_back(std::string("ERROR wzOutputDriver:") + c.context + ": " + c.what + c.suffix);
    } else {
      ASSERT_TRUE(image);
      const std::vector<Imath::Box2i> failed = image->failed();
      const Regions refused(failed.begin(), failed.end());
      // The set merges equal regions, so it is smaller than the list if a bucket was refused more
      // than once.
      EXPECT_EQ(refused.size(), image->failed().size()) << "a bucket was offered twice";
      if (c.suffix) {
        EXPECT_TRUE(refused.empty());
        expected.push_back(std::string("ERROR wzOutputDriver:") + c.context + ": " + c.what + c.suffix);
      } else {
        // Only the "every 5th" cases carry a second parameter. They refuse 192 / 5 = 38 buckets,
        // rounded down; the "every write" case refuses all 192.
        const std::size_t every = c.faults.size() > 1 ? 5 : 1;
        EXPECT_EQ(refused.size(), kBuckets / every);
        for (const Imath::Box2i& r : refused) {
          expected.push_back(std::string("ERROR wzOutputDriver:") + c.context + ": " + c.what + " at " +
                             faulty::regionText(r));
        }
      }
      // Stored and refused regions are exactly the frame's buckets.
      const std::vector<Imath::Box2i> stored = image->stored();
      Regions offered(stored.begin(), stored.end());
      EXPECT_EQ(offered.size(), image->stored().size());
      offered.insert(refused.begin(), refused.end());
      // The union alone would not show a bucket both stored and refused. The next check does,
      // since it wants no stored pixel inside a refused region.
      EXPECT_EQ(offered, allBuckets());
      expectSceneImage(*image, refused);
      EXPECT_EQ(image->closeCalls(), 1);
      EXPECT_EQ(image->destroyed(), 1) << "released at the end of the render, even after a failed close";
    }
    EXPECT_EQ(sorted(messages()), sorted(expected));
    EXPECT_EQ(faulty::liveReceivers(), 0);
  }
}

// With acceptsRedraws set, the receiver stays open between renders, so its close, and the failure
// in it, come only when the node is destroyed.
TEST_F(ReceiverFault, AFailedCloseAtFinishIsReportedAndReleasesTheReceiver) {
  wzhost::setBool(faultyNode(), "acceptsRedraws", true);
  setFaults({{"closeFault", "libraryError"}});
  for (int render = 1; render <= 2; ++render) {
    EXPECT_EQ(thrownBy([] { wzrender::render(); }), "nothing");
  }
  ASSERT_EQ(faulty::images(kFaulty).size(), 1u) << "the unchanged second render drew into the same receiver";
  const auto image = latest(kFaulty);
  EXPECT_EQ(faulty::liveReceivers(), 1) << "kept open for redraws";
  EXPECT_EQ(image->closeCalls(), 0);
  EXPECT_EQ(messages(), std::vector<std::string>{});

  wzhost::destroyNode(faultyNode());
  // No failureText was set here, so the message carries the receiver's default text, "receiver
  // failure".
  EXPECT_EQ(messages(),
            std::vector<std::string>{"ERROR wzOutputDriver:driverClose: receiver failure on close"});
  EXPECT_EQ(image->closeCalls(), 1);
  EXPECT_EQ(image->destroyed(), 1);
  EXPECT_EQ(faulty::liveReceivers(), 0);
}

// Failures of other kinds leave the plug-in and stop the render.
struct OtherCase {
  const char* what;
  std::vector<Param> faults;
  // Compared with the result of thrownBy, so it must be one of the words that function returns.
  const char* thrown;
};

TEST_F(ReceiverFault, OtherFailuresStopTheRenderAndTheNodeStillClosesRendersAndFinishes) {
  const OtherCase cases[] = {
      {"creation, int", {{"createFault", "int"}}, "int"},
      {"creation, struct", {{"createFault", "struct"}}, "struct"},
      {"every 5th write, int", {{"writeFault", "int"}}, "int"},
      {"every 5th write, struct", {{"writeFault", "struct"}}, "struct"},
      {"close, int", {{"closeFault", "int"}}, "int"},
      {"close, struct", {{"closeFault", "struct"}}, "struct"},
  };
  for (const OtherCase& c : cases) {
    // Each failure is followed by both continuations: a further render without faults, and
    // destroying the nodes straight away with the fault parameters still set.
    for (const bool renderAgain : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (renderAgain ? ", then a render" : ", then finish"));
      TearDown();
      SetUp();
      setFaults(c.faults);
      wzhost::setInt(faultyNode(), "failEvery", 5);

      EXPECT_EQ(thrownBy([] { wzrender::render(); }), c.thrown);
      EXPECT_EQ(messages(), std::vector<std::string>{}) << "nothing of this kind is caught";

      // Every node that opened was closed: its receiver was told, and the
      // one that refuses redraws released, unless its close was the failure.
      const auto healthy = latest(kHealthy);
      ASSERT_TRUE(healthy);
      // Holds for a failed creation as well, because the healthy node was added first and was
      // already open by then.
      EXPECT_EQ(healthy->closeCalls(), 1);
      EXPECT_EQ(healthy->destroyed(), 1);
      const auto image = latest(kFaulty);
      // The name of the first parameter tells which stage fails and selects the expectations
      // below.
      const std::string stage = c.faults.front().first;
      if (stage == "createFault") {
        EXPECT_FALSE(image);
        EXPECT_EQ(faulty::liveReceivers(), 0);
      } else {
        ASSERT_TRUE(image);
        EXPECT_EQ(image->closeCalls(), 1);
        if (stage == "writeFault") {
          // The workers take no bucket after the failure: far from all of
          // them were offered.
          EXPECT_GE(image->failed().size(), 1u);
          // The first failure comes at the fifth write. The bound of 96 out of 192 leaves ample
          // room for workers that were already busy with a bucket at that moment.
          EXPECT_LT(image->stored().size() + image->failed().size(), std::size_t(kBuckets / 2));
        }
        // A close that failed this way leaves the receiver with the node.
        EXPECT_EQ(image->destroyed(), stage == "closeFault" ? 0 : 1);
        EXPECT_EQ(faulty::liveReceivers(), stage == "closeFault" ? 1 : 0);
      }

      if (renderAgain) {
        clearFaults();
        wzrender::RenderStats stats;
        EXPECT_EQ(thrownBy([&] { stats = wzrender::render(); }), "nothing");
        EXPECT_EQ(stats.buckets, kBuckets);
        for (const char* handle : {kHealthy, kFaulty}) {
          SCOPED_TRACE(handle);
          const auto next = latest(handle);
          ASSERT_TRUE(next);
          // Comparing pointers is sound because image and healthy still hold the old records, so a
          // new one cannot reuse their addresses. After a failed creation image is null and any
          // record passes.
          EXPECT_NE(next, std::string(handle) == kFaulty ? image : healthy)
              << "a new receiver for the changed setup";
          expectSceneImage(*next);
          EXPECT_EQ(next->closeCalls(), 1);
        }
        EXPECT_EQ(messages(), std::vector<std::string>{});
      }
      // In the variant without a second render the close fault is still set, yet nothing is
      // expected to escape: without closeFaultRepeats only the first close of a receiver fails.
      EXPECT_EQ(thrownBy([] { wzhost::destroyAllNodes(); }), "nothing");
      EXPECT_EQ(faulty::liveReceivers(), 0);
      if (image) {
        EXPECT_EQ(image->destroyed(), 1);
        // The comparison counts as 0 or 1: 2 - 0 = 2 closes when the close itself failed, 2 - 1 =
        // 1 when a write did.
        EXPECT_EQ(image->closeCalls(), 2 - (stage != "closeFault")) << "a held receiver is closed once more";
      }
      EXPECT_EQ(messages(), std::vector<std::string>{});
    }
  }
}

// closeFaultRepeats makes the second close fail too. The first exception comes out of the render
// and the second out of destroyNode, which must still remove the node and release the receiver.
TEST_F(ReceiverFault, ACloseThatKeepsFailingLeavesFinishButReleasesEverything) {
  for (const char* kind : {"int", "struct"}) {
    SCOPED_TRACE(kind);
    TearDown();
    SetUp();
    setFaults({{"closeFault", kind}});
    wzhost::setBool(faultyNode(), "closeFaultRepeats", true);
    EXPECT_EQ(thrownBy([] { wzrender::render(); }), kind);
    EXPECT_EQ(faulty::liveReceivers(), 1) << "the node still holds the receiver whose close failed";
    EXPECT_EQ(thrownBy([] { wzhost::destroyNode(faultyNode()); }), kind);
    EXPECT_EQ(faultyNode(), nullptr) << "the node is gone all the same";
    const auto image = latest(kFaulty);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->closeCalls(), 2);
    EXPECT_EQ(image->destroyed(), 1);
    EXPECT_EQ(faulty::liveReceivers(), 0);
    EXPECT_EQ(messages(), std::vector<std::string>{});
  }
}

// The exr receiver when the disk refuses the write: wzrender in a child
// whose files may not grow past a limit, or whose close() of a file in the
// output's folder fails, as a network file system reports a write it could
// not complete.
std::string fileBytes(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which never equals the reference of
  // more than 8192 bytes.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts occurrences that do not overlap, so "aa" occurs twice in "aaaa". The part must not be
// empty, since the search advances by its length.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// 96x64 in buckets of 16 is 6 * 4 = 24 buckets, the number the progress lines are checked for. Two
// renders to the same file show that the second is attempted after the first was refused.
std::vector<std::string> exrRenderArguments(const std::string& file) {
  return {"--resolution", "96x64",           "--bucket-size", "16",      "--threads", "4",
          "--output",     "RGBA RGBA",       "--output",      "Z FLOAT", "--renders", "2",
          "--param",      "fileName=" + file};
}

struct FullDiskCase {
  const char* what;
  bool earlierFile;    // a good file of that name is there from an earlier render
  int64_t limitShort;  // the limit: this many bytes below the whole file's size
  bool closeFails;     // instead of a limit, the temporary file's close() fails
};

TEST(ExrOnAFullDisk, FailsClearlyLeavesNoFileAndKeepsAnEarlierOne) {
  // The size of the file these renders make, when nothing stops them.
  TemporaryFolder reference;
  const std::string referenceFile = reference.file("out.exr");
  const ProgramResult free = runProgram(WZ_WZRENDER, exrRenderArguments(referenceFile));
  ASSERT_TRUE(free.exited);
  ASSERT_EQ(free.status, 0) << free.err;
  const std::string good = fileBytes(referenceFile);
  ASSERT_GT(good.size(), 8192u);

  const FullDiskCase cases[] = {
      {"a first write, one byte short", false, 1, false},
      {"a first write, most of it short", false, int64_t(good.size()) - 4096, false},
      {"over an earlier file, one byte short", true, 1, false},
      {"over an earlier file, most of it short", true, int64_t(good.size()) - 4096, false},
      {"a limit of exactly the file's size", true, 0, false},
      {"a first write whose close fails", false, 0, true},
      {"over an earlier file, its close failing", true, 0, true},
  };
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    const std::string file = folder.file("out.exr");
    if (c.earlierFile) {
      std::filesystem::copy_file(referenceFile, file);
    }
    ChildOptions options;
    if (c.closeFails) {
      // A sanitizer's runtime would otherwise insist on coming before the shim.
      options.environment = {"LD_PRELOAD=" WZ_FAILING_CLOSE, "WZ_FAIL_CLOSE_IN=" + folder.path(),
                             "ASAN_OPTIONS=verify_asan_link_order=0"};
    } else {
      options.fileSizeLimit = uint64_t(int64_t(good.size()) - c.limitShort);
    }
    const ProgramResult run = runProgram(WZ_WZRENDER, exrRenderArguments(file), options);
    ASSERT_TRUE(run.exited) << "wzrender was killed\n" << run.err;

    // Both renders ran to their end, whatever became of the file.
    EXPECT_EQ(countOf(run.err, "render 1/2: 24 buckets in"), 1u) << run.err;
    EXPECT_EQ(countOf(run.err, "render 2/2: 24 buckets in"), 1u) << run.err;
    const bool refused = c.limitShort != 0 || c.closeFails;
    const std::vector<std::string> expectedEntries =
        c.earlierFile || !refused ? std::vector<std::string>{"out.exr"} : std::vector<std::string>{};
    EXPECT_EQ(folder.entries(), expectedEntries) << "a temporary file was left behind, or a partial file";
    if (!refused) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(countOf(run.err, "ERROR"), 0u) << run.err;
      EXPECT_TRUE(fileBytes(file) == good) << "the file written under the limit differs";
      continue;
    }
    EXPECT_EQ(run.status, 2) << run.err;
    // One message a render, naming the file and the reason.
    const std::string refusal = "ERROR [wzOutputDriver:driverClose] Cannot write \"" + file + "\"";
    EXPECT_EQ(countOf(run.err, refusal), 2u) << run.err;
    EXPECT_EQ(countOf(run.err, c.closeFails ? "Input/output error" : "File too large"), 2u) << run.err;
    EXPECT_EQ(countOf(run.err, "ERROR"), 2u) << "nothing but the two refusals\n" << run.err;
    if (c.earlierFile) {
      EXPECT_TRUE(fileBytes(file) == good) << "the earlier file was changed";
    }
  }
}

}  // namespace
