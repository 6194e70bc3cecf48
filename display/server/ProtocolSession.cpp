#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ServerState.h"
#include "Sessions.h"

namespace wzdisplay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace Protocol = WZCoreImage::DisplayProtocol;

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

}  // namespace

void startProtocolSession(Server::Impl& server, tcp::socket socket, std::string peer) {
  std::make_shared<ProtocolSession>(server, std::move(socket), std::move(peer))->start();
}

}  // namespace wzdisplay
