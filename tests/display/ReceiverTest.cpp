// The "display" receiver against a fake display server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "CapturingHandler.h"
#include "FakeDisplay.h"
#include "ImagingLibrary.h"
#include "ServerClients.h"
#include "WZCoreImage/DisplayLinkDriver.h"

namespace P = WZCoreImage::DisplayProtocol;
using wzdisplaytest::FakeDisplay;

namespace {

using CapturingHandler = testsupport::CapturingHandler;

// Sets nothing but the port, so the host and the other settings keep their defaults unless a test
// adds them to the same map.
WZCore::CompoundDataPtr parametersFor(std::uint16_t port) {
  WZCore::CompoundDataPtr parameters(new WZCore::CompoundData);
  parameters->writable()["displayPort"] = new WZCore::IntData(port);
  return parameters;
}

// Goes through the factory by the name "display", so the tests exercise the registered driver and
// hold it through the base interface.
WZCoreImage::DisplayDriverPtr makeDisplay(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                                          const std::vector<std::string>& channels,
                                          const WZCore::CompoundDataPtr& parameters) {
  return WZCoreImage::DisplayDriver::create("display", displayWindow, dataWindow, channels, parameters);
}

// A value that tells pixel and channel apart.
float sample(int x, int y, std::size_t c) {
  // For pixel 12,22 and channel 1 this gives 12022.25. At the image sizes used here the results
  // stay below 2^22, where a float still represents quarters exactly, so the tests can compare
  // with plain equality.
  return static_cast<float>(x) * 1000.0f + static_cast<float>(y) + 0.25f * c;
}

// Builds values in the order writeRegion takes them: row by row, pixel by pixel, with a pixel's
// channels side by side. The box's maximum is inclusive, so 4,3 to 7,5 is 4 × 3 pixels.
std::vector<float> bucket(const Imath::Box2i& box, std::size_t channels) {
  std::vector<float> data;
  for (int y = box.min.y; y <= box.max.y; ++y) {
    for (int x = box.min.x; x <= box.max.x; ++x) {
      for (std::size_t c = 0; c < channels; ++c) data.push_back(sample(x, y, c));
    }
  }
  return data;
}

// The float count has to match box and channels exactly, so the channel number is asked of the
// driver instead of being repeated by each test.
void write(WZCoreImage::DisplayDriver& driver, const Imath::Box2i& box) {
  const auto data = bucket(box, driver.channelNames().size());
  driver.writeRegion(box, data.data(), data.size());
}

// Every value of an update packet, checked against sample() at the pixel the
// packet places it, given where the display window starts.
void expectSamples(const P::Packet& packet, const Imath::V2i& windowOrigin) {
  const std::size_t n = packet.channels.size();
  for (std::size_t c = 0; c < n; ++c) {
    // The driver is expected to send interleaved floats: channel c starts at float c, and the next
    // pixel follows n floats later.
    ASSERT_EQ(packet.offsets[c], static_cast<std::int64_t>(c));
    ASSERT_EQ(packet.strides[c], static_cast<std::int64_t>(n));
  }
  for (int row = 0; row < packet.height; ++row) {
    for (int col = 0; col < packet.width; ++col) {
      const std::size_t p = static_cast<std::size_t>(row) * packet.width + col;
      for (std::size_t c = 0; c < n; ++c) {
        // Packet positions count from the corner of the display window. Adding the origin leads
        // back to the coordinates sample() was called with: x 2 in a window starting at 10 is
        // column 12.
        ASSERT_EQ(packet.value(c, p),
                  sample(packet.x + col + windowOrigin.x, packet.y + row + windowOrigin.y, c))
            << "pixel " << col << "," << row << " channel " << c;
      }
    }
  }
}

}  // namespace

TEST(DisplayReceiver, SendsCreateImageThenOneUpdatePerRegion) {
  FakeDisplay display;
  // Box maxima are inclusive, so this window is 8 × 6 pixels and not 7 × 5.
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(7, 5));
  const std::vector<std::string> channels = {"R", "G", "B", "A", "diffuse.R"};
  auto parameters = parametersFor(display.port());
  parameters->writable()["imageName"] = new WZCore::StringData("beauty");
  auto driver = makeDisplay(window, window, channels, parameters);
  EXPECT_EQ(driver->typeName(), "display");
  EXPECT_TRUE(driver->acceptsRedraws());
  write(*driver, Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3, 2)));
  write(*driver, Imath::Box2i(Imath::V2i(4, 3), Imath::V2i(7, 5)));
  // The image is closed before the packets are looked at, because the count below must include
  // both regions.
  driver->closeImage();

  const auto packets = display.packets();
  // One CreateImage and two updates. Closing the image therefore adds no packet of its own.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].type, P::PacketType::CreateImage);
  EXPECT_EQ(packets[0].name, "beauty");
  EXPECT_EQ(packets[0].width, 8);
  EXPECT_EQ(packets[0].height, 6);
  EXPECT_EQ(packets[0].channels, channels);
  struct Expected {
    int x, y, width, height;
  } expected[] = {{0, 0, 4, 3}, {4, 3, 4, 3}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& update = packets[1 + i];
    EXPECT_EQ(update.type, P::PacketType::UpdateImageV3);
    EXPECT_EQ(update.name, "beauty");
    EXPECT_EQ(update.channels, channels);
    EXPECT_EQ(update.x, expected[i].x);
    EXPECT_EQ(update.y, expected[i].y);
    EXPECT_EQ(update.width, expected[i].width);
    EXPECT_EQ(update.height, expected[i].height);
    expectSamples(update, Imath::V2i(0, 0));
  }
}

TEST(DisplayReceiver, MovesRegionsIntoTheDisplayWindowAndClipsThem) {
  FakeDisplay display;
  // The display window is 10 × 8 pixels, and the data window reaches 5 pixels beyond it on each
  // side, so regions can overlap any edge or miss it altogether.
  const Imath::Box2i displayWindow(Imath::V2i(10, 20), Imath::V2i(19, 27));
  const Imath::Box2i dataWindow(Imath::V2i(5, 15), Imath::V2i(24, 32));
  auto driver = makeDisplay(displayWindow, dataWindow, {"R", "G"}, parametersFor(display.port()));
  // `box` is in image coordinates and the rest relative to the display window. The box from 5,15
  // to 12,21 is cut to 10,20 to 12,21, which is sent as 3 × 2 pixels at 0,0.
  struct Case {
    Imath::Box2i box;
    bool sent;
    int x, y, width, height;  // in display-window coordinates
  } cases[] = {
      {{{12, 22}, {15, 25}}, true, 2, 2, 4, 4},   // inside
      {{{5, 15}, {12, 21}}, true, 0, 0, 3, 2},    // over the top left corner
      {{{18, 26}, {24, 32}}, true, 8, 6, 2, 2},   // over the bottom right corner
      {{{5, 15}, {24, 32}}, true, 0, 0, 10, 8},   // the whole data window
      {{{5, 15}, {9, 32}}, false, 0, 0, 0, 0},    // left of the window
      {{{20, 20}, {24, 27}}, false, 0, 0, 0, 0},  // right of it
      {{{10, 28}, {19, 32}}, false, 0, 0, 0, 0},  // below it
  };
  for (const auto& c : cases) write(*driver, c.box);
  driver->closeImage();

  const auto packets = display.packets();
  ASSERT_GE(packets.size(), 1u);
  EXPECT_EQ(packets[0].width, 10);
  EXPECT_EQ(packets[0].height, 8);
  // Index 0 is the CreateImage. `next` advances only for regions that should have been sent, so
  // one sent by mistake shifts the comparison or is left over at the end.
  std::size_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.box.min << " " << c.box.max);
    if (!c.sent) continue;
    ASSERT_LT(next, packets.size());
    const auto& update = packets[next++];
    EXPECT_EQ(update.x, c.x);
    EXPECT_EQ(update.y, c.y);
    EXPECT_EQ(update.width, c.width);
    EXPECT_EQ(update.height, c.height);
    // Checks the floats as well as the rectangle. Clipping at the left or top has to skip source
    // pixels too, or the values would belong to other columns or rows.
    expectSamples(update, displayWindow.min);
  }
  EXPECT_EQ(next, packets.size()) << "regions outside the display window were sent";
}

TEST(DisplayReceiver, SplitsLargeRegionsIntoBandsThatCoverThemExactly) {
  FakeDisplay display;
  // 1024 × 1024 × 5 floats are 20 MiB, more than one packet may carry.
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(1023, 1023));
  auto driver = makeDisplay(window, window, {"R", "G", "B", "A", "Z"}, parametersFor(display.port()));
  write(*driver, window);
  driver->closeImage();
  const auto packets = display.packets();
  // CreateImage and at least two bands, which proves that the region really was split.
  ASSERT_GT(packets.size(), 2u);
  int nextRow = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].x, 0);
    EXPECT_EQ(packets[i].width, 1024);
    // Each band must start on the row where the previous one ended. Together with the full width
    // and the final total of 1024 this rules out gaps, overlaps and bands out of order.
    EXPECT_EQ(packets[i].y, nextRow);
    nextRow += packets[i].height;
    expectSamples(packets[i], Imath::V2i(0, 0));
  }
  EXPECT_EQ(nextRow, 1024);
}

TEST(DisplayReceiver, RefusedConnectionFailsCreationNamingTheAddress) {
  // Nothing listens on this port, so the connection is refused and creation itself has to fail,
  // not the first region.
  const std::uint16_t port = wzdisplaytest::unusedPort();
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(3, 3));
  try {
    makeDisplay(window, window, {"R"}, parametersFor(port));
    FAIL() << "creation succeeded without a server";
  } catch (const WZCore::Exception& e) {
    const std::string what = e.what();
    // The message must give host and port, so that a user can see which server was tried. The host
    // is the default, as parametersFor sets none.
    EXPECT_NE(what.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos) << what;
    EXPECT_NE(what.find("wzdisplay must be running there"), std::string::npos) << what;
  }
}

TEST(DisplayReceiver, ReadsItsParameters) {
  FakeDisplay display;
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(3, 3));
  // Each case starts from working parameters and spoils or replaces one entry. The text 4294981454
  // is 2^32 + 14158, so a conversion that wrapped to 32 bits would quietly yield a valid port. The
  // null host is an entry that exists without a value, which must be refused and not taken for a
  // missing one.
  struct Case {
    const char* name;
    std::function<void(WZCore::CompoundDataMap&)> set;
    const char* error;  // nullptr: creation succeeds
  } cases[] = {
      {"port as text",
       [&](auto& m) { m["displayPort"] = new WZCore::StringData(std::to_string(display.port())); }, nullptr},
      {"port text that is no number", [](auto& m) { m["displayPort"] = new WZCore::StringData("14158x"); },
       "not a whole number"},
      {"port out of range", [](auto& m) { m["displayPort"] = new WZCore::IntData(70000); },
       "not a port number"},
      {"host of the wrong type", [](auto& m) { m["displayHost"] = new WZCore::IntData(1); },
       "must be text, not an integer"},
      {"redraws of the wrong type", [](auto& m) { m["acceptsRedraws"] = new WZCore::StringData("yes"); },
       "must be true or false, not text"},
      {"null host", [](auto& m) { m["displayHost"] = nullptr; }, "must be text, not nothing"},
      {"port text beyond an int", [](auto& m) { m["displayPort"] = new WZCore::StringData("4294981454"); },
       "not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's bad entry does not carry over into the next.
    auto parameters = parametersFor(display.port());
    c.set(parameters->writable());
    if (c.error) {
      try {
        makeDisplay(window, window, {"R"}, parameters);
        ADD_FAILURE() << "created";
      } catch (const WZCore::Exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    } else {
      auto driver = makeDisplay(window, window, {"R"}, parameters);
      driver->closeImage();
    }
  }
  const auto packets = display.packets();
  // Only the case with the port given as text may have got as far as creating an image. Bad
  // parameters must be refused before anything is sent.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].type, P::PacketType::CreateImage);
}

TEST(DisplayReceiver, DefaultNamesAreUniqueAndRedrawsCanBeTurnedOff) {
  // Each driver gets a display of its own, so the first packet of each can be read without sorting
  // out whose it is.
  FakeDisplay first, second;
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(1, 1));
  auto a = makeDisplay(window, window, {"R"}, parametersFor(first.port()));
  auto parameters = parametersFor(second.port());
  parameters->writable()["acceptsRedraws"] = new WZCore::BoolData(false);
  auto b = makeDisplay(window, window, {"R"}, parameters);
  EXPECT_TRUE(a->acceptsRedraws());
  EXPECT_FALSE(b->acceptsRedraws());
  a->closeImage();
  b->closeImage();
  const auto nameA = first.packets().at(0).name;
  const auto nameB = second.packets().at(0).name;
  EXPECT_NE(nameA, nameB);
  // A default name contains the process id between dashes, which keeps apart images sent by
  // different processes. Within one process the rest of the name must differ, as the comparison
  // above requires.
  EXPECT_NE(nameA.find("-" + std::to_string(getpid()) + "-"), std::string::npos) << nameA;
}

// Once the display drops the connection the receiver takes no more redraws,
// so that the next render makes a new one that connects again; the loss is
// reported exactly once, by a region or else by the close, and closing after
// it neither throws again nor waits for the dead display.
TEST(DisplayReceiver, LostConnectionEndsRedrawsAndIsReportedOnce) {
  // The loss can surface in two ways: writeRegion throws, or acceptsRedraws() turns false when
  // asked. The second way must not use up the report, which a later region or the close still has
  // to make.
  enum class SeenBy { Region, Asking };
  struct Case {
    const char* name;
    FakeDisplay::Mode mode;
    SeenBy seenBy;
    int regionsAfter;
  } cases[] = {
      {"reset, seen by a region", FakeDisplay::Mode::CloseAfterCreate, SeenBy::Region, 20},
      {"closed in order, seen by a region", FakeDisplay::Mode::EndAfterCreate, SeenBy::Region, 20},
      {"closed in order, seen when asked, regions after", FakeDisplay::Mode::EndAfterCreate, SeenBy::Asking,
       20},
      {"reset, seen when asked, nothing after", FakeDisplay::Mode::CloseAfterCreate, SeenBy::Asking, 0},
  };
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(63, 63));
  const Imath::Box2i box(Imath::V2i(0, 0), Imath::V2i(15, 15));
  // 16 × 16 pixels of 3 channels, prepared once because the same region is written over and over.
  const auto data = bucket(box, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisplay display(c.mode);
    auto driver = makeDisplay(window, window, {"R", "G", "B"}, parametersFor(display.port()));
    ASSERT_EQ(display.packets().size(), 1u);  // returns once the fake has dropped the connection
    int reports = 0;
    std::string message;
    // Counts exceptions instead of letting them end the test, since the number of reports is what
    // is being checked.
    const auto write = [&] {
      try {
        driver->writeRegion(box, data.data(), data.size());
      } catch (const WZCore::Exception& e) {
        ++reports;
        message = e.what();
      }
    };
    if (c.seenBy == SeenBy::Region) {
      // A send can still succeed locally after the peer has gone, so the first region after the
      // drop need not fail. Regions are written until one of them reports the loss.
      ASSERT_TRUE(wzdisplaytest::eventually([&] {
        write();
        return reports > 0;
      })) << "no region saw the loss";
    } else {
      ASSERT_TRUE(wzdisplaytest::eventually([&] { return !driver->acceptsRedraws(); }));
      // Asking has revealed the loss but must not have thrown or counted as its report.
      EXPECT_EQ(reports, 0);
    }
    // Where a region has already reported the loss, these must all pass silently. Where it was
    // only noticed by asking, one of them has to report it and the others stay silent. With no
    // regions after, the report falls to closeImage.
    for (int i = 0; i < c.regionsAfter; ++i) write();
    EXPECT_FALSE(driver->acceptsRedraws());

    // Closing runs on another thread so that the time it takes can be bounded. Its error comes
    // back as text, and an empty string means that it returned normally.
    auto closing = std::async(std::launch::async, [&] {
      try {
        driver->closeImage();
      } catch (const WZCore::Exception& e) {
        return std::string(e.what());
      }
      return std::string();
    });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "closeImage waits on a lost connection";
    const std::string closeError = closing.get();
    // An error from closing is added to the same count, so a loss reported both by a region and by
    // the close would give 2.
    if (!closeError.empty()) {
      ++reports;
      message = closeError;
    }
    EXPECT_EQ(reports, 1);
    EXPECT_NE(message.find("lost the connection to 127.0.0.1:" + std::to_string(display.port())),
              std::string::npos)
        << message;
    EXPECT_FALSE(driver->acceptsRedraws());
  }
}

TEST(DisplayReceiver, WrongFloatCountIsRefused) {
  FakeDisplay display;
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(3, 3));
  auto driver = makeDisplay(window, window, {"R", "G"}, parametersFor(display.port()));
  // Two by two pixels with two channels need 8 floats, and this offers 7.
  std::vector<float> data(2 * 2 * 2 - 1);
  EXPECT_THROW(
      driver->writeRegion(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(1, 1)), data.data(), data.size()),
      WZCore::Exception);
  // The refused region must leave the driver in a state in which it can still be closed without an
  // exception.
  driver->closeImage();
}

// A bucket of no width or height comes with no values: nothing is sent and it
// is no error; values for an empty region are.
TEST(DisplayReceiver, EmptyRegionsSendNothing) {
  FakeDisplay display;
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(3, 3));
  auto driver = makeDisplay(window, window, {"R", "G"}, parametersFor(display.port()));
  // With inclusive corners the width is 1 - 2 + 1 = 0. The box in the second call has no height in
  // the same way.
  const Imath::Box2i noWidth(Imath::V2i(2, 0), Imath::V2i(1, 3));
  EXPECT_NO_THROW(driver->writeRegion(noWidth, nullptr, 0));
  EXPECT_NO_THROW(driver->writeRegion(Imath::Box2i(Imath::V2i(0, 2), Imath::V2i(3, 1)), nullptr, 0));
  const float value = 1.0f;
  // A region of no pixels expects exactly zero floats, so even one is a mismatch and is refused
  // like any other wrong count.
  EXPECT_THROW(driver->writeRegion(noWidth, &value, 1), WZCore::Exception);
  driver->closeImage();

  const auto packets = display.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].type, P::PacketType::CreateImage);
}

TEST(DisplayReceiver, FullQueueDropsRegionsAfterABoundedWaitAndSaysSo) {
  // Captures the driver's messages, because the number and wording of its warnings are part of
  // what is checked at the end.
  boost::intrusive_ptr<CapturingHandler> handler(new CapturingHandler);
  WZCore::MessageHandler::Scope scope(handler.get());
  // The fake does not read until release() is called, so the queue has to fill however fast the
  // machine is.
  FakeDisplay display(FakeDisplay::Mode::HoldThenRecord);
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(127, 127));
  auto parameters = parametersFor(display.port());
  // One region holds 128 × 128 × 4 floats, or 262144 bytes, so 1 MiB equals the floats of just
  // four regions.
  parameters->writable()["displayQueueBytes"] = new WZCore::IntData(1 << 20);
  // Each region that finds the queue full may wait for this long before it is dropped. One
  // millisecond keeps 200 of them from slowing the test.
  parameters->writable()["displayWaitMilliseconds"] = new WZCore::IntData(1);
  auto driver = makeDisplay(window, window, {"R", "G", "B", "A"}, parameters);
  // droppedRegions() is reached through the concrete driver class, so the pointer from the factory
  // is cast back to it.
  auto* display_ = static_cast<WZCoreImage::DisplayLinkDriver*>(driver.get());
  // 200 regions of 256 KiB: far more than the queue and the socket buffers hold.
  const int regions = 200;
  for (int i = 0; i < regions; ++i) write(*driver, window);
  // Read after the last write and before the display starts reading. No region follows, so the
  // figure is final and can be compared with both the packets and the messages.
  const std::uint64_t dropped = display_->droppedRegions();
  EXPECT_GT(dropped, 0u);
  EXPECT_TRUE(driver->acceptsRedraws()) << "a display that is slow to read was taken for lost";
  display.release();
  driver->closeImage();
  const auto packets = display.packets();
  // Regions that were accepted must all arrive, so whatever is missing from the 200 has to equal
  // the dropped count exactly. The extra 1 is the CreateImage.
  EXPECT_EQ(packets.size(), 1 + regions - dropped);
  for (std::size_t i = 1; i < packets.size(); ++i) expectSamples(packets[i], Imath::V2i(0, 0));
  const auto lines = handler->lines();
  // Many regions are dropped, but the warning may appear only once. The total is given in a
  // separate line, which must agree with the driver's counter.
  const auto mentions = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("does not keep up") != std::string::npos;
  });
  EXPECT_EQ(mentions, 1) << "one warning when dropping starts";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(std::to_string(dropped) + " regions") != std::string::npos;
  }));
}

// Packets are written into a ring the size of the queue. Writers on several threads, with buckets of
// several sizes at the image's edges and rows too long for the ring, through a queue that fills while
// the display holds off and then wraps many times: every region arrives once, whole. A second burst
// after the link went idle (when the ring gives back its pages and starts over) arrives whole too.
TEST(DisplayReceiver, WritersOnManyThreadsThroughAQueueThatWrapsArriveWhole) {
  struct Case {
    const char* name;
    int queueBytes;  // below 256 KiB the ring is heap memory, above it a mapping of its own
    int passes;
  } cases[] = {{"small queue", 20000, 60},
               {"mapped queue", 6 << 20, 200},
               // Filled past the span packets go round while the sender keeps up, then drained
               // from there while new packets go back to the ring's start.
               {"queue beyond the ring's hot span", 24 << 20, 500}};
  // Buckets of 8 × 8 over the left 60 × 37 (the last column 4 wide, the last row 5 tall), and whole
  // rows of 2000 pixels, each a packet larger than the small ring.
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(1999, 36));
  std::vector<Imath::Box2i> boxes;
  for (int y = 0; y < 37; y += 8) {
    for (int x = 0; x < 60; x += 8) {
      boxes.emplace_back(Imath::V2i(x, y), Imath::V2i(std::min(x + 7, 59), std::min(y + 7, 36)));
    }
  }
  for (const int row : {3, 20}) boxes.emplace_back(Imath::V2i(0, row), Imath::V2i(1999, row));
  const std::vector<std::string> channels = {"R", "G", "B"};
  constexpr int writers = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisplay display(FakeDisplay::Mode::HoldThenRecord);
    auto parameters = parametersFor(display.port());
    parameters->writable()["displayQueueBytes"] = new WZCore::IntData(c.queueBytes);
    parameters->writable()["displayWaitMilliseconds"] = new WZCore::IntData(60000);
    auto driver = makeDisplay(window, window, channels, parameters);
    auto* link = static_cast<WZCoreImage::DisplayLinkDriver*>(driver.get());
    // Payload bytes of the regions whose writeRegion has returned.
    std::atomic<std::size_t> written(0);
    const auto burst = [&] {
      std::vector<std::thread> threads;
      for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
          for (int pass = 0; pass < c.passes; ++pass) {
            for (std::size_t i = static_cast<std::size_t>(w); i < boxes.size(); i += writers) {
              write(*driver, boxes[i]);
              const auto& box = boxes[i];
              written += static_cast<std::size_t>(box.max.x - box.min.x + 1) *
                         static_cast<std::size_t>(box.max.y - box.min.y + 1) * channels.size() *
                         sizeof(float);
            }
          }
        });
      }
      return threads;
    };
    std::size_t burstBytes = 0;
    for (const auto& box : boxes) {
      burstBytes += static_cast<std::size_t>(box.max.x - box.min.x + 1) *
                    static_cast<std::size_t>(box.max.y - box.min.y + 1) * channels.size() * sizeof(float);
    }
    burstBytes *= static_cast<std::size_t>(c.passes);
    auto first = burst();
    // The queue fills meanwhile: the display reads nothing until half of it, or the whole burst
    // when that is less, has been queued (writers wait only once the queue is nearly full).
    const std::size_t fill = std::min(static_cast<std::size_t>(c.queueBytes) / 2, burstBytes);
    const bool filled =
        wzdisplaytest::eventually([&] { return written.load() >= fill; }, std::chrono::milliseconds(60000));
    display.release();
    for (auto& t : first) t.join();
    ASSERT_TRUE(filled) << "the writers stopped before " << fill << " bytes were queued";
    // Idle once the display has every packet of the first burst: the ring starts over.
    ASSERT_TRUE(display.waitForPackets(1 + boxes.size() * static_cast<std::size_t>(c.passes),
                                       std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    auto second = burst();
    for (auto& t : second) t.join();
    driver->closeImage();
    EXPECT_EQ(link->droppedRegions(), 0u);

    const auto packets = display.packets();
    ASSERT_EQ(packets.size(), 1 + 2 * boxes.size() * static_cast<std::size_t>(c.passes));
    std::map<std::pair<int, int>, int> seen;  // by corner
    for (std::size_t i = 1; i < packets.size(); ++i) {
      expectSamples(packets[i], Imath::V2i(0, 0));
      ++seen[{packets[i].x, packets[i].y}];
    }
    ASSERT_EQ(seen.size(), boxes.size());
    for (const auto& box : boxes) EXPECT_EQ((seen[{box.min.x, box.min.y}]), 2 * c.passes);
  }
}

// A connection lost while writers on several threads fill the ring: it is reported once in all, the
// writers go on without waiting, and closing returns.
TEST(DisplayReceiver, ALossWhileManyWritersFillTheQueueIsReportedOnce) {
  // Runs once with a connection that is reset and once with one that is closed in order, since a
  // sender can notice the two in different ways.
  for (const auto mode : {FakeDisplay::Mode::CloseAfterCreate, FakeDisplay::Mode::EndAfterCreate}) {
    FakeDisplay display(mode);
    auto parameters = parametersFor(display.port());
    // A packet carries 16 × 16 × 3 floats, or 3072 bytes, so 64 KiB holds about twenty of them and
    // four writers can fill it quickly.
    parameters->writable()["displayQueueBytes"] = new WZCore::IntData(64 << 10);
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(63, 63));
    auto driver = makeDisplay(window, window, {"R", "G", "B"}, parameters);
    const Imath::Box2i box(Imath::V2i(0, 0), Imath::V2i(15, 15));
    const auto data = bucket(box, 3);
    // Atomic because the writers and the closing thread may all add to it.
    std::atomic<int> reports(0);
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&] {
        // The writers do not wait for the loss to show. It may come while some of them are filling
        // the ring and others are waiting for room.
        for (int i = 0; i < 2000; ++i) {
          try {
            driver->writeRegion(box, data.data(), data.size());
          } catch (const WZCore::Exception&) {
            // The exception has to be caught within the thread, as one that left the thread's
            // function would end the whole program.
            ++reports;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    // Closing can be the one to report if no region did, so its exception goes into the same
    // count. It runs apart from the test's thread so that the wait for it can be bounded.
    auto closing = std::async(std::launch::async, [&] {
      try {
        driver->closeImage();
      } catch (const WZCore::Exception&) {
        ++reports;
      }
    });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "closeImage waits on a lost connection";
    // Exactly one of the 8000 writes and the close may throw. Zero would mean that the loss went
    // unnoticed, and more that threads reported it independently.
    EXPECT_EQ(reports.load(), 1);
    EXPECT_FALSE(driver->acceptsRedraws());
  }
}
