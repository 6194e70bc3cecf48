// Sixteen wzrender processes streaming at once into one wzdisplay, run as a
// child process so that its peak memory can be read from /proc, while a viewer
// page (headless chromium on the viewer's URL) follows the images over its own
// WebSocket. Every image the server then holds is fetched over HTTP and
// compared with the scene bit for bit; with a catalogue smaller than the
// renders, the oldest are dropped and the server's memory stays near the limit.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "RenderChecks.h"
#include "ServerClients.h"
#include "ServerProcess.h"

using namespace wzdisplaytest;

namespace {

constexpr int renders = 16;
constexpr int bucket = 16;
const std::vector<std::string> outputs = {"RGBA RGBA", "diffuse RGB", "N VECTOR", "Z FLOAT"};
constexpr int channelCount = 4 + 3 + 3 + 1;
constexpr std::uint64_t MiB = 1u << 20;

// What the server may hold beyond its catalogue during the load:
// - read packets not yet stored: the server's budget for all clients
//   together, plus for each client the chunk being read into and the one that
//   took it past its share;
// - images dropped from the catalogue that a storer, a page worker or a tile
//   being made still holds for a moment, and the viewer's tiles being sent
//   and made: two whole images;
// - 48 MiB for the rest: the heap of each of the server's 16 threads keeps
//   up to about 2 MiB of freed read chunks for its next ones, plus thread
//   stacks and the like.
// (An HTTP pixels request, one whole image, comes after the load, when the
// viewer has nothing new to send.)
constexpr std::uint64_t readBudget = 64 * MiB, readChunk = 1 * MiB;
std::uint64_t memoryAllowance(std::uint64_t imageBytes) {
  std::uint64_t allowance = readBudget + renders * 2 * readChunk + 2 * imageBytes + 48 * MiB;
  // AddressSanitizer's shadow is an eighth of the memory the server touches.
  if (addressSanitizer) allowance += allowance / 8;
  return allowance;
}

std::size_t matchingLines(const std::string& text, const std::regex& pattern) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += std::regex_search(line, pattern);
  return count;
}

std::vector<std::string> serverArguments(std::uint64_t maxCatalogueBytes) {
  return {"--max-catalogue-bytes", std::to_string(maxCatalogueBytes)};
}

// The viewer page in headless chromium, or where the build found none, a
// WebSocket client that follows the newest image the way the page does.
class Viewer {
 public:
  // url: the viewer's, with its token, as the server printed it.
  Viewer(const std::string& url, std::uint16_t httpPort) {
    // The page needs the URL, the stand-in the port.
    (void)url;
    (void)httpPort;
#ifdef WZ_CHROMIUM
    char pattern[] = "/tmp/wzdisplay-load-chromium-XXXXXX";
    m_profile = mkdtemp(pattern);
    testsupport::ChildOptions options;
    options.outputWithErrors = true;
    m_browser =
        testsupport::ChildProcess(WZ_CHROMIUM,
                                  {"--headless", "--no-sandbox", "--disable-gpu",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--no-first-run", "--user-data-dir=" + m_profile, url},
                                  options);
#else
    std::cout << "no chromium at configure time: a WebSocket client in C++ stands in for the viewer page\n";
    beast::get_lowest_layer(m_ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), httpPort));
    m_ws.read_message_max(1u << 30);
    const std::string bearer = bearerFor(httpPort);
    m_ws.set_option(
        beast::websocket::stream_base::decorator([bearer](beast::websocket::request_type& request) {
          if (!bearer.empty()) request.set(http::field::authorization, bearer);
        }));
    m_ws.handshake("127.0.0.1", "/ws");
    m_thread = std::thread([this] { follow(); });
#endif
  }
  ~Viewer() {
#ifdef WZ_CHROMIUM
    if (m_browser.pid() > 0) m_browser.terminate();
    std::error_code ignored;
    // The browser's helper processes may still be writing to its profile as they end.
    for (int attempt = 0; attempt < 20 && std::filesystem::exists(m_profile, ignored); ++attempt) {
      std::filesystem::remove_all(m_profile, ignored);
      if (ignored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
#else
    // The follower sits in a blocking read; shutting the socket down ends it.
    ::shutdown(beast::get_lowest_layer(m_ws).socket().native_handle(), SHUT_RDWR);
    m_thread.join();
#endif
  }
  std::string what() const { return page ? "the viewer page in chromium" : "a WebSocket viewer client"; }
  // What the browser printed, for failure messages.
  std::string output() const {
#ifdef WZ_CHROMIUM
    return m_browser.errors();
#else
    return "frames received: " + std::to_string(frames.load());
#endif
  }
#ifdef WZ_CHROMIUM
  static constexpr bool page = true;
#else
  static constexpr bool page = false;
#endif
  std::atomic<std::uint64_t> frames{0};

 private:
#ifdef WZ_CHROMIUM
  testsupport::ChildProcess m_browser;
  std::string m_profile;
#else
  // No read deadline: like the page, it stays connected however quiet the server is.
  void follow() {
    std::uint32_t shown = 0;
    beast::error_code ec;
    for (;;) {
      beast::flat_buffer buffer;
      m_ws.read(buffer, ec);
      if (ec) return;  // shut down by the destructor, or the server went away
      if (!m_ws.got_text()) {
        ++frames;
        continue;
      }
      const auto json = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (json.is_object() && json["type"] == "catalogue" && !json["images"].empty()) {
        const auto& image = json["images"][0];
        const auto newest = image["id"].get<std::uint32_t>();
        if (newest != shown) {
          // The whole image at full resolution, its first channels: every tile as it changes.
          shown = newest;
          auto channels = image["channels"];
          if (channels.size() > 4) channels.erase(channels.begin() + 4, channels.end());
          const nlohmann::json view{{"type", "view"},
                                    {"image", newest},
                                    {"channels", channels},
                                    {"rect", {0, 0, image["width"], image["height"]}},
                                    {"level", 0}};
          m_ws.text(true);
          m_ws.write(net::buffer(view.dump()), ec);
        }
      }
    }
  }
  net::io_context m_io;
  beast::websocket::stream<beast::tcp_stream> m_ws{m_io};
  std::thread m_thread;
#endif
};

struct LoadCase {
  const char* name;
  int width;
  int height;
  // The catalogue's limit in images of this size; 0: room for all.
  double catalogueImages;
};

// For the test's description: the case's name, not its bytes.
void PrintTo(const LoadCase& load, std::ostream* out) { *out << load.name; }

class DisplayLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(DisplayLoad, SixteenRendersWithAViewerLeaveBitExactImagesWithinTheCatalogueLimit) {
  LoadCase load = GetParam();
  if (threadSanitizer) {
    // Several times slower there, and the peak memory is not checked: a
    // quarter of the pixels keeps the run short on two busy cores.
    load.width /= 2;
    load.height /= 2;
  }
  const std::uint64_t imageBytes = static_cast<std::uint64_t>(load.width) * load.height * channelCount * 4;
  const std::uint64_t streamed = renders * imageBytes;
  const std::uint64_t limit = load.catalogueImages > 0
                                  ? static_cast<std::uint64_t>(load.catalogueImages * imageBytes)
                                  : std::uint64_t(4) << 30;
  const std::size_t expectedHeld =
      static_cast<std::size_t>(std::min<std::uint64_t>(renders, limit / imageBytes));
  const bool checkMemory = load.catalogueImages > 0 && !threadSanitizer;
  if (checkMemory) {
    ASSERT_LT(limit + memoryAllowance(imageBytes), streamed * 3 / 4)
        << "the case must stream clearly more than the server may hold";
  }
  const int buckets = ((load.width + bucket - 1) / bucket) * ((load.height + bucket - 1) / bucket);

  ServerProcess server(serverArguments(limit), memoryCheckEnvironment());
  ASSERT_NE(server.httpPort, 0) << server.log();
  const std::regex viewerConnected(R"(^wzdisplay: viewer \S+ connected$)");
  const std::regex viewerDisconnected(R"(^wzdisplay: viewer \S+ disconnected)");
  Viewer viewer(server.url, server.httpPort);
  ASSERT_TRUE(
      eventually([&] { return matchingLines(server.log(), viewerConnected) == 1; }, std::chrono::seconds(60)))
      << "no viewer connected\n"
      << server.log() << "\n"
      << viewer.output();
  // The page settles (its first catalogue, its assets) before the baseline is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t baseline = server.statusBytes("VmRSS");

  const auto start = std::chrono::steady_clock::now();
  std::vector<testsupport::ChildProcess> children;
  for (int r = 0; r < renders; ++r) {
    std::vector<std::string> arguments = {
        "--display", "--param", "int:displayPort=" + std::to_string(server.protocolPort), "--param",
        "imageName=load-" + std::to_string(r),
        // A slow server is waited for: no region may be dropped.
        "--param", "int:displayWaitMilliseconds=600000", "--resolution",
        std::to_string(load.width) + "x" + std::to_string(load.height), "--bucket-size",
        std::to_string(bucket), "--samples", "1", "--threads", "2"};
    for (const auto& o : outputs) {
      arguments.push_back("--output");
      arguments.push_back(o);
    }
    children.push_back(startWzrender(arguments));
    ASSERT_GT(children.back().pid(), 0);
  }
  // Renders still running when a check gives up are stopped with it.
  struct StopRenders {
    std::vector<testsupport::ChildProcess>& children;
    ~StopRenders() {
      for (auto& child : children) child.terminate(std::chrono::seconds(5));
    }
  } stopRenders{children};

  // While they run, the catalogue is looked at again and again: never above its limit.
  std::vector<int> exits(renders, testsupport::ChildProcess::running);
  std::uint64_t mostHeld = 0;
  const auto deadline = start + std::chrono::seconds(240);
  for (;;) {
    int running = 0;
    for (int r = 0; r < renders; ++r) {
      if (exits[r] == testsupport::ChildProcess::running) exits[r] = children[r].poll();
      running += exits[r] == testsupport::ChildProcess::running;
    }
    std::uint64_t held = 0;
    for (const auto& image : server.images()) {
      held += image["width"].get<std::uint64_t>() * image["height"].get<std::uint64_t>() *
              image["channels"].size() * 4;
    }
    mostHeld = std::max(mostHeld, held);
    if (running == 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int r = 0; r < renders; ++r) {
    if (exits[r] == testsupport::ChildProcess::running) exits[r] = children[r].wait(std::chrono::seconds(0));
    EXPECT_EQ(exits[r], 0) << "render " << r << ":\n" << children[r].errors();
  }
  EXPECT_LE(mostHeld, limit);

  // The renders have exited; the server may still be storing their last packets.
  nlohmann::json images;
  const bool settled = eventually(
      [&] {
        images = server.images();
        if (images.size() != expectedHeld) return false;
        for (const auto& image : images) {
          if (image["revision"] != buckets) return false;
        }
        return true;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(settled) << "expected " << expectedHeld << " images of " << buckets
                       << " updates each, have: " << images.dump() << "\n"
                       << server.log();

  wzrender::ImageSettings settings;
  settings.xres = load.width;
  settings.yres = load.height;
  settings.samples = 1;
  std::set<std::string> names;
  for (const auto& info : images) {
    const std::string name = info["name"];
    names.insert(name);
    const HttpResult pixels = httpRequest(
        server.httpPort, "/api/images/" + std::to_string(info["id"].get<std::uint32_t>()) + "/pixels");
    ASSERT_EQ(pixels.status, 200u) << name;
    const auto image = imageFromFrame(pixels.body, name, info["channels"].get<std::vector<std::string>>());
    ASSERT_TRUE(image) << name << ": a frame of " << pixels.body.size() << " bytes";
    EXPECT_EQ(wrongValues(image, outputs, settings), 0) << name;
  }
  EXPECT_EQ(names.size(), expectedHeld) << "every image held once";
  for (const auto& name : names) EXPECT_EQ(name.rfind("load-", 0), 0u) << name;

  // The viewer stayed connected through the load.
  const std::string log = server.log();
  EXPECT_EQ(matchingLines(log, viewerConnected), 1u) << log;
  EXPECT_EQ(matchingLines(log, viewerDisconnected), 0u) << log;
  if (!Viewer::page) {
    EXPECT_GT(viewer.frames.load(), 0u) << "the viewer was sent no pixels";
  }

  const std::uint64_t peak = server.statusBytes("VmHWM");
  const std::uint64_t grown = peak > baseline ? peak - baseline : 0;
  std::cout << "load: " << renders << " renders of " << load.width << "x" << load.height << "x"
            << channelCount << " (" << streamed / MiB << " MiB) in " << seconds << " s with " << viewer.what()
            << "; catalogue limit " << limit / MiB << " MiB, held at most " << mostHeld / MiB
            << " MiB; server grew by " << grown / MiB << " MiB (peak " << peak / MiB << " MiB)\n";
  if (checkMemory) {
    EXPECT_LE(grown, limit + memoryAllowance(imageBytes))
        << "the server grew by " << grown / MiB << " MiB with a catalogue of " << limit / MiB
        << " MiB; allowed beyond it: " << memoryAllowance(imageBytes) / MiB << " MiB";
  } else if (load.catalogueImages > 0) {
    std::cout << "load: peak memory not checked: ThreadSanitizer's shadow is several times what the server "
                 "touches\n";
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
}

const LoadCase loadCases[] = {
    {"RoomForAll", 480, 270, 0},
    {"RoomForTwoAndAHalf", 1024, 576, 2.5},
};

INSTANTIATE_TEST_SUITE_P(Cases, DisplayLoad, ::testing::ValuesIn(loadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

}  // namespace
