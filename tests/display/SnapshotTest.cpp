// Snapshots: a copy of an image's pixels as a new catalogue entry, by request
// and with --keep-previous on a replace and on a redraw, within the
// catalogue's byte limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "CatalogueFill.h"
#include "Progress.h"
#include "Server.h"
#include "ServerClients.h"
#include "ServerFixture.h"
#include "Snapshots.h"
#include "ViewerWire.h"

using namespace wzdisplaytest;

namespace {

// Draws images with a known fill, makes copies of them and checks which fill each catalogue entry
// then holds, which shows whether a copy is independent of its image. The first tests call
// takeSnapshot on a local catalogue. The later ones run a server, where a protocol client's
// creates and buckets, or a viewer's request, bring the copy about. The server handles what it is
// sent in its own time, so those tests wait for the expected fill before they read ids, sizes or
// copies.
const std::vector<std::string> rgb = {"R", "G", "B"};

// Goes by id, not by name, because after a replace the name belongs to the new image. The result
// keeps the order of list(), which the redraw test relies on to get the newest copy first.
std::vector<wzdisplay::ImageInfo> snapshotsOf(wzdisplay::Catalogue& catalogue, std::uint32_t id) {
  std::vector<wzdisplay::ImageInfo> found;
  for (const auto& info : catalogue.list()) {
    if (info.snapshotOf == id) found.push_back(info);
  }
  return found;
}

}  // namespace

TEST(Snapshot, CopiesThePixelsThatLaterBucketsDoNotChange) {
  wzdisplay::Catalogue catalogue(1u << 30);
  std::string reason;
  const auto source = catalogue.create("beauty", 70, 40, rgb, reason);
  storeWhole(catalogue, "beauty", rgb, 70, 40, 16, 1);
  const auto snapshot = wzdisplay::takeSnapshot(catalogue, source->id, reason);
  ASSERT_TRUE(snapshot) << reason;
  // Only the form of the time can be checked. regex_match covers the whole name, so a first
  // snapshot may carry nothing after the seconds.
  EXPECT_TRUE(std::regex_match(snapshot->name, std::regex(R"(beauty @ \d\d:\d\d:\d\d)"))) << snapshot->name;
  EXPECT_EQ(snapshot->snapshotOf, source->id);
  EXPECT_NE(snapshot->id, source->id);
  EXPECT_EQ(snapshot->channels, source->channels);
  EXPECT_GT(snapshot->info().revision, 0u);  // drawn, so the viewer is sent its pixels
  EXPECT_EQ(catalogue.find(snapshot->id), snapshot);

  // Drawing over the source is the actual proof of a copy: if the two shared pixels, the snapshot
  // would now hold fill 2.
  storeWhole(catalogue, "beauty", rgb, 70, 40, 16, 2);
  EXPECT_TRUE(holdsFill(snapshot, 1));
  EXPECT_TRUE(holdsFill(catalogue.find("beauty"), 2));
  EXPECT_EQ(catalogue.totalBytes(), source->cost() + snapshot->cost());

  // Taken again within the same second: a name of its own, never a replace of the first.
  const auto again = wzdisplay::takeSnapshot(catalogue, source->id, reason);
  // If the clock does tick between the two calls, the names differ by their time and the checks
  // below still hold.
  ASSERT_TRUE(again) << reason;
  EXPECT_NE(again->name, snapshot->name);
  EXPECT_EQ(catalogue.size(), 3u);
  EXPECT_TRUE(holdsFill(again, 2));
  EXPECT_TRUE(holdsFill(snapshot, 1));

  // An unknown id gives a null result and a reason, and leaves the catalogue as it was.
  EXPECT_FALSE(wzdisplay::takeSnapshot(catalogue, 999, reason));
  EXPECT_EQ(reason, "no image 999");
}

TEST(Snapshot, TheByteLimitRefusesOneThatDoesNotFitBesideItsImageAndDropsOthersForOneThatDoes) {
  // imageCost takes the name as well, so it is given one as long as a snapshot's.
  const std::uint64_t one = wzdisplay::imageCost(256, 256, "beauty @ 00:00:00", rgb);
  struct Case {
    const char* what;
    std::uint64_t limit;
    int otherSide;  // of "other", made before "beauty"
    bool fits;
    bool otherKept;
  };
  // With 2 * one + 4096, "other" and "beauty" fill the limit and a copy would make about three, so
  // "other" has to go. With one and a half, "beauty" leaves about half an image free; dropping the
  // 8 x 8 "other" would not make enough room, so it must be kept.
  const std::vector<Case> cases = {
      {"room for all three", 3 * one + 4096, 256, true, true},
      {"room for two: the older image makes way", 2 * one + 4096, 256, true, false},
      {"room for one and a half: refused, nothing dropped", one + one / 2, 8, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wzdisplay::Catalogue catalogue(c.limit);
    std::string reason;
    ASSERT_TRUE(catalogue.create("other", c.otherSide, c.otherSide, rgb, reason)) << reason;
    const auto source = catalogue.create("beauty", 256, 256, rgb, reason);
    ASSERT_TRUE(source) << reason;
    // Creating "beauty" must not already have pushed "other" out, or otherKept would say nothing
    // about the snapshot.
    ASSERT_TRUE(catalogue.find("other"));
    storeWhole(catalogue, "beauty", rgb, 256, 256, 64, 3);
    const std::size_t before = catalogue.size();
    const auto snapshot = wzdisplay::takeSnapshot(catalogue, source->id, reason);
    EXPECT_EQ(snapshot != nullptr, c.fits) << reason;
    EXPECT_LE(catalogue.totalBytes(), catalogue.maxBytes());
    EXPECT_EQ(catalogue.find("beauty"), source);  // never dropped for its own snapshot
    EXPECT_EQ(catalogue.find("other") != nullptr, c.otherKept);
    if (c.fits) {
      EXPECT_TRUE(holdsFill(snapshot, 3));
    } else {
      EXPECT_EQ(catalogue.size(), before);
      EXPECT_NE(reason.find("no room for a snapshot of \"beauty\""), std::string::npos) << reason;
    }
  }
}

namespace {

// Runs a server with keepPrevious chosen by the test, and sends it whole images whose fill tells
// one drawing from the next.
class KeepPrevious : public ServerFixture {
 protected:
  wzdisplay::Server& startKeeping(bool keep, std::uint64_t maxBytes = 1u << 30) {
    auto o = loggingOptions(2, std::chrono::milliseconds(5000));
    o.keepPrevious = keep;
    o.maxCatalogueBytes = maxBytes;
    return start(o);
  }
  // Sends the whole image, filled with fillValue(seed), in 16-pixel buckets.
  static void sendWhole(ProtocolClient& client, const std::string& name, int width, int height, int seed) {
    for (int y = 0; y < height; y += 16) {
      for (int x = 0; x < width; x += 16) {
        // The sizes are cut at the right and bottom edges: 40 x 24 goes out as 3 x 2 buckets, the
        // last column and the last row 8 pixels deep. The bucket at 0,0 is sent first, so it is
        // the one that begins a redraw.
        client.send(updateBytes(name, rgb, x, y, std::min(16, width - x), std::min(16, height - y), seed));
      }
    }
  }
  // Creates the image, or a new one in its place, and sends it whole as sendWhole does.
  static void sendNew(ProtocolClient& client, const std::string& name, int width, int height, int seed) {
    client.send(createBytes(name, width, height, rgb));
    sendWhole(client, name, width, height, seed);
  }
  // Waits for the image of that name to hold the fill.
  bool holds(const std::string& name, int seed) {
    // The name is looked up again on each try, so the wait follows a replacement instead of
    // watching the image it replaced.
    return eventually([&] { return holdsFill(m_server->catalogue().find(name), seed); });
  }
};

}  // namespace

TEST_F(KeepPrevious, AReplacedImageStaysAsASnapshotOnlyWithTheOption) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "--keep-previous" : "default");
    auto& server = startKeeping(keep);
    ProtocolClient client(server.protocolPort());
    sendNew(client, "beauty", 40, 24, 1);
    ASSERT_TRUE(holds("beauty", 1));
    // Read before the second create, since afterwards the name leads to the new image and the old
    // id could no longer be found this way.
    const auto first = server.catalogue().find("beauty")->id;
    sendNew(client, "beauty", 40, 24, 2);
    ASSERT_TRUE(holds("beauty", 2));
    EXPECT_NE(server.catalogue().find("beauty")->id, first);
    const auto kept = snapshotsOf(server.catalogue(), first);
    if (!keep) {
      EXPECT_EQ(server.catalogue().size(), 1u);
      EXPECT_TRUE(kept.empty());
    } else {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(server.catalogue().size(), 2u);
      EXPECT_TRUE(holdsFill(server.catalogue().find(kept[0].id), 1));
      // rfind from position 0 can match only at the start, so this is a test for the prefix.
      EXPECT_EQ(kept[0].name.rfind("beauty @ ", 0), 0u);
    }
    // The next turn of the loop starts another server in the same fixture.
    m_server->stop();
  }
}

TEST_F(KeepPrevious, ARedrawKeepsACopyWhenItsFirstBucketArrivesAfterTheImageWasComplete) {
  auto& server = startKeeping(true);
  ProtocolClient client(server.protocolPort());
  client.send(createBytes("beauty", 48, 32, rgb));
  // Not complete yet: more buckets are the same pass, and nothing is kept.
  client.send(updateBytes("beauty", rgb, 0, 0, 16, 16, 1));
  client.send(updateBytes("beauty", rgb, 0, 0, 16, 16, 1));
  sendWhole(client, "beauty", 48, 32, 1);
  ASSERT_TRUE(holds("beauty", 1));
  // Holding the image itself lets the check after the redraw tell the same object from a new one
  // of the same name.
  const auto image = server.catalogue().find("beauty");
  EXPECT_EQ(server.catalogue().size(), 1u);

  // The redraw: the same image, drawn again.
  sendWhole(client, "beauty", 48, 32, 2);
  ASSERT_TRUE(holds("beauty", 2));
  EXPECT_EQ(server.catalogue().find("beauty"), image);
  const auto kept = snapshotsOf(server.catalogue(), image->id);
  ASSERT_EQ(kept.size(), 1u);
  // The copy holds fill 1 throughout, so it was taken before the redraw's first bucket was stored;
  // taken later, it would have a corner of fill 2.
  EXPECT_TRUE(holdsFill(server.catalogue().find(kept[0].id), 1));
  image->read([](const wzdisplay::ImagePixels& pixels) {
    EXPECT_EQ(pixels.progress.pass(), 2u);
    EXPECT_TRUE(pixels.progress.complete());
  });

  // A third pass keeps a second copy, of the second pass.
  sendWhole(client, "beauty", 48, 32, 3);
  ASSERT_TRUE(holds("beauty", 3));
  const auto both = snapshotsOf(server.catalogue(), image->id);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(holdsFill(server.catalogue().find(both[0].id), 2));  // newest first
  EXPECT_TRUE(holdsFill(server.catalogue().find(both[1].id), 1));
}

TEST_F(KeepPrevious, ACopyThatDoesNotFitIsLoggedAndTheRedrawStillDraws) {
  // Room for one image of this size, not two: 1 MiB is the least limit a server takes.
  const int side = 200;
  const std::uint64_t one = wzdisplay::imageCost(side, side, "beauty @ 00:00:00", rgb);
  // The limit is 1048576 bytes, so the test means something only while one image costs between
  // 524288 and that. These two checks fail if the cost changes enough to break that.
  ASSERT_LT(one, 1u << 20);
  ASSERT_GT(2 * one, 1u << 20);
  auto& server = startKeeping(true, 1u << 20);
  ProtocolClient client(server.protocolPort());
  sendNew(client, "beauty", side, side, 1);
  ASSERT_TRUE(holds("beauty", 1));
  sendWhole(client, "beauty", side, side, 2);
  ASSERT_TRUE(holds("beauty", 2));
  // The image being redrawn is not dropped to make room for its own copy; the copy is given up
  // instead.
  EXPECT_EQ(server.catalogue().size(), 1u);
  EXPECT_LE(server.catalogue().totalBytes(), server.catalogue().maxBytes());
  EXPECT_TRUE(logged("kept no previous image: no room for a snapshot of \"beauty\""));
}

TEST_F(KeepPrevious, TheViewerAsksForASnapshotOverItsWebSocket) {
  auto& server = startKeeping(false);
  ProtocolClient client(server.protocolPort());
  sendNew(client, "beauty", 32, 32, 4);
  ASSERT_TRUE(holds("beauty", 4));
  const auto id = server.catalogue().find("beauty")->id;
  ViewerClient viewer(server.httpPort());
  // Other messages may come before the answer, so up to 100 are read and those that are binary or
  // of another type are skipped. If none fits, the null JSON returned makes the caller's checks
  // fail.
  const auto answer = [&](const nlohmann::json& request) {
    viewer.sendText(request.dump());
    for (int i = 0; i < 100; ++i) {
      const auto m = viewer.read();
      if (!m.text) continue;
      auto json = nlohmann::json::parse(m.data);
      if (json["type"] == "snapshot") return json;
    }
    return nlohmann::json();
  };
  const auto taken = answer({{"type", "snapshot"}, {"image", id}});
  ASSERT_TRUE(taken.contains("snapshot")) << taken.dump();
  EXPECT_EQ(taken["image"], id);
  // The id in the answer can be looked up at once, so the entry exists by the time the viewer
  // hears of it.
  const auto snapshot = server.catalogue().find(taken["snapshot"].get<std::uint32_t>());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(taken["name"], snapshot->name);
  EXPECT_TRUE(holdsFill(snapshot, 4));
  // The catalogue message names what it is a snapshot of.
  EXPECT_NE(wzdisplay::catalogueJson(server.catalogue().list()).find("\"snapshotOf\":" + std::to_string(id)),
            std::string::npos);

  // A missing id, a negative one and one given as a string are refused with the same error, unlike
  // a well-formed id that no image has.
  for (const auto& bad :
       {nlohmann::json{{"type", "snapshot"}}, nlohmann::json{{"type", "snapshot"}, {"image", -1}},
        nlohmann::json{{"type", "snapshot"}, {"image", "1"}}}) {
    EXPECT_EQ(answer(bad)["error"], "snapshot: \"image\" must be an image id") << bad.dump();
  }
  EXPECT_EQ(answer({{"type", "snapshot"}, {"image", 4000}})["error"], "no image 4000");
  // The image and its one snapshot: the refused requests added nothing.
  EXPECT_EQ(server.catalogue().size(), 2u);
}
