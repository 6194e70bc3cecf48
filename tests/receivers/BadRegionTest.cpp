// Both receivers refuse a region outside their data window or with the wrong
// number of values, and keep the image they had.

#include <ImfInputFile.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ImfFrameBuffer.h>
#include <ImfHeader.h>

#include "ExrTestSupport.h"
#include "ReceiverTestSupport.h"
#include "WZCoreImage/MemoryDisplayDriver.h"

namespace {

using namespace ReceiverTest;
using ::testing::HasSubstr;
using WZCoreImage::DisplayDriver;
using WZCoreImage::DisplayDriverPtr;
using WZCoreImage::MemoryDisplayDriver;

// Both corners are inclusive: 27 - (-4) + 1 = 32 pixels wide and 21 - 2 + 1 = 20 high, 640 in all.
// The origin is off zero, so code that forgets to subtract the window's minimum puts pixels in the
// wrong place.
const Imath::Box2i kData(Imath::V2i(-4, 2), Imath::V2i(27, 21));
// Three values per pixel, so the full window takes 640 * 3 = 1920.
const std::vector<std::string> kChannels = {"R", "G", "B"};

struct BadRegionCase {
  const char* name;
  Imath::Box2i box;
  // Values given relative to what the box needs.
  long countDelta;
  // Passes a null pointer together with the count that `countDelta` gives.
  bool nullData;
  // A piece of the exception's text, which tells one reason for refusal from another.
  const char* messagePart;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the struct's raw
// bytes.
void PrintTo(const BadRegionCase& c, std::ostream* out) { *out << c.name; }

// The image written before the bad call; a bad call must not change it.
std::vector<float> wholeImage() { return patternRegion(kData, kChannels.size()); }

class BadRegion : public ::testing::TestWithParam<std::tuple<BadRegionCase, std::string>> {
 protected:
  // Images of the memory receiver are kept statically and would outlive the test, so they are
  // dropped here.
  void TearDown() override { MemoryDisplayDriver::clear(); }

  // Makes the refused call and expects a WZCore::Exception with the case's text. An exception of
  // another type isn't caught and fails the test.
  void callBad(DisplayDriver& driver) {
    const BadRegionCase& c = std::get<0>(GetParam());
    const Imath::Box2i& box = c.box;
    std::size_t needed = 0;
    // An inverted box keeps `needed` at 0. Without this check a negative extent would turn into a
    // huge unsigned number.
    if (!box.isEmpty()) {
      needed =
          std::size_t(box.max.x - box.min.x + 1) * std::size_t(box.max.y - box.min.y + 1) * kChannels.size();
    }
    // Values that differ from the pattern everywhere, so any stray write shows.
    std::vector<float> junk(needed + 64, -1000.0f);
    // Box (0,2)-(7,9) needs 8 * 8 * 3 = 192 values, so deltas of -1, 3 and -3 give 191, 195 and
    // 189. The 64 spare floats in `junk` keep the larger counts inside the buffer.
    const std::size_t count = std::size_t(long(needed) + c.countDelta);
    try {
      driver.writeRegion(box, c.nullData ? nullptr : junk.data(), count);
      ADD_FAILURE() << "writeRegion accepted the region";
    } catch (const WZCore::Exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.messagePart));
    }
  }
};

TEST_P(BadRegion, IsRefusedAndChangesNothing) {
  const std::string& type = std::get<1>(GetParam());
  ScratchFolder folder;
  const std::string path = folder.file("image.exr");
  const Parameters parameters =
      type == "exr" ? Parameters{{"fileName", text(path)}} : Parameters{{"handle", text("bad-region")}};
  DisplayDriverPtr driver = DisplayDriver::create(type, kData, kData, kChannels, makeParameters(parameters));
  const std::vector<float> image = wholeImage();
  driver->writeRegion(kData, image.data(), image.size());

  callBad(*driver);

  // Still usable: a good region after the bad one is taken.
  const Imath::Box2i corner(kData.min, kData.min + Imath::V2i(1, 1));
  // Two by two pixels at the window's minimum. They get the values they already had, because the
  // pattern follows the pixel's position, so the image as a whole must still equal `image` at the
  // end.
  const std::vector<float> again = patternRegion(corner, kChannels.size());
  driver->writeRegion(corner, again.data(), again.size());
  // The image is finished before it is read back, since the EXR branch opens the file anew.
  driver->closeImage();

  std::vector<float> stored;
  if (type == "exr") {
    ExrTest::ReadingOnThisThread onThisThread;
    Imf::InputFile file(path.c_str());
    const std::size_t width = std::size_t(kData.max.x - kData.min.x + 1);
    stored.assign(image.size(), 0.0f);
    Imf::FrameBuffer frameBuffer;
    for (std::size_t c = 0; c < kChannels.size(); ++c) {
      // Make offsets the base pointer so that kData.min lands on the first value of `stored`. The
      // strides are 3 * 4 = 12 bytes per pixel and 32 * 12 = 384 per row, the interleaved order of
      // `image`.
      frameBuffer.insert(kChannels[c], Imf::Slice::Make(Imf::FLOAT, stored.data() + c, kData,
                                                        kChannels.size() * sizeof(float),
                                                        width * kChannels.size() * sizeof(float)));
    }
    file.setFrameBuffer(frameBuffer);
    file.readPixels(kData.min.y, kData.max.y);
  } else {
    auto snapshot = MemoryDisplayDriver::image("bad-region");
    ASSERT_TRUE(snapshot);
    // The full image and the corner; the refused call must not be counted.
    EXPECT_EQ(snapshot->writeRegionCalls, 2u);
    stored = snapshot->pixels;
  }
  EXPECT_EQ(stored, image);
}

// The first four boxes each cross one edge by a single pixel, for example x = -5 against a minimum
// of -4, to catch checks that are off by one. The cases with a wrong count or no data use a box
// that lies inside the window, so only the values can be the reason for refusal.
const BadRegionCase kBadRegions[] = {
    {"LeftOfWindow", Imath::Box2i({-5, 2}, {3, 9}), 0, false, "not inside"},
    {"RightOfWindow", Imath::Box2i({20, 2}, {28, 9}), 0, false, "not inside"},
    {"AboveWindow", Imath::Box2i({0, 1}, {7, 8}), 0, false, "not inside"},
    {"BelowWindow", Imath::Box2i({0, 15}, {7, 22}), 0, false, "not inside"},
    {"FarAway", Imath::Box2i({1000, 1000}, {1003, 1003}), 0, false, "not inside"},
    {"AroundWindow", Imath::Box2i({-10, -10}, {40, 40}), 0, false, "not inside"},
    {"InvertedWithValues", Imath::Box2i({5, 5}, {4, 5}), 3, false, "empty region"},
    {"TooFewValues", Imath::Box2i({0, 2}, {7, 9}), -1, false, "needs"},
    {"TooManyValues", Imath::Box2i({0, 2}, {7, 9}), 3, false, "needs"},
    {"OnePixelShort", Imath::Box2i({0, 2}, {7, 9}), -3, false, "needs"},
    {"NoData", Imath::Box2i({0, 2}, {7, 9}), 0, true, "no data"},
};

// Eleven cases times two receiver types give 22 tests.
INSTANTIATE_TEST_SUITE_P(Cases, BadRegion,
                         ::testing::Combine(::testing::ValuesIn(kBadRegions),
                                            ::testing::Values("exr", "memory")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

// A bucket of no width or height reaches a receiver as an empty region with
// no values; that is no error and stores nothing.
class EmptyRegion : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override { MemoryDisplayDriver::clear(); }
};

TEST_P(EmptyRegion, WithNoValuesIsTakenAndStoresNothing) {
  const std::string& type = GetParam();
  ScratchFolder folder;
  const Parameters parameters = type == "exr" ? Parameters{{"fileName", text(folder.file("image.exr"))}}
                                              : Parameters{{"handle", text("empty-region")}};
  DisplayDriverPtr driver = DisplayDriver::create(type, kData, kData, kChannels, makeParameters(parameters));
  const std::vector<float> image = wholeImage();
  driver->writeRegion(kData, image.data(), image.size());

  const float junk[4] = {-1000.0f, -1000.0f, -1000.0f, -1000.0f};
  // One box without width, one without height and one with neither.
  for (const Imath::Box2i& box :
       {Imath::Box2i({5, 5}, {4, 5}), Imath::Box2i({5, 5}, {5, 4}), Imath::Box2i({-4, 2}, {-5, 1})}) {
    SCOPED_TRACE(::testing::Message() << "box " << box.min << " - " << box.max);
    EXPECT_NO_THROW(driver->writeRegion(box, junk, 0));
    // Null is accepted here because no values are needed; the NoData case shows the refusal when a
    // region does need them.
    EXPECT_NO_THROW(driver->writeRegion(box, nullptr, 0));
  }
  // Only the memory receiver can be inspected while it is open. For EXR the test asks no more than
  // that the image still closes without an error.
  if (type == "memory") {
    auto snapshot = MemoryDisplayDriver::image("empty-region");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->pixels, image);
  }
  EXPECT_NO_THROW(driver->closeImage());
}

INSTANTIATE_TEST_SUITE_P(Types, EmptyRegion, ::testing::Values("exr", "memory"));

}  // namespace
