// wzdisplay's limits: the command line's values checked against their ranges
// at start, sizes computed without wrapping, and the catalogue bounded in
// bytes and in number of images however small they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "PacketBytes.h"
#include "RenderChecks.h"
#include "Server.h"
#include "ServerClients.h"
#include "ServerProcess.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using namespace wzdisplaytest;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif
#else
constexpr bool underThreadSanitizer = false;
#endif

struct Exit {
  bool started = false;  // printed its first line and served
  int status = -1;
  std::string errors;
};

Exit runWzdisplay(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"--port", "0", "--http-port", "0"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  testsupport::ChildOptions options;
  options.outputWithErrors = true;
  testsupport::ChildProcess child(WZ_WZDISPLAY, all, options);
  // A good command line serves until stopped: wait for its first line, then stop it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = child.poll();
  while (status == testsupport::ChildProcess::running && std::chrono::steady_clock::now() < end &&
         child.errors().find("viewer on") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = child.poll();
  }
  Exit run;
  run.started = status == testsupport::ChildProcess::running;
  // Under ThreadSanitizer a signal that arrives before the server's main
  // thread waits for it can be held back for good: give it a moment to get there.
  if (run.started && underThreadSanitizer) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run.status = run.started ? child.terminate(std::chrono::seconds(60)) : status;
  run.errors = child.errors();
  return run;
}

}  // namespace

TEST(Limits, BadValuesOnTheCommandLineStopTheServerAtStart) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;  // in the error line
  } cases[] = {
      {{"--max-image-pixels", "18446744073709551615"},
       "--max-image-pixels: 18446744073709551615 is outside its range"},
      {{"--max-image-pixels", "0"}, "--max-image-pixels: 0 is outside its range"},
      {{"--max-image-pixels", "-1"}, "--max-image-pixels: -1 is outside its range, 1 to 4294967296"},
      {{"--max-packet-bytes", "4294967296"}, "--max-packet-bytes"},
      {{"--max-packet-bytes", "10"}, "--max-packet-bytes: 10 is outside its range"},
      {{"--max-channels", "0"}, "--max-channels: 0 is outside its range"},
      {{"--max-channels", "4294967296"}, "--max-channels"},
      {{"--max-catalogue-bytes", "0"}, "--max-catalogue-bytes: 0 is outside its range"},
      {{"--max-catalogue-bytes", "18446744073709551615"}, "--max-catalogue-bytes"},
      {{"--max-images", "0"}, "--max-images: 0 is outside its range"},
      {{"--max-clients", "0"}, "--max-clients: 0 is outside its range"},
      {{"--threads", "100000"}, "--threads: 100000 is outside its range"},
      {{"--client-timeout", "1e10"}, "--client-timeout"},
      {{"--client-timeout", "nan"}, "--client-timeout"},
      {{"--client-timeout", "-1"}, "--client-timeout"},
      {{"--client-timeout", "0"}, "--client-timeout"},
      {{"--client-timeout", "inf"}, "--client-timeout"},
      {{"--port", "70000"}, "--port: 70000 is outside its range, 0 to 65535"},
      {{"--port", "99999999999999999999999"}, "--port: 99999999999999999999999 is outside its range"},
      {{"--http-port", "-1"}, "--http-port: -1 is outside its range, 0 to 65535"},
      {{"--max-packet-bytes", "many"}, "--max-packet-bytes: a number is expected, not \"many\""},
      {{"--max-images", "many"}, "--max-images: a number is expected, not \"many\" (1 to 1000000)"},
      {{"--client-timeout", "soon"}, "--client-timeout: a number is expected"},
      {{"--no-such-flag"}, "unknown option \"--no-such-flag\""},
      {{"--max-imgaes", "5"}, "unknown option \"--max-imgaes\"; did you mean \"--max-images\"?"},
      {{"--allow-network", "10.0.0.0/33"}, "bad prefix length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
    const Exit run = runWzdisplay(c.arguments);
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_EQ(run.errors.rfind("wzdisplay: error: ", 0), 0u) << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
  }
  // The ends of every range are good values.
  for (const auto& range : wzdisplay::optionRanges()) {
    if (std::string(range.flag) == "--client-timeout") continue;  // seconds on the command line
    for (const std::uint64_t value : {range.least, range.most}) {
      SCOPED_TRACE(std::string(range.flag) + " " + std::to_string(value));
      const Exit run = runWzdisplay({range.flag, std::to_string(value)});
      EXPECT_TRUE(run.started) << run.errors;
      EXPECT_EQ(run.status, 0) << run.errors;
    }
  }
  for (const char* seconds : {"0.1", "86400"}) {
    const Exit run = runWzdisplay({"--client-timeout", seconds});
    EXPECT_EQ(run.status, 0) << run.errors;
  }
  const Exit help = runWzdisplay({"--help"});
  EXPECT_EQ(help.status, 0);
  // The usage names the program, not the path it was run by, and every flag with a range states it.
  EXPECT_EQ(help.errors.rfind("wzdisplay: receives images", 0), 0u) << help.errors;
  EXPECT_NE(help.errors.find("Usage: wzdisplay [OPTIONS]"), std::string::npos) << help.errors;
  for (const std::string part : {"--port", "--http-port"}) {
    EXPECT_NE(help.errors.find(part + " UINT=1415"), std::string::npos) << part << "\n" << help.errors;
  }
  EXPECT_NE(help.errors.find("(0 to 65535; 0: any free port)"), std::string::npos) << help.errors;
  for (const auto& range : wzdisplay::optionRanges()) {
    if (std::string(range.flag) == "--client-timeout") continue;  // in seconds: (0.1 to 86400)
    EXPECT_NE(help.errors.find("(" + std::to_string(range.least) + " to " + std::to_string(range.most) + ")"),
              std::string::npos)
        << range.flag;
  }
  EXPECT_NE(help.errors.find("(0.1 to 86400)"), std::string::npos);
  const Exit version = runWzdisplay({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.errors.rfind("wzdisplay " + std::string(WZ_PROJECT_VERSION), 0), 0u) << version.errors;
}

TEST(Limits, ImageSizesSaturateInsteadOfWrapping) {
  const std::uint64_t most = UINT64_MAX;
  const struct {
    std::uint64_t width, height, channels, bytes;
  } cases[] = {
      {1, 1, 1, 4},
      {16384, 16384, 3, 3ull << 30},
      {1u << 30, 1u << 30, 16, most},  // 2^66: wrapped to 0 before
      {1ull << 31, 1ull << 31, 1, most},
      {0, 1u << 30, 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels));
    EXPECT_EQ(wzdisplay::imageBytes(c.width, c.height, c.channels), c.bytes);
  }
  // Beyond the planes every image costs at least the fixed overhead, and long names cost what they hold.
  EXPECT_EQ(wzdisplay::imageCost(1, 1, "a", {"R"}), 4 + wzdisplay::minimumImageOverhead);
  const std::vector<std::string> longNames(64, std::string(4096, 'c'));
  EXPECT_GT(wzdisplay::imageCost(1, 1, "a", longNames), 3u * 64 * 4096);
  EXPECT_EQ(wzdisplay::imageCost(1u << 30, 1u << 30, "a", std::vector<std::string>(16, "c")), most);

  // The wrapped size let an image of 2^66 bytes through to its allocation.
  wzdisplay::Catalogue catalogue(2ull << 30);
  std::string reason;
  EXPECT_FALSE(catalogue.create("huge", 1 << 30, 1 << 30, std::vector<std::string>(16, "c"), reason));
  EXPECT_NE(reason.find("exceeds the catalogue's limit"), std::string::npos) << reason;
}

TEST(Limits, TheCatalogueKeepsAtMostItsNumberOfImages) {
  wzdisplay::Catalogue catalogue(1ull << 30, 3);
  // Told outside the catalogue's lock: asking it again from there must not hang.
  std::vector<std::string> told;
  catalogue.onDropped([&](const wzdisplay::DroppedImage& drop) {
    told.push_back(drop.name + " " + std::to_string(catalogue.list().size()));
  });
  std::string reason;
  for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(catalogue.create(name, 1, 1, {"R"}, reason));
  std::vector<std::string> names;
  for (const auto& info : catalogue.list()) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::string>{"e", "d", "c"}));
  // Each image dropped for room is recorded, in order, with the limit it made room for.
  const auto drops = catalogue.drops();
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].name, "a");
  EXPECT_EQ(drops[1].name, "b");
  EXPECT_EQ(drops[0].sequence + 1, drops[1].sequence);
  EXPECT_NE(drops[1].why.find("limit of 3 images (--max-images)"), std::string::npos) << drops[1].why;
  EXPECT_EQ(told, (std::vector<std::string>{"a 3", "b 3"}));
  // Replacing one keeps the others, and drops nothing for room.
  ASSERT_TRUE(catalogue.create("d", 2, 2, {"R"}, reason));
  EXPECT_EQ(catalogue.drops().size(), 2u);
  EXPECT_EQ(catalogue.size(), 3u);
  EXPECT_TRUE(catalogue.find("c"));
  EXPECT_EQ(catalogue.totalBytes(),
            2 * wzdisplay::imageCost(1, 1, "c", {"R"}) + wzdisplay::imageCost(2, 2, "d", {"R"}));
  // Only the latest are kept.
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(catalogue.create("n" + std::to_string(k), 1, 1, {"R"}, reason));
  EXPECT_EQ(catalogue.drops().size(), wzdisplay::Catalogue::recentDrops);
  EXPECT_EQ(catalogue.drops().back().name, "n36");
}

// 60,000 images of one pixel each, over one connection: the catalogue holds no
// more than its number of images (or its bytes, at 64 KiB an image), and the
// server's memory, listings included, stays small.
TEST(Limits, ManyTinyImagesLeaveTheCatalogueAndTheServerBounded) {
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::size_t most;  // images held at the end
  } cases[] = {
      {"by number", {}, wzdisplay::Catalogue::defaultMaxImages},
      {"by bytes",
       {"--max-images", "1000000", "--max-catalogue-bytes", std::to_string(64u << 20)},
       (64u << 20) / wzdisplay::minimumImageOverhead},
  };
  constexpr int images = 60000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server(c.arguments, memoryCheckEnvironment());
    ASSERT_NE(server.protocolPort, 0) << server.log();
    const std::uint64_t start = server.statusBytes("VmRSS");
    {
      ProtocolClient client(server.protocolPort);
      std::vector<unsigned char> all;
      for (int i = 0; i < images; ++i) {
        P::Buffer b;
        P::appendCreateImage(b, false, "tiny " + std::to_string(i), 1, 1, {"R", "G", "B", "A"});
        all.insert(all.end(), b.begin(), b.end());
      }
      ASSERT_TRUE(client.send(all));
      const std::string last = "tiny " + std::to_string(images - 1);
      ASSERT_TRUE(eventually(
          [&] {
            const auto list = server.images();
            return !list.empty() && list.front()["name"] == last;
          },
          std::chrono::seconds(120)));
    }
    for (int i = 0; i < 10; ++i) {
      const std::size_t held = server.imageCount();
      EXPECT_LE(held, c.most);
      EXPECT_GE(held, c.most / 2);
    }
    const std::uint64_t peak = server.statusBytes("VmHWM");
    std::cout << c.what << ": " << server.imageCount() << " images held; server peak " << (peak >> 20)
              << " MiB, " << (start >> 20) << " MiB at start\n";
    // Ten listings of 60,000 images took it to 749 MiB. ThreadSanitizer's
    // shadow is several times what it watches: reported, not checked.
    if (!threadSanitizer) {
      EXPECT_LT(peak - start, 160u << 20);
    }
    EXPECT_EQ(server.stop(), 0);
  }
}
