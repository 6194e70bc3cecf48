// wzrender when the receiver cannot be made: none of the render's buckets is
// rendered, the render counts as failed, and with --renders N the next
// render tries to open again. With --abort-on-error, the first error during
// a render stops it; without, the render goes on. Shown by the buckets
// rendered, never by time: a receiver that holds the render midway makes
// sure that the error comes with most of it still to come.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "HeldRender.h"
#include "TemporaryFolder.h"

namespace {

using testsupport::ChildProcess;
using testsupport::ProgramResult;
using testsupport::runProgram;
using testsupport::TemporaryFolder;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// A listening socket on 127.0.0.1 at a port of the system's choosing.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

// A port nothing listens on (taken and let go).
uint16_t unusedPort() { return Listener().port; }

TEST(WzrenderFailFast, AReceiverThatCannotBeMadeGetsNoBucketsAndEveryRenderTriesAgain) {
  TemporaryFolder folder;
  const std::string port = std::to_string(unusedPort());
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    int renders;
    std::string message;  // once per render
  } cases[] = {
      {"no display listening",
       {"--display", "--param", "int:displayPort=" + port},
       3,
       "cannot connect to 127.0.0.1:" + port},
      {"missing folder", {"--param", "fileName=" + folder.file("missing/out.exr")}, 1, "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 8 x 8 buckets.
    std::vector<std::string> arguments = {
        "--resolution", "64x64", "--bucket-size", "8", "--renders", std::to_string(c.renders)};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProgramResult run = runProgram(WZ_WZRENDER, arguments);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(occurrences(run.err, c.message), std::size_t(c.renders)) << "each render opens again\n"
                                                                       << run.err;
    EXPECT_EQ(occurrences(run.err, "none of its 64 buckets were rendered"), std::size_t(c.renders))
        << run.err;
    EXPECT_EQ(run.err.find("% ("), std::string::npos) << "a bucket was rendered\n" << run.err;
    EXPECT_EQ(run.err.find("buckets in"), std::string::npos) << run.err;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{}) << "a file was left behind";
  }
}

TEST(WzrenderFailFast, AnErrorDuringTheRenderStopsItOnlyWithAbortOnError) {
  // A "display" that takes the connection and drops it at once. The render's
  // receiver holds its regions until the drop is done, so the whole render
  // is still to come when it meets the loss, however fast the machine.
  constexpr int kBuckets = 16 * 16;
  // The very first region waits: the receiver sees the loss as soon as it
  // looks, so any region let through before the drop could pass unharmed
  // and one after it could already fail.
  constexpr int kLetThrough = 0;
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "--abort-on-error" : "going on");
    Listener listener;
    std::thread dropper([&] {
      const int client = accept(listener.fd, nullptr, nullptr);
      if (client >= 0) {
        ::close(client);
      }
    });
    TemporaryFolder gates;
    const std::string gate = gates.file("gate");
    std::vector<std::string> arguments = {
        "--resolution", "128x128", "--bucket-size", "8",
        "--threads",    "2",       "--param",       "int:displayPort=" + std::to_string(listener.port)};
    for (auto& argument : heldrender::arguments(gate, kLetThrough, "display")) arguments.push_back(argument);
    if (abort) {
      arguments.push_back("--abort-on-error");
    }
    ChildProcess program(WZ_WZRENDER, arguments, heldrender::preloadingTheThrottledReceiver());
    const bool wasHeld = heldrender::held(gate, program);
    // The receiver connected before its first region, so the dropper has
    // its client; if it never got that far, the dropper stops waiting.
    if (!wasHeld) {
      ::shutdown(listener.fd, SHUT_RDWR);
    }
    dropper.join();
    heldrender::open(gate);
    const ProgramResult run = program.finish();
    ASSERT_TRUE(wasHeld) << run.err;
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("lost the connection"), std::string::npos) << run.err;
    if (abort) {
      std::smatch match;
      ASSERT_TRUE(std::regex_search(run.err, match, std::regex("stopped after ([0-9]+) of ([0-9]+) buckets")))
          << run.err;
      EXPECT_EQ(std::stoi(match[2]), kBuckets) << run.err;
      EXPECT_LT(std::stoi(match[1]), kBuckets) << run.err;
      EXPECT_NE(run.err.find("--abort-on-error"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find("render: 256 buckets in"), std::string::npos) << "the render went on\n"
                                                                           << run.err;
      EXPECT_EQ(run.err.find("stopped after"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
