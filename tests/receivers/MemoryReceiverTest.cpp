// The "memory" receiver, made through the factory and looked at through its
// handle registry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ReceiverTestSupport.h"
#include "WZCoreImage/MemoryDisplayDriver.h"

namespace {

using namespace ReceiverTest;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using WZCoreImage::DisplayDriver;
using WZCoreImage::DisplayDriverPtr;
using WZCoreImage::MemoryDisplayDriver;
using WZCoreImage::MemoryImage;

// Inclusive bounds, so the display is 40 by 30 pixels. The data window below runs from -5 to 44
// and from 3 to 20, making it 50 by 18: it sticks out of the display on the left and right and has
// a non-zero origin, so an index that forgets to subtract the window's minimum shows up.
const Imath::Box2i kDisplay(Imath::V2i(0, 0), Imath::V2i(39, 29));
const Imath::Box2i kData(Imath::V2i(-5, 3), Imath::V2i(44, 20));
const std::vector<std::string> kChannels = {"R", "G", "B", "A", "Z"};

DisplayDriverPtr makeMemory(const Parameters& parameters, const Imath::Box2i& data = kData,
                            const std::vector<std::string>& channels = kChannels) {
  return DisplayDriver::create("memory", kDisplay, data, channels, makeParameters(parameters));
}

// Images and counts sit in a registry reached through static calls, so they would carry over from
// one test to the next. TearDown runs even after a failed ASSERT, which lets tests reuse the
// default handle and still expect counts from zero.
class MemoryReceiver : public ::testing::Test {
 protected:
  void TearDown() override { MemoryDisplayDriver::clear(); }
};

TEST_F(MemoryReceiver, SnapshotHoldsWhatWasGiven) {
  DisplayDriverPtr driver = makeMemory({{"handle", text("snap")}});
  EXPECT_EQ(driver->typeName(), "memory");

  auto empty = MemoryDisplayDriver::image("snap");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->displayWindow, kDisplay);
  EXPECT_EQ(empty->dataWindow, kData);
  EXPECT_EQ(empty->channelNames, kChannels);
  // 50 * 18 pixels times 5 channels gives 4500 floats, zero before the first write.
  EXPECT_EQ(empty->pixels, std::vector<float>(50 * 18 * kChannels.size(), 0.0f));
  EXPECT_EQ(empty->writeRegionCalls, 0u);
  EXPECT_FALSE(empty->closed());

  // 9 by 6 pixels, strictly inside the data window, so unwritten pixels remain on all four sides.
  // A region placed one row or column off would fail the comparison below.
  const Imath::Box2i box(Imath::V2i(-2, 4), Imath::V2i(6, 9));
  const std::vector<float> data = patternRegion(box, kChannels.size());
  driver->writeRegion(box, data.data(), data.size());
  auto written = MemoryDisplayDriver::image("snap");
  EXPECT_EQ(written->writeRegionCalls, 1u);
  for (int y = kData.min.y; y <= kData.max.y; ++y) {
    for (int x = kData.min.x; x <= kData.max.x; ++x) {
      for (std::size_t c = 0; c < kChannels.size(); ++c) {
        // A Box2i includes its maximum, so x = 6 and y = 9 still expect the pattern, while x = 7
        // or y = 10 expect zero.
        const float expected = box.intersects(Imath::V2i(x, y)) ? pattern(x, y, c) : 0.0f;
        ASSERT_EQ(written->value(x, y, c), expected) << x << ", " << y << ", " << c;
      }
    }
  }
  // One past the last column (45), then one past the last channel (5): each index is checked
  // separately.
  EXPECT_THROW(written->value(kData.max.x + 1, kData.min.y, 0), std::out_of_range);
  EXPECT_THROW(written->value(kData.min.x, kData.min.y, kChannels.size()), std::out_of_range);

  // Earlier snapshots are copies, untouched by later calls.
  EXPECT_EQ(empty->pixels, std::vector<float>(empty->pixels.size(), 0.0f));

  driver->closeImage();
  auto closed = MemoryDisplayDriver::image("snap");
  EXPECT_TRUE(closed->closed());
  EXPECT_EQ(closed->closeImageCalls, 1u);
  // Closing changes the receiver's image, not the snapshot taken before it.
  EXPECT_FALSE(written->closed());
  EXPECT_EQ(closed->pixels, written->pixels);
}

TEST_F(MemoryReceiver, RedrawsIntoTheSameImage) {
  DisplayDriverPtr driver =
      makeMemory({{"handle", text("redraw")}, {"acceptsRedraws", new WZCore::BoolData(true)}});
  for (int render = 1; render <= 2; ++render) {
    writePattern(*driver, 16);
    driver->closeImage();
  }
  auto image = MemoryDisplayDriver::image("redraw");
  EXPECT_EQ(image->closeImageCalls, 2u);
  // The call count adds up over both renders: closing the image does not reset it.
  EXPECT_EQ(image->writeRegionCalls, 2 * buckets(kData, 16).size());
  EXPECT_EQ(image->pixels, patternRegion(kData, kChannels.size()));
  // Still one: the second render went through the same receiver rather than a new one under the
  // handle.
  EXPECT_EQ(MemoryDisplayDriver::receiversCreated("redraw"), 1u);
}

TEST_F(MemoryReceiver, AcceptsRedrawsAsAsked) {
  struct Case {
    const char* name;
    Parameters parameters;
    bool expected;
  };
  // The -2 shows that an integer counts as true when it is non-zero, not just when it equals 1.
  const Case cases[] = {
      {"unset", {}, false},
      {"bool true", {{"acceptsRedraws", new WZCore::BoolData(true)}}, true},
      {"bool false", {{"acceptsRedraws", new WZCore::BoolData(false)}}, false},
      {"int zero", {{"acceptsRedraws", new WZCore::IntData(0)}}, false},
      {"int non-zero", {{"acceptsRedraws", new WZCore::IntData(-2)}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makeMemory(c.parameters)->acceptsRedraws(), c.expected);
  }
}

TEST_F(MemoryReceiver, RefusesMistypedParameters) {
  struct Case {
    Parameters parameters;
    const char* name;
  };
  const Case cases[] = {
      {{{"acceptsRedraws", text("yes")}}, "\"acceptsRedraws\""},
      {{{"handle", new WZCore::IntData(4)}}, "\"handle\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      makeMemory(c.parameters);
      // This records a failure without leaving the loop, so the remaining case still runs. An
      // exception of another type is not caught here and fails the test.
      ADD_FAILURE() << "creation succeeded";
    } catch (const WZCore::Exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.name));
    }
  }
  // A refused creation must not be counted. The first case gives no handle, so a receiver
  // registered before its parameters were checked would appear here.
  EXPECT_EQ(MemoryDisplayDriver::receiversCreated(""), 0u);
}

TEST_F(MemoryReceiver, DefaultHandleIsEmptyText) {
  DisplayDriverPtr driver = makeMemory({});
  EXPECT_TRUE(MemoryDisplayDriver::image(""));
  EXPECT_EQ(MemoryDisplayDriver::receiversCreated(""), 1u);
}

TEST_F(MemoryReceiver, NewReceiverReplacesTheImageUnderItsHandle) {
  DisplayDriverPtr first = makeMemory({{"handle", text("shared")}});
  DisplayDriverPtr other = makeMemory({{"handle", text("other")}});
  writePattern(*first, 16);
  writePattern(*other, 16);

  const Imath::Box2i smaller(Imath::V2i(0, 0), Imath::V2i(3, 2));
  DisplayDriverPtr second = makeMemory({{"handle", text("shared")}}, smaller, {"Y"});
  EXPECT_EQ(MemoryDisplayDriver::receiversCreated("shared"), 2u);
  EXPECT_EQ(MemoryDisplayDriver::receiversCreated("other"), 1u);

  auto image = MemoryDisplayDriver::image("shared");
  EXPECT_EQ(image->dataWindow, smaller);
  EXPECT_EQ(image->channelNames, std::vector<std::string>{"Y"});
  // 4 by 3 pixels with one channel make 12 floats, with nothing left of the first receiver's
  // pattern.
  EXPECT_EQ(image->pixels, std::vector<float>(12, 0.0f));

  // The replaced receiver's later work does not reach the new image.
  writePattern(*first, 8);
  first->closeImage();
  // Fetched again because the earlier snapshot could not show writes made since.
  image = MemoryDisplayDriver::image("shared");
  EXPECT_EQ(image->writeRegionCalls, 0u);
  EXPECT_FALSE(image->closed());

  EXPECT_EQ(MemoryDisplayDriver::image("other")->pixels, patternRegion(kData, kChannels.size()));
  EXPECT_FALSE(MemoryDisplayDriver::image("never made"));
  EXPECT_EQ(MemoryDisplayDriver::receiversCreated("never made"), 0u);

  MemoryDisplayDriver::clear();
  // Clearing drops both the images and the counts, even though the three receivers are still
  // alive.
  EXPECT_FALSE(MemoryDisplayDriver::image("shared"));
  EXPECT_EQ(MemoryDisplayDriver::receiversCreated("shared"), 0u);
}

// Threads write disjoint buckets while another takes snapshots; every
// snapshot must hold whole regions only, as many as it counts.
TEST_F(MemoryReceiver, ConcurrentDisjointWritesAndWholeSnapshots) {
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(95, 63));
  const std::vector<std::string> channels = {"R", "G", "B"};
  DisplayDriverPtr driver = makeMemory({{"handle", text("threads")}}, window, channels);
  const std::vector<Imath::Box2i> boxes = buckets(window, 8);
  const std::size_t threadCount = 6;

  // Starting at 1 keeps zero free to mean "not written yet", and gives each bucket its own value,
  // so data landing in the wrong bucket is noticed.
  auto bucketValue = [](std::size_t index) { return float(index + 1); };
  auto checkSnapshot = [&](const MemoryImage& image) {
    std::size_t complete = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      // One corner sample stands for the bucket: it must be zero or the bucket's own value, and
      // the loops below require the other samples to match it.
      const float first = image.value(boxes[i].min.x, boxes[i].min.y, 0);
      if (first != 0.0f && first != bucketValue(i)) {
        return ::testing::AssertionFailure() << "bucket " << i << " holds " << first;
      }
      for (int y = boxes[i].min.y; y <= boxes[i].max.y; ++y) {
        for (int x = boxes[i].min.x; x <= boxes[i].max.x; ++x) {
          for (std::size_t c = 0; c < channels.size(); ++c) {
            if (image.value(x, y, c) != first) {
              return ::testing::AssertionFailure() << "bucket " << i << " is partly written";
            }
          }
        }
      }
      complete += first != 0.0f;
    }
    // Pixels and count must come from the same moment. A snapshot holding 10 finished buckets but
    // counting 11 calls fails here.
    if (complete != image.writeRegionCalls) {
      return ::testing::AssertionFailure()
             << complete << " buckets written but " << image.writeRegionCalls << " calls counted";
    }
    return ::testing::AssertionSuccess();
  };

  std::atomic<bool> done{false};
  // The writers start once the reader is taking snapshots: on a machine of few cores the
  // writes could otherwise all be over before the reader first runs.
  std::atomic<bool> reading{false};
  ::testing::AssertionResult readerResult = ::testing::AssertionSuccess();
  std::thread reader([&] {
    do {
      // The receiver was made before this thread started, so the handle already has an image on
      // the first pass.
      auto image = MemoryDisplayDriver::image("threads");
      ::testing::AssertionResult result = checkSnapshot(*image);
      // Set before the result is looked at. If a failed first check returned without setting it,
      // the writers would spin forever and the joins would hang.
      reading = true;
      if (!result) {
        // A plain variable is enough, as the main thread reads it after joining this one.
        readerResult = result;
        return;
      }
    } while (!done.load());
  });
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < threadCount; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      while (!reading.load()) std::this_thread::yield();
      // Striding by the thread count splits the buckets without overlap: thread 0 takes 0, 6, 12
      // and thread 1 takes 1, 7, 13.
      for (std::size_t i = t; i < boxes.size(); i += threadCount) {
        const std::size_t count =
            std::size_t((boxes[i].max.x - boxes[i].min.x + 1) * (boxes[i].max.y - boxes[i].min.y + 1)) *
            channels.size();
        const std::vector<float> data(count, bucketValue(i));
        driver->writeRegion(boxes[i], data.data(), data.size());
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  // Raised once the writers have finished, so a reader that finds no error keeps taking snapshots
  // for as long as they write.
  done = true;
  reader.join();
  EXPECT_TRUE(readerResult);

  auto final = MemoryDisplayDriver::image("threads");
  EXPECT_TRUE(checkSnapshot(*final));
  // Increments lost between threads would leave this count short.
  EXPECT_EQ(final->writeRegionCalls, boxes.size());
}

}  // namespace
