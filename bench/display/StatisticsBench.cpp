// The viewer's statistics of a 3840 × 2160 image of 4 channels: the chunked
// reads alone (copies under the image's lock, the floor), the whole
// computation on them, and, through a server in this process, how long after
// a bucket is sent a page holds statistics that include it.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "Server.h"
#include "Statistics.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace {

namespace P = WZCoreImage::DisplayProtocol;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// The channel lists {0, 1, 2, 3} and the view message further down repeat these sizes and names as
// literals, so a change here has to be made there too.
constexpr int width = 3840, height = 2160, channelCount = 4;
const std::vector<std::string> names = {"R", "G", "B", "Z"};

// Render-like values: smooth colour, a depth with an infinite background, a few NaNs.
float sample(int x, int y, int c) {
  // Channel 3 is the depth: infinite on the diagonals where x + y is a multiple of 97, as at (0,
  // 0) and (97, 0), and elsewhere a ramp from about 10 to under 92.
  if (c == 3) return (x + y) % 97 == 0 ? std::numeric_limits<float>::infinity() : 10.0f + 0.01f * (x + 2 * y);
  // The sum reaches at most 31 * 3839 + 17 * 2159 = 155712, so only 0 and 100003 match: pixel (0,
  // 0) and about seventy others. The channel plays no part, so all three colours are NaN at the
  // same pixels.
  if ((x * 31 + y * 17) % 100003 == 0) return std::numeric_limits<float>::quiet_NaN();
  return 0.5f + 0.5f * std::sin(0.01f * static_cast<float>(x * (c + 1)) + 0.013f * static_cast<float>(y));
}

wzdisplay::ImagePtr filledImage() {
  auto image = std::make_shared<wzdisplay::Image>(1, "bench", width, height, names, 0);
  image->write([](wzdisplay::ImagePixels& pixels) {
    for (int c = 0; c < channelCount; ++c) {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
          pixels.planes[static_cast<std::size_t>(c)][static_cast<std::size_t>(y) * width + x] =
              sample(x, y, c);
      }
    }
  });
  return image;
}

// Built on the first call and kept, so that both benchmarks read the same pixels and the filling
// stays outside their timed loops.
const wzdisplay::ImagePtr& sharedImage() {
  static const wzdisplay::ImagePtr image = filledImage();
  return image;
}

void BM_ReadChunksOnly(benchmark::State& state) {
  const auto values = wzdisplay::imageValues(sharedImage(), {0, 1, 2, 3});
  // Whole rows that fit a chunk, at 3840 * 4 = 15360 values a row. It has to come to at least 1,
  // or y below would never advance.
  const std::int32_t rows =
      static_cast<std::int32_t>(wzdisplay::statisticsChunkValues / (width * channelCount));
  for (auto _ : state) {
    // Twice, as the statistics read the image.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::int32_t y = 0; y < height; y += rows) {
        // The last chunk is cut to the rows that are left.
        auto chunk = values(wzdisplay::Rect{0, y, width, std::min(rows, height - y)});
        benchmark::DoNotOptimize(chunk.data());
      }
    }
  }
}
BENCHMARK(BM_ReadChunksOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Statistics(benchmark::State& state) {
  const auto values = wzdisplay::imageValues(sharedImage(), {0, 1, 2, 3});
  for (auto _ : state) {
    auto s = wzdisplay::computeStatistics(channelCount, width, height, values);
    if (!s.complete) state.SkipWithError("incomplete");
    benchmark::DoNotOptimize(s.channels.data());
  }
}
BENCHMARK(BM_Statistics)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A page's statistics after a 64 × 64 bucket: the time from sending it to holding a message whose
// revision includes it, at random moments against the four-a-second pace.
void BM_StatisticsAfterBucket(benchmark::State& state) {
  wzdisplay::ServerOptions options;
  // Port 0 leaves the choice to the system; the ports in use are asked of the server once it has
  // started.
  options.port = 0;
  options.httpPort = 0;
  options.quiet = true;
  wzdisplay::Server server(options);
  server.start();

  net::io_context io;
  tcp::socket protocol(io);
  protocol.connect({net::ip::make_address("127.0.0.1"), server.protocolPort()});
  P::Buffer packet;
  P::appendCreateImage(packet, false, "bench", width, height, names);
  net::write(protocol, net::buffer(packet));
  // Counts the updates sent, to be compared with the image's own revision; the creation is not
  // counted. The bands of 64 rows make it 34, the last one 2160 - 33 * 64 = 48 rows high.
  std::uint64_t revision = 0;
  for (int y = 0; y < height; y += 64) {
    const int h = std::min(64, height - y);
    std::vector<float> planes;
    for (int c = 0; c < channelCount; ++c) {
      for (int row = y; row < y + h; ++row) {
        for (int x = 0; x < width; ++x) planes.push_back(sample(x, row, c));
      }
    }
    packet.clear();
    P::appendUpdateImageV2(packet, false, "bench", names, 0, y, width, h, planes.data());
    net::write(protocol, net::buffer(packet));
    ++revision;
  }
  // A write returns before the server has stored the data, so this polls until the image exists
  // and holds every band.
  while (!server.catalogue().find("bench") || server.catalogue().find("bench")->info().revision < revision)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto id = server.catalogue().find("bench")->id;

  beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server.httpPort()});
  ws.read_message_max(1u << 30);
  // Has to be set before the handshake, as it adds the token to the upgrade request.
  ws.set_option(beast::websocket::stream_base::decorator(
      [token = server.token()](beast::websocket::request_type& request) {
        request.set(beast::http::field::authorization, "Bearer " + token);
      }));
  ws.handshake("127.0.0.1", "/ws");
  ws.write(net::buffer(std::string("{\"type\":\"statistics\",\"on\":true}")));
  ws.write(net::buffer("{\"type\":\"view\",\"view\":1,\"image\":" + std::to_string(id) +
                       ",\"channels\":[\"R\",\"G\",\"B\",\"Z\"],\"rect\":[0,0,3840,2160],\"level\":4}"));
  // Reads until statistics of at least the wanted revision arrive, dropping binary messages and
  // older statistics. At least, not exactly: one message may cover several updates.
  const auto statisticsOf = [&](std::uint64_t wanted) {
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      if (!ws.got_text()) continue;
      const auto json = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
      if (json["type"] == "statistics" && json["revision"].get<std::uint64_t>() >= wanted) return;
    }
  };
  // The first statistics of the full image are awaited here, so that their cost does not fall on
  // the first bucket timed.
  statisticsOf(revision);

  std::vector<float> bucket(64 * 64 * channelCount, 0.25f);
  std::mt19937 random(3);
  // Pauses of up to 300 ms outlast the 250 ms between statistics, so sends fall anywhere in that
  // interval. The fixed seed gives each run the same series.
  std::uniform_int_distribution<int> pause(0, 300);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    packet.clear();
    P::appendUpdateImageV2(packet, false, "bench", names, 640, 640, 64, 64, bucket.data());
    const auto sent = std::chrono::steady_clock::now();
    net::write(protocol, net::buffer(packet));
    ++revision;
    statisticsOf(revision);
    // Manual time, in seconds, leaves out the random pause and the building of the packet.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
  }
  ws.close(beast::websocket::close_code::normal);
  server.stop();
}
BENCHMARK(BM_StatisticsAfterBucket)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

}  // namespace

// Supplies main, which runs the benchmarks registered by every file linked into the program; no
// other file of it may define one.
BENCHMARK_MAIN();
