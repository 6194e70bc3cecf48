#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "ColourWire.h"
#include "ExrFiles.h"
#include "HttpRouting.h"
#include "HttpSession.h"
#include "Uploads.h"
#include "ViewerAssets.h"
#include "ViewerLink.h"
#include "ViewerWire.h"

namespace wzdisplay {

namespace websocket = beast::websocket;

namespace {

constexpr const char* plainText = "text/plain; charset=utf-8";
// What one /pixels response holds of the image at a time.
constexpr std::size_t pixelChunkBytes = 256u << 10;
// A client that takes no part of a response for this long is dropped.
constexpr std::chrono::seconds writeTimeout{60};
// The most of a body read on any route but an upload.
constexpr std::uint64_t smallBodyBytes = 64u << 10;
// What a connection holds of what it has read and not yet parsed: a header,
// or a chunk's size line with its extensions, longer than this is refused.
constexpr std::size_t readBufferBytes = 128u << 10;
// After a refusal the connection is shut for sending, and what the client still
// has in flight is dropped, within this, before it is closed, so that closing
// does not reset the connection and lose the answer.
constexpr std::size_t lingerBytes = 16u << 20;
constexpr std::chrono::seconds lingerTime{1};

template <class Name>
std::vector<std::string_view> headerValues(const http::request<http::string_body>& request, Name field) {
  std::vector<std::string_view> values;
  const auto range = request.equal_range(field);
  for (auto it = range.first; it != range.second; ++it)
    values.emplace_back(it->value().data(), it->value().size());
  return values;
}

std::string_view headerValue(const http::request<http::string_body>& request, http::field field) {
  const auto value = request[field];
  return {value.data(), value.size()};
}

// POST /api/images: a request for an upload, told apart by its header alone.
bool isUploadHeader(const http::request_parser<http::string_body>::value_type& header) {
  if (header.method() != http::verb::post) return false;
  const auto target = header.target();
  return parseTarget(std::string_view(target.data(), target.size())).kind == Route::Kind::ImageList;
}

// An upload being received: its bytes are reserved on its ticket before they are held.
struct UploadUnderWay {
  UploadUnderWay(UploadTicket ticket_, std::string name_)
      : ticket(std::move(ticket_)), name(std::move(name_)) {}
  void release() {
    body.clear();
    body.shrink_to_fit();
    ticket.giveBack();
  }

  UploadTicket ticket;
  std::string name;
  std::string body;
  std::uint64_t declared = 0;  // its Content-Length; 0 when chunked
};

// What a storing job answers with: JSON, or the reason it failed.
struct StoredAnswer {
  http::status status = http::status::ok;
  std::string json;
  std::string reason;
  std::string binary;          // sent as application/octet-stream when json is empty and it is not
  std::shared_ptr<void> hold;  // kept until the answer is written
};

// A /pixels response under way.
struct PixelStream {
  std::weak_ptr<Image> image;
  std::uint64_t offset = 0;  // into the planes
  std::uint64_t size = 0;
  Ticket place;       // its place among the pixel reads
  std::string chunk;  // being written
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServices& services, tcp::socket socket, std::string peer, Ticket place)
      : m_services(services),
        m_stream(std::move(socket)),
        m_peer(std::move(peer)),
        m_place(std::move(place)) {}

  void start() { readRequest(); }

 private:
  void readRequest() {
    m_parser.emplace();
    m_parser->header_limit(16 * 1024);
    // A declared length is judged once the header is read (the parser would
    // refuse it as the header's error); no body is read before then.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    m_stream.expires_after(m_services.clientTimeout);
    // The header first: every request is let in, or refused, before any of its body is read.
    http::async_read_header(
        m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          self->m_request = http::request<http::string_body>(self->m_parser->get().base());
          self->handle([self] { self->gateThenRoute(); });
        });
  }

  // Decides from the header alone; a body is read only once the request is let in.
  void gateThenRoute() {
    if (!admit()) return;
    const bool upgrade = websocket::is_upgrade(m_request);
    if (!upgrade && isUploadHeader(m_request)) {
      // Whatever the answer, the connection ends with it: a body refused is left unread.
      m_request.keep_alive(false);
      return route();
    }
    if (m_parser->is_done()) return route();
    const auto length = m_parser->content_length();
    if (length && *length > smallBodyBytes) return refuseLargeBody();
    // A small body (or a chunked one, cut off past the limit as it arrives) is read and dropped.
    m_parser->body_limit(smallBodyBytes);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
                         return self->handle([self] { self->refuseLargeBody(); });
                       if (ec) return self->close();
                       self->m_request.body().clear();
                       self->handle([self] { self->route(); });
                     });
  }

  void refuseLargeBody() {
    m_request.keep_alive(false);
    send(http::status::payload_too_large, plainText,
         "only an upload (POST /api/images) may have a body of more than " + std::to_string(smallBodyBytes) +
             " bytes\n");
  }

  void close() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
  }

  // Whatever a request's handling throws, a failed allocation included, ends
  // that request alone: it is answered 503 (or 500), or its connection is
  // dropped when not even that can be sent.
  template <class Step>
  void handle(Step step) {
    try {
      try {
        step();
      } catch (const std::bad_alloc&) {
        send(http::status::service_unavailable, plainText, "out of memory for this request\n");
      } catch (const std::exception& e) {
        send(http::status::internal_server_error, plainText,
             std::string("request failed: ") + e.what() + "\n");
      }
    } catch (...) {
      close();
    }
  }

  // Host, Origin, Sec-Fetch-Site and the token, from the header alone. False
  // when the request has been answered (refused, or its token traded for the
  // cookie); a refused request's connection ends with the answer.
  bool admit() {
    const auto targetView = m_request.target();
    const std::string target(targetView.data(), targetView.size());
    if (m_services.beforeHttpRequest) m_services.beforeHttpRequest(target);
    m_host.clear();
    const Route route = parseTarget(target);
    const bool upgrade = websocket::is_upgrade(m_request);

    RequestOrigin origin;
    origin.hosts = headerValues(m_request, http::field::host);
    origin.origins = headerValues(m_request, http::field::origin);
    origin.fetchSites = headerValues(m_request, beast::string_view("Sec-Fetch-Site"));
    const auto refuse = [&](http::status status, const char* text) {
      m_request.keep_alive(false);
      send(status, plainText, text);
      return false;
    };
    switch (checkAccess(m_services.hostRules, origin, upgrade || route.kind != Route::Kind::Asset)) {
      case Access::UnknownHost:
        return refuse(http::status::misdirected_request, "the Host does not name this server\n");
      case Access::ForeignOrigin:
        return refuse(http::status::forbidden, "refused: the request comes from another site's page\n");
      case Access::Allowed:
        break;
    }
    m_host = std::string(origin.hosts.front());

    if (m_services.tokenRequired) {
      // The token given in the viewer's URL is traded once for a cookie, so
      // that the page's address, and the browser's history, no longer hold it.
      if (route.token && route.kind == Route::Kind::Asset && route.asset == "index.html" &&
          m_request.method() == http::verb::get) {
        if (!tokensEqual(*route.token, m_services.token))
          return refuse(http::status::unauthorized, "token required\n");
        if (!m_parser->is_done()) m_request.keep_alive(false);
        sendTokenCookie();
        return false;
      }
      std::optional<std::string> given = bearerToken(headerValue(m_request, http::field::authorization));
      if (!given) given = cookieValue(headerValue(m_request, http::field::cookie), cookieName());
      if (!given || !tokensEqual(*given, m_services.token))
        return refuse(http::status::unauthorized, "token required\n");
    }
    return true;
  }

  void route() {
    const auto targetView = m_request.target();
    const Route route = parseTarget(std::string_view(targetView.data(), targetView.size()));
    const bool upgrade = websocket::is_upgrade(m_request);

    if (upgrade) {
      if (route.kind != Route::Kind::WebSocket)
        return send(http::status::not_found, plainText, "not found\n");
      return startViewer();
    }
    if (m_request.method() == http::verb::post && route.kind == Route::Kind::ImageList)
      return startUpload(route);
    if (m_request.method() == http::verb::delete_ && route.kind == Route::Kind::Image)
      return deleteImage(route.id);
    if (m_request.method() == http::verb::post && route.kind == Route::Kind::ImageReload)
      return startReload(route.id);
    if (m_request.method() != http::verb::get && m_request.method() != http::verb::head) {
      return send(http::status::method_not_allowed, plainText, "GET only\n");
    }
    switch (route.kind) {
      case Route::Kind::Asset:
        if (const ViewerAsset* asset = findViewerAsset(route.asset)) return sendAsset(*asset);
        break;
      case Route::Kind::ImageList:
        if (route.badQuery)
          return send(http::status::bad_request, plainText, "limit and after are numbers\n");
        return send(http::status::ok, "application/json",
                    imageListJson(m_services.catalogue.list(), route.limit, route.after));
      case Route::Kind::ImageExr:
        if (ImagePtr image = m_services.catalogue.find(route.id)) return startExport(std::move(image));
        break;
      case Route::Kind::ImagePixels:
        if (ImagePtr image = m_services.catalogue.find(route.id)) return startPixels(std::move(image));
        break;
      case Route::Kind::ColourViews:
        return send(http::status::ok, "application/json", colourViewsJson(m_services.colour));
      case Route::Kind::ColourTable:
        return startColourTable(route);
      case Route::Kind::Image:
        return send(http::status::method_not_allowed, plainText, "DELETE only\n");
      case Route::Kind::ImageReload:
        return send(http::status::method_not_allowed, plainText, "POST only\n");
      case Route::Kind::WebSocket:
        return send(http::status::bad_request, plainText, "WebSocket upgrade expected\n");
      case Route::Kind::NotFound:
        break;
    }
    send(http::status::not_found, plainText, "not found\n");
  }

  // A view's table: only the config's own names reach it, and baking one (the first time
  // it is asked for) runs on a storer, never on a network thread. Each table sent takes
  // a place of the pixel reads, so that many clients asking at once cannot hold a copy
  // each without bound.
  void startColourTable(const Route& route) {
    if (route.badQuery) return send(http::status::bad_request, plainText, "the query is not well encoded\n");
    const ColourConfig* config = m_services.colour;
    if (!config) return send(http::status::not_found, plainText, "the server has no colour config\n");
    if (!route.display || !route.view)
      return send(http::status::bad_request, plainText, "display and view are needed\n");
    std::string why;
    if (!config->listed(*route.display, *route.view, why))
      return send(http::status::not_found, plainText, why + "\n");
    Ticket place = m_services.admission.pixelRead();
    if (!place) return send(http::status::service_unavailable, plainText, place.refusal() + "\n");
    auto held = std::make_shared<Ticket>(std::move(place));
    storeThenAnswer("colour table",
                    [config, held, display = *route.display, view = *route.view](HttpSession&) {
                      StoredAnswer answer;
                      answer.hold = held;
                      if (const auto table = config->table(display, view, answer.reason)) {
                        answer.binary = makeColourTableFrame(*table);
                      } else {
                        answer.status = http::status::unprocessable_entity;
                      }
                      return answer;
                    });
  }

  void deleteImage(std::uint32_t id) {
    // The catalogue tells every viewer, as when an image is dropped for room.
    if (!m_services.catalogue.remove(id)) return send(http::status::not_found, plainText, "no such image\n");
    send(http::status::no_content, plainText, std::string());
  }

  // Read on a storer, as a client's OpenImage is, never on a network thread;
  // the answer comes back to this connection's thread.
  void startReload(std::uint32_t id) {
    ImagePtr image = m_services.catalogue.find(id);
    if (!image) return send(http::status::not_found, plainText, "no such image\n");
    if (image->source != "file" && image->source != "folder") {
      return send(http::status::conflict, plainText,
                  "\"" + image->name + "\" has no file to read again (" +
                      (image->source == "upload" ? "it was uploaded" : "a client drew it") + ")\n");
    }
    storeThenAnswer("reload", [image](HttpSession& self) mutable {
      StoredAnswer answer;
      if (const ImagePtr fresh = self.m_services.reload(image, answer.reason)) {
        answer.json = imageJson(fresh->info());
      } else {
        answer.status = http::status::unprocessable_entity;
      }
      return answer;
    });
  }

  // Runs job (given this session) on a storer, never on a network thread, and
  // answers on this connection's thread with what it gives, or 503 (500) when
  // it throws (a failed allocation). The job, and all it holds, goes before
  // the answer is sent.
  template <class Job>
  void storeThenAnswer(const char* what, Job job) {
    net::post(m_services.storerForConnection(),
              [self = shared_from_this(), what, job = std::move(job)]() mutable {
                std::optional<Job> pending(std::move(job));
                StoredAnswer answer;
                try {
                  answer = (*pending)(*self);
                } catch (const std::bad_alloc&) {
                  answer.status = http::status::service_unavailable;
                  answer.reason = std::string("out of memory for the ") + what;
                } catch (const std::exception& e) {
                  answer.status = http::status::internal_server_error;
                  answer.reason = std::string(what) + " failed: " + e.what();
                }
                pending.reset();
                self->answerOnOwnThread(std::move(answer));
              });
  }

  // Back on the connection's thread with what a storer found.
  void answerOnOwnThread(StoredAnswer stored) {
    net::post(m_stream.get_executor(), [self = shared_from_this(), answer = std::move(stored)]() mutable {
      try {
        if (!answer.json.empty())
          return self->send(answer.status, "application/json", std::move(answer.json));
        if (!answer.binary.empty())
          return self->send(answer.status, "application/octet-stream", std::move(answer.binary),
                            std::string(), std::move(answer.hold));
        self->send(answer.status, plainText, answer.reason + "\n");
      } catch (...) {
        self->close();
      }
    });
  }

  // POST /api/images?name=N with an EXR file as its body. Refused by its
  // Content-Length before anything is read, and while a chunked body grows;
  // what it holds is reserved in the upload budget first.
  void startUpload(const Route& route) {
    std::string why;
    const auto name = checkUploadName(route.name, why);
    if (route.badQuery) return send(http::status::bad_request, plainText, "the query is not well encoded\n");
    if (!name) return send(http::status::bad_request, plainText, why + "\n");
    const std::uint64_t limit = m_services.maxUploadBytes;
    const auto length = m_parser->content_length();
    if (length && *length > limit) return refuseUploadSize(*length);
    m_upload.emplace(m_services.admission.upload(), *name);
    if (!m_upload->ticket.grow(length.value_or(0))) return refuseUploadRoom();
    m_parser->body_limit(limit);
    // One deadline for the whole body, from its start: the client timeout and
    // its length at the least rate. A chunked body's grows with what has come.
    m_uploadStart = std::chrono::steady_clock::now();
    m_upload->declared = length.value_or(0);
    if (beast::iequals(m_request[http::field::expect], "100-continue")) {
      auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      return http::async_write(m_stream, *proceed,
                               [self = shared_from_this(), proceed](beast::error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->readUploadBody();
                               });
    }
    readUploadBody();
  }

  void refuseUploadSize(std::uint64_t bytes) {
    m_upload.reset();
    send(http::status::payload_too_large, plainText,
         "the upload of " + std::to_string(bytes) + " bytes is larger than the limit of " +
             std::to_string(m_services.maxUploadBytes) + " bytes (--max-upload-bytes)\n");
  }

  void refuseUploadRoom() {
    const std::string why = m_upload->ticket.refusal();
    m_upload.reset();
    send(http::status::service_unavailable, plainText, why + "\n");
  }

  std::chrono::steady_clock::time_point uploadDeadline() const {
    const std::uint64_t bytes = std::max<std::uint64_t>(m_upload->declared, m_upload->ticket.held());
    const auto atLeastRate =
        std::chrono::milliseconds(bytes / m_services.minPacketRate * 1000 +
                                  bytes % m_services.minPacketRate * 1000 / m_services.minPacketRate);
    return m_uploadStart + m_services.clientTimeout + atLeastRate;
  }

  void readUploadBody() {
    if (m_parser->is_done()) return finishUpload();
    m_stream.expires_at(uploadDeadline());
    http::async_read_some(
        m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          try {
            if (ec == http::error::buffer_overflow) {
              self->m_upload.reset();
              return self->send(
                  http::status::payload_too_large, plainText,
                  "a chunk's size line is longer than " + std::to_string(readBufferBytes) + " bytes\n");
            }
            if (ec == http::error::body_limit) {
              self->m_upload.reset();
              return self->send(http::status::payload_too_large, plainText,
                                "the upload grew past the limit of " +
                                    std::to_string(self->m_services.maxUploadBytes) +
                                    " bytes (--max-upload-bytes)\n");
            }
            if (ec) {
              if (ec == beast::error::timeout) {
                self->m_services.log("upload from " + self->m_peer +
                                     " dropped: its body did not arrive by its deadline");
              }
              self->m_upload.reset();
              return self->close();
            }
            // A chunked body is counted as it comes.
            if (!self->m_upload->ticket.grow(self->m_parser->get().body().size()))
              return self->refuseUploadRoom();
            self->readUploadBody();
          } catch (...) {
            self->m_upload.reset();
            self->close();
          }
        });
  }

  void finishUpload() {
    auto upload = std::make_shared<UploadUnderWay>(std::move(*m_upload));
    m_upload.reset();
    upload->body = std::move(m_parser->get().body());
    // The job holds the upload alone: however it ends, its bytes go back before the answer.
    storeThenAnswer("upload", [held = std::move(upload)](HttpSession& self) {
      UploadUnderWay& upload = *held;
      HttpServices& services = self.m_services;
      StoredAnswer answer;
      answer.status = http::status::created;
      ImagePtr image = readUpload(upload.body, upload.name, services.catalogue.newId(), services.uploadLimits,
                                  answer.reason);
      upload.release();
      if (image && services.catalogue.insert(image, answer.reason)) {
        answer.json = imageJson(image->info());
      } else {
        answer.status = http::status::unprocessable_entity;
      }
      return answer;
    });
  }

  // Browsers keep cookies by host, not port: each server's has its port in the name.
  std::string cookieName() const { return "wzdisplay-" + std::to_string(m_services.httpPort); }

  void sendTokenCookie() {
    auto response = makeResponse<http::string_body>(http::status::see_other, plainText);
    response->set(http::field::location, "/");
    response->set(http::field::set_cookie,
                  cookieName() + "=" + m_services.token + "; Path=/; HttpOnly; SameSite=Strict");
    response->content_length(0);
    write(std::move(response));
  }

  // The viewer's place is taken here, whole, before the upgrade, and held by its session.
  void startViewer() {
    Ticket viewer = m_services.admission.viewer();
    if (!viewer) return send(http::status::service_unavailable, plainText, viewer.refusal() + "\n");
    m_stream.expires_never();
    startWebSocketSession(m_services.viewers, m_stream.release_socket(), m_peer, std::move(m_request),
                          std::move(viewer));
  }

  // /pixels goes out a chunk at a time, each read from the image under its lock
  // when the last one has been taken: a client that does not read holds one
  // chunk, never a copy of the image. Chunks read later may be newer.
  void startPixels(ImagePtr image) {
    Ticket place = m_services.admission.pixelRead();
    if (!place) return send(http::status::service_unavailable, plainText, place.refusal() + "\n");
    auto response = makeResponse<http::empty_body>(http::status::ok, "application/octet-stream");
    response->content_length(pixelFrameBytes(*image));
    response->keep_alive(m_request.keep_alive());
    m_pixels.emplace();
    m_pixels->image = image;
    m_pixels->offset = 0;
    m_pixels->size = image->bytes();
    m_pixels->place = std::move(place);
    m_pixels->chunk = pixelFrameHeader(*image);
    if (m_request.method() == http::verb::head) {
      m_pixels->size = 0;
      m_pixels->chunk.clear();
    }
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    m_stream.expires_after(writeTimeout);
    http::async_write_header(
        m_stream, *serializer,
        [self = shared_from_this(), response, serializer](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          self->writePixels();
        });
  }

  void writePixels() {
    try {
      PixelStream& p = *m_pixels;
      if (p.offset == p.size && p.chunk.empty()) {
        const bool keepAlive = m_request.keep_alive();
        m_pixels.reset();
        return keepAlive ? readRequest() : close();
      }
      if (const std::size_t n = static_cast<std::size_t>(
              std::min<std::uint64_t>(pixelChunkBytes - p.chunk.size(), p.size - p.offset))) {
        const ImagePtr image = p.image.lock();
        // Dropped meanwhile: the promised length cannot be kept.
        if (!image) return close();
        const std::size_t had = p.chunk.size();
        p.chunk.resize(had + n);
        copyPlaneBytes(*image, p.offset, p.chunk.data() + had, n);
        p.offset += n;
      }
      m_stream.expires_after(writeTimeout);
      net::async_write(m_stream, net::buffer(p.chunk),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->m_pixels->chunk.clear();
                         self->writePixels();
                       });
    } catch (...) {
      close();  // the header is out; all that can be done is to stop
    }
  }

  // The encode runs on an export worker; this connection waits for it and
  // reads nothing meanwhile.
  void startExport(ImagePtr image) {
    ExportTicket admitted = m_services.admission.exportFile(exrExportBytes(*image));
    if (!admitted) return send(http::status::service_unavailable, plainText, admitted.refusal() + "\n");
    auto ticket = std::make_shared<ExportTicket>(std::move(admitted));
    const std::string disposition = "attachment; filename=\"" + exportFileName(image->name) + "\"";
    std::weak_ptr<Image> weak = image;
    image.reset();
    m_services.exports.post([self = shared_from_this(), weak, ticket, disposition] {
      try {
        self->exportOnWorker(weak, ticket, disposition);
      } catch (...) {
        // Not even the answer could be made: the connection goes when its last holder lets go.
      }
    });
  }

  // On an export worker.
  void exportOnWorker(const std::weak_ptr<Image>& weak, const std::shared_ptr<ExportTicket>& ticket,
                      const std::string& disposition) {
    auto self = shared_from_this();
    {
      auto body = std::make_shared<std::string>();
      std::string reason;
      http::status status = http::status::ok;
      try {
        if (!encodeExr(weak, *body, reason, self->m_services.exports.stopping())) status = http::status::gone;
      } catch (const std::bad_alloc&) {
        status = http::status::service_unavailable;
        reason = "out of memory for the export";
      } catch (const std::exception& e) {
        status = http::status::internal_server_error;
        reason = std::string("cannot write EXR: ") + e.what();
      }
      ticket->encodeDone();
      if (status != http::status::ok) {
        if (status != http::status::gone) self->m_services.log("an export failed: " + reason);
        body->clear();
        body->shrink_to_fit();
      }
      ticket->keepBytes(body->capacity());
      net::post(self->m_stream.get_executor(), [self, ticket, body, status, reason, disposition] {
        try {
          if (status != http::status::ok) return self->send(status, plainText, reason + "\n");
          self->send(status, "image/x-exr", std::move(*body), disposition, ticket);
        } catch (...) {
          self->close();
        }
      });
    }
  }

  // The page's policy: its own files and its own WebSocket only (named as well as 'self',
  // which older browsers do not apply to ws:).
  std::string pagePolicy() const {
    return "default-src 'self'; connect-src 'self' ws://" + m_host +
           "; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
  }

  void sendAsset(const ViewerAsset& asset) {
    auto response = makeResponse<http::string_body>(http::status::ok, asset.contentType);
    // A worker runs under the policy its own script came with, not the page's: the feed's
    // worker opens the page's WebSocket, and may do nothing else.
    if (std::string_view(asset.name) == "socket-worker.js" && !m_host.empty())
      response->set("Content-Security-Policy", pagePolicy());
    if (m_request.method() != http::verb::head)
      response->body().assign(reinterpret_cast<const char*>(asset.data), asset.size);
    response->content_length(asset.size);
    write(std::move(response));
  }

  template <class Body>
  std::shared_ptr<http::response<Body>> makeResponse(http::status status, const std::string& contentType) {
    auto response = std::make_shared<http::response<Body>>(status, m_request.version());
    response->set(http::field::server, "wzdisplay");
    response->set(http::field::content_type, contentType);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    // No other site's page embeds, frames or reads any of this.
    response->set("Cross-Origin-Resource-Policy", "same-origin");
    response->set("X-Frame-Options", "DENY");
    response->set("Referrer-Policy", "no-referrer");
    if (contentType.rfind("text/html", 0) == 0 && !m_host.empty()) {
      response->set("Content-Security-Policy", pagePolicy());
    } else {
      response->set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    }
    return response;
  }

  void send(http::status status, const std::string& contentType, std::string body,
            const std::string& disposition = std::string(), std::shared_ptr<void> hold = nullptr) {
    auto response = makeResponse<http::string_body>(status, contentType);
    if (!disposition.empty()) response->set(http::field::content_disposition, disposition);
    if (status == http::status::unauthorized) response->set(http::field::www_authenticate, "Bearer");
    const std::size_t size = body.size();
    if (m_request.method() != http::verb::head) response->body() = std::move(body);
    if (status != http::status::no_content) response->content_length(size);
    write(std::move(response), std::move(hold));
  }

  void write(std::shared_ptr<http::response<http::string_body>> response,
             std::shared_ptr<void> hold = nullptr) {
    response->keep_alive(m_request.keep_alive());
    m_stream.expires_after(std::chrono::seconds(300));
    http::async_write(m_stream, *response,
                      [self = shared_from_this(), response, hold](beast::error_code ec, std::size_t) {
                        if (ec || response->need_eof()) {
                          beast::error_code ignored;
                          self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          // A body refused unread: closing now would reset the connection
                          // and lose the answer, so what is in flight is dropped a while.
                          if (!ec && self->m_parser && !self->m_parser->is_done()) self->drain();
                          return;
                        }
                        self->readRequest();
                      });
  }

  // Drops what the client still has in flight, within lingerBytes and lingerTime.
  void drain(std::size_t left = lingerBytes) {
    // One deadline for the whole of it.
    if (left == lingerBytes) m_stream.expires_after(lingerTime);
    m_stream.async_read_some(net::buffer(m_sink),
                             [self = shared_from_this(), left](beast::error_code ec, std::size_t n) {
                               if (ec || n >= left) return self->close();
                               self->drain(left - n);
                             });
  }

  HttpServices& m_services;
  beast::tcp_stream m_stream;
  std::string m_peer;
  Ticket m_place;  // among the server's HTTP connections
  beast::flat_buffer m_buffer{readBufferBytes};
  std::optional<http::request_parser<http::string_body>> m_parser;
  http::request<http::string_body> m_request;
  std::string m_host;  // the request's Host, once checked
  std::optional<PixelStream> m_pixels;
  std::optional<UploadUnderWay> m_upload;
  std::chrono::steady_clock::time_point m_uploadStart;
  char m_sink[4096];
};

}  // namespace

void startHttpSession(HttpServices& services, tcp::socket socket, std::string peer, Ticket place) {
  try {
    std::make_shared<HttpSession>(services, std::move(socket), std::move(peer), std::move(place))->start();
  } catch (...) {
    // Out of memory for a new connection: it is closed with its socket.
  }
}

}  // namespace wzdisplay
