// wzdisplay as a child process against hostile protocol clients, so that its
// memory and CPU time can be read from /proc: clients that send only a packet
// header, clients that trickle huge packets, and more clients than it has
// descriptors for; a renderer's large packet beside them; and viewers that ask
// for many snapshots of a large image at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "CatalogueFill.h"
#include "RenderChecks.h"
#include "ServerClients.h"
#include "ServerProcess.h"
#include "WZDisplayLink/DisplayProtocol.h"

using namespace wzdisplaytest;

namespace {

// A plain blocking socket to the server, sends bounded by a timeout.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{0, 100000};
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(m_fd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return m_connected; }
  // Bytes the server took within the send timeout (-1: the connection is gone).
  long send(const void* data, std::size_t size, int flags = 0) {
    const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL | flags);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return n;
  }
  bool closedByServer() const {
    pollfd fd{m_fd, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) return false;
    char byte;
    return ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int m_fd = -1;
  bool m_connected = false;
};

// The first bytes of an UpdateImageV3 that says it is `length` bytes long.
std::vector<unsigned char> updateHeader(std::uint32_t length) {
  std::vector<unsigned char> bytes(5);
  std::memcpy(bytes.data(), &length, 4);
  bytes[4] = 6;
  return bytes;
}

const std::vector<std::string> rgba = {"R", "G", "B", "A"};

// The id of the newest image of that name that something was drawn into, or 0.
std::uint32_t drawnImage(const ServerProcess& server, const std::string& name) {
  for (const auto& image : server.images()) {
    if (image["name"] == name && image["revision"].get<std::uint64_t>() > 0) return image["id"];
  }
  return 0;
}

// Whether the server's /pixels of the image hold fillValue(seed), bit for bit, in every channel.
bool servesFill(const ServerProcess& server, std::uint32_t id, int seed) {
  const HttpResult result = httpRequest(server.httpPort, "/api/images/" + std::to_string(id) + "/pixels");
  if (result.status != 200 || result.body.size() < 24) return false;
  std::int32_t size[3];
  std::memcpy(size, result.body.data() + 12, sizeof size);
  const auto [width, height, channels] = std::tuple<std::size_t, std::size_t, std::size_t>(
      static_cast<std::size_t>(size[0]), static_cast<std::size_t>(size[1]),
      static_cast<std::size_t>(size[2]));
  if (result.body.size() != 24 + width * height * channels * sizeof(float)) return false;
  const char* values = result.body.data() + 24;
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x, values += sizeof(float)) {
        const float expected = fillValue(static_cast<int>(x), static_cast<int>(y), c, seed);
        if (std::memcmp(values, &expected, sizeof expected) != 0) return false;
      }
    }
  }
  return true;
}

// A renderer that makes an image and draws it whole in one update filled with fillValue(seed),
// at full speed, on a thread of its own while the test watches the server.
class LargeRenderer {
 public:
  LargeRenderer(ServerProcess& server, const std::string& name, int width, int height, int seed)
      : m_server(server), m_client(server.protocolPort) {
    m_packets.push_back(createBytes(name, width, height, rgba));
    m_packets.push_back(updateBytes(name, rgba, 0, 0, width, height, seed));
    m_started = std::chrono::steady_clock::now();
    m_thread = std::thread([this] {
      for (const auto& packet : m_packets) {
        if (!m_client.send(packet)) break;
      }
      m_sent = true;
    });
  }
  ~LargeRenderer() {
    // A server that never reads the packet: stopped, it lets the write fail.
    if (!m_sent) m_server.stop();
    m_thread.join();
  }
  std::uint64_t packetBytes() const { return m_packets.back().size(); }
  double secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
  }

 private:
  ServerProcess& m_server;
  ProtocolClient m_client;
  std::vector<WZCoreImage::DisplayProtocol::Buffer> m_packets;
  std::chrono::steady_clock::time_point m_started;
  std::atomic<bool> m_sent{false};
  std::thread m_thread;
};

}  // namespace

TEST(ServerProcess, ClientsThatSendOnlyAHeaderCostNoMoreThanWhatTheySent) {
  ServerProcess server({});
  ASSERT_NE(server.protocolPort, 0) << server.log();
  const std::uint64_t before = server.statusBytes("VmRSS");
  // Twenty clients each declare a 256 MiB packet and send its header alone.
  std::vector<std::unique_ptr<RawClient>> clients;
  const auto header = updateHeader(256u << 20);
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.protocolPort));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_EQ(clients.back()->send(header.data(), header.size()), 5);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(server.running()) << server.log();
  const std::uint64_t grown = server.statusBytes("VmHWM") - before;
  std::cout << "20 header-only clients: the server grew by " << grown / 1000000 << " MB\n";
  // A read chunk each at most (20 MiB) and the threads' heaps; 5 GB before reads grew with what arrived.
  EXPECT_LT(grown, memoryFactor * (200u << 20));
  // And it still takes images.
  ProtocolClient renderer(server.protocolPort);
  WZCoreImage::DisplayProtocol::Buffer create;
  WZCoreImage::DisplayProtocol::appendCreateImage(create, false, "after", 2, 2, {"R"});
  EXPECT_TRUE(renderer.send(create));
  EXPECT_FALSE(renderer.closedByServer(std::chrono::milliseconds(100)));
}

TEST(ServerProcess, TrickledHugePacketsAreHeldWithinTheBudgetAndDroppedByTheirDeadline) {
  // Inside a packet a client must send 32 MiB in every second.
  ServerProcess server({"--client-timeout", "1", "--min-packet-rate", std::to_string(32u << 20)});
  ASSERT_NE(server.protocolPort, 0) << server.log();
  const std::uint64_t before = server.statusBytes("VmRSS");
  constexpr int clientCount = 12;
  constexpr std::uint32_t length = 256u << 20;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < clientCount; ++i) clients.push_back(std::make_unique<RawClient>(server.protocolPort));
  // Each sends as much of its packet as the server takes within 3 s, stopping a MiB short of its end.
  const auto header = updateHeader(length);
  for (auto& client : clients) ASSERT_EQ(client->send(header.data(), header.size()), 5);
  std::vector<std::uint64_t> sent(clientCount, header.size());
  const std::vector<unsigned char> block(1u << 20, 0);
  const auto fillUntil = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < fillUntil) {
    for (int i = 0; i < clientCount; ++i) {
      const std::size_t room =
          static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - (1u << 20) - sent[i]));
      if (room == 0) continue;
      const long n = clients[i]->send(block.data(), room, MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<std::uint64_t>(n);
    }
  }
  // Then a byte every 200 ms: far below the rate.
  const unsigned char byte = 0;
  int closed = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (closed < 2 && std::chrono::steady_clock::now() < end) {
    closed = 0;
    for (auto& client : clients) {
      if (client->closedByServer()) {
        ++closed;
      } else {
        client->send(&byte, 1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::uint64_t grown = server.statusBytes("VmHWM") - before;
  std::uint64_t total = 0;
  for (auto s : sent) total += s;
  std::cout << clientCount << " clients sent " << total / 1000000
            << " MB of huge packets; the server grew by " << grown / 1000000 << " MB\n";
  // The large packets' budget (512 MiB) and the one packet that may go beyond it (256 MiB), each
  // other client's share (64 MiB in all), chunks and heaps; before, the server held all they sent.
  // Holding it all grows the server by about memoryFactor times what came, so the bound tells the
  // budget from that only once more than 1000 MiB came: a server slowed by ThreadSanitizer takes
  // less within the fill, and its shadow grows it by about four times what it holds.
  if (total > (1000u << 20)) {
    EXPECT_LT(grown, memoryFactor * (1000u << 20));
  } else {
    std::cout << "fewer bytes came than the bound of 1000 MiB: the growth tells nothing here\n";
  }
  EXPECT_GE(closed, 2) << "clients inside a trickled packet must be dropped";
  EXPECT_NE(server.log().find("timed out inside a packet"), std::string::npos) << server.log();
  EXPECT_TRUE(server.running());
}

TEST(ServerProcess, OutOfDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__) || WZ_HAS_FEATURE(address_sanitizer)
  // Built with UBSan beside: its check of a virtual call tests the memory it
  // reads through a pipe, which it cannot open without descriptors, and then
  // reports asio's error categories as bad objects and stops the server.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  // 64 descriptors: the server's own take a few dozen, the clients the rest and more.
  ServerProcess server({"--threads", "2"}, {}, "ulimit -n 64 &&");
  ASSERT_NE(server.protocolPort, 0) << server.log();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<RawClient>(server.protocolPort));
  ASSERT_TRUE(eventually([&] { return server.log().find("not accepted for now") != std::string::npos; }))
      << server.log();
  const std::uint64_t start = server.cpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::uint64_t used = server.cpuTicks() - start;
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  std::cout << "CPU time over 2 s out of descriptors: " << used * 1000 / ticksPerSecond << " ms\n";
  // Spinning took a whole core (2000 ms); a 100 ms back-off takes a few.
  EXPECT_LT(used, static_cast<std::uint64_t>(ticksPerSecond) * 2 / 5);
  EXPECT_EQ(occurrences(server.log(), "not accepted for now"), 1u);
  // Descriptors freed, clients are accepted again.
  clients.clear();
  ProtocolClient renderer(server.protocolPort);
  EXPECT_TRUE(eventually([&] { return server.log().find("accepted again") != std::string::npos; }));
  EXPECT_TRUE(server.running()) << server.log();
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServerProcess, AFullSpeedLargePacketIsStoredWhileHeaderOnlyClientsWait) {
  ServerProcess server({}, memoryCheckEnvironment());
  ASSERT_NE(server.protocolPort, 0) << server.log();
  // Twenty clients each declare a 256 MiB packet and send its header alone: they hold nothing.
  std::vector<std::unique_ptr<RawClient>> waiting;
  const auto header = updateHeader(256u << 20);
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server.protocolPort));
    ASSERT_EQ(waiting.back()->send(header.data(), header.size()), 5);
  }
  ASSERT_TRUE(eventually([&] { return occurrences(server.log(), " connected") >= 20; })) << server.log();
  // 250 MiB in one packet.
  LargeRenderer renderer(server, "large", 4096, 4000, 7);
  std::uint32_t id = 0;
  EXPECT_TRUE(eventually([&] { return (id = drawnImage(server, "large")) != 0; }, std::chrono::seconds(60)))
      << server.log();
  std::cout << renderer.packetBytes() / 1000000 << " MB packet beside 20 header-only clients stored in "
            << renderer.secondsSinceStart() << " s\n";
  EXPECT_TRUE(servesFill(server, id, 7));
  EXPECT_TRUE(server.running()) << server.log();
}

TEST(ServerProcess, TricklingClientsAreDroppedWithinAWindowAndTheirGrantsServeTheNextPacket) {
  struct Case {
    const char* what;
    std::uint64_t sentFirst;  // of a 256 MiB packet, its header included
    bool holdsTheBudget;      // what the tricklers were granted leaves too little for the renderer
  };
  const Case cases[] = {
      {"most of a packet, then a byte now and then", 250u << 20, true},
      {"a header, then a byte now and then", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Inside a packet a client must send 1 MiB (the default rate) in every second.
    ServerProcess server({"--client-timeout", "1"}, memoryCheckEnvironment());
    ASSERT_NE(server.protocolPort, 0) << server.log();
    constexpr int tricklerCount = 2;
    std::vector<std::unique_ptr<RawClient>> tricklers;
    std::vector<std::uint64_t> sent(tricklerCount, 0);
    for (int i = 0; i < tricklerCount; ++i) {
      tricklers.push_back(std::make_unique<RawClient>(server.protocolPort));
      const auto header = updateHeader(256u << 20);
      ASSERT_EQ(tricklers.back()->send(header.data(), header.size()), 5);
      sent[i] = header.size();
    }
    // Side by side, as fast as the server takes them.
    const std::vector<unsigned char> block(1u << 20, 0);
    const auto fillEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool filled = false;
    while (!filled && std::chrono::steady_clock::now() < fillEnd) {
      filled = true;
      for (int i = 0; i < tricklerCount; ++i) {
        const auto room =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), c.sentFirst - sent[i]));
        if (room == 0) continue;
        filled = false;
        const long n = tricklers[i]->send(block.data(), room, MSG_DONTWAIT);
        if (n > 0) sent[i] += static_cast<std::uint64_t>(n);
      }
    }
    ASSERT_TRUE(filled);
    const auto trickleStart = std::chrono::steady_clock::now();
    // 64 MiB in one packet: beside 500 MiB granted to the tricklers, more than the budget holds.
    LargeRenderer renderer(server, "after", 4096, 1024, 3);
    const unsigned char byte = 0;
    std::vector<double> stayed(tricklerCount, -1);
    bool storedBeforeAnyWasDropped = false;
    const auto end = trickleStart + std::chrono::seconds(30);
    while (std::count(stayed.begin(), stayed.end(), -1.0) > 0 && std::chrono::steady_clock::now() < end) {
      // Looked at before the tricklers: once it is stored, one of them was dropped first.
      const bool stored = c.holdsTheBudget && drawnImage(server, "after") != 0;
      for (int i = 0; i < tricklerCount; ++i) {
        if (stayed[i] >= 0) continue;
        if (tricklers[i]->closedByServer()) {
          stayed[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - trickleStart).count();
        } else {
          tricklers[i]->send(&byte, 1);
        }
      }
      if (stored && std::count(stayed.begin(), stayed.end(), -1.0) == tricklerCount)
        storedBeforeAnyWasDropped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double longest = *std::max_element(stayed.begin(), stayed.end());
    std::cout << c.what << ": the tricklers stayed " << longest << " s after they slowed down\n";
    EXPECT_EQ(std::count(stayed.begin(), stayed.end(), -1.0), 0) << server.log();
    // A window and a bit; from the packet's length at the rate they had 257 s.
    EXPECT_LT(longest, 10.0);
    EXPECT_GE(occurrences(server.log(), "disconnected: timed out inside a packet"),
              static_cast<std::size_t>(tricklerCount))
        << server.log();
    // What they held went back: the renderer's packet is stored, and not before.
    EXPECT_FALSE(storedBeforeAnyWasDropped);
    std::uint32_t id = 0;
    EXPECT_TRUE(eventually([&] { return (id = drawnImage(server, "after")) != 0; }, std::chrono::seconds(60)))
        << server.log();
    EXPECT_TRUE(servesFill(server, id, 3));
    EXPECT_TRUE(server.running()) << server.log();
  }
}

TEST(ServerProcess, SnapshotsAskedAllAtOnceStayWithinTheCatalogueAndTheRestAreRefused) {
  struct Case {
    const char* what;
    int viewers;
    int each;  // asked one right after the other, without waiting for the answers
  };
  const Case cases[] = {
      {"eight viewers, three each", 8, 3},
      {"one viewer, six", 1, 6},
  };
  // Room for the image and two snapshots of it (96 MiB each), not three.
  constexpr std::uint64_t limit = 320u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server({"--max-catalogue-bytes", std::to_string(limit)}, memoryCheckEnvironment());
    ASSERT_NE(server.protocolPort, 0) << server.log();
    std::uint32_t id = 0;
    {
      LargeRenderer renderer(server, "large", 4096, 1536, 5);
      ASSERT_TRUE(
          eventually([&] { return (id = drawnImage(server, "large")) != 0; }, std::chrono::seconds(60)))
          << server.log();
    }
    const std::uint64_t before = server.statusBytes("VmRSS");
    std::vector<std::unique_ptr<ViewerClient>> viewers;
    for (int v = 0; v < c.viewers; ++v) viewers.push_back(std::make_unique<ViewerClient>(server.httpPort));
    // Every answer, as each viewer reads them; a bounded number of messages each.
    std::vector<std::vector<nlohmann::json>> answers(static_cast<std::size_t>(c.viewers));
    std::atomic<int> viewersDone{0};
    std::vector<std::thread> threads;
    for (int v = 0; v < c.viewers; ++v) {
      threads.emplace_back([&, v] {
        ViewerClient& viewer = *viewers[static_cast<std::size_t>(v)];
        auto& mine = answers[static_cast<std::size_t>(v)];
        try {
          for (int i = 0; i < c.each; ++i)
            viewer.sendText(nlohmann::json{{"type", "snapshot"}, {"image", id}}.dump());
          for (int m = 0; m < 10000 && mine.size() < static_cast<std::size_t>(c.each); ++m) {
            const auto message = viewer.read();
            if (!message.text) continue;
            auto json = nlohmann::json::parse(message.data);
            if (json["type"] == "snapshot") mine.push_back(std::move(json));
          }
        } catch (const std::exception& e) {
          mine.push_back({{"error", std::string("the viewer's connection failed: ") + e.what()}});
        }
        ++viewersDone;
      });
    }
    // The list meanwhile, and how long it takes to answer.
    double slowestList = 0;
    bool listAnswered = true;
    while (viewersDone < c.viewers) {
      const auto start = std::chrono::steady_clock::now();
      listAnswered &= httpRequest(server.httpPort, "/api/images").status == 200;
      slowestList = std::max(
          slowestList,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    for (auto& thread : threads) thread.join();
    const std::uint64_t grown = server.statusBytes("VmHWM") - before;

    int taken = 0, busy = 0, noRoomNow = 0;
    std::vector<std::string> unexpected;
    for (const auto& mine : answers) {
      EXPECT_EQ(mine.size(), static_cast<std::size_t>(c.each));
      for (const auto& answer : mine) {
        const std::string error = answer.value("error", "");
        if (answer.contains("snapshot")) {
          ++taken;
        } else if (error.find("this viewer's last one is still being made") != std::string::npos) {
          ++busy;
        } else if (error.find("no room for a snapshot of \"large\" now") != std::string::npos) {
          ++noRoomNow;
        } else {
          unexpected.push_back(answer.dump());
        }
      }
    }
    std::cout << c.what << ": " << taken << " taken, " << busy
              << " refused while the viewer's last was made, " << noRoomNow
              << " for want of room; the server grew by " << grown / 1000000 << " MB; the slowest list took "
              << slowestList << " ms\n";
    EXPECT_GE(taken, 1);
    EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
    // The catalogue's limit, and what the heaps and an image dropped for a snapshot but not yet
    // unmapped take beside it; before, every snapshot asked at once was copied at once.
    // ThreadSanitizer keeps a shadow of every byte a copy writes, several times its size.
    const std::uint64_t factor = threadSanitizer ? 6 : memoryFactor;
    EXPECT_LT(grown, factor * (limit + (64u << 20)));
    EXPECT_TRUE(listAnswered);
    // The image and two snapshots at most, each a copy of it bit for bit.
    const auto images = server.images();
    EXPECT_LE(images.size(), 3u);
    for (const auto& image : images) {
      if (image.value("snapshotOf", 0u) == id) {
        EXPECT_TRUE(servesFill(server, image["id"], 5)) << image.dump();
      }
    }
    EXPECT_TRUE(servesFill(server, id, 5));
    EXPECT_TRUE(server.running()) << server.log();
  }
}
