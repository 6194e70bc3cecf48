// What pages cost a wzdisplay child process (not a benchmark of the library;
// run by hand, one run a figure, with any wzdisplay binary so that two builds
// can be set side by side):
//   viewer_cost [--wzdisplay PATH] [--only memory|view|flood|cores]
// memory: VmHWM growth of one viewer, three viewers and one in error mode with
//   the statistics on, on a 2^26 x 1 image of four channels;
// view: the cost of one compared view message on a 2^27 x 1 pair, as the
//   median round trip of a view and a ping less that of a ping alone;
// flood: another client's GET /api/images while one page floods views;
// cores: the CPU time of 16 pages switching views with the statistics on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
std::string wzdisplayPath;
}
#define WZ_WZDISPLAY wzdisplayPath
#define WZ_WZRENDER ""
#define WZ_DISPLAY_PLUGIN ""
#include "EncodedPackets.h"
#include "ServerClients.h"
#include "ServerProcess.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using namespace wzdisplaytest;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<unsigned char> onePixel(const std::string& name, const std::vector<std::string>& channels, int x,
                                    float value) {
  P::Buffer b;
  const std::vector<float> planes(channels.size(), value);
  P::appendUpdateImageV2(b, false, name, channels, x, 0, 1, 1, planes.data());
  return b;
}

// Reads until a text message of the type (and view, if given) comes.
void waitFor(ViewerClient& viewer, const std::string& type, int view = -1, const std::string& field = "",
             int value = 0) {
  for (;;) {
    const auto m = viewer.read();
    if (!m.text) continue;
    const auto json = nlohmann::json::parse(m.data);
    if (json["type"] != type) continue;
    if (view >= 0 && json.value("view", -1) != view) continue;
    if (!field.empty() && json.value(field, -1) != value) continue;
    return;
  }
}

// Two images of width x 1, four channels, each with its first and last pixels drawn.
void sendPair(ServerProcess& server, int width, const std::vector<std::string>& channels, bool pair) {
  ProtocolClient client(server.protocolPort);
  for (const char* name : {"a", "b"}) {
    if (!pair && std::string(name) == "b") break;
    client.send(createImage(name, width, 1, channels));
    client.send(onePixel(name, channels, 0, name[0] == 'a' ? -3.0f : 1.0f));
    client.send(onePixel(name, channels, width - 1, name[0] == 'a' ? 7.0f : 2.0f));
  }
  eventually([&] { return server.imageCount() == (pair ? 2u : 1u); }, std::chrono::seconds(60));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void memory() {
  const std::vector<std::string> rgba = {"R", "G", "B", "A"};
  const int width = 1 << 26;
  struct Case {
    const char* name;
    int viewers;
    bool error;
  };
  for (const Case c : {Case{"one viewer", 1, false}, Case{"three viewers", 3, false},
                       Case{"one viewer in error mode", 1, true}}) {
    ServerProcess server({"--max-catalogue-bytes", std::to_string(std::uint64_t{6} << 30)});
    sendPair(server, width, rgba, c.error);
    const std::uint32_t a = server.imageId("a"), b = c.error ? server.imageId("b") : 0;
    // The page workers make the images' pages present first.
    const std::uint64_t imageBytes = (c.error ? 2u : 1u) * 16ull * width;
    eventually([&] { return server.statusBytes("VmRSS") >= imageBytes; }, std::chrono::seconds(60));
    const std::uint64_t before = server.statusBytes("VmHWM");
    std::vector<std::unique_ptr<ViewerClient>> viewers;
    for (int v = 0; v < c.viewers; ++v) {
      viewers.push_back(std::make_unique<ViewerClient>(server.httpPort));
      viewers.back()->sendText("{\"type\":\"statistics\",\"on\":true}");
      viewers.back()->sendText(viewMessage(1, a, "[\"R\",\"G\",\"B\",\"A\"]", "[0,0,2048,1]", b, "error"));
    }
    for (auto& viewer : viewers) waitFor(*viewer, "statistics", 1);
    const double growth = static_cast<double>(server.statusBytes("VmHWM") - before) / (1 << 20);
    std::cout << "memory, " << c.name << " on a 2^26 x 1 image of 4 channels: VmHWM +" << growth << " MiB"
              << (server.running() ? "" : " (the server died)") << "\n"
              << std::flush;
  }
}

void viewCost() {
  ServerProcess server({"--max-catalogue-bytes", std::to_string(std::uint64_t{3} << 30)});
  const int width = 1 << 27;
  sendPair(server, width, {"Y"}, true);
  const std::uint32_t a = server.imageId("a"), b = server.imageId("b");
  ViewerClient viewer(server.httpPort);
  const auto roundTrip = [&](int i, bool withView) {
    const auto start = Clock::now();
    if (withView) {
      const std::string rect = "[" + std::to_string((i * 7919) % width) + ",0,2048,1]";
      viewer.sendText(viewMessage(i, a, "[\"Y\"]", rect, b, i % 2 ? "error" : "absolute-error"));
    }
    viewer.sendText("{\"type\":\"ping\",\"t\":" + std::to_string(i) + "}");
    waitFor(viewer, "pong", -1, "t", i);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::vector<double> pings, views;
  for (int i = 1; i <= 400; ++i) {
    pings.push_back(roundTrip(2 * i, false));
    views.push_back(roundTrip(2 * i + 1, true));
  }
  std::cout << "view: one compared view message on a 2^27 x 1 pair: " << median(views) - median(pings)
            << " ms (median round trip " << median(views) << " ms with the view, " << median(pings)
            << " ms without)\n"
            << std::flush;
}

void flood() {
  ServerProcess server({"--max-catalogue-bytes", std::to_string(std::uint64_t{3} << 30)});
  const int width = 1 << 27;
  sendPair(server, width, {"Y"}, true);
  const std::uint32_t a = server.imageId("a"), b = server.imageId("b");
  // Before the flood.
  std::vector<double> quiet;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    httpRequest(server.httpPort, "/api/images");
    quiet.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ViewerClient flooding(server.httpPort);
  std::atomic<bool> done{false};
  const int views = 100000;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const char* modes[] = {"error", "flip", "absolute-error"};
    // For 20 s at most: a slow server reads a flood slowly.
    const auto end = Clock::now() + std::chrono::seconds(20);
    for (int v = 1; v <= views && Clock::now() < end; ++v, ++sent) {
      const std::string rect = "[" + std::to_string((v * 7919) % width) + ",0,2048,1]";
      flooding.sendText(viewMessage(v, a, "[\"Y\"]", rect, b, modes[v % 3]));
    }
    done = true;
  });
  std::vector<double> during;
  const auto start = Clock::now();
  while (!done) {
    const auto t = Clock::now();
    httpRequest(server.httpPort, "/api/images");
    during.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  sender.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "flood: GET /api/images while one page sends " << sent << " compared views (" << seconds
            << " s): median " << median(during) << " ms, largest "
            << *std::max_element(during.begin(), during.end()) << " ms over " << during.size()
            << " requests; without the flood median " << median(quiet) << " ms\n"
            << std::flush;
}

void cores() {
  ServerProcess server({});
  const std::vector<std::string> rgba = {"R", "G", "B", "A"};
  {
    ProtocolClient client(server.protocolPort);
    client.send(createImage("a", 3840, 2160, rgba));
    client.send(onePixel("a", rgba, 5, 1.0f));
    eventually([&] { return server.imageCount() == 1; }, std::chrono::seconds(60));
  }
  const std::uint32_t a = server.imageId("a");
  constexpr int pages = 16;
  std::vector<std::unique_ptr<ViewerClient>> viewers;
  for (int p = 0; p < pages; ++p) {
    viewers.push_back(std::make_unique<ViewerClient>(server.httpPort));
    viewers.back()->sendText("{\"type\":\"statistics\",\"on\":true}");
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> switching;
  const char* sets[] = {"[\"R\"]", "[\"G\",\"B\"]", "[\"A\",\"R\",\"G\"]", "[\"B\"]"};
  // Each page switches views every 20 ms; what the server sends back is read on the side.
  std::vector<std::thread> readers;
  for (auto& viewer : viewers) {
    ViewerClient* v = viewer.get();
    switching.emplace_back([&, v] {
      for (int s = 1; !stop; ++s) {
        v->sendText(viewMessage(s, a, sets[s % 4], "[0,0,1920,1080]"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      v->sendText("{\"type\":\"ping\",\"t\":1}");
    });
  }
  for (auto& viewer : viewers) {
    ViewerClient* v = viewer.get();
    readers.emplace_back([v] {
      try {
        waitFor(*v, "pong", -1, "t", 1);
      } catch (const std::exception&) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t ticks = server.cpuTicks();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double cores = static_cast<double>(server.cpuTicks() - ticks) /
                       static_cast<double>(sysconf(_SC_CLK_TCK)) /
                       std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : switching) t.join();
  for (auto& t : readers) t.join();
  std::cout << "cores: 16 pages switching views every 20 ms with the statistics on, a 3840 x 2160 image of 4 "
               "channels: "
            << cores << " cores\n"
            << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  wzdisplayPath = WZ_BUILT_WZDISPLAY;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--wzdisplay") wzdisplayPath = argv[i + 1];
    if (flag == "--only") only = argv[i + 1];
  }
  std::cout << "wzdisplay: " << wzdisplayPath << "\n" << std::flush;
  if (only.empty() || only == "memory") memory();
  if (only.empty() || only == "view") viewCost();
  if (only.empty() || only == "flood") flood();
  if (only.empty() || only == "cores") cores();
}
