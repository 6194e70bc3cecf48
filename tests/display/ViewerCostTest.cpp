// wzdisplay as a child process against pages that ask too much: statistics
// and differences of very wide and very tall images, views that name a
// channel twice or hold extreme numbers, a page flooding views beside another
// client, and many pages wanting statistics at once. Its memory and threads
// are read from /proc.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <thread>

#include "EncodedPackets.h"
#include "ServerClients.h"
#include "ServerProcess.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using namespace wzdisplaytest;

namespace {

const std::vector<std::string> rgba = {"R", "G", "B", "A"};

constexpr std::int64_t smallPixels = 4096;

// A fixture image's value: a small image is filled whole (with a NaN in G), a large one
// only at its first and last pixels, zeros elsewhere. `seed` tells two images apart.
float fixtureValue(int seed, std::int64_t pixel, std::int64_t pixels, int channel) {
  if (pixels <= smallPixels) {
    if (channel == 1 && pixel == 2) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>((pixel * 37 + channel * 11 + seed * 5) % 23 - 7);
  }
  if (pixel == 0) return static_cast<float>(-3 - seed - channel);
  if (pixel == pixels - 1) return static_cast<float>(7 + channel - seed);
  return 0.0f;
}

void sendFixture(ProtocolClient& client, const std::string& name, int width, int height, int seed) {
  ASSERT_TRUE(client.send(createImage(name, width, height, rgba)));
  const std::int64_t pixels = std::int64_t{width} * height;
  const auto send = [&](std::int64_t first, std::int64_t count) {
    // A run of pixels within one row.
    const int x = static_cast<int>(first % width), y = static_cast<int>(first / width);
    std::vector<float> planes;
    for (int c = 0; c < 4; ++c)
      for (std::int64_t i = first; i < first + count; ++i) planes.push_back(fixtureValue(seed, i, pixels, c));
    ASSERT_TRUE(client.send(updatePlanes(name, rgba, x, y, static_cast<int>(count), 1, planes)));
  };
  if (pixels <= smallPixels) {
    for (std::int64_t row = 0; row < height; ++row) send(row * width, width);
  } else {
    send(0, 1);
    send(pixels - 1, 1);
  }
}

struct Expected {
  std::uint64_t finite = 0, nan = 0;
  double min = 0, max = 0, mean = 0, p1 = 0, p99 = 0;
  bool percentiles = false;  // worked out for small images only
};

// The figures by their plain definitions, over every value of the view: the image's own, or
// its difference with the reference (a - b).
Expected expectedOf(int width, int height, int channel, bool difference) {
  const std::int64_t pixels = std::int64_t{width} * height;
  Expected e;
  double sum = 0;
  e.min = std::numeric_limits<double>::infinity();
  e.max = -e.min;
  std::vector<float> finite;
  for (std::int64_t i = 0; i < pixels; ++i) {
    float v = fixtureValue(1, i, pixels, channel);
    if (difference) v = v - fixtureValue(2, i, pixels, channel);
    if (std::isnan(v)) {
      ++e.nan;
      continue;
    }
    ++e.finite;
    sum += v;
    e.min = std::min<double>(e.min, v);
    e.max = std::max<double>(e.max, v);
    if (pixels <= smallPixels) finite.push_back(v);
  }
  e.mean = sum / static_cast<double>(e.finite);
  if (!finite.empty()) {
    std::sort(finite.begin(), finite.end());
    const auto rank = [&](std::uint64_t k) {
      return static_cast<double>(finite[static_cast<std::size_t>(k - 1)]);
    };
    e.p1 = rank((e.finite + 99) / 100);
    e.p99 = rank((99 * e.finite + 99) / 100);
    e.percentiles = true;
  }
  return e;
}

// A viewer whose reads end (throwing) after 20 s without data.
std::unique_ptr<ViewerClient> boundedViewer(std::uint16_t port) {
  auto viewer = std::make_unique<ViewerClient>(port);
  timeval timeout{20, 0};
  setsockopt(viewer->socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return viewer;
}

// The next text message that the predicate takes, among at most so many.
nlohmann::json nextMatching(ViewerClient& viewer, const std::function<bool(const nlohmann::json&)>& wanted,
                            int bound = 100000) {
  // One bound for the whole wait; the statistics of a wide image take a while under the
  // sanitizers, on a loaded machine longer still.
  const auto until = deadlineIn(std::chrono::seconds(addressSanitizer || threadSanitizer ? 150 : 30));
  for (int i = 0; i < bound; ++i) {
    const auto m = viewer.read(until);
    if (!m.text) continue;
    auto json = nlohmann::json::parse(m.data);
    if (wanted(json)) return json;
  }
  throw std::runtime_error("no such message among " + std::to_string(bound));
}

bool ofType(const nlohmann::json& m, const char* type, int view = -1) {
  return m["type"] == type && (view < 0 || m.value("view", -1) == view);
}

// The threads of the process, by the names they gave themselves.
std::vector<std::string> threadNames(const ServerProcess& server) {
  std::vector<std::string> names;
  const std::string folder = "/proc/" + std::to_string(server.pid()) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(folder + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

TEST(ViewerCost, StatisticsOfWideAndTallImagesAreRightAndCostTheServerAConstant) {
  struct Case {
    const char* name;
    int width, height;
    bool difference;  // compared with a second image in error mode
  };
  const Case cases[] = {
      {"a wide image", 1 << 24, 1, false},
      {"a tall image", 1, 1 << 20, false},
      {"a wide pair in error mode", 1 << 24, 1, true},
      {"a small image", 9, 7, false},
      {"a small pair in error mode", 9, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server({}, memoryCheckEnvironment());
    ASSERT_NE(server.httpPort, 0);
    ProtocolClient client(server.protocolPort);
    sendFixture(client, "a", c.width, c.height, 1);
    if (c.difference) sendFixture(client, "b", c.width, c.height, 2);
    const std::size_t images = c.difference ? 2 : 1;
    const std::uint64_t updates = std::int64_t{c.width} * c.height <= smallPixels ? c.height : 2;
    ASSERT_TRUE(eventually([&] {
      const auto list = server.images();
      return list.size() == images && std::all_of(list.begin(), list.end(), [&](const nlohmann::json& i) {
               return i["revision"].get<std::uint64_t>() == updates;
             });
    }));
    const std::uint32_t a = server.imageId("a"), b = c.difference ? server.imageId("b") : 0;
    // The page workers make a new image's pages present on their own: they are in before the
    // viewer comes (or the wait ends, and the bound below holds them too).
    const std::uint64_t imageBytes = images * 4 * 4 * static_cast<std::uint64_t>(c.width) * c.height;
    eventually([&] { return server.statusBytes("VmRSS") >= imageBytes; }, std::chrono::seconds(60));
    const std::uint64_t before = server.statusBytes("VmHWM");

    auto bounded = boundedViewer(server.httpPort);
    ViewerClient& viewer = *bounded;
    viewer.sendText("{\"type\":\"statistics\",\"on\":true}");
    // A channel named twice: refused with a message, and nothing computed for it.
    viewer.sendText(viewMessage(1, a, "[\"R\",\"G\",\"R\"]", "[0,0,64,64]", b, "error"));
    const auto refusal = nextMatching(viewer, [](const nlohmann::json& m) { return ofType(m, "error"); });
    EXPECT_NE(refusal["message"].get<std::string>().find("twice"), std::string::npos) << refusal.dump();

    viewer.sendText(viewMessage(2, a, "[\"R\",\"G\",\"B\",\"A\"]", "[0,0,64,64]", b, "error"));
    // The statistics, and the difference's when compared, in either order.
    nlohmann::json statistics, totals;
    nextMatching(viewer, [&](const nlohmann::json& m) {
      if (ofType(m, "statistics")) statistics = m;
      if (ofType(m, "difference", 2)) totals = m;
      return !statistics.is_null() && (!c.difference || !totals.is_null());
    });
    EXPECT_EQ(statistics["view"], 2) << "the refused view had statistics";
    EXPECT_EQ(statistics["image"], a);
    ASSERT_EQ(statistics["channels"].size(), 4u);
    for (int channel = 0; channel < 4; ++channel) {
      SCOPED_TRACE(rgba[static_cast<std::size_t>(channel)]);
      const Expected e = expectedOf(c.width, c.height, channel, c.difference);
      const auto& s = statistics["channels"][static_cast<std::size_t>(channel)];
      EXPECT_EQ(s["finite"], e.finite);
      EXPECT_EQ(s["nan"], e.nan);
      EXPECT_EQ(s["min"], e.min);
      EXPECT_EQ(s["max"], e.max);
      EXPECT_NEAR(s["mean"].get<double>(), e.mean, 1e-12 * std::max(1.0, std::abs(e.mean)));
      if (e.percentiles) {
        EXPECT_EQ(s["p1"], e.p1);
        EXPECT_EQ(s["p99"], e.p99);
      }
    }
    if (c.difference) {
      std::uint64_t finite = 0;
      for (int channel = 0; channel < 4; ++channel)
        finite += expectedOf(c.width, c.height, channel, true).finite;
      EXPECT_EQ(totals["count"], finite);
    }
    EXPECT_TRUE(server.running());
    // Not under ThreadSanitizer: its shadow of every byte read grows with the image.
    const std::uint64_t growth = server.statusBytes("VmHWM") - before;
    if (!threadSanitizer) {
      EXPECT_LT(growth, memoryFactor * (64u << 20)) << "grew by " << growth;
    }
  }
}

TEST(ViewerCost, RectanglesOfExtremeNumbersAreClampedOrRefusedAndTheSessionGoesOn) {
  struct Case {
    const char* name;
    const char* rect;
    bool refused;
  };
  const Case cases[] = {
      {"x at the largest integer", "[9223372036854775807,0,10,10]", false},
      {"x at the smallest integer", "[-9223372036854775808,0,10,10]", false},
      {"sizes at the largest integer", "[0,0,9223372036854775807,9223372036854775807]", false},
      {"every number at an extreme",
       "[9223372036854775807,-9223372036854775808,9223372036854775807,9223372036854775807]", false},
      {"numbers beyond a signed integer", "[18446744073709551615,0,18446744073709551615,1]", false},
      {"negative places", "[-50,-20,100,60]", false},
      {"negative sizes", "[10,10,-5,-7]", false},
      {"a fraction", "[0.5,0,10,10]", true},
      {"a huge fraction", "[1e300,0,10,10]", true},
      {"NaN as text", "[\"NaN\",0,10,10]", true},
      {"three numbers", "[0,0,10]", true},
  };
  ServerProcess server({});
  ASSERT_NE(server.httpPort, 0);
  ProtocolClient client(server.protocolPort);
  // Wide, so that a rectangle's width clamped to the image's is many tiles.
  sendFixture(client, "a", 70000, 3, 1);
  ASSERT_TRUE(eventually([&] { return server.imageCount() == 1; }));
  const std::uint32_t a = server.imageId("a");
  auto bounded = boundedViewer(server.httpPort);
  ViewerClient& viewer = *bounded;
  int view = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    viewer.sendText(viewMessage(++view, a, "[\"R\"]", c.rect));
    viewer.sendText("{\"type\":\"ping\",\"t\":" + std::to_string(view) + "}");
    bool refused = false;
    nextMatching(viewer, [&](const nlohmann::json& m) {
      refused |= ofType(m, "error");
      return ofType(m, "pong") && m["t"] == view;
    });
    EXPECT_EQ(refused, c.refused);
    // The session still shows a sound view: a tile of it comes. Of other channels than the
    // last sound view's, which a refused view leaves in place and whose tiles the page has.
    const int sound = ++view;
    viewer.sendText(viewMessage(sound, a, sound % 4 ? "[\"G\"]" : "[\"B\"]", "[0,0,300,3]"));
    bool tile = false;
    for (int i = 0; i < 10000 && !tile; ++i) {
      const auto m = viewer.read();
      std::uint32_t number = 0;
      if (!m.text && m.data.size() >= 24) std::memcpy(&number, m.data.data() + 20, 4);
      tile = !m.text && number == static_cast<std::uint32_t>(sound);
    }
    EXPECT_TRUE(tile);
    ASSERT_TRUE(server.running());
  }
}

TEST(ViewerCost, APageFloodingViewsLeavesAnotherClientsRequestsFast) {
  // One network thread, so that the flooding page and the other client share it.
  ServerProcess server({"--threads", "1"});
  ASSERT_NE(server.httpPort, 0);
  ProtocolClient client(server.protocolPort);
  const int width = 1 << 26;
  ASSERT_TRUE(client.send(createImage("a", width, 1, {"Y"})));
  ASSERT_TRUE(client.send(createImage("b", width, 1, {"Y"})));
  ASSERT_TRUE(eventually([&] { return server.imageCount() == 2; }));
  const std::uint32_t a = server.imageId("a"), b = server.imageId("b");

  auto bounded = boundedViewer(server.httpPort);
  ViewerClient& flooding = *bounded;
  // Fewer under the sanitizers, whose parsing alone is many times slower.
  const int views = addressSanitizer || threadSanitizer ? 10000 : 100000;
  std::atomic<bool> done{false}, newestWon{false};
  std::thread flood([&] {
    const char* modes[] = {"error", "flip", "absolute-error"};
    for (int v = 1; v <= views; ++v) {
      const std::string rect = "[" + std::to_string((v * 7919) % width) + ",0,2048,1]";
      flooding.sendText(viewMessage(v, a, "[\"Y\"]", rect, b, modes[v % 3]));
    }
    // The newest view wins: the page gets its difference, once the server has read the flood.
    try {
      nextMatching(flooding, [&](const nlohmann::json& m) { return ofType(m, "difference", views); });
      newestWon = true;
    } catch (const std::exception&) {
    }
    done = true;
  });
  std::vector<double> latencies;
  while (!done || latencies.empty()) {
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = httpRequest(server.httpPort, "/api/images");
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(result.status, 200u);
  }
  flood.join();
  std::sort(latencies.begin(), latencies.end());
  std::cout << "GET /api/images during the flood: " << latencies.size() << " requests, median "
            << latencies[latencies.size() / 2] << " ms, largest " << latencies.back() << " ms\n";
  // Generous: a loaded machine's scheduling, not the flood, may take a request this long.
  EXPECT_LT(latencies.back(), 1000.0);
  EXPECT_TRUE(newestWon);
  EXPECT_TRUE(server.running());
}

TEST(ViewerCost, ManyPagesShareTheStatisticsThreadsOfTheCap) {
  constexpr int cap = 2;
  ServerProcess server({"--statistics-threads", std::to_string(cap)});
  ASSERT_NE(server.httpPort, 0);
  ProtocolClient client(server.protocolPort);
  sendFixture(client, "a", 1024, 1024, 1);
  ASSERT_TRUE(eventually([&] { return server.imageCount() == 1; }));
  const std::uint32_t a = server.imageId("a");
  const auto named = [&] {
    const auto names = threadNames(server);
    return std::count(names.begin(), names.end(), "wz-statistics");
  };
  const std::size_t threadsBefore = threadNames(server).size();
  EXPECT_EQ(named(), cap);

  constexpr int pages = 16;
  std::vector<std::unique_ptr<ViewerClient>> viewers;
  for (int p = 0; p < pages; ++p) {
    viewers.push_back(boundedViewer(server.httpPort));
    viewers.back()->sendText("{\"type\":\"statistics\",\"on\":true}");
  }
  const char* channelSets[] = {"[\"R\"]", "[\"G\",\"B\"]", "[\"A\",\"R\",\"G\"]", "[\"B\"]"};
  constexpr int switches = 12;
  for (int s = 1; s <= switches; ++s)
    for (auto& viewer : viewers) viewer->sendText(viewMessage(s, a, channelSets[s % 4], "[0,0,256,256]"));
  // Then channels none of those views named: views coming fast are coalesced, and a view
  // of the channels the one taken before it showed needs no new statistics, so only a
  // view of other channels is sure to get some of its own.
  const int last = switches + 1;
  for (auto& viewer : viewers) viewer->sendText(viewMessage(last, a, "[\"A\"]", "[0,0,256,256]"));
  // Each page gets the statistics of its last view, of the channels it names.
  for (auto& viewer : viewers) {
    const auto s =
        nextMatching(*viewer, [&](const nlohmann::json& m) { return ofType(m, "statistics", last); });
    EXPECT_EQ(s["channels"].size(), 1u);
    EXPECT_EQ(s["channels"][0]["name"], "A");
  }
  EXPECT_EQ(named(), cap);
  EXPECT_LE(threadNames(server).size(), threadsBefore) << "a page brought threads of its own";
}

TEST(ViewerCost, UnderAnAddressSpaceLimitViewsOfAWidePairInErrorModeLeaveTheServerRunning) {
  if (addressSanitizer || threadSanitizer)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  // 4 GiB of address space: the pair takes 1 GiB of it.
  ServerProcess server({}, {}, "ulimit -v 4194304 &&");
  ASSERT_NE(server.httpPort, 0);
  ProtocolClient client(server.protocolPort);
  const int width = 1 << 25;
  sendFixture(client, "a", width, 1, 1);
  sendFixture(client, "b", width, 1, 2);
  ASSERT_TRUE(eventually([&] { return server.imageCount() == 2; }));
  const std::uint32_t a = server.imageId("a"), b = server.imageId("b");
  std::vector<std::unique_ptr<ViewerClient>> viewers;
  for (int p = 0; p < 3; ++p) {
    viewers.push_back(boundedViewer(server.httpPort));
    viewers.back()->sendText("{\"type\":\"statistics\",\"on\":true}");
    viewers.back()->sendText(viewMessage(1, a, "[\"R\",\"G\",\"B\",\"A\"]", "[0,0,4096,1]", b, "error"));
  }
  for (auto& viewer : viewers) {
    const auto s = nextMatching(*viewer, [](const nlohmann::json& m) { return ofType(m, "statistics", 1); });
    EXPECT_EQ(s["channels"][0]["max"], expectedOf(width, 1, 0, true).max);
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(), 0);
}
