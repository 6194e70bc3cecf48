// Who gets into the display server's HTTP side and what one viewer or export
// request may cost it: Host, Origin and Sec-Fetch-Site against every kind of
// request, the token traded for a cookie, the limits on viewers, pixel reads
// and exports, failures inside a handler, the paged image list, and the
// memory of many /pixels readers in a wzdisplay child process.
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "RenderChecks.h"
#include "RequestGate.h"
#include "Server.h"
#include "ServerClients.h"
#include "ServerFixture.h"
#include "ServerProcess.h"
#include "StudioColourConfig.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using namespace wzdisplaytest;

namespace {

// A response copied out of the parser, so it outlives the connection that brought it. If a header
// field comes more than once, the last one wins, because each copy overwrites the map entry. The
// short form from readHeader() fills in the status and leaves headers and body empty.
struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // An absent header and an empty one both come back as "". Comparing with a non-empty expected
  // value therefore also proves that the header was sent. The name asked for must be in lower
  // case, as the keys are.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A raw request, so that Host and the other headers are exactly what a test
// says; the server's token is added unless the request carries credentials.
class RawClient {
 public:
  // source: the loopback address to connect from, "" for any.
  explicit RawClient(std::uint16_t port, const std::string& source = std::string())
      : m_port(port), m_stream(m_io) {
    m_stream.expires_after(std::chrono::seconds(60));
    if (!source.empty()) {
      m_stream.socket().open(tcp::v4());
      m_stream.socket().bind(tcp::endpoint(net::ip::make_address(source), 0));
    }
    m_stream.socket().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& text) { net::write(m_stream.socket(), net::buffer(withToken(m_port, text))); }
  Reply read(bool headOnly = false) {
    m_stream.expires_after(std::chrono::seconds(60));
    http::response_parser<http::string_body> parser;
    parser.body_limit(1u << 30);
    parser.skip(headOnly);
    runBounded(m_io, [&](auto handler) { http::async_read(m_stream, m_buffer, parser, handler); });
    Reply reply;
    reply.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = std::string(field.value());
    }
    reply.body = parser.get().body();
    return reply;
  }
  Reply readHeader() {
    m_stream.expires_after(std::chrono::seconds(60));
    http::response_parser<http::string_body> parser;
    parser.body_limit(1u << 30);
    runBounded(m_io, [&](auto handler) { http::async_read_header(m_stream, m_buffer, parser, handler); });
    Reply reply;
    reply.status = parser.get().result_int();
    return reply;
  }
  // Bytes have arrived (or the server closed) within the wait.
  bool readable(int milliseconds = 0) {
    if (m_buffer.size() > 0) return true;
    pollfd fd{m_stream.socket().native_handle(), POLLIN, 0};
    return ::poll(&fd, 1, milliseconds) > 0;
  }
  void close() {
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    m_stream.socket().close(ec);
  }

 private:
  std::uint16_t m_port;
  // Must stay declared before m_stream: members are destroyed in reverse order, and the stream's
  // socket needs its io_context to the end.
  net::io_context m_io;
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
};

// hostLine: the whole Host line, or "" for none; extra: more header lines.
std::string requestText(const std::string& target, const std::string& hostLine, const std::string& extra,
                        bool upgrade = false) {
  // hostLine and extra must bring their own "\r\n", since nothing is added between them. That is
  // also what lets a case send no Host line, or two.
  std::string text = "GET " + target + " HTTP/1.1\r\n" + hostLine + extra;
  if (upgrade) {
    text +=
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
  }
  // The blank line ends the headers. Without it the server would go on waiting for more of them,
  // and the test for its answer.
  return text + "\r\n";
}

// Uses one connection per request and closes it on return. The server learns of the close a little
// later, so a test that counts connections must poll for the freed place.
Reply ask(std::uint16_t port, const std::string& text, const std::string& source = std::string()) {
  RawClient client(port, source);
  client.send(text);
  return client.read();
}

// Fills an image made in process with values that do not compress away.
wzdisplay::ImagePtr noiseImage(wzdisplay::Catalogue& catalogue, const std::string& name, int width,
                               int height, std::size_t channels = 4) {
  std::vector<std::string> names;
  for (std::size_t c = 0; c < channels; ++c) names.push_back(std::string(1, static_cast<char>('A' + c)));
  std::string reason;
  auto image = catalogue.create(name, width, height, names, reason);
  EXPECT_TRUE(image) << reason;
  std::uint32_t state = 2463534242u;  // xorshift: cheap, and no pattern zlib finds
  image->write([&](wzdisplay::ImagePixels& pixels) {
    for (auto& plane : pixels.planes) {
      for (std::size_t i = 0; i < plane.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        plane[i] = static_cast<float>(state >> 8) / 16777216.0f;
      }
    }
  });
  return image;
}

class HttpGate : public ServerFixture {
 protected:
  // Returns a fresh copy that a test changes before it calls start(). The client timeout is taken
  // from a default ServerOptions, so these tests run with the server's own default.
  wzdisplay::ServerOptions options() {
    wzdisplay::ServerOptions o = loggingOptions(2, wzdisplay::ServerOptions().clientTimeout);
    o.quiet = true;
    return o;
  }
};

}  // namespace

// Runs every case against every kind of request. Host is judged for all of them and answered with
// 421. Origin and Sec-Fetch-Site matter only for the data requests and the WebSocket and are
// answered with 403, while the page and its script still load.
TEST_F(HttpGate, HostOriginAndFetchSiteDecideForEveryKindOfRequest) {
  auto o = options();
  o.allowHosts = {"viewer.example", "10.1.2.3"};
  auto& server = start(o);
  const std::string port = std::to_string(server.httpPort());
  // A valid port next to ours. Port 65535 has no successor, so 65534 is used there.
  const std::string other = std::to_string(server.httpPort() == 65535 ? 65534 : server.httpPort() + 1);
  std::string reason;
  // The image has to exist, or the pixels and exr requests would fail for want of a target and say
  // nothing about the headers.
  const auto image = server.catalogue().create("img", 4, 3, {"R", "G", "B"}, reason);
  ASSERT_TRUE(image);
  const std::string id = std::to_string(image->id);
  const std::string own = "Host: 127.0.0.1:" + port + "\r\n";

  // Only two of these steer the test: Asset picks the expectAsset column, and Upgrade adds the
  // handshake headers and reads the head alone. The others all share expectData.
  enum Kind { Asset, List, Pixels, Exr, Upgrade };
  const struct {
    Kind kind;
    const char* name;
    std::string target;
    unsigned ok;
  } kinds[] = {
      {Asset, "page", "/", 200},
      {Asset, "script", "/viewer.js", 200},
      {List, "list", "/api/images", 200},
      {Pixels, "pixels", "/api/images/" + id + "/pixels", 200},
      {Exr, "exr", "/api/images/" + id + "/exr", 200},
      {Upgrade, "ws", "/ws", 101},
  };
  // expectAsset / expectData: 0 means the kind's own success status.
  const struct {
    const char* name;
    std::string host;
    std::string extra;
    unsigned expectAsset;
    unsigned expectData;
  } cases[] = {
      {"own address and port", own, "", 0, 0},
      {"own address without a port", "Host: 127.0.0.1\r\n", "", 0, 0},
      {"localhost", "Host: localhost:" + port + "\r\n", "", 0, 0},
      {"LOCALHOST without a port", "Host: LOCALHOST\r\n", "", 0, 0},
      {"another loopback address", "Host: 127.0.0.2:" + port + "\r\n", "", 0, 0},
      {"IPv6 loopback", "Host: [::1]:" + port + "\r\n", "", 0, 0},
      {"an allowed name", "Host: Viewer.Example:" + port + "\r\n", "", 0, 0},
      {"an allowed address", "Host: 10.1.2.3:" + port + "\r\n", "", 0, 0},
      {"another name", "Host: evil.example\r\n", "", 421, 421},
      {"another name with a port", "Host: attacker.invalid:1\r\n", "", 421, 421},
      {"a name ending in ours", "Host: viewer.example.evil.example:" + port + "\r\n", "", 421, 421},
      {"a name starting with loopback", "Host: 127.0.0.1.evil.example:" + port + "\r\n", "", 421, 421},
      {"an address not ours", "Host: 10.1.2.4:" + port + "\r\n", "", 421, 421},
      {"our address with another port", "Host: 127.0.0.1:" + other + "\r\n", "", 421, 421},
      {"an empty Host", "Host: \r\n", "", 421, 421},
      {"no Host", "", "", 421, 421},
      {"two Hosts", own + "Host: evil.example\r\n", "", 421, 421},
      {"a port that is no number", "Host: 127.0.0.1:80x\r\n", "", 421, 421},
      {"a zone id", "Host: [::1%25lo]:" + port + "\r\n", "", 421, 421},
      {"Origin ours", own, "Origin: http://127.0.0.1:" + port + "\r\n", 0, 0},
      {"Origin localhost", own, "Origin: http://localhost:" + port + "\r\n", 0, 0},
      {"Origin of another site", own, "Origin: http://evil.example\r\n", 0, 403},
      {"Origin of a rebound name", own, "Origin: http://evil.example:" + port + "\r\n", 0, 403},
      {"Origin null", own, "Origin: null\r\n", 0, 403},
      {"Origin file://", own, "Origin: file://\r\n", 0, 403},
      {"Origin of another local port", own, "Origin: http://127.0.0.1:" + other + "\r\n", 0, 403},
      {"Origin https", own, "Origin: https://127.0.0.1:" + port + "\r\n", 0, 403},
      {"Origin without our port", own, "Origin: http://127.0.0.1\r\n", 0, 403},
      {"two Origins", own, "Origin: http://127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n", 0,
       403},
      {"fetched by the page", own, "Sec-Fetch-Site: same-origin\r\n", 0, 0},
      {"typed in by the user", own, "Sec-Fetch-Site: none\r\n", 0, 0},
      {"from a site on the same host", own, "Sec-Fetch-Site: same-site\r\n", 0, 403},
      {"a navigation from another site", own, "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", 0,
       403},
      {"an unknown site value", own, "Sec-Fetch-Site: elsewhere\r\n", 0, 403},
      {"our Origin but cross-site", own,
       "Origin: http://127.0.0.1:" + port + "\r\nSec-Fetch-Site: cross-site\r\n", 0, 403},
  };
  for (const auto& c : cases) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + k.name);
      // For "Origin null" the columns are 0 and 403: "/" takes expectAsset, and 0 falls back to
      // its own 200, while "/api/images" and "/ws" both expect 403. For "no Host" both columns are
      // 421, so all six kinds expect it.
      const unsigned wanted = k.kind == Asset ? c.expectAsset : c.expectData;
      const std::string text = requestText(k.target, c.host, c.extra, k.kind == Upgrade);
      // A new connection for each combination, so no result depends on whether the server keeps a
      // connection open after a refusal.
      RawClient client(server.httpPort());
      client.send(text);
      const Reply reply = client.read(k.kind == Upgrade);
      EXPECT_EQ(reply.status, wanted ? wanted : k.ok);
      // An accepted upgrade is left out of the header checks. Everything else goes through them,
      // refusals included, so an error answer must carry the same protective headers as the page.
      if (reply.status == 101) continue;
      EXPECT_EQ(reply.header("cross-origin-resource-policy"), "same-origin");
      EXPECT_EQ(reply.header("x-frame-options"), "DENY");
      EXPECT_NE(reply.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
    }
  }

  // The page may load its own files and open its own WebSocket, and nothing else.
  const Reply page = ask(server.httpPort(), requestText("/", "Host: localhost:" + port + "\r\n", ""));
  const std::string csp = page.header("content-security-policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' ws://localhost:" + port), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  EXPECT_EQ(page.body.find("<script>"), std::string::npos) << "an inline script the policy would block";
  // A worker runs under its own script's policy: the feed's worker gets the page's, so it
  // may open the page's WebSocket; any other script none of its own.
  for (const auto& [path, policy] : {std::pair<std::string, std::string>{"/socket-worker.js", csp},
                                     {"/viewer.js", "default-src 'none'; frame-ancestors 'none'"}}) {
    SCOPED_TRACE(path);
    const Reply script = ask(server.httpPort(), requestText(path, "Host: localhost:" + port + "\r\n", ""));
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.header("content-security-policy"), policy);
  }

  // An allowHosts entry is a bare name or address. One with a port, an empty one, one with a
  // space, a wildcard or an unclosed bracket makes the constructor throw, before anything is
  // started.
  for (const char* bad : {"viewer.example:80", "", "a b", "*", "[::1"}) {
    SCOPED_TRACE(bad);
    auto b = options();
    b.allowHosts = {bad};
    EXPECT_THROW(wzdisplay::Server{b}, std::invalid_argument);
  }
}

// The address parser stops at a NUL: a literal with more after it must not
// pass for the address before it.
TEST(HostRules, AnAddressLiteralIsWholeOrRefused) {
  wzdisplay::HostRules rules(net::ip::make_address("127.0.0.1"), {});
  rules.setPort(14159);
  using namespace std::string_literals;
  // The s suffix keeps the whole literal, NULs included. As a plain C string the first case would
  // end at its first NUL and reach the rules as "[::1".
  for (const std::string& host : {"[::1\0\0\r]:14159"s, "[::1\0]"s, "[::1%lo]:14159"s, "[::1 ]:14159"s}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(wzdisplay::parseAuthority(host));
    EXPECT_FALSE(rules.allowsHost(host));
    EXPECT_FALSE(rules.allowsOrigin("http://" + host));
  }
  // The same address without the extra bytes passes under the same rules, so the refusals above
  // come from those bytes and not from the address or the port.
  EXPECT_TRUE(rules.allowsHost("[::1]:14159"));
  EXPECT_TRUE(rules.allowsOrigin("http://[::1]:14159"));
}

// Each row builds rules for one listening address and asks about one host. Loopback stays allowed
// whatever the address is, a missing port is accepted in a Host, and a port that is given must be
// 14159. The row with 14158 fails even under the wildcard.
TEST(HostRules, TheAddressListenedOnIsOursAndTheWildcardMakesEveryAddressOurs) {
  const struct {
    const char* listen;
    const char* host;
    bool allowed;
  } cases[] = {
      {"192.168.1.5", "192.168.1.5:14159", true},
      {"192.168.1.5", "192.168.1.6:14159", false},
      {"192.168.1.5", "[::1]", true},
      {"192.168.1.5", "render-box", false},
      {"fd00::5", "[fd00::5]:14159", true},
      {"fd00::5", "[fd00::6]:14159", false},
      {"0.0.0.0", "10.9.8.7:14159", true},
      {"0.0.0.0", "[fd00::7]", true},
      {"0.0.0.0", "10.9.8.7:14158", false},
      // A name is never ours by the wildcard: that is what a rebound name looks like.
      {"0.0.0.0", "render-box:14159", false},
      {"::", "10.9.8.7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " " + c.host);
    wzdisplay::HostRules rules(net::ip::make_address(c.listen), {});
    rules.setPort(14159);
    EXPECT_EQ(rules.allowsHost(c.host), c.allowed);
    EXPECT_EQ(rules.allowsOrigin(std::string("http://") + c.host),
              c.allowed && std::string(c.host).find(":14159") != std::string::npos);
  }
}

TEST_F(HttpGate, TheTokenIsTradedOnceForACookie) {
  auto o = options();
  o.httpBind = "127.0.0.2";
  o.allowNetworks = {"127.0.0.0/8"};
  auto& server = start(o);
  const std::string port = std::to_string(server.httpPort());
  const std::string token = server.token();
  const std::string host = "Host: 127.0.0.2:" + port + "\r\n";
  auto askTwo = [&](const std::string& target, const std::string& extra, bool upgrade = false) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(60));
    stream.socket().connect({net::ip::make_address("127.0.0.2"), server.httpPort()});
    net::write(stream.socket(), net::buffer(requestText(target, host, extra, upgrade)));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(upgrade);
    runBounded(io, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
    Reply reply;
    reply.status = parser.get().result_int();
    for (const auto& f : parser.get()) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = std::string(f.value());
    }
    return reply;
  };

  const Reply exchange = askTwo("/?token=" + token, "");
  EXPECT_EQ(exchange.status, 303u);
  EXPECT_EQ(exchange.header("location"), "/");
  const std::string cookie = exchange.header("set-cookie");
  EXPECT_EQ(cookie.rfind("wzdisplay-" + port + "=" + token + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;

  const std::string ours = "Cookie: other=1; wzdisplay-" + port + "=" + token + "\r\n";
  const struct {
    const char* name;
    std::string target;
    std::string extra;
    unsigned status;
  } cases[] = {
      {"the page with the cookie", "/", ours, 200},
      {"the list with the cookie", "/api/images", ours, 200},
      {"the list with the bearer token", "/api/images", "Authorization: Bearer " + token + "\r\n", 200},
      {"the list with nothing", "/api/images", "", 401},
      {"the list with the token in the query", "/api/images?token=" + token, "", 401},
      {"a file with the token in the query", "/viewer.js?token=" + token, "", 401},
      {"a wrong token to trade", "/?token=" + std::string(64, '0'), "", 401},
      {"a wrong cookie", "/api/images", "Cookie: wzdisplay-" + port + "=" + std::string(64, '0') + "\r\n",
       401},
      {"another server's cookie", "/api/images", "Cookie: wzdisplay-1=" + token + "\r\n", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(askTwo(c.target, c.extra).status, c.status);
  }
  EXPECT_EQ(askTwo("/ws", ours, true).status, 101u);
  EXPECT_EQ(askTwo("/ws", "", true).status, 401u);
}

TEST_F(HttpGate, ViewersPixelReadsAndExportsAreLimitedWithA503SayingWhich) {
  auto o = options();
  o.maxViewers = 2;
  o.maxPixelReads = 1;
  o.maxExports = 1;
  o.exportBudgetBytes = 96u << 20;
  // A colour table sent takes a place of the pixel reads too.
  const testsupport::TemporaryFolder colourFolder;
  o.colourConfig = testsupport::writeConfig(colourFolder, testsupport::studioConfig);
  auto& server = start(o);
  const auto port = server.httpPort();
  const auto big = noiseImage(server.catalogue(), "big", 1024, 1024);  // 16 MiB, past the socket buffers
  const std::string id = std::to_string(big->id);
  const std::string host = "Host: 127.0.0.1\r\n";

  {
    std::optional<ViewerClient> first(std::in_place, port);
    ViewerClient second(port);
    const Reply third = ask(port, requestText("/ws", host, "", true));
    EXPECT_EQ(third.status, 503u);
    EXPECT_NE(third.body.find("2 viewers are connected"), std::string::npos) << third.body;
    first.reset();
    EXPECT_TRUE(eventually([&] {
      RawClient client(port);
      client.send(requestText("/ws", host, "", true));
      return client.read(true).status == 101;
    }));
  }

  {
    // A reader that takes nothing holds its place, and a chunk, not the image.
    RawClient stalled(port);
    stalled.send(requestText("/api/images/" + id + "/pixels", host, ""));
    EXPECT_EQ(stalled.readHeader().status, 200u);
    const Reply refused = ask(port, requestText("/api/images/" + id + "/pixels", host, ""));
    EXPECT_EQ(refused.status, 503u);
    EXPECT_NE(refused.body.find("1 pixel reads are under way"), std::string::npos) << refused.body;
    const Reply table = ask(port, requestText("/api/colour/table?display=sRGB&view=Raw", host, ""));
    EXPECT_EQ(table.status, 503u);
    EXPECT_NE(table.body.find("1 pixel reads are under way"), std::string::npos) << table.body;
    stalled.close();
    EXPECT_TRUE(eventually(
        [&] { return ask(port, requestText("/api/images/" + id + "/pixels", host, "")).status == 200; }));
    // The place comes back once the server has written its answer, a moment after it is read.
    EXPECT_TRUE(eventually([&] {
      return ask(port, requestText("/api/colour/table?display=sRGB&view=Raw", host, "")).status == 200;
    }));
  }

  {
    std::string reason;
    const auto small = server.catalogue().create("small", 2, 2, {"Y"}, reason);
    const std::string probe = "/api/images/" + std::to_string(small->id) + "/exr";
    std::optional<RawClient> exporting;
    // Held by the test, the image's lock stops the export at its first block.
    big->read([&](const wzdisplay::ImagePixels&) {
      // The export and a probe race for the one place: until the export has it
      // (a probe is refused while the export waits), it is asked again.
      EXPECT_TRUE(eventually([&] {
        exporting.emplace(port);
        exporting->send(requestText("/api/images/" + id + "/exr", host, ""));
        for (int i = 0; i < 100 && !exporting->readable(); ++i) {
          const Reply r = ask(port, requestText(probe, host, ""));
          if (r.status == 503 && r.body.find("1 exports are being encoded") != std::string::npos) {
            return !exporting->readable();
          }
        }
        return false;
      }));
      // The page still loads meanwhile: the encode is on a worker, not on a network thread.
      EXPECT_EQ(ask(port, requestText("/", host, "")).status, 200u);
      EXPECT_FALSE(exporting->readable());
    });
    const Reply done = exporting->read();
    EXPECT_EQ(done.status, 200u);
    EXPECT_EQ(done.body.substr(0, 4), std::string("\x76\x2f\x31\x01", 4));
  }
  std::string reason;
  const auto huge = server.catalogue().create("huge", 4096, 2048, {"R", "G", "B", "A"}, reason);  // 128 MiB
  ASSERT_TRUE(huge) << reason;
  const Reply tooBig = ask(port, requestText("/api/images/" + std::to_string(huge->id) + "/exr", host, ""));
  EXPECT_EQ(tooBig.status, 503u);
  EXPECT_NE(tooBig.body.find("more than the export budget"), std::string::npos) << tooBig.body;
}

// Idle connections held 1100 descriptors and locked everyone out: they are
// counted at accept, from each address and in all, and refused with a 503
// that names the limit.
TEST_F(HttpGate, ConnectionsAreLimitedFromEachAddressAndInAll) {
  auto o = options();
  o.maxHttpConnections = 3;
  o.maxHttpConnectionsPerAddress = 2;
  auto& server = start(o);
  const auto port = server.httpPort();
  const std::string page = requestText("/", "Host: 127.0.0.1\r\n", "");

  // Sends nothing at all: a connection takes its place on being accepted, not with its first
  // request.
  std::optional<RawClient> idle(std::in_place, port, "127.0.0.1");
  RawClient busy(port, "127.0.0.1");
  busy.send(page);
  EXPECT_EQ(busy.read().status, 200u);  // kept alive, so still counted
  const Reply sameAddress = ask(port, page, "127.0.0.1");
  EXPECT_EQ(sameAddress.status, 503u);
  EXPECT_NE(sameAddress.body.find("2 HTTP connections from 127.0.0.1 already open"), std::string::npos)
      << sameAddress.body;
  EXPECT_NE(sameAddress.body.find("--max-http-connections-per-address"), std::string::npos);

  RawClient other(port, "127.0.0.2");
  other.send(page);
  // The 200 also shows that the connection refused just before holds no place any more, or this
  // one would go over the total of 3.
  EXPECT_EQ(other.read().status, 200u);
  const Reply full = ask(port, page, "127.0.0.3");
  EXPECT_EQ(full.status, 503u);
  EXPECT_NE(full.body.find("3 HTTP connections already open (--max-http-connections)"), std::string::npos)
      << full.body;

  // A connection that goes gives its place back.
  idle.reset();
  EXPECT_TRUE(eventually([&] { return ask(port, page, "127.0.0.1").status == 200; }));
}

TEST_F(HttpGate, TheListIsAnsweredWhileAnExportIsEncoded) {
  auto o = options();
  o.threads = 1;  // one network thread: an encode there would hold up every request
  auto& server = start(o);
  const auto port = server.httpPort();
  // 2048 x 2048 x 16 bytes is 64 MiB of noise, to keep the encode running well past the list
  // request. With a small image the export could be answered first, and the readable() check would
  // fail.
  const auto image = noiseImage(server.catalogue(), "big", 2048, 2048);
  const std::string host = "Host: 127.0.0.1\r\n";
  RawClient exporting(port);
  // Sent before the list request and not waited for, so the export is already asked for when the
  // list is.
  exporting.send(requestText("/api/images/" + std::to_string(image->id) + "/exr", host, ""));
  const Reply list = ask(port, requestText("/api/images", host, ""));
  EXPECT_EQ(list.status, 200u);
  // The list came back first: the export's answer had not begun to arrive.
  EXPECT_FALSE(exporting.readable());
  const Reply exr = exporting.read();
  EXPECT_EQ(exr.status, 200u);
  // More than 1 MiB of body shows that the image itself arrived and not a short message.
  EXPECT_GT(exr.body.size(), 1u << 20);
}

TEST_F(HttpGate, AFailureInsideAHandlerIsAnsweredAndTheServerGoesOn) {
  auto o = options();
  // The hook is given the target with its query and compares it whole, so the plain "/api/images"
  // passes untouched. What it throws takes the path of a failing handler: bad_alloc becomes 503,
  // another exception 500.
  o.beforeHttpRequest = [](const std::string& target) {
    if (target == "/api/images?oom") throw std::bad_alloc();
    if (target == "/api/images?fail") throw std::runtime_error("broken");
  };
  auto& server = start(o);
  const auto port = server.httpPort();
  const std::string host = "Host: 127.0.0.1\r\n";
  RawClient client(port);
  // The good request comes after both failures, and a failure follows it again, so neither outcome
  // may leave something behind that changes the next one.
  const struct {
    const char* target;
    unsigned status;
  } cases[] = {
      {"/api/images?oom", 503}, {"/api/images?fail", 500}, {"/api/images", 200}, {"/api/images?oom", 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // All on one connection: it outlives a failed request too.
    client.send(requestText(c.target, host, ""));
    EXPECT_EQ(client.read().status, c.status);
  }
  EXPECT_EQ(ask(port, requestText("/", host, "")).status, 200u);
}

TEST_F(HttpGate, TheListIsPagedNewestFirst) {
  auto& server = start(options());
  std::vector<std::uint32_t> ids;
  std::string reason;
  // Five more than the 200 of a default page, so the second page is short and is the last. ids is
  // in order of creation, and the newest image is ids[204].
  for (int i = 0; i < 205; ++i)
    ids.push_back(server.catalogue().create("i" + std::to_string(i), 1, 1, {"Y"}, reason)->id);
  const auto port = server.httpPort();
  auto page = [&](const std::string& query) {
    const auto r = ask(port, requestText("/api/images" + query, "Host: 127.0.0.1\r\n", ""));
    EXPECT_EQ(r.status, 200u) << query;
    return nlohmann::json::parse(r.body);
  };
  auto idsOf = [](const nlohmann::json& document) {
    std::vector<std::uint32_t> out;
    for (const auto& i : document["images"]) out.push_back(i["id"].get<std::uint32_t>());
    return out;
  };
  const auto first = page("");
  EXPECT_EQ(first["images"].size(), 200u);
  EXPECT_EQ(first["total"], 205);
  EXPECT_EQ(first["images"][0]["id"], ids.back());
  // The first page runs from ids[204] down to ids[5]. "after" leaves out the id it names and goes
  // on to older ones, so passing "next" on gives ids[4] to ids[0] with no gap and no repeat.
  const auto tail = page("?after=" + std::to_string(first["next"].get<std::uint32_t>()));
  EXPECT_EQ(idsOf(tail), (std::vector<std::uint32_t>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_TRUE(tail["next"].is_null());
  const auto two = page("?limit=2&after=" + std::to_string(ids[3]));
  EXPECT_EQ(idsOf(two), (std::vector<std::uint32_t>{ids[2], ids[1]}));
  // "next" is the last id on the page and not the first of the following one. It is set here
  // because ids[0] is still to come, while the tail above ended with null.
  EXPECT_EQ(two["next"], ids[1]);
  EXPECT_EQ(page("?limit=100000")["images"].size(), 205u);  // within the most a page takes
  // Malformed values are refused rather than replaced by a default: text, a negative number, and
  // 99999999999, which is beyond the 4294967295 that a 32-bit id can hold.
  for (const char* bad : {"?limit=x", "?after=-1", "?after=99999999999"}) {
    EXPECT_EQ(ask(port, requestText(std::string("/api/images") + bad, "Host: 127.0.0.1\r\n", "")).status,
              400u)
        << bad;
  }
  // The WebSocket's catalogue names the newest page and the count.
  ViewerClient viewer(port);
  const auto catalogue = nlohmann::json::parse(viewer.read().data);
  EXPECT_EQ(catalogue["images"].size(), 200u);
  EXPECT_EQ(catalogue["total"], 205);
  EXPECT_EQ(catalogue["images"][0]["id"], ids.back());
}

// Eight clients ask for the pixels of a 128 MiB image and read nothing. Each
// is sent the image a chunk at a time, so the server grows by the chunks and
// its connections' buffers, not by eight copies (1 GiB before streaming).
TEST(HttpGateMemory, ManyPixelReadersThatDoNotReadHoldChunksNotImages) {
  ServerProcess server({});
  ASSERT_NE(server.httpPort, 0) << server.log();
  const std::uint16_t protocolPort = server.protocolPort;
  const std::uint16_t httpPort = server.httpPort;
  auto statusBytes = [&](const std::string& field) { return server.statusBytes(field); };

  const int width = 4096;
  const int height = 2048;
  const std::vector<std::string> channels = {"R", "G", "B", "A"};
  {
    ProtocolClient client(protocolPort);
    P::Buffer b;
    P::appendCreateImage(b, false, "big", width, height, channels);
    ASSERT_TRUE(client.send(b));
    const int band = 128;
    std::vector<float> data(static_cast<std::size_t>(width) * band * channels.size());
    for (int y = 0; y < height; y += band) {
      for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<float>((i * 7919u + y) % 1000) * 0.001f;
      P::Buffer u;
      P::appendUpdateImageV3Interleaved(u, false, "big", channels, 0, y, width, band, data.data(),
                                        static_cast<std::size_t>(width) * channels.size());
      ASSERT_TRUE(client.send(u));
    }
    // Stored once the last band's revision shows.
    ASSERT_TRUE(eventually(
        [&] {
          const auto r = httpRequest(httpPort, "/api/images");
          const auto images = nlohmann::json::parse(r.body)["images"];
          return images.size() == 1 && images[0]["revision"] == height / band;
        },
        std::chrono::seconds(60)));
  }
  const auto id =
      nlohmann::json::parse(httpRequest(httpPort, "/api/images").body)["images"][0]["id"].get<int>();
  const std::uint64_t before = statusBytes("VmRSS");
  {
    // The peak from here on: filling the image had its own.
    std::ofstream reset("/proc/" + std::to_string(server.pid()) + "/clear_refs");
    reset << "5";
  }

  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<RawClient>(httpPort));
    readers.back()->send(
        requestText("/api/images/" + std::to_string(id) + "/pixels", "Host: 127.0.0.1\r\n", ""));
  }
  // Each has its answer under way (before streaming, every copy was made by then).
  for (auto& reader : readers) EXPECT_TRUE(reader->readable(30000));
  EXPECT_EQ(httpRequest(httpPort, "/api/images").status, 200u);
  const std::uint64_t peak = statusBytes("VmHWM");
  const std::uint64_t grown = peak > before ? peak - before : 0;
  // Eight 256 KiB chunks are 2 MiB; the rest is headroom for the heaps and,
  // under a sanitizer, its shadow and quarantine. One copy of the image is 128 MiB.
  std::cout << "server grew by " << (grown >> 20) << " MiB with 8 readers not reading\n";
  EXPECT_LT(grown, 64ull << 20);
  readers.clear();
  EXPECT_EQ(server.stop(), 0) << server.log();
}
