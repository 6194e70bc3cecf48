#include "Server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ExrFiles.h"
#include "HttpRouting.h"
#include "NetworkAccess.h"
#include "ViewerAssets.h"

namespace wzdisplay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace Protocol = WZCoreImage::DisplayProtocol;

std::string catalogueJson(const std::vector<ImageInfo>& images, const char* type) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& image : images) {
    list.push_back({{"id", image.id},
                    {"name", image.name},
                    {"width", image.width},
                    {"height", image.height},
                    {"channels", image.channels},
                    {"created", image.created},
                    {"updated", image.updated},
                    {"revision", image.revision}});
  }
  nlohmann::json document;
  if (type) document["type"] = type;
  document["images"] = std::move(list);
  // Names arrive checked as UTF-8; replacing keeps a stray byte from ever throwing here.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

net::ip::address parseBindAddress(const std::string& text, const char* flag) {
  if (text == "localhost") return net::ip::address_v4::loopback();
  boost::system::error_code ec;
  const auto address = net::ip::make_address(text, ec);
  if (ec) throw std::invalid_argument(std::string(flag) + " \"" + text + "\" is not an IP address");
  return address;
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)), catalogue(options.maxCatalogueBytes) {}

  void log(const std::string& line) {
    if (options.quiet) return;
    std::lock_guard<std::mutex> lock(logMutex);
    if (options.log) {
      options.log(line);
    } else {
      std::cerr << "wzdisplay: " << line << std::endl;
    }
  }

  bool admitted(const tcp::endpoint& peer) const {
    if (networks.empty()) return true;
    return std::any_of(networks.begin(), networks.end(),
                       [&](const Network& network) { return network.contains(peer.address()); });
  }

  bool openImage(const Protocol::Packet& packet, std::string& reason);

  void acceptProtocol();
  void acceptHttp();

  ServerOptions options;
  std::mutex logMutex;
  Catalogue catalogue;
  std::vector<Network> networks;
  net::ip::address protocolAddress;
  net::ip::address httpAddress;
  bool tokenRequired = false;
  std::string token;
  std::filesystem::path openRoot;
  std::atomic<std::size_t> clients{0};

  // One context a thread, each connection on one of them for its whole life:
  // its work never hops between threads.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::atomic<std::size_t> nextContext{0};
  net::io_context& contextForConnection() { return *contexts[nextContext++ % contexts.size()]; }
  // The same again for storing packets into the catalogue: one thread each, a
  // client's packets in order on one of them.
  std::vector<std::unique_ptr<net::io_context>> storers;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> storerGuards;
  std::vector<std::thread> storerThreads;
  std::atomic<std::size_t> nextStorer{0};
  net::io_context::executor_type storerForConnection() {
    return storers[nextStorer++ % storers.size()]->get_executor();
  }
  std::unique_ptr<tcp::acceptor> protocolAcceptor;
  std::unique_ptr<tcp::acceptor> httpAcceptor;
  std::vector<std::thread> threads;
  std::uint16_t protocolPort = 0;
  std::uint16_t httpPort = 0;
};

bool Server::Impl::openImage(const Protocol::Packet& packet, std::string& reason) {
  if (openRoot.empty()) {
    reason = std::string(Protocol::packetTypeName(packet.type)) +
             " refused: opening files is off (start with --allow-open DIR)";
    return false;
  }
  std::string pathText = packet.name;
  std::string selector = packet.channelSelector;
  if (packet.type == Protocol::PacketType::ReloadImage) {
    const ImagePtr existing = catalogue.find(packet.name);
    if (!existing || existing->sourcePath.empty()) {
      reason = "ReloadImage refused: no image \"" + packet.name + "\" was opened from a file";
      return false;
    }
    pathText = existing->sourcePath;
    selector = existing->sourceChannelSelector;
  }
  namespace fs = std::filesystem;
  fs::path candidate(pathText);
  if (candidate.is_relative()) candidate = openRoot / candidate;
  std::error_code ec;
  // Links are resolved before the check, so that none leads out of the folder.
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) {
    reason = "cannot open \"" + pathText + "\": " + ec.message();
    return false;
  }
  const auto mismatch = std::mismatch(openRoot.begin(), openRoot.end(), resolved.begin(), resolved.end());
  if (mismatch.first != openRoot.end()) {
    reason = "open refused: \"" + pathText + "\" lies outside the allowed folder " + openRoot.string();
    return false;
  }
  std::string extension = resolved.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension != ".exr" || !fs::is_regular_file(resolved, ec)) {
    reason = "open refused: \"" + pathText + "\" is not an EXR file";
    return false;
  }
  ImagePtr image = readExr(resolved.string(), selector, catalogue.newId(), packet.name,
                           options.limits.maxImagePixels, options.limits.maxChannels, reason);
  if (!image) return false;
  image->sourcePath = pathText;
  image->sourceChannelSelector = selector;
  return catalogue.insert(image, reason);
}

namespace {

// One protocol client. Its context's thread reads and checks packets; they
// are applied to the catalogue, in order, on the worker pool, so that reading
// the next bytes and storing the last ones go on at the same time.
class ProtocolSession : public std::enable_shared_from_this<ProtocolSession> {
 public:
  ProtocolSession(Server::Impl& server, tcp::socket socket, std::string peer)
      : m_server(server),
        m_stream(std::move(socket)),
        m_peer(std::move(peer)),
        m_applier(server.storerForConnection()),
        m_chunk(std::make_shared<Chunk::element_type>(chunkBytes)) {}

  ~ProtocolSession() {
    --m_server.clients;
    m_server.log("protocol client " + m_peer + " disconnected" + (m_reason.empty() ? "" : ": " + m_reason));
  }

  void start() { read(); }

 private:
  // Read bytes; not cleared when made, since every byte used is read into first.
  struct ChunkBytes {
    explicit ChunkBytes(std::size_t n) : bytes(new unsigned char[n]), count(n) {}
    unsigned char* data() { return bytes.get(); }
    std::size_t size() const { return count; }
    void resize(std::size_t n) {
      std::unique_ptr<unsigned char[]> larger(new unsigned char[n]);
      std::memcpy(larger.get(), bytes.get(), std::min(n, count));
      bytes = std::move(larger);
      count = n;
    }
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t count;
  };
  using Chunk = std::shared_ptr<ChunkBytes>;
  static constexpr std::size_t chunkBytes = 1u << 20;
  // Bytes of chunks read but not yet applied, for all clients together: each
  // may have its share, and never less than two chunks, before its reading
  // pauses. A fixed amount for every client let many fast clients on a busy
  // machine fill the server's memory with nearly all they sent, far past the
  // catalogue's limit.
  static constexpr std::size_t outstandingBudget = 64u << 20;
  std::size_t outstandingLimit() const {
    const std::size_t clients = std::max<std::size_t>(m_server.clients.load(), 1);
    return std::max(outstandingBudget / clients, 2 * chunkBytes);
  }

  void read() {
    const std::size_t pending = m_end - m_begin;
    // Silence is allowed between packets, but not before the first one nor inside one.
    if (!m_gotPacket || pending > 0) {
      m_stream.expires_after(m_server.options.clientTimeout);
    } else {
      m_stream.expires_never();
    }
    ChunkBytes& buffer = *m_chunk;
    if (m_end == buffer.size()) buffer.resize(buffer.size() * 2);  // not reached: room is made below
    m_stream.async_read_some(net::buffer(buffer.data() + m_end, buffer.size() - m_end),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                               if (ec) return self->end(ec);
                               self->m_end += n;
                               if (self->handleBuffered()) self->read();
                             });
  }

  // Checks every whole packet read so far and hands them on. False when the
  // client was dropped or reading must wait for the applier.
  bool handleBuffered() {
    std::vector<Protocol::Packet> ready;
    ChunkBytes& buffer = *m_chunk;
    while (m_end - m_begin >= 4) {
      std::uint32_t length = 0;
      std::string reason;
      if (!Protocol::readPacketLength(buffer.data() + m_begin, m_server.options.limits, length, reason)) {
        drop("bad packet: " + reason);
        return false;
      }
      if (m_end - m_begin < length) break;
      Protocol::Packet packet;
      if (!Protocol::decodePacket(buffer.data() + m_begin, length, m_server.options.limits, packet, reason)) {
        drop("bad packet: " + reason);
        return false;
      }
      m_gotPacket = true;
      m_begin += length;
      ready.push_back(std::move(packet));
    }
    // The rest, the start of a packet, goes to the front of a fresh chunk big enough for all of it.
    std::size_t needed = chunkBytes;
    if (m_end - m_begin >= 4) {
      std::uint32_t length = 0;
      std::memcpy(&length, buffer.data() + m_begin, 4);
      needed = std::max<std::size_t>(needed, length);
    }
    if (!ready.empty() || buffer.size() - m_begin < needed) {
      Chunk next = takeChunk(needed);
      std::memcpy(next->data(), buffer.data() + m_begin, m_end - m_begin);
      m_end -= m_begin;
      m_begin = 0;
      Chunk full = std::exchange(m_chunk, std::move(next));
      // A chunk counts whole against the limit, however few packets it holds.
      if (!ready.empty()) return handOn(std::move(full), std::move(ready));
      giveBackChunk(std::move(full));
    }
    return true;
  }

  bool handOn(Chunk chunk, std::vector<Protocol::Packet> packets) {
    const std::size_t bytes = chunk->size();
    bool pause;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_outstanding += bytes;
      pause = m_outstanding > outstandingLimit();
      m_paused = pause;
    }
    net::post(m_applier, [self = shared_from_this(), chunk = std::move(chunk), packets = std::move(packets),
                          bytes]() mutable {
      self->apply(packets);
      packets.clear();
      self->giveBackChunk(std::move(chunk));
      bool resume = false;
      {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_outstanding -= bytes;
        if (self->m_paused && self->m_outstanding <= self->outstandingLimit() / 2) {
          self->m_paused = false;
          resume = true;
        }
      }
      if (resume) net::post(self->m_stream.get_executor(), [self] { self->read(); });
    });
    return !pause;
  }

  Chunk takeChunk(std::size_t size) {
    Chunk chunk;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_spareChunks.empty()) {
        chunk = std::move(m_spareChunks.back());
        m_spareChunks.pop_back();
      }
    }
    if (!chunk) chunk = std::make_shared<ChunkBytes>(std::max(size, chunkBytes));
    if (chunk->size() < size) chunk->resize(size);
    return chunk;
  }

  void giveBackChunk(Chunk chunk) {
    // Chunks grown for one huge packet are let go.
    if (chunk->size() > chunkBytes) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spareChunks.push_back(std::move(chunk));
    // As many as can be in flight; more clients, fewer each.
    const std::size_t keep = outstandingLimit() / chunkBytes + 1;
    if (m_spareChunks.size() > keep) m_spareChunks.resize(keep);
  }

  // On the applier: stores the packets; the first that cannot be applied drops the client.
  void apply(const std::vector<Protocol::Packet>& packets) {
    for (const auto& packet : packets) {
      if (m_applyFailed) return;
      std::string reason;
      if (!applyOne(packet, reason)) {
        m_applyFailed = true;
        net::post(m_stream.get_executor(), [self = shared_from_this(), reason] { self->drop(reason); });
        return;
      }
    }
  }

  bool applyOne(const Protocol::Packet& packet, std::string& reason) {
    switch (packet.type) {
      case Protocol::PacketType::CreateImage:
        return m_server.catalogue.create(packet.name, packet.width, packet.height, packet.channels, reason) !=
               nullptr;
      case Protocol::PacketType::UpdateImage:
      case Protocol::PacketType::UpdateImageV2:
      case Protocol::PacketType::UpdateImageV3:
        if (m_server.catalogue.update(packet, reason)) return true;
        reason = "bad packet: " + reason;
        return false;
      case Protocol::PacketType::CloseImage:
        m_server.catalogue.remove(packet.name);
        return true;
      case Protocol::PacketType::OpenImage:
      case Protocol::PacketType::OpenImageV2:
      case Protocol::PacketType::ReloadImage:
        return m_server.openImage(packet, reason);
      case Protocol::PacketType::VectorGraphics:
        return true;  // overlays are not shown
    }
    return true;
  }

  void end(beast::error_code ec) {
    if (ec == beast::error::timeout) {
      m_reason = m_end > m_begin ? "timed out inside a packet" : "timed out before its first packet";
    } else if (ec != net::error::eof && ec != net::error::operation_aborted) {
      if (m_reason.empty()) m_reason = ec.message();
    }
  }

  void drop(const std::string& reason) {
    if (m_dropped) return;
    m_dropped = true;
    m_reason = reason;
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
  }

  Server::Impl& m_server;
  beast::tcp_stream m_stream;
  std::string m_peer;
  std::string m_reason;
  bool m_gotPacket = false;
  bool m_dropped = false;
  net::io_context::executor_type m_applier;
  bool m_applyFailed = false;  // on the applier only

  Chunk m_chunk;  // unhandled bytes are [m_begin, m_end) of it
  std::size_t m_begin = 0;
  std::size_t m_end = 0;

  std::mutex m_mutex;  // between the reader and the applier
  std::size_t m_outstanding = 0;
  bool m_paused = false;
  std::vector<Chunk> m_spareChunks;
};

// One viewer on /ws: catalogue messages and frames of the subscribed image.
class WebSocketSession : public CatalogueObserver, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(Server::Impl& server, tcp::socket socket, std::string peer)
      : m_server(server), m_ws(std::move(socket)), m_peer(std::move(peer)) {}

  ~WebSocketSession() override {
    if (m_accepted) m_server.log("viewer " + m_peer + " disconnected");
  }

  void run(http::request<http::string_body> request) {
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // One frame a message: a whole 4K image cut into 4 KiB fragments reaches a
    // browser about a quarter slower.
    m_ws.auto_fragment(false);
    m_ws.read_message_max(64 * 1024);
    m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->m_accepted = true;
      self->m_server.log("viewer " + self->m_peer + " connected");
      self->m_server.catalogue.addObserver(self);
      {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->wake();
      }
      self->read();
    });
  }

  void catalogueChanged() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_catalogueDirty = true;
    wake();
  }

  void pixelsChanged(std::uint32_t imageId, const Rect& rect) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (imageId != m_subscribed || m_wholeImage) return;
    // A viewer that falls behind gets one whole frame in place of many small ones.
    if (m_pending.size() >= maxPendingRects) {
      m_pending.clear();
      m_wholeImage = true;
    } else {
      m_pending.push_back(rect);
    }
    wake();
  }

 private:
  static constexpr std::size_t maxPendingRects = 64;

  // Called with m_mutex held.
  void wake() {
    if (m_writing || m_closed) return;
    m_writing = true;
    net::post(m_ws.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  }

  void read() {
    m_ws.async_read(m_readBuffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_closed = true;
        return;
      }
      self->onMessage(beast::buffers_to_string(self->m_readBuffer.data()));
      self->m_readBuffer.consume(self->m_readBuffer.size());
      self->read();
    });
  }

  void onMessage(const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (*type == "subscribe") {
      const auto id = message.find("id");
      if (id == message.end() || !id->is_number_unsigned()) return;
      const auto value = id->get<std::uint64_t>();
      if (value > std::numeric_limits<std::uint32_t>::max()) return;
      m_subscribed = static_cast<std::uint32_t>(value);
      m_pending.clear();
      m_wholeImage = true;
      wake();
    } else if (*type == "unsubscribe") {
      m_subscribed = 0;
      m_pending.clear();
      m_wholeImage = false;
    }
  }

  void writeNext() {
    for (;;) {
      bool catalogue = false;
      std::uint32_t id = 0;
      std::optional<Rect> rect;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
          m_writing = false;
          return;
        }
        if (m_catalogueDirty) {
          m_catalogueDirty = false;
          catalogue = true;
        } else if (m_subscribed && (m_wholeImage || !m_pending.empty())) {
          id = m_subscribed;
          if (!m_wholeImage) {
            rect = m_pending.front();
            m_pending.erase(m_pending.begin());
          }
          m_wholeImage = false;
        } else {
          m_writing = false;
          return;
        }
      }
      if (catalogue) {
        m_out = catalogueJson(m_server.catalogue.list(), "catalogue");
        m_ws.text(true);
      } else {
        const ImagePtr image = m_server.catalogue.find(id);
        if (!image) continue;  // dropped meanwhile; the catalogue message says so
        m_out = makePixelFrame(*image, rect ? *rect : Rect{0, 0, image->width, image->height});
        m_ws.binary(true);
      }
      m_ws.async_write(net::buffer(m_out), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
          std::lock_guard<std::mutex> lock(self->m_mutex);
          self->m_closed = true;
          self->m_writing = false;
          return;
        }
        self->writeNext();
      });
      return;
    }
  }

  Server::Impl& m_server;
  websocket::stream<beast::tcp_stream> m_ws;
  std::string m_peer;
  beast::flat_buffer m_readBuffer;
  std::string m_out;
  bool m_accepted = false;

  std::mutex m_mutex;
  bool m_catalogueDirty = true;
  std::uint32_t m_subscribed = 0;
  std::vector<Rect> m_pending;
  bool m_wholeImage = false;
  bool m_writing = false;
  bool m_closed = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& server, tcp::socket socket, std::string peer)
      : m_server(server), m_stream(std::move(socket)), m_peer(std::move(peer)) {}

  void start() { readRequest(); }

 private:
  void readRequest() {
    m_parser.emplace();
    m_parser->header_limit(16 * 1024);
    m_parser->body_limit(16 * 1024);
    m_stream.expires_after(m_server.options.clientTimeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) {
                         beast::error_code ignored;
                         self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                         return;
                       }
                       self->handle(self->m_parser->release());
                     });
  }

  void handle(http::request<http::string_body> request) {
    const Route route = parseTarget(std::string_view(request.target().data(), request.target().size()));
    if (m_server.tokenRequired) {
      std::optional<std::string> given = route.token;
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
      m_stream.expires_never();
      std::make_shared<WebSocketSession>(m_server, m_stream.release_socket(), m_peer)
          ->run(std::move(request));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return send(request, http::status::method_not_allowed, "text/plain; charset=utf-8", "GET only\n");
    }
    switch (route.kind) {
      case Route::Kind::Asset:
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
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::server, "wzdisplay");
    response->set(http::field::content_type, contentType);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    if (!disposition.empty()) response->set(http::field::content_disposition, disposition);
    if (status == http::status::unauthorized) response->set(http::field::www_authenticate, "Bearer");
    const std::size_t size = body.size();
    if (request.method() != http::verb::head) response->body() = std::move(body);
    response->content_length(size);
    response->keep_alive(request.keep_alive());
    m_stream.expires_after(std::chrono::seconds(300));
    http::async_write(m_stream, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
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
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
};

}  // namespace

void Server::Impl::acceptProtocol() {
  protocolAcceptor->async_accept(contextForConnection(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !protocolAcceptor->is_open()) return;
    if (!ec) {
      beast::error_code endpointError;
      const auto peer = socket.remote_endpoint(endpointError);
      const std::string peerText = endpointError ? std::string("?") : endpointText(peer);
      if (endpointError || !admitted(peer)) {
        log("protocol client " + peerText + " refused: not in an allowed network");
      } else if (clients.load() >= options.maxClients) {
        log("protocol client " + peerText + " refused: " + std::to_string(options.maxClients) +
            " clients already connected");
      } else {
        ++clients;
        log("protocol client " + peerText + " connected");
        std::make_shared<ProtocolSession>(*this, std::move(socket), peerText)->start();
      }
    }
    acceptProtocol();
  });
}

void Server::Impl::acceptHttp() {
  httpAcceptor->async_accept(contextForConnection(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !httpAcceptor->is_open()) return;
    if (!ec) {
      beast::error_code endpointError;
      const auto peer = socket.remote_endpoint(endpointError);
      const std::string peerText = endpointError ? std::string("?") : endpointText(peer);
      if (endpointError || !admitted(peer)) {
        log("HTTP client " + peerText + " refused: not in an allowed network");
      } else {
        std::make_shared<HttpSession>(*this, std::move(socket), peerText)->start();
      }
    }
    acceptHttp();
  });
}

Server::Server(ServerOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *m_impl;
  for (const auto& cidr : impl.options.allowNetworks) impl.networks.push_back(Network::parse(cidr));
  impl.protocolAddress = parseBindAddress(impl.options.bind, "--bind");
  impl.httpAddress = parseBindAddress(impl.options.httpBind, "--http-bind");
  for (const auto* address : {&impl.protocolAddress, &impl.httpAddress}) {
    if (!isPlainLoopback(*address) && impl.networks.empty()) {
      throw std::invalid_argument(
          "listening on " + address->to_string() +
          " reaches beyond loopback: name the networks allowed in with --allow-network CIDR");
    }
  }
  impl.tokenRequired = !isPlainLoopback(impl.httpAddress);
  if (impl.tokenRequired) impl.token = generateToken();
  if (!impl.options.allowOpen.empty()) {
    std::error_code ec;
    impl.openRoot = std::filesystem::canonical(impl.options.allowOpen, ec);
    if (ec || !std::filesystem::is_directory(impl.openRoot)) {
      throw std::invalid_argument("--allow-open \"" + impl.options.allowOpen + "\" is not a folder");
    }
  }
  if (impl.options.clientTimeout.count() <= 0)
    throw std::invalid_argument("--client-timeout must be positive");
  if (impl.options.limits.maxPacketBytes < 64) throw std::invalid_argument("--max-packet-bytes is too small");
}

Server::~Server() { stop(); }

void Server::start() {
  Impl& impl = *m_impl;
  if (!impl.contexts.empty()) return;
  unsigned count = impl.options.threads;
  if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < count; ++i) impl.contexts.push_back(std::make_unique<net::io_context>(1));
  for (unsigned i = 0; i < count; ++i) {
    impl.storers.push_back(std::make_unique<net::io_context>(1));
    impl.storerGuards.push_back(net::make_work_guard(*impl.storers.back()));
  }
  auto listen = [&](const net::ip::address& address, std::uint16_t port, const char* what) {
    auto acceptor = std::make_unique<tcp::acceptor>(*impl.contexts.front());
    const tcp::endpoint endpoint(address, port);
    beast::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      throw std::runtime_error(std::string("cannot listen for ") + what + " on " + endpointText(endpoint) +
                               ": " + ec.message());
    }
    return acceptor;
  };
  try {
    impl.protocolAcceptor = listen(impl.protocolAddress, impl.options.port, "the display protocol");
    impl.httpAcceptor = listen(impl.httpAddress, impl.options.httpPort, "the viewer");
  } catch (...) {
    impl.protocolAcceptor.reset();
    impl.httpAcceptor.reset();
    impl.contexts.clear();
    impl.storerGuards.clear();
    impl.storers.clear();
    throw;
  }
  impl.protocolPort = impl.protocolAcceptor->local_endpoint().port();
  impl.httpPort = impl.httpAcceptor->local_endpoint().port();
  impl.acceptProtocol();
  impl.acceptHttp();
  for (auto& context : impl.contexts) {
    impl.threads.emplace_back([io = context.get()] {
      auto guard = net::make_work_guard(*io);
      io->run();
    });
  }
  for (auto& storer : impl.storers) impl.storerThreads.emplace_back([io = storer.get()] { io->run(); });
}

void Server::stop() {
  Impl& impl = *m_impl;
  if (impl.contexts.empty()) return;
  for (auto& context : impl.contexts) context->stop();
  for (auto& thread : impl.threads) thread.join();
  impl.threads.clear();
  // What was read is still stored; then no job holds a session any more.
  impl.storerGuards.clear();
  for (auto& thread : impl.storerThreads) thread.join();
  impl.storerThreads.clear();
  beast::error_code ignored;
  if (impl.protocolAcceptor) impl.protocolAcceptor->close(ignored);
  if (impl.httpAcceptor) impl.httpAcceptor->close(ignored);
  impl.protocolAcceptor.reset();
  impl.httpAcceptor.reset();
  // Destroying the contexts destroys every session still waiting in them, closing its socket.
  impl.contexts.clear();
  impl.storers.clear();
}

std::uint16_t Server::protocolPort() const { return m_impl->protocolPort; }
std::uint16_t Server::httpPort() const { return m_impl->httpPort; }
bool Server::tokenRequired() const { return m_impl->tokenRequired; }
const std::string& Server::token() const { return m_impl->token; }
Catalogue& Server::catalogue() { return m_impl->catalogue; }

}  // namespace wzdisplay
