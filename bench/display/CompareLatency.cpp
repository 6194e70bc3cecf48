// How fast a comparison follows a render: a wzdisplay in process holds a
// finished 3840x2160 11-channel reference and a second image of that size being
// drawn into bucket by bucket, while a WebSocket viewer looks at their absolute
// error (R, G, B) at fit (level 1) and at 1:1 (level 0, 1600x900 of it). Prints,
// from the bucket stored to the viewer having it: each difference tile's delay
// during the render, the delay of the statistics that include the render's
// last bucket, one bucket's tile and statistics on a finished image, and the
// statistics of a new comparison at 4K. Run by hand:
//   build-release/bin/compare_latency [--buckets-per-second N]
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "Compare.h"
#include "Server.h"
#include "TileFrame.h"
#include "Tiles.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace P = WZCoreImage::DisplayProtocol;
using tcp = net::ip::tcp;

namespace {

constexpr int width = 3840, height = 2160, bucket = 64;
const std::vector<std::string> channels = {"R",         "G",   "B",   "A",   "diffuse.R", "diffuse.G",
                                           "diffuse.B", "N.R", "N.G", "N.B", "Z"};

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

float value(int seed, int x, int y, std::size_t c) {
  return static_cast<float>(seed) * 0.25f +
         static_cast<float>((x * 7 + y * 3 + static_cast<int>(c)) % 97) / 97.0f;
}

P::Buffer bucketPacket(const std::string& name, int x, int y, int w, int h, int seed) {
  std::vector<float> data;
  data.reserve(static_cast<std::size_t>(w) * h * channels.size());
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col)
      for (std::size_t c = 0; c < channels.size(); ++c) data.push_back(value(seed, x + col, y + row, c));
  P::Buffer b;
  P::appendUpdateImageV3Interleaved(b, false, name, channels, x, y, w, h, data.data(),
                                    static_cast<std::size_t>(w) * channels.size());
  return b;
}

struct Received {
  double at;  // ms since the epoch
  bool text;
  std::string data;
};

// Reads the viewer's messages on a thread of its own, stamping each.
class Viewer {
 public:
  Viewer(std::uint16_t port, const std::string& token) : m_ws(m_io) {
    beast::get_lowest_layer(m_ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    m_ws.read_message_max(1u << 30);
    m_ws.set_option(
        beast::websocket::stream_base::decorator([token](beast::websocket::request_type& request) {
          request.set(beast::http::field::authorization, "Bearer " + token);
        }));
    m_ws.handshake("127.0.0.1", "/ws");
    m_thread = std::thread([this] {
      for (;;) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        m_ws.read(buffer, ec);
        if (ec) return;
        Received r{nowMs(), m_ws.got_text(), beast::buffers_to_string(buffer.data())};
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::move(r));
      }
    });
  }
  ~Viewer() {
    beast::error_code ec;
    beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    m_thread.join();
  }
  void send(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    m_ws.text(true);
    m_ws.write(net::buffer(text));
  }
  std::vector<Received> take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_messages, {});
  }
  // Waits for a text message of the type for which done() holds; its time, or -1.
  double waitFor(const char* type, const std::function<bool(const nlohmann::json&)>& done,
                 double timeoutMs = 20000) {
    const double end = nowMs() + timeoutMs;
    while (nowMs() < end) {
      for (const auto& m : take()) {
        if (!m.text) {
          tiles.push_back(m);
          continue;
        }
        const auto j = nlohmann::json::parse(m.data);
        if (j["type"] == type && done(j)) return m.at;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
  }
  std::vector<Received> tiles;

 private:
  net::io_context m_io;
  beast::websocket::stream<beast::tcp_stream> m_ws;
  std::thread m_thread;
  std::mutex m_mutex, m_writeMutex;
  std::vector<Received> m_messages;
};

// Reference 0: the image alone, the baseline.
std::string viewText(std::uint32_t image, std::uint32_t reference, int number, int level, int x, int y, int w,
                     int h) {
  return nlohmann::json{{"type", "view"},
                        {"view", number},
                        {"image", image},
                        {"channels", {"R", "G", "B"}},
                        {"rect", {x, y, w, h}},
                        {"level", level},
                        {"reference", reference ? nlohmann::json(reference) : nlohmann::json()},
                        {"mode", reference ? nlohmann::json("absolute-error") : nlohmann::json()}}
      .dump();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The delay of each difference tile from its oldest bucket stored to the viewer having it.
std::vector<double> tileDelays(const std::vector<Received>& tiles, std::uint32_t view) {
  std::vector<double> delays;
  for (const auto& t : tiles) {
    const auto frame = wzdisplay::readTileFrame(t.data);
    if (!frame) continue;
    const double changedAt = frame->header.changedAt;
    if (frame->header.view == view && changedAt > 0) delays.push_back(t.at - changedAt);
  }
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  double bucketsPerSecond = 2000;  // a 4K frame of 64-pixel buckets in about a second
  unsigned threads = 4;
  CLI::App app{"The latency of a comparison while one of its images renders"};
  app.add_option("--buckets-per-second", bucketsPerSecond, "how fast the render's buckets come");
  app.add_option("--threads", threads, "the server's threads");
  CLI11_PARSE(app, argc, argv);

  wzdisplay::ServerOptions options;
  options.port = 0;
  options.httpPort = 0;
  options.threads = threads;
  options.maxCatalogueBytes = 4ull << 30;
  options.log = [](const std::string&) {};
  wzdisplay::Server server(options);
  server.start();

  net::io_context io;
  tcp::socket client(io);
  client.connect({net::ip::make_address("127.0.0.1"), server.protocolPort()});
  const auto sendPacket = [&](const P::Buffer& b) { net::write(client, net::buffer(b.data(), b.size())); };
  {
    P::Buffer b;
    P::appendCreateImage(b, false, "reference", width, height, channels);
    P::appendCreateImage(b, false, "render", width, height, channels);
    sendPacket(b);
  }
  for (int y = 0; y < height; y += bucket)
    sendPacket(bucketPacket("reference", 0, y, width, std::min(bucket, height - y), 1));
  const auto strips = static_cast<std::uint64_t>((height + bucket - 1) / bucket);
  while (!server.catalogue().find("reference") ||
         server.catalogue().find("reference")->info().revision < strips) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto reference = server.catalogue().find("reference")->id;
  const auto render = server.catalogue().find("render")->id;
  std::cout << "3840x2160, 11 channels; the view: absolute error of R, G, B; " << threads
            << " server threads\n";
  struct Setting {
    const char* name;
    int level, x, y, w, h;
  };
  const Setting settings[] = {{"fit, level 1", 1, 0, 0, width, height},
                              {"1:1, level 0, 1600x900 at the centre", 0, 1120, 630, 1600, 900}};
  int number = 0;
  for (const auto& s : settings) {
    // The image alone first, as the baseline, then compared with the reference.
    for (const bool compared : {false, true}) {
      Viewer viewer(server.httpPort(), server.token());
      const double asked = nowMs();
      viewer.send(viewText(render, compared ? reference : 0, ++number, s.level, s.x, s.y, s.w, s.h));
      std::cout << "\n" << s.name << (compared ? ", compared" : ", the image alone") << "\n";
      if (compared) {
        // A new comparison: every block of the statistics at full resolution.
        const double first = viewer.waitFor("difference", [](const nlohmann::json&) { return true; });
        std::cout << "  statistics of a new comparison: " << first - asked << " ms\n";
      }
      // The render starts once the view's tiles are all there: none for 300 ms.
      for (double last = nowMs(); nowMs() - last < 300;) {
        for (const auto& m : viewer.take()) {
          if (!m.text) last = m.at;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      viewer.tiles.clear();

      // The render: every bucket, scanline order, at the given rate, with a new seed each frame.
      const int seed = 2 + number;
      const auto start = std::chrono::steady_clock::now();
      int sent = 0;
      for (int y = 0; y < height; y += bucket) {
        for (int x = 0; x < width; x += bucket, ++sent) {
          std::this_thread::sleep_until(
              start + std::chrono::microseconds(static_cast<long>(1e6 * sent / bucketsPerSecond)));
          sendPacket(
              bucketPacket("render", x, y, std::min(bucket, width - x), std::min(bucket, height - y), seed));
        }
      }
      const auto image = server.catalogue().find("render");
      double stored = 0;
      // The last bucket is stored when the revision stops moving; its time is taken then.
      for (std::uint64_t previous = 0;;) {
        const auto revision = image->info().revision;
        if (revision == previous) break;
        previous = revision;
        stored = nowMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const double renderMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      // The statistics of the finished frame: every pixel's difference is value(seed) - value(1).
      const double expected = 0.25 * (seed - 1);
      nlohmann::json lastSeen;
      const double settled =
          compared ? viewer.waitFor("difference",
                                    [&](const nlohmann::json& j) {
                                      lastSeen = j;
                                      return j["mean"].is_number() &&
                                             std::abs(j["mean"].get<double>() - expected) < 1e-4;
                                    })
                   : 0;
      if (settled < 0)
        std::cout << "  (no statistics of the finished frame; the last: " << lastSeen.dump() << ")\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (const auto& m : viewer.take()) {
        if (!m.text) viewer.tiles.push_back(m);
      }
      const auto delays = tileDelays(viewer.tiles, static_cast<std::uint32_t>(number));
      std::cout << "  render of " << sent << " buckets in " << renderMs << " ms: " << delays.size()
                << " tiles, delay from the oldest bucket to the viewer p50 " << percentile(delays, 0.5)
                << " ms, p99 " << percentile(delays, 0.99) << " ms, max " << percentile(delays, 1.0)
                << " ms\n";
      if (compared) {
        std::cout << "  statistics with the last bucket in them: " << settled - stored
                  << " ms after it was stored (pushed at most every 250 ms)\n";
      }

      // One bucket into the finished image, a second after the render: its tile and statistics.
      std::vector<double> tile, statistics;
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        viewer.tiles.clear();
        viewer.take();
        const int bx = s.x + 64 * (3 + i), by = s.y + 64 * 2;
        const double before = nowMs();
        sendPacket(bucketPacket("render", bx, by, bucket, bucket, 100 + i));
        if (compared) {
          const double got = viewer.waitFor("difference", [&](const nlohmann::json& j) {
            return j["max"].is_number() && j["max"].get<double>() > 0.25 * (100 + i - 1) - 1;
          });
          statistics.push_back(got - before);
        }
        const double end = nowMs() + 2000;
        while (viewer.tiles.empty() && nowMs() < end) {
          for (const auto& m : viewer.take())
            if (!m.text) viewer.tiles.push_back(m);
        }
        if (!viewer.tiles.empty()) tile.push_back(viewer.tiles.front().at - before);
      }
      std::cout << "  one bucket into the finished image (from sending it): tile p50 "
                << percentile(tile, 0.5) << " ms, max " << percentile(tile, 1.0) << " ms";
      if (compared) {
        std::cout << "; statistics p50 " << percentile(statistics, 0.5) << " ms, max "
                  << percentile(statistics, 1.0) << " ms";
      }
      std::cout << "\n";
    }
  }

  {
    // The statistics' own cost, both images drawn, without the server around them: every block on
    // this thread.
    wzdisplay::ComparedView both{server.catalogue().find("render"),
                                 {0, 1, 2},
                                 server.catalogue().find("reference"),
                                 {0, 1, 2},
                                 wzdisplay::CompareMode::absoluteError};
    wzdisplay::DifferenceStatistics statistics;
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      statistics.reset(both);
      const auto t0 = std::chrono::steady_clock::now();
      statistics.update(std::chrono::seconds(100));
      times.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::cout << "\nstatistics of R, G, B at full resolution on one thread, alone: median "
              << percentile(times, 0.5) << " ms of 5\n";
  }
  client.close();
  server.stop();
  return 0;
}
