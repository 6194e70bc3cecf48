// Clients for the display server's tests: a raw protocol connection, HTTP
// requests and a WebSocket viewer, all over loopback with bounded waits.
#pragma once

#include <poll.h>
#include <strings.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wzdisplaytest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Polls until the condition holds or the deadline passes; the result of the last check.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The end of a wait that starts now: one bound for a whole loop of reads.
inline std::chrono::steady_clock::time_point deadlineIn(
    std::chrono::milliseconds wait = std::chrono::milliseconds(20000)) {
  return std::chrono::steady_clock::now() + wait;
}

// Runs one asynchronous operation of a beast::tcp_stream on io to its end, so that the
// stream's deadline (expires_after, expires_at) bounds it: the synchronous calls ignore it.
// start(handler) begins the operation; its error, if any, is thrown.
template <class Start>
void runBounded(net::io_context& io, Start start) {
  beast::error_code result;
  start([&](beast::error_code ec, std::size_t) { result = ec; });
  io.restart();
  io.run();
  if (result) throw beast::system_error(result);
}

class ProtocolClient {
 public:
  // From `source` (an address of this machine) when given.
  explicit ProtocolClient(std::uint16_t port, const std::string& host = "127.0.0.1",
                          const std::string& source = std::string())
      : m_socket(m_io) {
    if (!source.empty()) {
      m_socket.open(tcp::v4());
      m_socket.bind({net::ip::make_address(source), 0});
    }
    m_socket.connect({net::ip::make_address(host), port});
  }

  // False once the server has closed the connection.
  bool send(const std::vector<unsigned char>& bytes) {
    boost::system::error_code ec;
    net::write(m_socket, net::buffer(bytes), ec);
    return !ec;
  }

  // True if the server closes the connection within the wait (it never sends data).
  bool closedByServer(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    pollfd fd{m_socket.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    boost::system::error_code ec;
    m_socket.read_some(net::buffer(&byte, 1), ec);
    return static_cast<bool>(ec);
  }

  // Reads what has arrived, without waiting: true once the server has closed the connection.
  bool closedNow() {
    for (;;) {
      pollfd fd{m_socket.native_handle(), POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0) return false;
      char bytes[256];
      boost::system::error_code ec;
      m_socket.read_some(net::buffer(bytes), ec);
      if (ec) return true;
    }
  }

  // What the server sent before it closed the connection (a refusal's line), or
  // "(open)" when it has not closed it within the wait.
  std::string textUntilClosed(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd fd{m_socket.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "(open)";
      char bytes[256];
      boost::system::error_code ec;
      const std::size_t n = m_socket.read_some(net::buffer(bytes), ec);
      if (ec) return text;
      text.append(bytes, n);
    }
  }

  void close() {
    boost::system::error_code ec;
    m_socket.shutdown(tcp::socket::shutdown_both, ec);
    m_socket.close(ec);
  }

 private:
  net::io_context m_io;
  tcp::socket m_socket;
};

// The access token of each server a test started, by its HTTP port: the
// helpers below send it to that port unless told otherwise.
class KnownTokens {
 public:
  static void remember(std::uint16_t port, const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex());
    tokens()[port] = token;
  }
  static std::string of(std::uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex());
    const auto it = tokens().find(port);
    return it == tokens().end() ? std::string() : it->second;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<std::uint16_t, std::string>& tokens() {
    static std::map<std::uint16_t, std::string> t;
    return t;
  }
};

// "Bearer T" with the port's token; empty when it has none.
inline std::string bearerFor(std::uint16_t port) {
  const std::string token = KnownTokens::of(port);
  return token.empty() ? std::string() : "Bearer " + token;
}

// The header line itself, for requests written by hand.
inline std::string authorizationHeader(std::uint16_t port) {
  const std::string bearer = bearerFor(port);
  return bearer.empty() ? std::string() : "Authorization: " + bearer + "\r\n";
}

// A request written by hand, with the port's token after its request line
// unless it carries credentials of its own (Authorization, Cookie).
inline std::string withToken(std::uint16_t port, const std::string& request) {
  const auto headerEnd = request.find("\r\n\r\n");
  const std::string header = request.substr(0, headerEnd);
  const auto names = [&](const char* field) {
    for (std::size_t at = header.find("\r\n"); at != std::string::npos; at = header.find("\r\n", at + 2)) {
      if (strncasecmp(header.c_str() + at + 2, field, std::strlen(field)) == 0) return true;
    }
    return false;
  };
  const auto lineEnd = request.find("\r\n");
  if (lineEnd == std::string::npos || names("authorization:") || names("cookie:")) return request;
  return request.substr(0, lineEnd + 2) + authorizationHeader(port) + request.substr(lineEnd + 2);
}

struct HttpResult {
  unsigned status = 0;
  std::string body;
  std::string contentType;
  std::string contentDisposition;
};

// authorization: the port's token when not given; "" sends none.
inline HttpResult httpRequest(std::uint16_t port, const std::string& target,
                              const std::string& host = "127.0.0.1", http::verb verb = http::verb::get,
                              const std::optional<std::string>& given = std::nullopt) {
  const std::string authorization = given ? *given : bearerFor(port);
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(tcp::endpoint(net::ip::make_address(host), port));
  http::request<http::string_body> request(verb, target, 11);
  request.set(http::field::host, host);
  if (!authorization.empty()) request.set(http::field::authorization, authorization);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1u << 30);
  runBounded(io, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
  const auto& response = parser.get();
  HttpResult result;
  result.status = response.result_int();
  result.body = response.body();
  result.contentType = std::string(response[http::field::content_type]);
  result.contentDisposition = std::string(response[http::field::content_disposition]);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return result;
}

// A viewer's view message of level 0, numbered `view`, of the image's channels (a JSON
// array's text) in rect ("[x,y,w,h]"); with a reference, compared with it in mode.
inline std::string viewMessage(int view, std::uint32_t image, const std::string& channels,
                               const std::string& rect, std::uint32_t reference = 0,
                               const std::string& mode = "") {
  std::string text = "{\"type\":\"view\",\"view\":" + std::to_string(view) +
                     ",\"image\":" + std::to_string(image) + ",\"channels\":" + channels +
                     ",\"rect\":" + rect + ",\"level\":0";
  if (reference) text += ",\"reference\":" + std::to_string(reference) + ",\"mode\":\"" + mode + "\"";
  return text + "}";
}

class ViewerClient {
 public:
  // Throws beast::system_error when the upgrade is refused. With the port's token (as
  // httpRequest sends it), or with the Authorization given ("": none).
  explicit ViewerClient(std::uint16_t port, const std::string& target = "/ws",
                        const std::string& host = "127.0.0.1")
      : ViewerClient(port, target, host, bearerFor(port)) {}
  ViewerClient(std::uint16_t port, const std::string& target, const std::string& host,
               const std::string& authorization)
      : m_ws(m_io) {
    if (!authorization.empty()) {
      m_ws.set_option(
          beast::websocket::stream_base::decorator([authorization](beast::websocket::request_type& request) {
            request.set(http::field::authorization, authorization);
          }));
    }
    beast::get_lowest_layer(m_ws).expires_after(std::chrono::seconds(20));
    beast::get_lowest_layer(m_ws).connect(tcp::endpoint(net::ip::make_address(host), port));
    m_ws.read_message_max(1u << 30);
    m_ws.handshake(host, target);
  }

  struct Message {
    bool text = false;
    std::string data;
  };

  Message read() { return read(deadlineIn()); }

  // The next message by `until`; throws beast::system_error once it has passed. Loops
  // that skip messages give every read the same `until`, so that the live state the
  // server sends now and then cannot keep them waiting.
  Message read(std::chrono::steady_clock::time_point until) {
    beast::get_lowest_layer(m_ws).expires_at(until);
    beast::flat_buffer buffer;
    runBounded(m_io, [&](auto handler) { m_ws.async_read(buffer, handler); });
    return {m_ws.got_text(), beast::buffers_to_string(buffer.data())};
  }

  // The first message `wanted` accepts, skipping the others, within `wait` of this call
  // and `most` messages; throws std::runtime_error (or beast::system_error at the
  // deadline) when none comes.
  Message readUntil(const std::function<bool(const Message&)>& wanted,
                    std::chrono::milliseconds wait = std::chrono::seconds(20), int most = 10000) {
    const auto until = deadlineIn(wait);
    for (int i = 0; i < most; ++i) {
      auto m = read(until);
      if (wanted(m)) return m;
    }
    throw std::runtime_error("no wanted message among " + std::to_string(most));
  }

  void sendText(const std::string& text) {
    m_ws.text(true);
    m_ws.write(net::buffer(text));
  }

  tcp::socket& socket() { return beast::get_lowest_layer(m_ws).socket(); }

 private:
  net::io_context m_io;
  beast::websocket::stream<beast::tcp_stream> m_ws;
};

}  // namespace wzdisplaytest
