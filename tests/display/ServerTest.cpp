// The display server in process on free loopback ports: protocol clients,
// the catalogue, the HTTP and WebSocket interface, and who may connect.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStdIO.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <set>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "EncodedPackets.h"
#include "HttpRouting.h"
#include "PacketBytes.h"
#include "Server.h"
#include "ServerClients.h"
#include "ServerFixture.h"
#include "TileFrame.h"
#include "Tiles.h"
#include "ViewerAssets.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using namespace wzdisplaytest;
using Bytes = std::vector<unsigned char>;

namespace {

// The value encodes column, row, channel index and seed: sample(3, 2, 1, 5) is 2.5 + 300 + 2 +
// 0.125 = 304.625. For the sizes used here each value is a multiple of 1/8 that a float holds
// exactly, so the tests can compare with == instead of a tolerance. Changing the factors means
// checking that again.
float sample(int x, int y, std::size_t c, int seed = 0) {
  return static_cast<float>(seed) * 0.5f + static_cast<float>(x) * 100.0f + static_cast<float>(y) +
         0.125f * static_cast<float>(c);
}

// An interleaved update of a rectangle filled from sample().
Bytes updateV3(const std::string& name, const std::vector<std::string>& channels, int x, int y, int width,
               int height, int seed = 0) {
  // The channel loop is innermost, so the floats of one pixel lie side by side: R G B A R G B A
  // and so on, row after row. The rectangle's own position is added to the loop counters, so each
  // pixel gets the value of its place in the image, not in the bucket.
  std::vector<float> data;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      for (std::size_t c = 0; c < channels.size(); ++c) data.push_back(sample(x + col, y + row, c, seed));
    }
  }
  P::Buffer b;
  // The last argument is the number of floats pushed per row, with no padding: 64 for a 16-pixel
  // bucket of four channels.
  P::appendUpdateImageV3Interleaved(b, false, name, channels, x, y, width, height, data.data(),
                                    static_cast<std::size_t>(width) * channels.size());
  return b;
}

// The same pixels as planes, through the older packet kinds.
Bytes updateV2(const std::string& name, const std::vector<std::string>& channels, int x, int y, int width,
               int height, int seed = 0) {
  // Here the channel loop is outermost: all of one channel's rows come before the next channel
  // starts, which is the order the planar packet takes its data in.
  std::vector<float> data;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) data.push_back(sample(x + col, y + row, c, seed));
    }
  }
  P::Buffer b;
  P::appendUpdateImageV2(b, false, name, channels, x, y, width, height, data.data());
  return b;
}

// One channel per packet, so c is passed beside the name: it must be the channel's index in the
// image, or the values will not match what holdsSamples expects for that plane.
Bytes updateSingle(const std::string& name, const std::string& channel, std::size_t c, int x, int y,
                   int width, int height, int seed = 0) {
  std::vector<float> data;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) data.push_back(sample(x + col, y + row, c, seed));
  }
  P::Buffer b;
  P::appendUpdateImage(b, false, name, channel, x, y, width, height, data.data());
  return b;
}

// Whether every pixel of every channel of the image equals sample(seed).
bool holdsSamples(const wzdisplay::ImagePtr& image, int seed = 0) {
  // A missing image counts as not matching, so tests can poll with the result of find() before the
  // server has handled the create packet.
  if (!image) return false;
  // The whole comparison happens inside one read call, on the pixels that call hands over. Planes
  // are row-major without padding: in a 20-pixel-wide image, pixel (7, 2) is at index 47.
  return image->read([&](const wzdisplay::ImagePixels& pixels) {
    for (std::size_t c = 0; c < image->channels.size(); ++c) {
      for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
          if (pixels.planes[c][static_cast<std::size_t>(y) * image->width + x] != sample(x, y, c, seed))
            return false;
        }
      }
    }
    return true;
  });
}

// Fixture of the tests below: it supplies default options, which a test can copy and alter before
// start(o), and a start() without arguments for tests that need nothing special.
class DisplayServer : public ServerFixture {
 protected:
  wzdisplay::ServerOptions options() { return loggingOptions(4, std::chrono::milliseconds(300)); }
  using ServerFixture::start;
  // Declaring this overload hides the base class's start, so the using-declaration above is needed
  // for both this call and start(o) in the tests to compile.
  wzdisplay::Server& start() { return start(options()); }
};

// The order matters as much as the names: a channel's index here is the c of sample() and the
// index of its plane, so A is planes[3].
const std::vector<std::string> rgba = {"R", "G", "B", "A"};

}  // namespace

TEST_F(DisplayServer, TakesImagesFromSeveralClientsAtOnce) {
  auto& server = start();
  const int clients = 8;
  // Each client thread owns one image and one seed, so a pixel that landed in another client's
  // image would differ from the expected value and fail the check at the end.
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. The
    // references stay valid because the threads are joined before the test leaves this scope.
    threads.emplace_back([&, i] {
      ProtocolClient client(server.protocolPort());
      const std::string name = "image-" + std::to_string(i);
      client.send(createImage(name, 64, 48, rgba));
      // Buckets of 16 × 16 through all three update kinds.
      for (int y = 0; y < 48; y += 16) {
        for (int x = 0; x < 64; x += 16) {
          // The kinds run diagonally over the 4 × 3 buckets, four buckets for each kind. The
          // bucket at x 32, y 16 has (2 + 1) % 3 = 0 and goes out as an interleaved update.
          const int kind = (x / 16 + y / 16) % 3;
          if (kind == 0) {
            client.send(updateV3(name, rgba, x, y, 16, 16, i));
          } else if (kind == 1) {
            client.send(updateV2(name, rgba, x, y, 16, 16, i));
          } else {
            // This kind carries a single channel, so one bucket takes four packets, and the image
            // is right only when all of them have been applied.
            for (std::size_t c = 0; c < rgba.size(); ++c)
              client.send(updateSingle(name, rgba[c], c, x, y, 16, 16, i));
          }
        }
      }
    });
  }
  // After the joins every packet has been handed to a socket, but the server may still be working
  // through them, which is why the checks below poll.
  for (auto& t : threads) t.join();
  for (int i = 0; i < clients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(
        eventually([&] { return holdsSamples(server.catalogue().find("image-" + std::to_string(i)), i); }));
  }
  // Exactly one image per client: the updates must not have created entries of their own.
  EXPECT_EQ(server.catalogue().list().size(), static_cast<std::size_t>(clients));
  EXPECT_TRUE(logged("connected"));
}

TEST_F(DisplayServer, BadClientsAreDroppedWithAReasonAndHarmNoOne) {
  auto& server = start();
  ProtocolClient good(server.protocolPort());
  good.send(createImage("good", 32, 32, rgba));
  // Only the top half is filled for now. The bottom half follows after the bad clients are gone,
  // so the final check needs updates from both before and after them.
  good.send(updateV3("good", rgba, 0, 0, 32, 16));

  // A fixed seed makes the noise the same in every run, so a failure can be repeated.
  std::mt19937 random(7);
  Bytes noise(4096);
  for (auto& b : noise) b = static_cast<unsigned char>(random());
  noise[0] = 200;  // a plausible length, then garbage
  noise[1] = noise[2] = noise[3] = 0;
  // Each case gives the packets to send and the words that must turn up in the log as the reason
  // for the drop.
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    const char* reason;
  } cases[] = {
      {"noise", {noise}, "bad packet"},
      {"oversized length", {PacketBytes(2).str("x").bytes(0x7FFFFFFF)}, "exceeds the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolClient bad(server.protocolPort());
    // The result of send is not checked: the server may close the connection while the client is
    // still writing, and that is no failure here.
    for (const auto& packet : c.packets) bad.send(packet);
    EXPECT_TRUE(bad.closedByServer());
    EXPECT_TRUE(logged(c.reason));
  }
  // The good client's connection and image live on.
  EXPECT_TRUE(good.send(updateV3("good", rgba, 0, 16, 32, 16)));
  // Passes only if the rows sent before the bad clients and those sent after them are both in
  // place.
  EXPECT_TRUE(eventually([&] { return holdsSamples(server.catalogue().find("good")); }));
  EXPECT_FALSE(good.closedByServer(std::chrono::milliseconds(50)));
}

// Four connections stand for the four states a client can be in: idle after a complete packet,
// silent since connecting, and stopped at two different depths inside a packet. Only the last two
// may be closed by the timeout.
TEST_F(DisplayServer, StalledClientsAreDroppedButSilentAndIdleOnesAreNot) {
  auto& server = start();
  ProtocolClient idle(server.protocolPort());
  idle.send(createImage("idle", 4, 4, rgba));
  // A renderer that connects before it has anything to send.
  ProtocolClient silent(server.protocolPort());
  ProtocolClient stalledInHeader(server.protocolPort());
  const Bytes create = createImage("stalled", 4, 4, rgba);
  // Two bytes end inside the four-byte length that starts a packet, so the server does not yet
  // know how much to expect.
  stalledInHeader.send(Bytes(create.begin(), create.begin() + 2));
  ProtocolClient stalledInBody(server.protocolPort());
  // Nine bytes go past the length and stop within the packet's content, so the server is waiting
  // for a known number of bytes.
  stalledInBody.send(Bytes(create.begin(), create.begin() + 9));

  EXPECT_TRUE(stalledInHeader.closedByServer());
  EXPECT_TRUE(stalledInBody.closedByServer());
  EXPECT_TRUE(logged("timed out inside a packet"));
  // A packet cut short must leave no trace: the half-sent create may not produce an image.
  EXPECT_FALSE(server.catalogue().find("stalled"));
  // Far past the timeout, the clients outside a packet may still go on.
  EXPECT_FALSE(silent.closedByServer(std::chrono::milliseconds(900)));
  // A short wait is enough here, since this connection has already sat through the 900 ms spent on
  // the silent one, three times the 300 ms in the options.
  EXPECT_FALSE(idle.closedByServer(std::chrono::milliseconds(100)));
  EXPECT_TRUE(silent.send(createImage("late", 4, 4, rgba)));
  EXPECT_TRUE(idle.send(updateV3("idle", rgba, 0, 0, 4, 4)));
  EXPECT_TRUE(eventually([&] { return holdsSamples(server.catalogue().find("idle")); }));
  // The first packet ever sent on the silent connection is still accepted, long after it was
  // opened.
  EXPECT_TRUE(eventually([&] { return server.catalogue().find("late") != nullptr; }));
}

TEST_F(DisplayServer, CatalogueDropsTheOldestImagesToStayWithinItsLimit) {
  auto o = options();
  // Each image costs its planes and at least the fixed overhead beyond them.
  const std::uint64_t imageBytes = 256 * 256 * 4 * sizeof(float) + wzdisplay::minimumImageOverhead;
  // Room for exactly three such images if each costs the minimum overhead: the planes alone are
  // 256 × 256 × 4 × 4 = 1,048,576 bytes each. Any fourth image then has to push one out.
  o.maxCatalogueBytes = 3 * imageBytes;
  auto& server = start(o);
  ProtocolClient client(server.protocolPort());
  for (const char* name : {"first", "second", "third"}) client.send(createImage(name, 256, 256, rgba));
  // Waiting here proves that three images fit together before the fourth is sent. Without it, an
  // early drop could go unnoticed.
  ASSERT_TRUE(eventually([&] { return server.catalogue().list().size() == 3; }));
  client.send(createImage("fourth", 256, 256, rgba));
  // Replacing keeps the count: the same name is dropped, not the oldest.
  client.send(createImage("third", 256, 256, rgba));
  ASSERT_TRUE(eventually([&] { return !server.catalogue().find("first"); }));
  // The list is newest first. After "fourth" it reads fourth, third, second, and replacing "third"
  // moves it to the front. The whole list is polled because "first" is already gone once "fourth"
  // exists, possibly before the replacement has been handled.
  EXPECT_TRUE(eventually([&] {
    const auto list = server.catalogue().list();
    std::vector<std::string> names;
    for (const auto& image : list) names.push_back(image.name);
    return names == std::vector<std::string>{"third", "fourth", "second"};
  }));
  // The limit must hold after the replacement too, so the old "third" may not still be counted.
  EXPECT_LE(server.catalogue().totalBytes(), o.maxCatalogueBytes);
  // Said in the log, naming the image and the limit.
  EXPECT_TRUE(logged("dropped \"first\" (id "));
  EXPECT_TRUE(logged("to make room: the catalogue's limit of " + std::to_string(o.maxCatalogueBytes) +
                     " bytes (--max-catalogue-bytes)"));

  // An image larger than the whole catalogue is skipped, and nothing else with it.
  ProtocolClient greedy(server.protocolPort());
  greedy.send(createImage("huge", 1024, 1024, rgba));
  // Once this line is in the log the server has dealt with the packet, so the count below is taken
  // after the refusal and not before it.
  EXPECT_TRUE(logged("exceeds the catalogue's limit"));
  EXPECT_FALSE(greedy.closedByServer(std::chrono::milliseconds(50)));
  EXPECT_EQ(server.catalogue().list().size(), 3u);
}

TEST_F(DisplayServer, CloseImageRemovesAndUpdatesOfUnknownImagesAreSkipped) {
  auto& server = start();
  ProtocolClient client(server.protocolPort());
  client.send(createImage("a", 4, 4, rgba));
  // No image has this name. The update must be skipped without costing the client its connection,
  // which the last check of the test confirms.
  client.send(updateV3("missing", rgba, 0, 0, 4, 4));
  P::Buffer close;
  P::appendCloseImage(close, "a");
  client.send(close);
  // The image has a fifth channel that the update does not mention, while the update has one that
  // the image does not: a mismatch in both directions.
  client.send(createImage("b", 4, 4, {"R", "G", "B", "A", "extra"}));
  // Channels the image lacks are skipped; the others land.
  client.send(updateV3("b", {"R", "G", "B", "A", "unknown"}, 0, 0, 4, 4));
  P::Buffer vector;
  const unsigned char commands[] = {0, 1, 2};
  P::appendVectorGraphics(vector, false, "b", commands, sizeof commands);
  client.send(vector);
  // The packets travel over one connection in order, so waiting for "b" to exist and "a" to be
  // gone covers the close as well.
  ASSERT_TRUE(eventually([&] { return server.catalogue().find("b") && !server.catalogue().find("a"); }));
  const auto b = server.catalogue().find("b");
  // Index 15 is the last pixel of a 4 × 4 plane, (3, 3), where A must be 300 + 3 + 0.375 =
  // 303.375. Plane 4 is "extra", which was never written and stays zero. Revision 1 means that
  // only the one update of "b" counted.
  EXPECT_TRUE(eventually([&] {
    return b->read([](const wzdisplay::ImagePixels& pixels) {
      return pixels.revision == 1 && pixels.planes[3][15] == sample(3, 3, 3) && pixels.planes[4][15] == 0.0f;
    });
  }));
  EXPECT_FALSE(client.closedByServer(std::chrono::milliseconds(50)));
}

TEST_F(DisplayServer, HttpServesTheCatalogueTheExrAndThePixels) {
  auto& server = start();
  // "diffuse.R" is a name with a dot in it. It must come through the JSON, the EXR and the raw
  // pixels unchanged and in its place after A.
  const std::vector<std::string> channels = {"R", "G", "B", "A", "diffuse.R"};
  ProtocolClient client(server.protocolPort());
  client.send(createImage("older", 2, 2, {"Y"}));
  client.send(createImage("my image/1", 20, 10, channels));
  client.send(updateV3("my image/1", channels, 0, 0, 20, 10));
  // The requests below expect revision 1 and finished pixels, so the update has to be applied
  // before the first of them.
  ASSERT_TRUE(eventually([&] { return holdsSamples(server.catalogue().find("my image/1")); }));
  const auto image = server.catalogue().find("my image/1");

  const auto list = httpRequest(server.httpPort(), "/api/images");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.contentType, "application/json");
  const auto json = nlohmann::json::parse(list.body);
  ASSERT_EQ(json["images"].size(), 2u);
  const auto& entry = json["images"][0];  // newest first
  EXPECT_EQ(entry["id"], image->id);
  EXPECT_EQ(entry["name"], "my image/1");
  EXPECT_EQ(entry["width"], 20);
  EXPECT_EQ(entry["height"], 10);
  // Compares the order as well as the names, since the raw pixel format identifies planes by
  // position alone.
  EXPECT_EQ(entry["channels"], nlohmann::json(channels));
  EXPECT_EQ(entry["revision"], 1);
  // Equal times are allowed, because the update may follow the creation within the clock's
  // resolution.
  EXPECT_GE(entry["updated"].get<std::int64_t>(), entry["created"].get<std::int64_t>());
  EXPECT_GT(entry["created"].get<std::int64_t>(), 1600000000000);
  EXPECT_EQ(json["images"][1]["name"], "older");

  const auto exr = httpRequest(server.httpPort(), "/api/images/" + std::to_string(image->id) + "/exr");
  ASSERT_EQ(exr.status, 200u);
  EXPECT_EQ(exr.contentDisposition, "attachment; filename=\"my_image_1.exr\"");
  {
    // The body is read back with the OpenEXR library from memory, so the check depends on a real
    // reader and not on the server's own idea of the format.
    Imf::StdISStream stream;
    stream.str(exr.body);
    Imf::InputFile file(stream);
    const auto window = file.header().dataWindow();
    ASSERT_EQ(window.max.x - window.min.x + 1, 20);
    ASSERT_EQ(window.max.y - window.min.y + 1, 10);
    // 200 floats per plane for 20 × 10 pixels. The planes get their full size up front because the
    // frame buffer keeps raw pointers into them until readPixels has run.
    std::vector<std::vector<float>> planes(channels.size(), std::vector<float>(200));
    Imf::FrameBuffer frameBuffer;
    for (std::size_t c = 0; c < channels.size(); ++c) {
      ASSERT_NE(file.header().channels().findChannel(channels[c]), nullptr) << channels[c];
      // The file must store full floats. With half channels the exact comparison below would fail
      // wherever a value does not fit a half.
      EXPECT_EQ(file.header().channels().findChannel(channels[c])->type, Imf::FLOAT);
      // Strides are in bytes: 4 from pixel to pixel and 20 × 4 = 80 from row to row. The base
      // pointer stands for pixel (0, 0), so this layout goes with a data window that starts there.
      frameBuffer.insert(channels[c],
                         Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(planes[c].data()), 4, 80));
    }
    file.setFrameBuffer(frameBuffer);
    file.readPixels(window.min.y, window.max.y);
    for (std::size_t c = 0; c < channels.size(); ++c) {
      // p runs over the plane row by row, so p = 47 is column 7 of row 2.
      for (int p = 0; p < 200; ++p)
        ASSERT_EQ(planes[c][p], sample(p % 20, p / 20, c)) << channels[c] << " " << p;
    }
  }

  const auto pixels = httpRequest(server.httpPort(), "/api/images/" + std::to_string(image->id) + "/pixels");
  ASSERT_EQ(pixels.status, 200u);
  EXPECT_EQ(pixels.contentType, "application/octet-stream");
  // The body is six 32-bit numbers followed by one full float plane per channel, with nothing in
  // between: 24 + 4 × 5 × 200 = 4024 bytes.
  ASSERT_EQ(pixels.body.size(), 24 + 4 * channels.size() * 200);
  std::uint32_t header[6];
  // Copied out with memcpy because the string's bytes carry no alignment guarantee for integers;
  // the same goes for the floats below.
  std::memcpy(header, pixels.body.data(), 24);
  EXPECT_EQ(header[0], image->id);
  EXPECT_EQ(header[1], 0u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_EQ(header[3], 20u);
  EXPECT_EQ(header[4], 10u);
  EXPECT_EQ(header[5], channels.size());
  for (std::size_t c = 0; c < channels.size(); ++c) {
    for (int p = 0; p < 200; ++p) {
      float v;
      // Planes follow one another, so value p of channel c is float c * 200 + p after the header.
      // For c = 1 and p = 47 that is byte 24 + 4 × 247 = 1012, holding sample(7, 2, 1) = 702.125.
      std::memcpy(&v, pixels.body.data() + 24 + 4 * (c * 200 + p), 4);
      ASSERT_EQ(v, sample(p % 20, p / 20, c));
    }
  }
}

// The name an export is saved under: never a doubled extension, never a path.
TEST(ExportFileName, IsTheImagesSafeNameWithOneExrExtension) {
  // The cases pin down the steps: spaces and slashes become underscores, a leading dot does too,
  // and ".exr" is added unless the name already ends in it in either case. ".exr" therefore turns
  // into "_exr" first, no longer has an extension and ends as "_exr.exr". An empty name falls back
  // to "image.exr".
  const struct {
    const char* image;
    const char* file;
  } cases[] = {
      {"my image/1", "my_image_1.exr"},
      {"demo upload.exr", "demo_upload.exr"},  // an uploaded file keeps its one extension
      {"shot.EXR", "shot.EXR"},
      {"beauty.exr.png", "beauty.exr.png.exr"},
      {".exr", "_exr.exr"},
      {"../../etc/passwd", "_._.._etc_passwd.exr"},
      {"", "image.exr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wzdisplay::exportFileName(c.image), c.file) << c.image;
  }
}

TEST_F(DisplayServer, HttpServesOnlyTheBuiltInFiles) {
  auto& server = start();
  const auto* index = wzdisplay::findViewerAsset("index.html");
  ASSERT_NE(index, nullptr);
  const auto root = httpRequest(server.httpPort(), "/");
  EXPECT_EQ(root.status, 200u);
  // Built from pointer and size, so the comparison covers the whole file even if it holds zero
  // bytes.
  EXPECT_EQ(root.body, std::string(reinterpret_cast<const char*>(index->data), index->size));
  EXPECT_EQ(root.contentType, index->contentType);
  // The script is compared only if it is built in; the index page, by contrast, is required above.
  if (const auto* script = wzdisplay::findViewerAsset("viewer.js")) {
    const auto js = httpRequest(server.httpPort(), "/viewer.js");
    EXPECT_EQ(js.status, 200u);
    EXPECT_EQ(js.body.size(), script->size);
  }
  // Three groups, all answered with 404: ways of climbing out of the root, plain or
  // percent-encoded; names that exist elsewhere but are not built in; and image paths with an
  // unknown, malformed or too large id. 99999999999 does not fit 32 bits and must not wrap round
  // to some other id.
  for (const char* target :
       {"/../etc/passwd", "/%2e%2e/etc/passwd", "/..%2fetc%2fpasswd", "/etc/passwd", "//etc/passwd",
        "/index.html/..", "/./index.html", "/viewer.js/../../x", "/..", "/CMakeLists.txt", "/ViewerAssets.h",
        "/api/images/999/exr", "/api/images/0/pixels", "/api/images/abc/exr", "/api/images/1/other",
        "/api/images/", "/api", "/api/images/99999999999/exr"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(httpRequest(server.httpPort(), target).status, 404u);
  }
  // POST /api/images is an upload now; other methods are still not allowed.
  EXPECT_EQ(httpRequest(server.httpPort(), "/api/images", "127.0.0.1", http::verb::put).status, 405u);
  // The catalogue is empty, so there is no image 1, yet the answer is 405 and not 404: the method
  // is judged before the image is looked up.
  EXPECT_EQ(httpRequest(server.httpPort(), "/api/images/1/exr", "127.0.0.1", http::verb::post).status, 405u);
}

TEST_F(DisplayServer, ListeningBeyondLoopbackNeedsAllowedNetworksAndThenAToken) {
  {
    auto o = options();
    o.httpBind = "127.0.0.2";
    EXPECT_THROW(wzdisplay::Server{o}, std::invalid_argument);
    o.httpBind = "127.0.0.1";
    o.bind = "127.0.0.2";
    EXPECT_THROW(wzdisplay::Server{o}, std::invalid_argument);
  }
  auto o = options();
  o.httpBind = "127.0.0.2";
  o.allowNetworks = {"127.0.0.0/8"};
  auto& server = start(o);
  ASSERT_TRUE(server.tokenRequired());
  const std::string token = server.token();
  // 64 lowercase hex digits, which is 32 bytes of token.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  bool tokenLogged = false;
  {
    // The log is also written from the server's threads, so it is read under its mutex.
    std::lock_guard<std::mutex> lock(m_logMutex);
    for (const auto& line : m_log) tokenLogged |= line.find(token) != std::string::npos;
  }
  EXPECT_FALSE(tokenLogged);

  const auto port = server.httpPort();
  // Each row is one request and its status. Rows for an unknown file show the order of the checks:
  // without a valid bearer token the answer is 401, which does not tell whether the file exists,
  // and only with it does 404 come through.
  struct Case {
    const char* name;
    std::string target;
    std::string authorization;
    unsigned status;
  } cases[] = {
      {"no token", "/api/images", "", 401},
      {"wrong token", "/api/images?token=" + std::string(64, '0'), "", 401},
      {"token cut short", "/api/images?token=" + token.substr(0, 63), "", 401},
      {"empty token", "/api/images?token=", "", 401},
      // The query token is taken only by the page, traded for a cookie (HttpGateTest).
      {"token in the query", "/api/images?token=" + token, "", 401},
      {"token among other parameters", "/?a=1&token=" + token + "&b=2", "", 303},
      {"bearer token", "/api/images", "Bearer " + token, 200},
      {"wrong bearer token", "/api/images", "Bearer x" + token, 401},
      {"unknown file with no token", "/nothing", "", 401},
      {"unknown file with the token in the query", "/nothing?token=" + token, "", 401},
      {"unknown file with the bearer token", "/nothing", "Bearer " + token, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(httpRequest(port, c.target, "127.0.0.2", http::verb::get, c.authorization).status, c.status);
  }
  // A refused WebSocket handshake surfaces as an exception from the client's constructor. Neither
  // a missing token nor one in the query opens a session.
  EXPECT_THROW(ViewerClient(port, "/ws", "127.0.0.2", ""), boost::system::system_error);
  EXPECT_THROW(ViewerClient(port, "/ws?token=" + token, "127.0.0.2", ""), boost::system::system_error);

  // Another server has another token.
  auto other = options();
  other.httpBind = "127.0.0.2";
  other.allowNetworks = {"127.0.0.0/8"};
  // Never started: the token exists from construction on, so the two can be compared without a
  // second listener.
  wzdisplay::Server second(other);
  EXPECT_NE(second.token(), token);
}

TEST_F(DisplayServer, ClientsOutsideTheAllowedNetworksAreRefusedAtAccept) {
  auto o = options();
  o.bind = "127.0.0.2";
  o.allowNetworks = {"10.0.0.0/8"};  // loopback clients fall outside
  auto& server = start(o);
  // Connecting succeeds, because the system completes the TCP handshake before the server can look
  // at the address. The refusal shows as a close right afterwards.
  ProtocolClient client(server.protocolPort(), "127.0.0.2");
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(logged("refused: not in an allowed network"));
  // A prefix longer than 32 bits, no address at all, a slash with no length, and an IPv6 prefix
  // longer than 128 bits.
  for (const char* bad : {"10.0.0.0/33", "nonsense", "10.0.0.0/", "::1/129"}) {
    SCOPED_TRACE(bad);
    // The addresses are left at their defaults, with which other tests start a server, so the
    // exception can only come from the network list.
    auto b = options();
    b.allowNetworks = {bad};
    EXPECT_THROW(wzdisplay::Server{b}, std::invalid_argument);
  }
}

namespace {

// Writes a float EXR whose channel c holds sample(x, y, c), with c being the position in the
// channels argument. OpenEXR keeps channels sorted by name, so the order in the file can differ
// from the order given here.
void writeExrFile(const std::filesystem::path& path, const std::vector<std::string>& channels, int width,
                  int height) {
  Imf::Header header(width, height);
  std::vector<std::vector<float>> planes(channels.size());
  Imf::FrameBuffer frameBuffer;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    header.channels().insert(channels[c], Imf::Channel(Imf::FLOAT));
    // The plane is filled completely before its data() is taken below. Growing it later could move
    // the memory and leave the frame buffer with a dangling pointer.
    for (int p = 0; p < width * height; ++p) planes[c].push_back(sample(p % width, p / width, c));
    frameBuffer.insert(channels[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(planes[c].data()), 4,
                                               4 * static_cast<std::size_t>(width)));
  }
  // The header must have all its channels by now, since the constructor writes it out. The file is
  // completed when this object is destroyed at the end of the function.
  Imf::OutputFile file(path.c_str(), header);
  file.setFrameBuffer(frameBuffer);
  file.writePixels(height);
}

// Owns a fresh folder under /tmp for one test and deletes it with everything in it when the test
// ends, also after a failed ASSERT.
struct TemporaryFolder {
  TemporaryFolder() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/wzdisplay-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  // remove_all deletes symbolic links without following them, which matters here because one test
  // makes a link that points back at this folder.
  ~TemporaryFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// This packet has separate fields for path and selector, unlike the one made by appendOpenImage,
// where the selector follows the path after a colon.
Bytes openV2(const std::string& path, const std::string& selector) {
  P::Buffer b;
  P::appendOpenImageV2(b, false, path, selector);
  return b;
}

}  // namespace

TEST_F(DisplayServer, OpenPacketsAreRefusedUnlessAllowedAndThenOnlyInsideTheFolder) {
  TemporaryFolder folder;
  // The allowed folder is one level below the temporary one, so outside.exr is a real, readable
  // EXR just beyond the border. A refusal can then not be mistaken for a missing file.
  const auto allowed = folder.path / "allowed";
  std::filesystem::create_directories(allowed / "sub");
  writeExrFile(allowed / "sub" / "inside.exr", {"R", "G", "diffuse.R", "diffuse.G"}, 6, 4);
  writeExrFile(folder.path / "outside.exr", {"R"}, 2, 2);
  std::filesystem::create_symlink(folder.path / "outside.exr", allowed / "link.exr");
  // With this link "up/outside.exr" looks like a path inside the folder, with no ".." in it, and
  // leaves it only once the link is resolved.
  std::filesystem::create_symlink(folder.path, allowed / "up");
  std::ofstream(allowed / "notes.txt") << "not an image";

  {
    // First with the default options, under which both kinds of open packet must be refused
    // although the file they name exists.
    auto& server = start();
    for (const Bytes& packet : {openV2("sub/inside.exr", ""), [] {
                                  P::Buffer b;
                                  P::appendOpenImage(b, false, "sub/inside.exr:R");
                                  return b;
                                }()}) {
      ProtocolClient client(server.protocolPort());
      client.send(packet);
      // Skipped: the connection stays and takes the next packet.
      EXPECT_FALSE(client.closedByServer(std::chrono::milliseconds(50)));
    }
    EXPECT_TRUE(logged("refused: opening files is off"));
    EXPECT_TRUE(server.catalogue().list().empty());
    server.stop();
  }

  auto o = options();
  o.allowOpen = allowed.string();
  auto& server = start(o);
  // The image is named after the path as the client sent it: a relative path stays relative, an
  // absolute one stays absolute, and a selector after a colon is not part of the name.
  struct Case {
    const char* name;
    Bytes packet;
    std::string imageName;  // empty: refused
    std::vector<std::string> channels;
  } cases[] = {
      {"relative path", openV2("sub/inside.exr", ""), "sub/inside.exr", {"R", "G", "diffuse.R", "diffuse.G"}},
      {"layer selector",
       openV2((allowed / "sub" / "inside.exr").string(), "diffuse"),
       (allowed / "sub" / "inside.exr").string(),
       {"diffuse.R", "diffuse.G"}},
      {"path with a selector after the colon",
       [] {
         P::Buffer b;
         P::appendOpenImage(b, false, "sub/inside.exr:R");
         return b;
       }(),
       "sub/inside.exr",
       {"R"}},
      {"parent folder", openV2("../outside.exr", ""), "", {}},
      {"absolute path outside", openV2((folder.path / "outside.exr").string(), ""), "", {}},
      {"link to a file outside", openV2("link.exr", ""), "", {}},
      {"through a linked folder", openV2("up/outside.exr", ""), "", {}},
      {"not an EXR", openV2("notes.txt", ""), "", {}},
      {"missing file", openV2("none.exr", ""), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolClient client(server.protocolPort());
    client.send(c.packet);
    // For refused cases a create packet on the same connection shows that the client is still
    // served. Its name includes the case's name, so an image from an earlier case cannot satisfy
    // the wait.
    if (c.imageName.empty()) {
      // Skipped with a warning; the client goes on.
      client.send(createImage(std::string("after ") + c.name, 1, 1, {"R"}));
      EXPECT_TRUE(
          eventually([&] { return server.catalogue().find(std::string("after ") + c.name) != nullptr; }));
      EXPECT_FALSE(client.closedByServer(std::chrono::milliseconds(20)));
    } else {
      // The same name may be there from an earlier case: wait for this one's channels.
      ASSERT_TRUE(eventually([&] {
        // The third case reuses the name "sub/inside.exr" from the first. Waiting for the name
        // alone would find the four-channel image, not the one with only R.
        const auto image = server.catalogue().find(c.imageName);
        return image && image->channels == c.channels;
      }));
      const auto image = server.catalogue().find(c.imageName);
      EXPECT_EQ(image->channels, c.channels);
      EXPECT_EQ(image->width, 6);
      EXPECT_EQ(image->height, 4);
      // Channel "R" of the file was written as its first channel.
      const auto r = std::find(image->channels.begin(), image->channels.end(), "R");
      // The "diffuse" case has no channel R, so the pixel check is left out for it.
      if (r != image->channels.end()) {
        image->read([&](const wzdisplay::ImagePixels& pixels) {
          // Index 7 in a plane 6 wide is pixel (1, 1), so the value is 100 + 1 = 101. The plane
          // comes from the image's own channel order, while the 0 in sample() is R's position when
          // the file was written.
          EXPECT_EQ(pixels.planes[static_cast<std::size_t>(r - image->channels.begin())][7], sample(1, 1, 0));
        });
      }
      EXPECT_FALSE(client.closedByServer(std::chrono::milliseconds(20)));
    }
  }
  EXPECT_TRUE(logged("outside the allowed folder"));
  EXPECT_FALSE(server.catalogue().find("../outside.exr"));
  EXPECT_FALSE(server.catalogue().find("link.exr"));
}

// A tile frame as the page reads it.
struct TileMessage {
  std::uint32_t image = 0, tx = 0, ty = 0, view = 0;
  int level = 0, channels = 0, width = 0, height = 0;
  std::uint16_t part[4] = {};  // x, y, width, height within the tile
  double revision = 0;
  std::vector<std::uint16_t> halves;
  // At a pixel of the tile, inside the part sent.
  std::uint16_t at(int c, int x, int y) const {
    // The halves cover only the part that was sent, plane after plane, so tile coordinates are
    // shifted by the part's origin. With a part of {32, 0, 12, 6}, at(0, 34, 1) reads index (0 × 6
    // + 1) × 12 + 2 = 14. Coordinates outside the part, or a tile with an empty part, have no
    // valid index.
    return halves[(static_cast<std::size_t>(c) * part[3] + (y - part[1])) * part[2] + (x - part[0])];
  }
  // False for a tile of zeros sent as a header alone, because its part has no width.
  bool whole() const { return part[0] == 0 && part[1] == 0 && part[2] == width && part[3] == height; }
};

// Reads the header fields at fixed byte offsets and leaves the values to readTileFrame. It uses
// EXPECT instead of ASSERT because a fatal assertion cannot be used in a function that returns a
// value.
TileMessage parseTile(const std::string& data) {
  TileMessage t;
  EXPECT_GE(data.size(), wzdisplay::tileHeaderBytes);
  std::uint16_t kind, w, h;
  std::memcpy(&kind, data.data(), 2);
  EXPECT_EQ(kind, 1);
  // Through unsigned char, so that a byte above 127 would not turn negative where char is signed.
  t.level = static_cast<unsigned char>(data[2]);
  t.channels = static_cast<unsigned char>(data[3]);
  std::memcpy(&t.image, data.data() + 4, 4);
  std::memcpy(&t.tx, data.data() + 8, 4);
  std::memcpy(&t.ty, data.data() + 12, 4);
  std::memcpy(&w, data.data() + 16, 2);
  std::memcpy(&h, data.data() + 18, 2);
  std::memcpy(&t.view, data.data() + 20, 4);
  std::memcpy(&t.revision, data.data() + 24, 8);
  t.width = w;
  t.height = h;
  std::memcpy(t.part, data.data() + 48, 8);
  // The values, raw or compressed, as the codec decodes them.
  auto frame = wzdisplay::readTileFrame(data);
  EXPECT_TRUE(frame) << "not a tile frame";
  if (frame) t.halves = std::move(frame->halves);
  // The decoded length must follow from the header: channels × part width × part height. For an
  // all-zero tile the part is empty and the count is 0.
  EXPECT_EQ(t.halves.size(), static_cast<std::size_t>(t.channels) * t.part[2] * t.part[3]);
  return t;
}

// The next message that is not live state (which comes whenever images change).
ViewerClient::Message nextReply(ViewerClient& viewer) {
  // Binary messages pass at once; the || keeps them from being parsed as JSON. Catalogue messages
  // pass as well, and several checks below wait for exactly those.
  return viewer.readUntil([](const ViewerClient::Message& m) {
    return !m.text || nlohmann::json::parse(m.data)["type"] != "state";
  });
}

// The next tile by `until`: the catalogue and an image's progress come when they change,
// in no set order with the tiles.
ViewerClient::Message nextTile(ViewerClient& viewer,
                               std::chrono::steady_clock::time_point until = deadlineIn()) {
  // Text messages are checked for a known type and skipped. A caller expecting several tiles
  // passes one `until` for all of them; the default is worked out anew on each call and would give
  // every tile a full wait of its own.
  for (;;) {
    auto m = viewer.read(until);
    if (!m.text) return m;
    const auto type = nlohmann::json::parse(m.data)["type"];
    EXPECT_TRUE(type == "state" || type == "catalogue" || type == "progress") << m.data;
  }
}

// Builds a view request as the page sends it. `channels` is inserted as it is, so it must already
// be a JSON array such as ["B","R"] in quotes. `number` comes back in the view field of the tiles
// made for the request.
std::string viewMessage(std::uint32_t id, const std::string& channels, int x, int y, int w, int h, int level,
                        int number = 1) {
  return "{\"type\":\"view\",\"view\":" + std::to_string(number) + ",\"image\":" + std::to_string(id) +
         ",\"channels\":" + channels + ",\"rect\":[" + std::to_string(x) + "," + std::to_string(y) + "," +
         std::to_string(w) + "," + std::to_string(h) + "],\"level\":" + std::to_string(level) +
         ",\"reference\":null,\"mode\":null}";
}

TEST_F(DisplayServer, WebSocketViewerGetsTheCatalogueAndTilesOfItsView) {
  auto& server = start();
  ViewerClient viewer(server.httpPort());
  // A new viewer is sent the catalogue without asking, even when it is empty.
  auto message = nlohmann::json::parse(nextReply(viewer).data);
  EXPECT_EQ(message["type"], "catalogue");
  EXPECT_TRUE(message["images"].empty());

  // Two tiles across at full resolution: 256 and 44 pixels wide.
  ProtocolClient client(server.protocolPort());
  client.send(createImage("live", 300, 6, rgba));
  message = nlohmann::json::parse(nextReply(viewer).data);
  ASSERT_EQ(message["images"].size(), 1u);
  const std::uint32_t id = message["images"][0]["id"];
  EXPECT_EQ(message["images"][0]["name"], "live");
  client.send(updateV3("live", rgba, 0, 0, 300, 6));
  // The view is asked for only after the pixels are in, so its tiles are expected at revision 1
  // and not as zeros followed by changes.
  ASSERT_TRUE(eventually([&] { return holdsSamples(server.catalogue().find("live")); }));

  // Blue and red, in that order, of the whole image: both tiles, the values as halves.
  viewer.sendText(viewMessage(id, "[\"B\",\"R\"]", 0, 0, 300, 6, 0, 7));
  // Keyed by tile column because the two tiles may arrive in either order.
  std::map<std::uint32_t, TileMessage> tiles;
  for (int i = 0; i < 2; ++i) {
    auto frame = nextReply(viewer);
    ASSERT_FALSE(frame.text) << frame.data;
    auto tile = parseTile(frame.data);
    tiles[tile.tx] = tile;
  }
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].width, 256);
  EXPECT_EQ(tiles[1].width, 44);
  for (auto& [tx, tile] : tiles) {
    EXPECT_EQ(tile.image, id);
    EXPECT_EQ(tile.view, 7u);
    EXPECT_EQ(tile.height, 6);
    EXPECT_EQ(tile.channels, 2);
    EXPECT_EQ(tile.revision, 1.0);
    EXPECT_TRUE(tile.whole());
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < tile.width; ++x) {
        // Back to image coordinates: pixel 10 of tile 1 is column 266.
        const int ix = static_cast<int>(tx) * 256 + x;
        // Plane 0 of the tile is B, index 2 in rgba, and plane 1 is R, index 0: tiles follow the
        // order of the request, not the image's. The expected value goes through toHalf too, since
        // larger values are rounded there.
        ASSERT_EQ(tile.at(0, x, y), wzdisplay::toHalf(sample(ix, y, 2))) << ix << "," << y;
        ASSERT_EQ(tile.at(1, x, y), wzdisplay::toHalf(sample(ix, y, 0))) << ix << "," << y;
      }
    }
  }

  // Level 1: one tile of 150x3, each pixel the mean of a 2x2 block.
  viewer.sendText(viewMessage(id, "[\"G\"]", 0, 0, 300, 6, 1));
  auto coarse = parseTile(nextReply(viewer).data);
  EXPECT_EQ(coarse.level, 1);
  EXPECT_EQ(coarse.width, 150);
  EXPECT_EQ(coarse.height, 3);
  // Pixel (10, 1) at level 1 covers columns 20 and 21 of rows 2 and 3. The mean of 2002.125,
  // 2102.125, 2003.125 and 2103.125 is 2052.625, and it is turned into a half only after
  // averaging.
  const float mean = (sample(20, 2, 1) + sample(21, 2, 1) + sample(20, 3, 1) + sample(21, 3, 1)) / 4;
  EXPECT_EQ(coarse.at(0, 10, 1), wzdisplay::toHalf(mean));

  // Back at full resolution, looking at the right tile only: a change to the left one sends
  // nothing, a change to the right one sends the part of that tile that changed: the cells of
  // 32 x 32 pixels it touched.
  viewer.sendText(viewMessage(id, "[\"R\"]", 260, 0, 40, 6, 0));
  // Columns 260 to 299 lie entirely in tile 1, which starts at 256.
  EXPECT_EQ(parseTile(nextReply(viewer).data).tx, 1u);
  // Sent first on purpose: if the change to the unseen left tile were sent to the viewer, it would
  // be the next tile read below, and the tx check would fail.
  client.send(updateV3("live", rgba, 2, 1, 3, 2, 5));
  client.send(updateV3("live", rgba, 290, 1, 3, 2, 5));
  auto right = parseTile(nextReply(viewer).data);
  EXPECT_EQ(right.tx, 1u);
  // Columns 290 to 292 are 34 to 36 within the tile, in the cell that starts at 32. The tile is 44
  // wide and 6 high, so that cell is cut to 12 × 6.
  EXPECT_EQ((std::vector<int>{right.part[0], right.part[1], right.part[2], right.part[3]}),
            (std::vector<int>{32, 0, 12, 6}));
  for (int y = 1; y < 3; ++y) {
    for (int x = 290; x < 293; ++x) EXPECT_EQ(right.at(0, x - 256, y), wzdisplay::toHalf(sample(x, y, 0, 5)));
  }
  // Panning back brings the left tile as it is now.
  viewer.sendText(viewMessage(id, "[\"R\"]", 0, 0, 300, 6, 0));
  // Only the left tile is due: the viewer already has the right one in its newest state, so the
  // next reply has to be column 0.
  auto left = parseTile(nextReply(viewer).data);
  EXPECT_EQ(left.tx, 0u);
  EXPECT_TRUE(left.whole());
  EXPECT_EQ(left.at(0, 2, 1), wzdisplay::toHalf(sample(2, 1, 0, 5)));
  // The revision is that of the image when the tile was made, 3, although the left tile itself
  // last changed at revision 2.
  EXPECT_EQ(left.revision, 3.0);

  // The inspector's exact floats, every channel.
  viewer.sendText("{\"type\":\"pixel\",\"image\":" + std::to_string(id) + ",\"x\":3,\"y\":2,\"request\":4}");
  // Pixel (3, 2) lies in the small rectangle updated with seed 5, so the red value is 2.5 + 300 +
  // 2 = 304.5. The request number comes back so that answers can be matched to questions.
  message = nlohmann::json::parse(nextReply(viewer).data);
  EXPECT_EQ(message["type"], "pixel");
  EXPECT_EQ(message["request"], 4);
  ASSERT_EQ(message["values"].size(), 4u);
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(message["values"][c].get<float>(), sample(3, 2, c, 5)) << c;

  // Views and requests that cannot be answered say why; the session goes on.
  for (const auto& bad : {viewMessage(id, "[\"nope\"]", 0, 0, 1, 1, 0), viewMessage(id, "[]", 0, 0, 1, 1, 0),
                          viewMessage(id, "[\"R\",\"G\",\"B\",\"A\",\"R\"]", 0, 0, 1, 1, 0),
                          viewMessage(id, "[\"R\"]", 0, 0, 1, 1, 13),
                          std::string("{\"type\":\"view\",\"image\":") + std::to_string(id) +
                              ",\"channels\":[\"R\"],\"level\":0}"}) {
    // In turn: a channel the image lacks, no channels, five channels, a level out of range, and no
    // rectangle. Each one must be answered before the next is sent, which also shows the session
    // surviving the one before.
    viewer.sendText(bad);
    message = nlohmann::json::parse(nextReply(viewer).data);
    EXPECT_EQ(message["type"], "error") << bad;
  }
  viewer.sendText("{\"type\":\"pixel\",\"image\":" + std::to_string(id) + ",\"x\":300,\"y\":0}");
  // x = 300 is the first column beyond the image.
  EXPECT_TRUE(nlohmann::json::parse(nextReply(viewer).data).contains("error"));
  viewer.sendText("not json");  // ignored
  client.send(createImage("second", 2, 2, rgba));
  // If the text that is not JSON had drawn a reply, it would be read here in place of the
  // catalogue.
  message = nlohmann::json::parse(nextReply(viewer).data);
  EXPECT_EQ(message["images"].size(), 2u);
}

// A view naming tiles the page holds: those at the image's revision are not sent, until they change.
TEST_F(DisplayServer, WebSocketViewerIsNotSentTheTilesItHoldsAtTheRevisionNow) {
  auto& server = start();
  ViewerClient viewer(server.httpPort());
  ProtocolClient client(server.protocolPort());
  client.send(createImage("held", 300, 6, rgba));
  client.send(updateV3("held", rgba, 0, 0, 300, 6));
  ASSERT_TRUE(eventually([&] { return holdsSamples(server.catalogue().find("held")); }));
  const auto id = server.catalogue().find("held")->id;
  // Cuts the closing brace off a view message, appends the "held" list and closes it again. It
  // relies on the brace being the last character.
  const auto held = [](const std::string& view, const std::string& groups) {
    return view.substr(0, view.size() - 1) + ",\"held\":" + groups + "}";
  };
  // Reads exactly `count` tiles in the order they come, under one deadline for all of them. Later
  // checks rely on no tile being left over from an earlier view.
  const auto tilesOf = [&](std::size_t count) {
    std::vector<TileMessage> tiles;
    const auto until = deadlineIn();
    while (tiles.size() < count) tiles.push_back(parseTile(nextTile(viewer, until).data));
    return tiles;
  };
  viewer.sendText(viewMessage(id, "[\"R\"]", 0, 0, 300, 6, 0, 1));
  ASSERT_EQ(tilesOf(2).front().revision, 1.0);
  viewer.sendText(viewMessage(id, "[\"G\"]", 0, 0, 300, 6, 0, 2));
  // The green tiles are read and dropped, so that the next tile read belongs to the next view.
  tilesOf(2);

  // Back to red, holding its left tile at revision 1: only the right one comes.
  viewer.sendText(held(viewMessage(id, "[\"R\"]", 0, 0, 300, 6, 0, 3), "[{\"revision\":1,\"tiles\":[0]}]"));
  // The list names tile 0, the left one, at the image's present revision, so the only tile due is
  // the right one.
  const TileMessage right = tilesOf(1).front();
  EXPECT_EQ(right.tx, 1u);
  EXPECT_EQ(right.view, 3u);
  EXPECT_TRUE(right.whole());
  // A change to the left tile sends its changed cells alone: the page holds the rest.
  client.send(updateV3("held", rgba, 2, 1, 3, 2, 5));
  // Columns 2 to 4 and rows 1 to 2 fall in the first 32 × 32 cell, cut to the image's height of 6.
  // The server must count the named tile as held, or it would send it whole.
  const TileMessage left = tilesOf(1).front();
  EXPECT_EQ(left.tx, 0u);
  EXPECT_EQ((std::vector<int>{left.part[0], left.part[1], left.part[2], left.part[3]}),
            (std::vector<int>{0, 0, 32, 6}));
  EXPECT_EQ(left.at(0, 3, 2), wzdisplay::toHalf(sample(3, 2, 0, 5)));

  // Tiles held at a revision gone by come again, whole.
  viewer.sendText(held(viewMessage(id, "[\"G\"]", 0, 0, 300, 6, 0, 4), "[{\"revision\":1,\"tiles\":[0,1]}]"));
  // The update made the image revision 2. Both tiles named at revision 1 come again, even the
  // right one, whose pixels that update did not touch.
  for (const TileMessage& tile : tilesOf(2)) {
    EXPECT_TRUE(tile.whole()) << tile.tx;
    EXPECT_EQ(tile.view, 4u);
    EXPECT_EQ(tile.revision, 2.0);
  }
}

// Pans of the same pixels come faster than tiles are made: a tile made for a view the page
// has since panned away from is still its pixels, so every tile of the last view arrives,
// whichever view it was made for.
TEST_F(DisplayServer, WebSocketViewerPanningGetsEveryTileOfItsLastView) {
  auto& server = start();
  ViewerClient viewer(server.httpPort());
  ProtocolClient client(server.protocolPort());
  // Eight tiles across and four down at full resolution.
  client.send(createImage("pan", 2048, 1024, rgba));
  client.send(updateV3("pan", rgba, 0, 0, 2048, 1024));
  ASSERT_TRUE(eventually([&] { return holdsSamples(server.catalogue().find("pan")); }));
  const auto id = server.catalogue().find("pan")->id;
  const int pans = 24;
  // The views go out without reading any tile in between. Each moves 32 pixels, an eighth of a
  // tile, so neighbouring views share most of their tiles.
  for (int i = 0; i < pans; ++i) {
    viewer.sendText(viewMessage(id, "[\"R\",\"G\",\"B\"]", 32 * i, 0, 1024, 1024, 0, i + 1));
  }
  // The last view covers tiles 2 to 6 across (x 736 to 1760), all four rows.
  std::set<std::pair<std::uint32_t, std::uint32_t>> missing;
  for (std::uint32_t ty = 0; ty < 4; ++ty) {
    for (std::uint32_t tx = 2; tx < 7; ++tx) missing.insert({tx, ty});
  }
  // One deadline for all twenty tiles, not one for each.
  const auto until = deadlineIn();
  try {
    while (!missing.empty()) {
      const TileMessage tile = parseTile(nextTile(viewer, until).data);
      // Erasing a tile that is not in the set does nothing, so tiles of earlier views and repeats
      // are harmless. The tile's view number is deliberately left out of the check.
      missing.erase({tile.tx, tile.ty});
    }
  } catch (const std::exception& e) {
    // Turns the exception that ends the wait into a failure that says how many tiles were still
    // missing.
    FAIL() << missing.size() << " tiles of the last view never came: " << e.what();
  }
}

TEST_F(DisplayServer, WebSocketViewerOfANewImageGetsTilesOfZerosThenWhatChanges) {
  auto& server = start();
  ViewerClient viewer(server.httpPort());
  ProtocolClient client(server.protocolPort());
  client.send(createImage("fresh", 300, 6, rgba));
  ASSERT_TRUE(eventually([&] { return server.catalogue().find("fresh") != nullptr; }));
  const auto id = server.catalogue().find("fresh")->id;
  viewer.sendText(viewMessage(id, "[\"R\"]", 0, 0, 300, 6, 0));
  // Nothing drawn yet: each tile is a header saying it is all zeros.
  for (int i = 0; i < 2; ++i) {
    auto m = nextTile(viewer);
    // The message ends where the header does: no values follow, and parseTile then finds an empty
    // part at revision 0.
    ASSERT_EQ(m.data.size(), wzdisplay::tileHeaderBytes);
    const auto tile = parseTile(m.data);
    EXPECT_EQ(tile.part[2], 0);
    EXPECT_EQ(tile.revision, 0.0);
  }
  client.send(updateV3("fresh", rgba, 10, 2, 4, 3));
  auto m = nextTile(viewer);
  const auto tile = parseTile(m.data);
  // The update covers columns 10 to 13 and rows 2 to 4, all within the first cell, so the part is
  // that cell cut to 6 rows.
  EXPECT_EQ((std::vector<int>{tile.part[0], tile.part[1], tile.part[2], tile.part[3]}),
            (std::vector<int>{0, 0, 32, 6}));
  EXPECT_EQ(tile.at(0, 12, 3), wzdisplay::toHalf(sample(12, 3, 0)));

  // Another channel: the tile drawn into comes whole, the other, still all zeros, as a header.
  viewer.sendText(viewMessage(id, "[\"G\"]", 0, 0, 300, 6, 0));
  std::map<std::uint32_t, TileMessage> tiles;
  const auto until = deadlineIn();
  while (tiles.size() < 2) {
    auto t = parseTile(nextTile(viewer, until).data);
    // Collected by column, since the whole tile and the header-only one may come in either order.
    tiles[t.tx] = t;
  }
  EXPECT_TRUE(tiles[0].whole());
  EXPECT_EQ(tiles[0].at(0, 11, 2), wzdisplay::toHalf(sample(11, 2, 1)));
  EXPECT_EQ(tiles[1].part[2], 0);
  EXPECT_TRUE(tiles[1].halves.empty());
}

TEST_F(DisplayServer, WebSocketViewerIsToldEachImagesLiveState) {
  auto& server = start();
  ViewerClient viewer(server.httpPort());
  ProtocolClient client(server.protocolPort());
  client.send(createImage("live", 8, 6, rgba));
  for (int i = 0; i < 5; ++i) client.send(updateV3("live", rgba, 0, 0, 8, 6));
  // All five updates are in before the viewer reads anything, but state messages for earlier
  // revisions may already be waiting, so the loop below must pass over them.
  ASSERT_TRUE(eventually([&] {
    const auto image = server.catalogue().find("live");
    return image && image->info().revision == 5;
  }));
  // State comes on its own, newest first, until it shows the last update and then that
  // the image is no longer being drawn into.
  nlohmann::json last;
  bool sawDrawing = false;
  // Limited to 40 messages. If the final state is not among them, the checks after the loop fail
  // instead of the test running on.
  for (int i = 0; i < 40; ++i) {
    auto m = viewer.read();
    if (!m.text) continue;
    auto json = nlohmann::json::parse(m.data);
    if (json["type"] != "state" || json["images"].empty()) continue;
    last = json["images"][0];
    // Both states of revision 5 are wanted, in this order: drawing first, then finished. The loop
    // ends at the finished one, so a drawing state has to come before it to be noticed.
    if (last["revision"] == 5 && last["drawing"] == true) sawDrawing = true;
    if (last["revision"] == 5 && last["drawing"] == false) break;
  }
  EXPECT_TRUE(sawDrawing);
  const auto info = server.catalogue().find("live")->info();
  EXPECT_EQ(last["revision"], 5);
  EXPECT_EQ(last["updated"], info.updated);
  EXPECT_EQ(last["drawing"], false);
}

TEST_F(DisplayServer, ASlowViewerDoesNotSlowTheProtocolSide) {
  auto& server = start();
  ProtocolClient client(server.protocolPort());
  client.send(createImage("busy", 256, 256, rgba));
  ASSERT_TRUE(eventually([&] { return server.catalogue().find("busy") != nullptr; }));
  // A viewer that subscribes and then never reads again.
  ViewerClient viewer(server.httpPort());
  // Takes the first message, so the session is known to be running before the view is asked for.
  viewer.read();
  const auto id = server.catalogue().find("busy")->id;
  viewer.sendText(viewMessage(id, "[\"R\",\"G\",\"B\",\"A\"]", 0, 0, 256, 256, 0));
  const int updates = 200;  // 200 whole-image updates of 1 MiB: far beyond the socket buffers
  // The seed is the update's number, so every update changes every pixel, and the final picture
  // can be told from all those before it.
  for (int i = 0; i < updates; ++i) ASSERT_TRUE(client.send(updateV3("busy", rgba, 0, 0, 256, 256, i)));
  // The revision must reach 200 with the viewer not reading at all: each update was applied, and
  // none was held back by the tiles waiting to be sent.
  EXPECT_TRUE(eventually([&] {
    const auto image = server.catalogue().find("busy");
    return image->read([](const wzdisplay::ImagePixels& pixels) { return pixels.revision; }) ==
           static_cast<std::uint64_t>(updates);
  }));
  EXPECT_TRUE(holdsSamples(server.catalogue().find("busy"), updates - 1));

  // Reading again, the viewer gets the newest pixels, whole and right, within the deadline
  // and as many tiles as there were updates.
  const auto until = deadlineIn();
  bool newest = false;
  // The bound allows one tile more than there were updates, for the tile that answers the view
  // itself.
  for (int i = 0; i <= updates && !newest; ++i) {
    const auto tile = parseTile(nextTile(viewer, until).data);
    // Tiles made before the last update may still be in the buffers and are passed over.
    if (tile.revision != static_cast<double>(updates)) continue;
    newest = true;
    EXPECT_TRUE(tile.whole());  // every update covered the whole tile
    for (int y = 0; y < tile.part[3]; ++y) {
      for (int x = 0; x < tile.part[2]; ++x) {
        const int px = tile.part[0] + x, py = tile.part[1] + y;
        // Red alone is checked, as plane 0 of the requested R, G, B, A, against the last seed,
        // 199.
        ASSERT_EQ(tile.at(0, px, py), wzdisplay::toHalf(sample(px, py, 0, updates - 1))) << px << "," << py;
      }
    }
  }
  EXPECT_TRUE(newest);
}
