// The server's protocol clients: packets that keep the stream in step are
// skipped with a warning and the client goes on, broken framing closes it,
// admission limits (per address, in all) evict idle clients or refuse with a
// line the display receiver reports, and a failure while storing drops only
// the client whose packet it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "EncodedPackets.h"
#include "ImagingLibrary.h"
#include "PacketBytes.h"
#include "Server.h"
#include "ServerClients.h"
#include "ServerFixture.h"
#include "WZCoreImage/DisplayDriverRegistry.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using namespace wzdisplaytest;
using Bytes = std::vector<unsigned char>;

namespace {

// One channel "R" of a rectangle, every value `value`.
Bytes update(const std::string& name, int x, int y, int width, int height, float value) {
  std::vector<float> data(static_cast<std::size_t>(width) * height, value);
  P::Buffer b;
  P::appendUpdateImage(b, false, name, "R", x, y, width, height, data.data());
  return b;
}

float valueAt(const wzdisplay::ImagePtr& image, int x, int y) {
  return image->read([&](const wzdisplay::ImagePixels& pixels) {
    return pixels.planes[0][static_cast<std::size_t>(y) * image->width + x];
  });
}

class ProtocolClients : public ServerFixture {
 protected:
  wzdisplay::ServerOptions options() { return loggingOptions(2, std::chrono::milliseconds(2000)); }
};

}  // namespace

TEST_F(ProtocolClients, PacketsThatKeepTheStreamInStepAreSkippedAndTheNextOneIsStored) {
  using B = PacketBytes;
  auto o = options();
  // 1 MiB holds the 4 × 4 images but not the 1024 × 1024 one, whose single channel of floats alone
  // takes 4 MiB.
  o.maxCatalogueBytes = 1u << 20;
  auto& server = start(o);
  // Each packet has its true length in front, so the server can find the start of the next one
  // even when it cannot use what is inside.
  struct Case {
    const char* name;
    Bytes packet;
    const char* warning;  // in the log line that names the client and the packet
  } cases[] = {
      {"rectangle outside the image", update("im", 6, 0, 4, 1, 9.0f),
       "skipped UpdateImage: UpdateImage: rectangle"},
      {"rectangle at a negative position", update("im", -1, 0, 1, 1, 9.0f), "lies outside the image"},
      {"CreateImage with no channels", B(4).u8(0).str("im").i32(2).i32(2).i32(0).bytes(),
       "skipped CreateImage: CreateImage: channel count 0"},
      {"CreateImage with an empty name", B(4).u8(0).str("").i32(2).i32(2).i32(1).str("R").bytes(),
       "image name is empty"},
      {"CreateImage with a channel twice",
       B(4).u8(0).str("im").i32(2).i32(2).i32(2).str("R").str("R").bytes(), "appears twice"},
      {"CreateImage larger than the catalogue", createImage("im", 1024, 1024, {"R"}),
       "exceeds the catalogue's limit"},
      {"OpenImage while opening is off", B(0).u8(1).str("x.exr:R").bytes(), "skipped OpenImage"},
      {"OpenImageV2 while opening is off", B(7).u8(0).str("x.exr").str("").bytes(), "skipped OpenImageV2"},
      {"ReloadImage while opening is off", B(1).u8(0).str("im").bytes(), "skipped ReloadImage"},
      {"name that is not UTF-8", B(2).str("\xff").bytes(), "not valid UTF-8"},
      {"update whose floats are too few",
       B(3).u8(0).str("im").str("R").i32(0).i32(0).i32(2).i32(1).f32(1).bytes(),
       "holds 1 floats where the rectangle needs 2"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    ProtocolClient client(server.protocolPort());
    ASSERT_TRUE(client.send(createImage("im", 4, 4, {"R"})));
    ASSERT_TRUE(client.send(update("im", 0, 0, 4, 4, 1.0f)));
    ASSERT_TRUE(client.send(c.packet));
    // The next packet is stored: the connection is kept and the skip stored nothing wrong.
    ASSERT_TRUE(client.send(update("im", 1, 1, 1, 1, static_cast<float>(round))));
    ASSERT_TRUE(eventually([&] {
      const auto image = server.catalogue().find("im");
      return image && valueAt(image, 1, 1) == static_cast<float>(round);
    }));
    const auto image = server.catalogue().find("im");
    // Some of the skipped CreateImage packets carry the same name with a size of 2 × 2 or 1024 ×
    // 1024; had one been taken, the image would have been replaced.
    EXPECT_EQ(image->width, 4);
    EXPECT_EQ(image->channels, std::vector<std::string>{"R"});
    // Only (1, 1) was written after the fill, so the other pixels still have its 1. The updates
    // with a bad rectangle carry 9, which would show if it had been stored here.
    EXPECT_EQ(valueAt(image, 0, 0), 1.0f);
    EXPECT_EQ(valueAt(image, 3, 0), 1.0f);
    EXPECT_TRUE(logged(c.warning));
    EXPECT_FALSE(client.closedByServer(std::chrono::milliseconds(20)));
  }
  // One warning a packet, each naming the client; no client was dropped.
  std::lock_guard<std::mutex> lock(m_logMutex);
  const std::regex warning(R"(^protocol client 127\.0\.0\.1:\d+: skipped \w+: )");
  EXPECT_EQ(std::count_if(m_log.begin(), m_log.end(),
                          [&](const std::string& line) { return std::regex_search(line, warning); }),
            static_cast<long>(std::size(cases)));
  // The colon stands before a reason, as in the "disconnected: bad packet: " of the next test.
  // Clients that end with their round leave no such line.
  EXPECT_EQ(
      std::count_if(m_log.begin(), m_log.end(),
                    [](const std::string& line) { return line.find("disconnected:") != std::string::npos; }),
      0);
}

TEST_F(ProtocolClients, BrokenFramingClosesTheConnectionAndKeepsWhatCameBefore) {
  auto o = options();
  o.limits.maxPacketBytes = 4 << 20;
  auto& server = start(o);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"length below the header", PacketBytes(2).bytes(4), "shorter than a packet header"},
      {"length zero", PacketBytes(2).bytes(0), "shorter than a packet header"},
      {"unknown type", PacketBytes(9).str("a").bytes(), "unknown packet type 9"},
      {"length beyond the limit", PacketBytes(3).bytes((4 << 20) + 1), "exceeds the limit"},
      {"CreateImage beyond its type's bound", PacketBytes(4).bytes((1 << 20) + 1),
       "CreateImage of 1048577 bytes exceeds"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // Good packets in the same write as the bad one, so that one read holds them all:
    // those before it are stored.
    const std::string name = "before" + std::to_string(round);
    Bytes bytes = createImage(name, 4, 4, {"R"});
    const Bytes drawn = update(name, 0, 0, 4, 4, static_cast<float>(round));
    bytes.insert(bytes.end(), drawn.begin(), drawn.end());
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    ProtocolClient client(server.protocolPort());
    client.send(bytes);
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(logged(c.reason));
    EXPECT_EQ(linesWith("bad packet: "), linesWith("disconnected: bad packet: "));
    ASSERT_TRUE(eventually([&] {
      const auto image = server.catalogue().find(name);
      return image && valueAt(image, 3, 3) == static_cast<float>(round);
    }));
  }
}

TEST_F(ProtocolClients, AnUpdateAsLargeAsTheCatalogueHoldsFitsByDefault) {
  // 2048 × 2048 RGBA floats (64 MiB) into a catalogue of 65 MiB (the image
  // and its bookkeeping): the packet limit follows the catalogue's, so no
  // flag is needed.
  auto o = options();
  o.maxCatalogueBytes = 65u << 20;
  auto& server = start(o);
  const std::vector<std::string> rgba = {"R", "G", "B", "A"};
  std::vector<float> pixels(std::size_t(2048) * 2048 * 4, 0.25f);
  P::Buffer packet;
  P::appendUpdateImageV3Interleaved(packet, false, "big", rgba, 0, 0, 2048, 2048, pixels.data(), 2048 * 4);
  ASSERT_GT(packet.size(), 64u << 20);
  ProtocolClient client(server.protocolPort());
  client.send(createImage("big", 2048, 2048, rgba));
  client.send(packet);
  ASSERT_TRUE(eventually([&] {
    const auto image = server.catalogue().find("big");
    if (!image) return false;
    return image->read([](const wzdisplay::ImagePixels& pixels) { return pixels.revision == 1; });
  }));
  const auto image = server.catalogue().find("big");
  image->read([](const wzdisplay::ImagePixels& pixels) {
    EXPECT_EQ(pixels.planes[3][std::size_t(2048) * 2048 - 1], 0.25f);
  });
}

TEST_F(ProtocolClients, AFailureWhileStoringDropsOnlyThatClient) {
  auto o = options();
  // Stands in for memory running out while a packet is handled. The name picks the packet, so the
  // other client's go through.
  o.beforeStoring = [](const P::Packet& packet) {
    if (packet.name == "boom") throw std::bad_alloc();
  };
  auto& server = start(o);
  ProtocolClient good(server.protocolPort());
  good.send(createImage("good", 4, 4, {"R"}));
  ProtocolClient bad(server.protocolPort());
  bad.send(createImage("boom", 4, 4, {"R"}));
  EXPECT_TRUE(bad.closedByServer());
  EXPECT_TRUE(logged("storing CreateImage failed: out of memory (std::bad_alloc)"));
  good.send(update("good", 0, 0, 4, 4, 3.0f));
  EXPECT_TRUE(eventually([&] {
    const auto image = server.catalogue().find("good");
    return image && valueAt(image, 3, 3) == 3.0f;
  }));
  // The hook threw before the image was made, so nothing of it is left in the catalogue.
  EXPECT_FALSE(server.catalogue().find("boom"));
  EXPECT_FALSE(good.closedByServer(std::chrono::milliseconds(20)));
}

TEST_F(ProtocolClients, AFullServerEvictsItsLongestIdleClientOrRefusesWithTheLimit) {
  auto o = options();
  o.maxClients = 3;
  o.idleBeforeEviction = std::chrono::milliseconds(2000);
  o.clientTimeout = std::chrono::seconds(60);  // the busy client below waits inside its packet
  auto& server = start(o);
  std::vector<std::unique_ptr<ProtocolClient>> idle;
  for (std::size_t i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<ProtocolClient>(server.protocolPort()));
    idle.back()->send(createImage("idle" + std::to_string(i), 1, 1, {"R"}));
    // Each stored before the next connects: they went idle in this order.
    ASSERT_TRUE(eventually([&] { return server.catalogue().list().size() == i + 1; }));
  }
  // None idle long enough yet: the newcomer is refused, and told why.
  {
    ProtocolClient early(server.protocolPort());
    EXPECT_EQ(early.textUntilClosed(),
              "wzdisplay: the server is full: 3 clients already connected (--max-clients)\n");
    EXPECT_TRUE(logged("refused: the server is full: 3 clients already connected (--max-clients)"));
  }
  // A client busy inside a packet is not idle. The start of its next packet goes with a whole
  // one, in one write, so that once the whole one is stored the server has read the start too.
  Bytes busy = createImage("busy", 1, 1, {"R"});
  busy.insert(busy.end(), {200, 0, 0, 0, 2});
  idle[0]->send(busy);
  ASSERT_TRUE(eventually([&] { return server.catalogue().find("busy") != nullptr; }));
  // Newcomers are refused until the others have been idle long enough; then one is let in.
  std::unique_ptr<ProtocolClient> renderer;
  const auto end = deadlineIn(std::chrono::milliseconds(30000));
  while (!renderer && std::chrono::steady_clock::now() < end) {
    auto candidate = std::make_unique<ProtocolClient>(server.protocolPort());
    candidate->send(createImage("renderer", 2, 2, {"R"}));
    bool refused = false;
    ASSERT_TRUE(eventually([&] {
      if (server.catalogue().find("renderer") != nullptr) return true;
      refused = candidate->closedNow();
      return refused;
    }));
    if (!refused) renderer = std::move(candidate);
  }
  ASSERT_TRUE(renderer) << "no newcomer was let in once the clients were idle long enough";
  // The one idle longest of the others went.
  EXPECT_TRUE(idle[1]->closedByServer());
  EXPECT_TRUE(logged("evicted: idle while the server was full"));
  EXPECT_FALSE(idle[0]->closedByServer(std::chrono::milliseconds(20)));
  EXPECT_FALSE(idle[2]->closedByServer(std::chrono::milliseconds(20)));
}

TEST_F(ProtocolClients, ClientsFromOneAddressAreLimited) {
  auto o = options();
  o.maxClientsPerAddress = 2;
  // An hour, so that eviction cannot make room and the third client has to be refused.
  o.idleBeforeEviction = std::chrono::hours(1);
  auto& server = start(o);
  ProtocolClient first(server.protocolPort(), "127.0.0.1");
  ProtocolClient second(server.protocolPort(), "127.0.0.1");
  ASSERT_TRUE(logged("connected"));
  // Both must be counted before the third connects. The space in front keeps "disconnected" out; a
  // refusal would match, since its text says "already connected", so the count of 2 holds only up
  // to here.
  ASSERT_TRUE(eventually([&] { return linesWith(" connected") == 2; }));
  ProtocolClient third(server.protocolPort(), "127.0.0.1");
  EXPECT_EQ(third.textUntilClosed(),
            "wzdisplay: the server is full: 2 clients from 127.0.0.1 already connected "
            "(--max-clients-per-address)\n");
  EXPECT_TRUE(logged("clients from 127.0.0.1 already connected (--max-clients-per-address)"));
  // Another address is counted apart.
  ProtocolClient other(server.protocolPort(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other.send(createImage("other", 1, 1, {"R"})));
  EXPECT_TRUE(eventually([&] { return server.catalogue().find("other") != nullptr; }));
  // Once one has gone, the address may connect again.
  first.close();
  // The server has to notice the close first; until then the address still has two clients and the
  // next one would be refused.
  ASSERT_TRUE(logged("disconnected"));
  ProtocolClient again(server.protocolPort(), "127.0.0.1");
  ASSERT_TRUE(again.send(createImage("again", 1, 1, {"R"})));
  EXPECT_TRUE(eventually([&] { return server.catalogue().find("again") != nullptr; }));
}

TEST_F(ProtocolClients, TheDisplayReceiverReportsTheRefusalText) {
  auto o = options();
  o.maxClients = 1;
  o.idleBeforeEviction = std::chrono::hours(1);
  auto& server = start(o);
  ProtocolClient holder(server.protocolPort());
  // The only place must be taken before the driver connects, or the driver might get it and the
  // holder be refused.
  ASSERT_TRUE(eventually([&] { return linesWith(" connected") == 1; }));

  // Imath boxes include their upper corner, so this is 8 × 8 pixels, the 64 floats of the
  // one-channel bucket.
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(7, 7));
  WZCore::CompoundDataPtr parameters(new WZCore::CompoundData);
  parameters->writable()["displayPort"] = new WZCore::IntData(server.protocolPort());
  auto driver = WZCoreImage::DisplayDriver::create("display", window, window, {"R"}, parameters);
  const std::vector<float> bucket(64, 1.0f);
  std::string message;
  // The refusal may arrive while the driver is already in use, so a first write can go through; it
  // writes again until one throws. The result is not looked at, as an empty message fails the
  // check that follows.
  eventually([&] {
    try {
      driver->writeRegion(window, bucket.data(), bucket.size());
    } catch (const std::exception& e) {
      message = e.what();
      return true;
    }
    return false;
  });
  // The server's line without its leading "wzdisplay: ", behind words of the receiver's own.
  EXPECT_NE(message.find("the display server refused the connection: the server is full: 1 clients already "
                         "connected (--max-clients)"),
            std::string::npos)
      << message;
  EXPECT_FALSE(driver->acceptsRedraws());
}

TEST_F(ProtocolClients, AnIdleClientIsKeptPastTheTimeoutWhileThereIsRoomAndEvictedWhenTheServerIsFull) {
  struct Case {
    const char* what;
    bool drewFirst;  // a whole image before it went quiet
  };
  const Case cases[] = {
      {"a renderer that connects before it has parsed its scene", false},
      {"a renderer between two renders", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = loggingOptions(2, std::chrono::milliseconds(200));
    o.maxClients = 2;
    o.idleBeforeEviction = std::chrono::milliseconds(100);
    auto& server = start(o);
    ProtocolClient idle(server.protocolPort());
    if (c.drewFirst) {
      ASSERT_TRUE(idle.send(createImage("first", 2, 2, {"R"})));
      ASSERT_TRUE(eventually([&] { return server.catalogue().find("first") != nullptr; }));
    }
    // A client stalled inside a packet, connected after it, is dropped at the timeout: by then
    // the idle one has been quiet for longer than that.
    {
      ProtocolClient stalled(server.protocolPort());
      ASSERT_TRUE(stalled.send(Bytes{200, 0, 0}));
      EXPECT_TRUE(stalled.closedByServer());
      EXPECT_TRUE(logged("disconnected: timed out inside a packet"));
    }
    EXPECT_FALSE(idle.closedByServer(std::chrono::milliseconds(50)));
    EXPECT_EQ(linesWith("evicted"), 0u);

    // Full with a renderer beside it: a newcomer takes the place of the one idle longest.
    ProtocolClient renderer(server.protocolPort());
    ASSERT_TRUE(renderer.send(createImage("renderer", 4, 2, {"R"})));
    ASSERT_TRUE(renderer.send(update("renderer", 1, 0, 3, 2, 0.375f)));
    ASSERT_TRUE(eventually([&] {
      const auto image = server.catalogue().find("renderer");
      return image && valueAt(image, 3, 1) == 0.375f;
    }));
    EXPECT_EQ(valueAt(server.catalogue().find("renderer"), 0, 0), 0.0f);
    ProtocolClient newcomer(server.protocolPort());
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_TRUE(logged("disconnected: evicted: idle while the server was full"));
    ASSERT_TRUE(newcomer.send(createImage("newcomer", 1, 1, {"R"})));
    EXPECT_TRUE(eventually([&] { return server.catalogue().find("newcomer") != nullptr; }));
    EXPECT_FALSE(renderer.closedByServer(std::chrono::milliseconds(20)));
    m_server->stop();
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_log.clear();
  }
}
