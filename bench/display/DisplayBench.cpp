// The display link's speed: a 3840 × 2160 frame of 11 channels streamed
// through the "display" receiver into a wzdisplay server in this process,
// beside a plain TCP send of the same bytes over loopback; and a render
// through the plug-in into the display against a receiver that does nothing.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <thread>

#include "ImagingLibrary.h"
#include "Server.h"
#ifdef WZ_DISPLAY_PLUGIN
#include "BucketRenderer.h"
#include "DoNothingReceiver.h"
#include "RenderSetUp.h"
#include "wzhost/Host.h"
#endif

namespace {

constexpr int frameWidth = 3840, frameHeight = 2160, channelCount = 11, bucketSize = 64;
constexpr std::size_t frameBytes = std::size_t(frameWidth) * frameHeight * channelCount * sizeof(float);

const std::vector<std::string>& channelNames() {
  static const std::vector<std::string> names = {"R",         "G",   "B",   "A",   "diffuse.R", "diffuse.G",
                                                 "diffuse.B", "N.R", "N.G", "N.B", "Z"};
  return names;
}

struct FrameBuckets {
  std::vector<Imath::Box2i> boxes;
  std::vector<std::vector<float>> data;
};

const FrameBuckets& frameBuckets() {
  static const FrameBuckets buckets = [] {
    FrameBuckets b;
    for (int y = 0; y < frameHeight; y += bucketSize) {
      for (int x = 0; x < frameWidth; x += bucketSize) {
        const Imath::Box2i box(Imath::V2i(x, y), Imath::V2i(std::min(x + bucketSize, frameWidth) - 1,
                                                            std::min(y + bucketSize, frameHeight) - 1));
        std::vector<float> data;
        for (int py = box.min.y; py <= box.max.y; ++py) {
          for (int px = box.min.x; px <= box.max.x; ++px) {
            for (int c = 0; c < channelCount; ++c)
              data.push_back(static_cast<float>(px + py * 7 + c) * 0.01f);
          }
        }
        b.boxes.push_back(box);
        b.data.push_back(std::move(data));
      }
    }
    return b;
  }();
  return buckets;
}

std::unique_ptr<wzdisplay::Server> startServer() {
  wzdisplay::ServerOptions options;
  options.port = 0;
  options.httpPort = 0;
  options.quiet = true;
  if (const char* threads = std::getenv("WZ_BENCH_SERVER_THREADS")) options.threads = std::atoi(threads);
  auto server = std::make_unique<wzdisplay::Server>(options);
  server->start();
  return server;
}

void waitForRevision(wzdisplay::Server& server, const std::string& name, std::uint64_t revision) {
  for (;;) {
    if (const auto image = server.catalogue().find(name)) {
      if (image->read([](const wzdisplay::ImagePixels& pixels) { return pixels.revision; }) >= revision)
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The strongest baseline: the frame's own buckets, the bytes the display sends
// less its packets' few headers, in blocking sendmsg() calls gathering up to
// `gather` bytes of whole buckets each (0: one bucket a call) over one plain
// loopback socket to a thread that recv()s them into one buffer.
class PlainSocketPair {
 public:
  PlainSocketPair() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      m_error = "cannot listen on loopback";
      return;
    }
    m_client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(m_client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      m_error = "cannot connect on loopback";
      return;
    }
    m_server = ::accept(m_listener, nullptr, nullptr);
    for (const auto& data : frameBuckets().data)
      m_all.push_back({const_cast<float*>(data.data()), data.size() * sizeof(float)});
  }
  ~PlainSocketPair() {
    for (const int fd : {m_server, m_client, m_listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  PlainSocketPair(const PlainSocketPair&) = delete;
  PlainSocketPair& operator=(const PlainSocketPair&) = delete;

  // "" when it can send.
  const std::string& error() const { return m_error; }

  // The whole frame, in seconds until the reader has it all; negative when sendmsg failed.
  double sendFrame(std::size_t gather) {
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
      std::vector<char> sink(1 << 20);
      std::size_t got = 0;
      while (got < frameBytes) {
        const ssize_t n = ::recv(m_server, sink.data(), sink.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    });
    bool failed = false;
    for (std::size_t next = 0; next < m_all.size() && !failed;) {
      // Whole buckets up to the gather size, at least one.
      m_pending.clear();
      std::size_t bytes = 0;
      while (next < m_all.size() && (m_pending.empty() || bytes + m_all[next].iov_len <= gather)) {
        bytes += m_all[next].iov_len;
        m_pending.push_back(m_all[next++]);
      }
      std::size_t first = 0;
      while (first < m_pending.size()) {
        msghdr message{};
        message.msg_iov = m_pending.data() + first;
        message.msg_iovlen = std::min<std::size_t>(m_pending.size() - first, IOV_MAX);
        ssize_t n = ::sendmsg(m_client, &message, 0);
        if (n <= 0) {
          failed = true;
          break;
        }
        while (n > 0 && first < m_pending.size()) {
          auto& piece = m_pending[first];
          const auto taken = std::min<std::size_t>(piece.iov_len, static_cast<std::size_t>(n));
          piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
          piece.iov_len -= taken;
          n -= static_cast<ssize_t>(taken);
          if (piece.iov_len == 0) ++first;
        }
      }
    }
    if (failed) ::shutdown(m_client, SHUT_RDWR);
    reader.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return failed ? -1 : seconds;
  }

 private:
  int m_listener = -1, m_client = -1, m_server = -1;
  std::string m_error;
  std::vector<iovec> m_all, m_pending;
};

// The fastest of its runs is BM_DisplayStream's baseline.
double plainSocketBytesPerSecond = 0;  // for the display's ratio, measured first in the same run

void BM_PlainSocketTcp(benchmark::State& state) {
  PlainSocketPair pair;
  if (!pair.error().empty()) {
    state.SkipWithError(pair.error().c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const double frame = pair.sendFrame(static_cast<std::size_t>(state.range(0)));
    if (frame < 0) {
      state.SkipWithError("sendmsg failed");
      return;
    }
    seconds += frame;
  }
  plainSocketBytesPerSecond =
      std::max(plainSocketBytesPerSecond, static_cast<double>(state.iterations()) * frameBytes / seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
}
BENCHMARK(BM_PlainSocketTcp)
    ->Arg(0)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The same through Asio: the frame's buckets, one write each, over one loopback connection to a reader
// that drops them.
void BM_LoopbackTcp(benchmark::State& state) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  net::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  net::ip::tcp::socket server(io);
  acceptor.accept(server);
  const FrameBuckets& buckets = frameBuckets();
  for (auto _ : state) {
    std::thread reader([&] {
      std::vector<char> sink(1 << 20);
      std::size_t got = 0;
      while (got < frameBytes) got += server.read_some(net::buffer(sink));
    });
    for (const auto& data : buckets.data) net::write(client, net::buffer(data));
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
}
BENCHMARK(BM_LoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The frame through the receiver into the server, until the server has applied the last bucket.
struct StreamFrame {
  double writeRegionMs, closeImageMs, serverLagMs, seconds;
};

StreamFrame streamFrame(wzdisplay::Server& server, const WZCore::CompoundDataPtr& parameters) {
  using Clock = std::chrono::steady_clock;
  const FrameBuckets& buckets = frameBuckets();
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(frameWidth - 1, frameHeight - 1));
  const auto start = Clock::now();
  auto driver = WZCoreImage::DisplayDriver::create("display", window, window, channelNames(), parameters);
  for (std::size_t i = 0; i < buckets.boxes.size(); ++i) {
    driver->writeRegion(buckets.boxes[i], buckets.data[i].data(), buckets.data[i].size());
  }
  const auto written = Clock::now();
  driver->closeImage();
  const auto closed = Clock::now();
  waitForRevision(server, "bench", buckets.boxes.size());
  const auto applied = Clock::now();
  return {std::chrono::duration<double, std::milli>(written - start).count(),
          std::chrono::duration<double, std::milli>(closed - written).count(),
          std::chrono::duration<double, std::milli>(applied - closed).count(),
          std::chrono::duration<double>(applied - start).count()};
}

WZCore::CompoundDataPtr streamParameters(const wzdisplay::Server& server) {
  WZCore::CompoundDataPtr parameters(new WZCore::CompoundData);
  parameters->writable()["displayPort"] = new WZCore::IntData(server.protocolPort());
  parameters->writable()["imageName"] = new WZCore::StringData("bench");
  return parameters;
}

void BM_DisplayStream(benchmark::State& state) {
  auto server = startServer();
  const auto parameters = streamParameters(*server);
  double writing = 0, closing = 0, applying = 0, seconds = 0;
  for (auto _ : state) {
    const StreamFrame frame = streamFrame(*server, parameters);
    writing += frame.writeRegionMs;
    closing += frame.closeImageMs;
    applying += frame.serverLagMs;
    seconds += frame.seconds;
  }
  // Against the fastest BM_PlainSocketTcp of this run (the same bytes, less the packets' few headers).
  if (plainSocketBytesPerSecond > 0) {
    state.counters["of_plain_tcp"] =
        static_cast<double>(state.iterations()) * frameBytes / seconds / plainSocketBytesPerSecond;
  }
  // Where the time goes: the caller's writeRegion calls, the flush at close, the server's last packets.
  state.counters["writeRegion_ms"] = benchmark::Counter(writing, benchmark::Counter::kAvgIterations);
  state.counters["closeImage_ms"] = benchmark::Counter(closing, benchmark::Counter::kAvgIterations);
  state.counters["serverLag_ms"] = benchmark::Counter(applying, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
  state.counters["buckets"] = static_cast<double>(frameBuckets().boxes.size());
}
BENCHMARK(BM_DisplayStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same ratio with the baseline in step: every iteration sends the frame over plain sockets
// one bucket a call and gathered to 1 MiB, then through the display, so that the three see the
// same moment of a shared machine (on this project's virtual machines the plain sockets alone
// vary severalfold from one run to the next). The ratio is the faster plain frame's
// time over the display's, summed over the iterations.
void BM_DisplayStreamBesidePlainTcp(benchmark::State& state) {
  auto server = startServer();
  const auto parameters = streamParameters(*server);
  PlainSocketPair pair;
  if (!pair.error().empty()) {
    state.SkipWithError(pair.error().c_str());
    return;
  }
  double plain = 0, stream = 0;
  for (auto _ : state) {
    const double one = pair.sendFrame(0), gathered = pair.sendFrame(1u << 20);
    if (one < 0 || gathered < 0) {
      state.SkipWithError("sendmsg failed");
      return;
    }
    plain += std::min(one, gathered);
    stream += streamFrame(*server, parameters).seconds;
    // Off the clock: the server's page workers finish making the new image present (0.36 s at
    // most on fresh memory), so that the plain frames after it do not share the machine with them.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.ResumeTiming();
  }
  state.counters["plain_ms"] = benchmark::Counter(1000 * plain, benchmark::Counter::kAvgIterations);
  state.counters["display_ms"] = benchmark::Counter(1000 * stream, benchmark::Counter::kAvgIterations);
  state.counters["of_plain_tcp"] = plain / stream;
}
BENCHMARK(BM_DisplayStreamBesidePlainTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);

// The receiver alone: the frame into a loopback reader that drops the bytes.
void BM_DisplayReceiverToSink(benchmark::State& state) {
  namespace net = boost::asio;
  const FrameBuckets& buckets = frameBuckets();
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(frameWidth - 1, frameHeight - 1));
  WZCore::CompoundDataPtr parameters(new WZCore::CompoundData);
  parameters->writable()["displayPort"] = new WZCore::IntData(acceptor.local_endpoint().port());
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::thread sink([&] {
      net::ip::tcp::socket socket(io);
      acceptor.accept(socket);
      std::vector<char> bytes(1 << 20);
      boost::system::error_code ec;
      while (!ec) socket.read_some(net::buffer(bytes), ec);
    });
    auto driver = WZCoreImage::DisplayDriver::create("display", window, window, channelNames(), parameters);
    for (std::size_t i = 0; i < buckets.boxes.size(); ++i) {
      driver->writeRegion(buckets.boxes[i], buckets.data[i].data(), buckets.data[i].size());
    }
    driver->closeImage();
    sink.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (plainSocketBytesPerSecond > 0) {
    state.counters["of_plain_tcp"] =
        static_cast<double>(state.iterations()) * frameBytes / seconds / plainSocketBytesPerSecond;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
}
BENCHMARK(BM_DisplayReceiverToSink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

#ifdef WZ_DISPLAY_PLUGIN
// A 3840 × 2160 render of 11 channels through the plug-in on every core, into the display or into nothing.
void BM_Render(benchmark::State& state) {
  const bool display = state.range(0) != 0;
  std::unique_ptr<wzdisplay::Server> server;
  if (display) server = startServer();
  testsupport::setUpRender(
      {frameWidth, frameHeight, bucketSize, 0, 1, {"RGBA RGBA", "diffuse RGB", "N VECTOR", "Z FLOAT"}});
  AtNode* node =
      testsupport::addDisplayNode("bench", display ? "display" : testsupport::doNothingReceiverType());
  if (display) {
    wzhost::setInt(node, "displayPort", server->protocolPort());
    // Closed after every render, so that each iteration includes sending the rest.
    wzhost::setBool(node, "acceptsRedraws", false);
  }
  int renders = 0;
  for (auto _ : state) {
    // A name of its own each time, so that waiting for the server sees this render's image.
    const std::string name = "render-" + std::to_string(++renders);
    if (display) wzhost::setStr(node, "imageName", name);
    const auto buckets = static_cast<std::uint64_t>(wzrender::render().buckets);
    if (display) waitForRevision(*server, name, buckets);
  }
  wzhost::destroyAllNodes();
  wzhost::resetOptions();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
  state.SetLabel(display ? "display" : "do-nothing receiver");
}
BENCHMARK(BM_Render)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
#endif

}  // namespace

BENCHMARK_MAIN();
