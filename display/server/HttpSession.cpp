/*
 * Serves one HTTP connection as a loop of asynchronous steps: readRequest hands a parsed request
 * to handle, which picks an answer, and send writes it and starts the next read. Only one step is
 * pending at a time, so the buffer and parser need no lock. Each pending handler holds a shared
 * pointer to the session, which is destroyed when no handler is left. A WebSocket upgrade ends the
 * loop by passing the socket to another session.
 */
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>

#include "ExrFiles.h"
#include "HttpRouting.h"
#include "ServerState.h"
#include "Sessions.h"
#include "ViewerAssets.h"
#include "ViewerWire.h"

namespace wzdisplay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace Protocol = WZCoreImage::DisplayProtocol;

namespace {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& server, tcp::socket socket, std::string peer)
      : m_server(server), m_stream(std::move(socket)), m_peer(std::move(peer)) {}

  // Needs the session to be owned by a shared_ptr already, because readRequest calls
  // shared_from_this.
  void start() { readRequest(); }

 private:
  void readRequest() {
    // A Beast parser handles a single message, so every request gets a new one. The limits belong
    // to the parser and must be set again with it.
    m_parser.emplace();
    m_parser->header_limit(16 * 1024);
    m_parser->body_limit(16 * 1024);
    // Covers the wait for a request as well as its transfer, so an idle keep-alive connection also
    // ends after this time.
    m_stream.expires_after(m_server.options.clientTimeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       // A client closing the connection, the timeout and an exceeded limit all
                       // end here without a response; no new operation is started, so the session
                       // goes away.
                       if (ec) {
                         beast::error_code ignored;
                         self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                         return;
                       }
                       self->handle(self->m_parser->release());
                     });
  }

  // The token is checked before the route, upgrade or method is acted on, so a request without it
  // gets 401 whatever it asks for.
  void handle(http::request<http::string_body> request) {
    const Route route = parseTarget(std::string_view(request.target().data(), request.target().size()));
    if (m_server.tokenRequired) {
      std::optional<std::string> given = route.token;
      // The header counts only when the target carries no token; a wrong token in the target is
      // not made good by a right one in the header.
      if (!given) {
        const auto authorization = request[http::field::authorization];
        given = bearerToken(std::string_view(authorization.data(), authorization.size()));
      }
      if (!given || !tokensEqual(*given, m_server.token)) {
        return send(request, http::status::unauthorized, "text/plain; charset=utf-8", "token required\n");
      }
    }
    if (websocket::is_upgrade(request)) {
      if (route.kind != Route::Kind::WebSocket) {
        return send(request, http::status::not_found, "text/plain; charset=utf-8", "not found\n");
      }
      // Turns off this stream's deadline before its socket is given away. No read or write follows
      // here, so this session ends once the handler returns.
      m_stream.expires_never();
      startWebSocketSession(m_server, m_stream.release_socket(), m_peer, std::move(request));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return send(request, http::status::method_not_allowed, "text/plain; charset=utf-8", "GET only\n");
    }
    switch (route.kind) {
      case Route::Kind::Asset:
        // An unknown asset or image id leaves the switch and gets the 404 at the end.
        if (const ViewerAsset* asset = findViewerAsset(route.asset)) {
          return send(request, http::status::ok, asset->contentType,
                      std::string(reinterpret_cast<const char*>(asset->data), asset->size));
        }
        break;
      case Route::Kind::ImageList:
        return send(request, http::status::ok, "application/json", catalogueJson(m_server.catalogue.list()));
      case Route::Kind::ImageExr:
        if (const ImagePtr image = m_server.catalogue.find(route.id)) {
          std::string body;
          try {
            // The body is complete before a status is chosen, so a failed encoding can still be
            // answered with 500.
            body = encodeExr(*image);
          } catch (const std::exception& e) {
            return send(request, http::status::internal_server_error, "text/plain; charset=utf-8",
                        std::string("cannot write EXR: ") + e.what() + "\n");
          }
          return send(request, http::status::ok, "image/x-exr", std::move(body),
                      "attachment; filename=\"" + safeFileName(image->name) + ".exr\"");
        }
        break;
      case Route::Kind::ImagePixels:
        if (const ImagePtr image = m_server.catalogue.find(route.id)) {
          return send(request, http::status::ok, "application/octet-stream",
                      makePixelFrame(*image, Rect{0, 0, image->width, image->height}));
        }
        break;
      case Route::Kind::WebSocket:
        return send(request, http::status::bad_request, "text/plain; charset=utf-8",
                    "WebSocket upgrade expected\n");
      case Route::Kind::NotFound:
        break;
    }
    send(request, http::status::not_found, "text/plain; charset=utf-8", "not found\n");
  }

  void send(const http::request<http::string_body>& request, http::status status,
            const std::string& contentType, std::string body,
            const std::string& disposition = std::string()) {
    // Shared with the completion handler, because async_write keeps only a reference and the
    // response must outlive this call.
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::server, "wzdisplay");
    response->set(http::field::content_type, contentType);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    if (!disposition.empty()) response->set(http::field::content_disposition, disposition);
    if (status == http::status::unauthorized) response->set(http::field::www_authenticate, "Bearer");
    // Taken before the body is moved away. A HEAD request thus gets the length a GET would have:
    // for 2048 bytes, Content-Length 2048 and no body.
    const std::size_t size = body.size();
    if (request.method() != http::verb::head) response->body() = std::move(body);
    response->content_length(size);
    response->keep_alive(request.keep_alive());
    m_stream.expires_after(std::chrono::seconds(300));
    http::async_write(m_stream, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        // need_eof is true when the connection is not to be kept alive. Only the
                        // sending side is shut down, which marks the end of the response for the
                        // client.
                        if (ec || response->need_eof()) {
                          beast::error_code ignored;
                          self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->readRequest();
                      });
  }

  Server::Impl& m_server;
  beast::tcp_stream m_stream;
  std::string m_peer;
  // Outlives each request, since a read may already have taken in the start of the next one.
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
};

}  // namespace

// The local pointer is gone after this line; the handler of the first read keeps the session
// alive.
void startHttpSession(Server::Impl& server, tcp::socket socket, std::string peer) {
  std::make_shared<HttpSession>(server, std::move(socket), std::move(peer))->start();
}

}  // namespace wzdisplay
