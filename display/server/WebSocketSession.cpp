#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "ServerState.h"
#include "Sessions.h"
#include "ViewerWire.h"

namespace wzdisplay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace Protocol = WZCoreImage::DisplayProtocol;

namespace {

// One viewer on /ws: catalogue messages and frames of the subscribed image.
class WebSocketSession : public CatalogueObserver, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(Server::Impl& server, tcp::socket socket, std::string peer)
      : m_server(server), m_ws(std::move(socket)), m_peer(std::move(peer)) {
    ++m_server.viewers;  // checked against the limit at the upgrade
  }

  ~WebSocketSession() override {
    --m_server.viewers;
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

}  // namespace

void startWebSocketSession(Server::Impl& server, tcp::socket socket, std::string peer,
                           http::request<http::string_body> upgrade) {
  std::make_shared<WebSocketSession>(server, std::move(socket), std::move(peer))->run(std::move(upgrade));
}

}  // namespace wzdisplay
