// A viewer that acknowledges tile frames is sent only a few ahead of its acks; one
// that never acks (or only sends acks that mean nothing) is sent all it asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CatalogueFill.h"
#include "ServerClients.h"
#include "ServerFixture.h"
#include "Tiles.h"

using namespace wzdisplaytest;

namespace {

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// When the server made a tile frame (its clock is this process's).
double madeAt(const std::string& frame) {
  double made = 0;
  std::memcpy(&made, frame.data() + 32, 8);
  return made;
}

std::string nextTileFrame(ViewerClient& viewer) {
  for (;;) {
    auto m = viewer.read();
    if (!m.text) return m.data;
  }
}

struct FlowCase {
  const char* what;
  std::vector<std::string> before;  // sent before the view
  std::size_t madeAtOnce;           // of the view's tiles, before the page acks again
};

class TileFlow : public ServerFixture {};

}  // namespace

TEST_F(TileFlow, AViewerThatAcksIsSentAFewFramesAheadOfItsAcks) {
  // 40 tiles of 256 × 8 at full resolution, each a frame of its own.
  constexpr int tiles = 40, width = tiles * 256, height = 8;
  const std::vector<std::string> channels = {"R"};
  const std::vector<FlowCase> cases = {
      {"no ack", {}, tiles},
      {"acks from the start", {R"({"type":"ack","frames":0,"bytes":0})"}, 16},
      {"an ack of more than was sent",
       {R"({"type":"ack","frames":1000000000000,"bytes":1000000000000})"},
       16},
      {"acks that mean nothing",
       {R"({"type":"ack","frames":"all"})", R"({"type":"ack","frames":-1,"bytes":0})"},
       tiles},
  };
  auto& server = start(loggingOptions(2, std::chrono::milliseconds(300)));
  ProtocolClient client(server.protocolPort());
  client.send(createBytes("wide", width, height, channels));
  client.send(updateBytes("wide", channels, 0, 0, width, height, 1));
  ASSERT_TRUE(eventually([&] { return holdsFill(server.catalogue().find("wide"), 1); }));
  const auto id = server.catalogue().find("wide")->id;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ViewerClient viewer(server.httpPort());
    for (const auto& text : c.before) viewer.sendText(text);
    viewer.sendText(R"({"type":"view","view":1,"image":)" + std::to_string(id) +
                    R"(,"channels":["R"],"rect":[0,0,)" + std::to_string(width) + "," +
                    std::to_string(height) + R"(],"level":0})");
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < c.madeAtOnce; ++i) frames.push_back(nextTileFrame(viewer));
    // Long enough for the server to make every other frame, if it would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double acked = nowMs();
    // Then the page takes each frame in as it comes.
    const auto ack = [&] {
      std::size_t bytes = 0;
      for (const auto& f : frames) bytes += f.size();
      viewer.sendText(R"({"type":"ack","frames":)" + std::to_string(frames.size()) + R"(,"bytes":)" +
                      std::to_string(bytes) + "}");
    };
    ack();
    while (frames.size() < tiles) {
      frames.push_back(nextTileFrame(viewer));
      ack();
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].size(), wzdisplay::tileHeaderBytes + 2 * 256 * height) << i;
      // The frames the page had not room for were made after its ack.
      if (i < c.madeAtOnce) {
        EXPECT_LT(madeAt(frames[i]), acked) << i;
      } else {
        EXPECT_GE(madeAt(frames[i]), acked) << i;
      }
    }
  }
}
