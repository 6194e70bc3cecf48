// wzdisplay as a child process against hostile protocol clients, so that its
// memory and CPU time can be read from /proc: clients that send only a packet
// header, clients that trickle huge packets, and more clients than it has
// descriptors for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "RenderChecks.h"
#include "ServerClients.h"
#include "ServerProcess.h"
#include "WZDisplayLink/DisplayProtocol.h"

using namespace wzdisplaytest;

namespace {

// The sanitizers' shadow memory and quarantine grow the server by a multiple.
constexpr std::uint64_t memoryFactor = addressSanitizer || threadSanitizer ? 3 : 1;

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
  // A packet must arrive within 1 s plus its length at 32 MiB/s: 9 s for 256 MiB.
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
  // Then a byte every 200 ms: the deadline does not move for them.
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
  // The large packets' budget (512 MiB), each other client's share (64 MiB in all), chunks and heaps;
  // before, the server held all 3 GB they sent.
  EXPECT_LT(grown, memoryFactor * (900u << 20));
  EXPECT_GE(closed, 2) << "clients inside a trickled packet must be dropped by its deadline";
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
