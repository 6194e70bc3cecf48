// wzdisplay as a child process against hostile HTTP clients, its memory read
// from /proc: bodies sent where none is taken, and an upload that trickles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "ServerClients.h"
#include "ServerProcess.h"
#include "TemporaryFolder.h"
#include "WZDisplayLink/DisplayProtocol.h"

using namespace wzdisplaytest;

namespace {

// A non-blocking loopback connection that sends and reads at once, so that an
// answer the server gives before the body is over is seen as it comes.
class StreamingClient {
 public:
  explicit StreamingClient(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to the server");
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
  }
  ~StreamingClient() { ::close(m_fd); }
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  // What the server sent, and whether it has ended the connection.
  const std::string& received() const { return m_received; }
  bool ended() const { return m_ended; }
  std::uint64_t sent() const { return m_sent; }

  // The whole of head, then next() for as long as it gives bytes, until a whole
  // answer has come (then nothing more is sent), the server ends the
  // connection, or the deadline passes.
  void run(const std::string& head, const std::function<std::string_view()>& next,
           std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    std::string_view pending = head;
    bool more = true;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!m_ended && !answered() && std::chrono::steady_clock::now() < end) {
      if (pending.empty() && more) {
        pending = next();
        more = !pending.empty();
      }
      pollfd fd{m_fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      if (fd.revents & (POLLIN | POLLHUP | POLLERR)) readSome();
      if (!pending.empty() && (fd.revents & POLLOUT)) {
        const ssize_t n = ::send(m_fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
          m_sent += static_cast<std::uint64_t>(n);
          pending.remove_prefix(static_cast<std::size_t>(n));
        }
      }
    }
  }

  // Reads what comes, sending nothing, until the server ends the connection or the wait is over.
  bool waitForEnd(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!m_ended && std::chrono::steady_clock::now() < end) {
      pollfd fd{m_fd, POLLIN, 0};
      if (::poll(&fd, 1, 50) > 0) readSome();
    }
    return m_ended;
  }

  // One byte, if the socket takes it.
  bool sendByte() {
    const char byte = 0;
    if (::send(m_fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    ++m_sent;
    return true;
  }

  // A whole answer: its header and as many bytes as its Content-Length says.
  bool answered() const {
    const auto headerEnd = m_received.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return false;
    std::smatch match;
    const std::string header = m_received.substr(0, headerEnd);
    if (!std::regex_search(header, match, std::regex("Content-Length: (\\d+)", std::regex::icase)))
      return true;
    return m_received.size() - headerEnd - 4 >= std::stoull(match[1]);
  }

  unsigned status() const {
    return m_received.rfind("HTTP/1.1 ", 0) == 0 ? static_cast<unsigned>(std::stoul(m_received.substr(9, 3)))
                                                 : 0u;
  }

 private:
  void readSome() {
    char bytes[4096];
    const ssize_t n = ::recv(m_fd, bytes, sizeof bytes, 0);
    if (n > 0) {
      m_received.append(bytes, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      m_ended = true;
    }
  }

  int m_fd = -1;
  std::string m_received;
  bool m_ended = false;
  std::uint64_t m_sent = 0;
};

// How a body of 1 GiB goes on the wire.
enum class Framing {
  Plain,        // Content-Length
  Chunked,      // chunks of 64 KiB
  EndlessLine,  // chunked, its first chunk's size line never ending (an extension of 1 GiB)
};

const char* framingName(Framing framing) {
  switch (framing) {
    case Framing::Plain:
      return "plain";
    case Framing::Chunked:
      return "chunked";
    case Framing::EndlessLine:
      return "a chunk size line without end";
  }
  return "";
}

// A body of `total` bytes in the framing's pieces, then its end.
class BodySource {
 public:
  BodySource(std::uint64_t total, Framing framing) : m_left(total), m_framing(framing) {
    m_piece.assign(std::size_t(1) << 16, framing == Framing::EndlessLine ? 'x' : '\0');
    if (framing == Framing::Chunked) m_piece = "10000\r\n" + m_piece + "\r\n";
  }
  // The header lines that say how long it is.
  std::string lengthHeader() const {
    return m_framing == Framing::Plain ? "Content-Length: " + std::to_string(m_left) + "\r\n"
                                       : std::string("Transfer-Encoding: chunked\r\n");
  }
  std::string_view next() {
    if (!m_started && m_framing == Framing::EndlessLine) {
      m_started = true;
      return "1;";
    }
    if (m_left == 0) {
      if (m_framing != Framing::Chunked || m_ended) return {};
      m_ended = true;
      return "0\r\n\r\n";
    }
    const std::uint64_t payload =
        m_framing == Framing::Chunked ? (1u << 16) : std::min<std::uint64_t>(m_left, m_piece.size());
    m_left -= std::min(m_left, payload);
    return std::string_view(m_piece).substr(0, m_framing == Framing::Chunked ? m_piece.size() : payload);
  }

 private:
  std::uint64_t m_left;
  Framing m_framing;
  bool m_started = false;
  bool m_ended = false;
  std::string m_piece;
};

std::string hostHeader(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// The paths every case must leave working: the viewer's own page, a renderer
// drawing an image, and the upload of that image's EXR file.
void expectSoundPaths(ServerProcess& server, const std::string& name) {
  const HttpResult page = httpRequest(server.httpPort, "/");
  EXPECT_EQ(page.status, 200u) << name;
  EXPECT_NE(page.body.find("<html"), std::string::npos) << name;

  ProtocolClient renderer(server.protocolPort);
  WZCoreImage::DisplayProtocol::Buffer create;
  WZCoreImage::DisplayProtocol::appendCreateImage(create, false, name, 2, 2, {"R"});
  ASSERT_TRUE(renderer.send(create)) << name;
  std::uint32_t id = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& image : server.images()) {
      if (image["name"] == name) id = image["id"].get<std::uint32_t>();
    }
    return id != 0;
  })) << name
      << ": the renderer's image did not arrive\n"
      << server.log();
  const HttpResult exr = httpRequest(server.httpPort, "/api/images/" + std::to_string(id) + "/exr");
  ASSERT_EQ(exr.status, 200u) << name;

  StreamingClient uploader(server.httpPort);
  std::string body = exr.body;
  bool given = false;
  uploader.run("POST /api/images?name=" + name + "-uploaded HTTP/1.1\r\n" + hostHeader(server.httpPort) +
                   authorizationHeader(server.httpPort) + "Content-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n",
               [&] {
                 if (given) return std::string_view();
                 given = true;
                 return std::string_view(body);
               });
  EXPECT_EQ(uploader.status(), 201u) << name << ": " << uploader.received();
}

}  // namespace

// A body sent where none is taken is refused from the header: a refused
// request's connection ends with its answer, and a body too large for its
// route (declared, or chunked as it grows) gets 413, none of it kept.
TEST(HttpProcess, BodiesWhereNoneIsTakenAreRefusedUnread) {
  ServerProcess server({"--threads", "2"});
  ASSERT_NE(server.httpPort, 0) << server.log();
  const std::uint16_t port = server.httpPort;
  const std::string host = hostHeader(port);
  const std::string token = authorizationHeader(port);
  struct Case {
    const char* name;
    std::string head;  // request line and headers, without the body's length
    unsigned status;
    // An admitted upload may read up to --max-upload-bytes: only a line without end is refused.
    bool upload = false;
  };
  const std::vector<Case> cases = {
      {"foreign Host", "POST /api/images?name=x HTTP/1.1\r\nHost: evil.example\r\n" + token, 421},
      {"no token", "POST /api/images?name=x HTTP/1.1\r\n" + host, 401},
      {"foreign Origin",
       "POST /api/images?name=x HTTP/1.1\r\n" + host + token + "Origin: http://evil.example\r\n", 403},
      {"another site's fetch",
       "POST /api/images/1/reload HTTP/1.1\r\n" + host + token + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"unknown path", "POST /no-such-path HTTP/1.1\r\n" + host + token, 413},
      {"a known route that takes no body", "POST /api/images/1/reload HTTP/1.1\r\n" + host + token, 413},
      {"a page with a body", "GET / HTTP/1.1\r\n" + host + token, 413},
      {"an upload", "POST /api/images?name=x HTTP/1.1\r\n" + host + token, 413, true},
  };
  constexpr std::uint64_t gib = 1ull << 30;
  const std::uint64_t before = server.statusBytes("VmHWM");
  for (const Case& c : cases) {
    for (const Framing framing : {Framing::Plain, Framing::Chunked, Framing::EndlessLine}) {
      if (c.upload && framing != Framing::EndlessLine) continue;
      const std::string name = std::string(c.name) + ", " + framingName(framing);
      StreamingClient client(port);
      BodySource body(gib, framing);
      client.run(c.head + body.lengthHeader() + "\r\n", [&] { return body.next(); });
      EXPECT_EQ(client.status(), c.status) << name << ": " << client.received();
      EXPECT_NE(client.received().find("Connection: close"), std::string::npos) << name;
      EXPECT_TRUE(client.waitForEnd()) << name << ": the connection stays open";
      // The answer came long before the body could have been read whole.
      EXPECT_LT(client.sent(), gib / 4) << name;
    }
  }
  const std::uint64_t grown = server.statusBytes("VmHWM") - before;
  std::cout << "22 bodies of 1 GiB refused: the server grew by " << grown / 1000000 << " MB\n";
  EXPECT_LT(grown, memoryFactor * (64u << 20));
  // A small body on a route that takes none is read and dropped, and the connection goes on.
  {
    StreamingClient client(port);
    client.run("POST /no-such-path HTTP/1.1\r\n" + host + token + "Content-Length: 5\r\n\r\nhello",
               [] { return std::string_view(); });
    EXPECT_EQ(client.status(), 405u) << client.received();
    EXPECT_FALSE(client.ended());
  }
  expectSoundPaths(server, "after-bodies");
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stop(), 0);
}

// An upload's whole body has one deadline: the client timeout plus its
// length at --min-packet-rate. One that declares the whole budget and sends a
// byte now and then loses its place at that deadline, and others get in.
TEST(HttpProcess, ASlowUploadGivesItsBudgetBackAtItsDeadline) {
  // 1 s plus 64 KiB at 64 KiB/s: its deadline is 2 s after its start.
  ServerProcess server(
      {"--client-timeout", "1", "--min-packet-rate", "65536", "--max-upload-bytes", "65536"});
  ASSERT_NE(server.httpPort, 0) << server.log();
  const std::uint16_t port = server.httpPort;
  const std::string head = "POST /api/images?name=slow HTTP/1.1\r\n" + hostHeader(port) +
                           authorizationHeader(port) +
                           "Expect: 100-continue\r\nContent-Length: 65536\r\n\r\n";
  StreamingClient slow(port);
  slow.run(head, [] { return std::string_view(); });
  // The 100 Continue says its length is reserved.
  ASSERT_EQ(slow.received().rfind("HTTP/1.1 100", 0), 0u) << slow.received();
  // Meanwhile another upload finds no room.
  {
    StreamingClient other(port);
    other.run("POST /api/images?name=other HTTP/1.1\r\n" + hostHeader(port) + authorizationHeader(port) +
                  "Content-Length: 100\r\n\r\n",
              [] { return std::string_view(); });
    EXPECT_EQ(other.status(), 503u) << other.received();
  }
  // A byte every half second, less than the client timeout apart, until the server drops it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!slow.ended() && std::chrono::steady_clock::now() < end) {
    slow.sendByte();
    slow.waitForEnd(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(slow.ended()) << "the trickling upload still holds its place after " << slow.sent() << " bytes";
  EXPECT_TRUE(eventually([&] {
    return server.log().find("did not arrive by its deadline") != std::string::npos;
  })) << server.log();
  expectSoundPaths(server, "after-slow-upload");
  EXPECT_TRUE(server.running());
}

namespace {

// wzdisplay --url and its arguments, with the runtime folder given; its exit status and output.
testsupport::ProgramResult askForUrl(const std::string& runtimeFolder, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "--url");
  testsupport::ChildOptions options;
  options.environment = {"XDG_RUNTIME_DIR=" + runtimeFolder};
  return testsupport::ChildProcess(WZ_WZDISPLAY, arguments, options).finish();
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace

// On loopback too the viewer needs the token, from its URL (traded for a
// cookie) or as a Bearer header, unless started with --no-token; the URL is
// printed and written to a file only the user can read, which wzdisplay --url
// finds and a clean stop removes. A folder other users may enter gets no file.
TEST(HttpProcess, TheTokenOnLoopbackAndTheServerFile) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool token;
    // What is already in the folder's place: nothing (the server makes it), a
    // folder of this mode, or a link to a folder of this user's.
    enum class Existing { Nothing, Folder, Link } existing;
    mode_t existingMode;
  };
  using Existing = Case::Existing;
  const std::vector<Case> cases = {
      {"token", {}, true, Existing::Nothing, 0},
      {"--no-token", {"--no-token"}, false, Existing::Nothing, 0},
      {"a folder other users may enter", {}, true, Existing::Folder, 0755},
      {"a link in the folder's place", {}, true, Existing::Link, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TemporaryFolder runtime;
    const std::filesystem::path folder = std::filesystem::path(runtime.path()) / "wzdisplay";
    const std::filesystem::path elsewhere = std::filesystem::path(runtime.path()) / "elsewhere";
    if (c.existing == Existing::Folder) {
      std::filesystem::create_directory(folder);
      ::chmod(folder.c_str(), c.existingMode);
    } else if (c.existing == Existing::Link) {
      std::filesystem::create_directory(elsewhere);
      ::chmod(elsewhere.c_str(), c.existingMode);
      std::filesystem::create_directory_symlink(elsewhere, folder);
    }
    ServerProcess server(c.arguments, {"XDG_RUNTIME_DIR=" + runtime.path()});
    ASSERT_NE(server.httpPort, 0) << server.log();
    const std::uint16_t port = server.httpPort;
    const std::string viewer = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(server.token.empty(), !c.token) << server.output();
    EXPECT_EQ(server.url, c.token ? viewer + "?token=" + server.token : viewer);

    // Without credentials.
    for (const char* target : {"/", "/api/images", "/viewer.js"}) {
      EXPECT_EQ(httpRequest(port, target, "127.0.0.1", http::verb::get, "").status, c.token ? 401u : 200u)
          << target;
    }
    if (c.token) {
      // The URL's token is traded for a cookie, which opens the page, the API and the viewer's socket.
      StreamingClient exchange(port);
      exchange.run(
          "GET /?token=" + server.token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
          [] { return std::string_view(); });
      EXPECT_EQ(exchange.status(), 303u) << exchange.received();
      std::smatch match;
      const std::string answer = exchange.received();
      ASSERT_TRUE(std::regex_search(answer, match, std::regex("Set-Cookie: ([^;]+);"))) << answer;
      const std::string cookie = "Cookie: " + std::string(match[1]) + "\r\n";
      for (const char* target : {"/", "/api/images"}) {
        StreamingClient withCookie(port);
        withCookie.run(std::string("GET ") + target + " HTTP/1.1\r\n" + hostHeader(port) + cookie + "\r\n",
                       [] { return std::string_view(); });
        EXPECT_EQ(withCookie.status(), 200u) << target << ": " << withCookie.received();
      }
      StreamingClient socket(port);
      socket.run(
          "GET /ws HTTP/1.1\r\n" + hostHeader(port) + cookie +
              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n",
          [] { return std::string_view(); });
      EXPECT_EQ(socket.status(), 101u) << socket.received();
      EXPECT_THROW(ViewerClient(port, "/ws", "127.0.0.1", ""), boost::system::system_error);
      EXPECT_EQ(
          httpRequest(port, "/api/images", "127.0.0.1", http::verb::get, "Bearer " + server.token).status,
          200u);
      EXPECT_EQ(
          httpRequest(port, "/api/images", "127.0.0.1", http::verb::get, "Bearer " + std::string(64, '0'))
              .status,
          401u);
    }
    expectSoundPaths(server, "sound");

    const std::filesystem::path file = folder / ("server-" + std::to_string(port) + ".json");
    if (c.existing != Existing::Nothing) {
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_FALSE(std::filesystem::exists(elsewhere / file.filename()));
      EXPECT_NE(server.log().find("no server file written"), std::string::npos) << server.log();
      EXPECT_EQ(askForUrl(runtime.path(), {}).status, 1);
      continue;
    }
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    std::ifstream in(file);
    const nlohmann::json content = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(content.is_object()) << file;
    EXPECT_EQ(content["url"], server.url);
    EXPECT_EQ(content["viewer"], viewer);
    EXPECT_EQ(content.contains("token"), c.token);
    if (c.token) {
      EXPECT_EQ(content["token"], server.token);
    }
    EXPECT_EQ(content["httpPort"], port);
    EXPECT_EQ(content["protocolPort"], server.protocolPort);
    EXPECT_EQ(content["protocolHost"], "127.0.0.1");
    EXPECT_EQ(content["pid"], server.pid());

    // wzdisplay --url finds it, by its port or as the newest.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{}, {"--http-port", std::to_string(port)}}) {
      const auto found = askForUrl(runtime.path(), arguments);
      EXPECT_EQ(found.status, 0) << found.err;
      EXPECT_EQ(found.out, server.url + "\n");
    }
    const auto otherPort = askForUrl(runtime.path(), {"--http-port", std::to_string(port == 1 ? 2 : 1)});
    EXPECT_EQ(otherPort.status, 1);
    EXPECT_NE(otherPort.err.find("no wzdisplay"), std::string::npos) << otherPort.err;

    EXPECT_EQ(server.stop(), 0) << server.log();
    EXPECT_FALSE(std::filesystem::exists(file));
    const auto none = askForUrl(runtime.path(), {});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.out.empty()) << none.out;
    EXPECT_NE(none.err.find("no wzdisplay is running"), std::string::npos) << none.err;
  }
}
