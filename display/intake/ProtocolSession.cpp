#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "PacketPace.h"
#include "ProtocolSession.h"
#include "Snapshots.h"

namespace wzdisplay {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
namespace Protocol = WZCoreImage::DisplayProtocol;
using Clock = std::chrono::steady_clock;

namespace {

std::string exceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return "out of memory (std::bad_alloc)";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

// One protocol client, on one storer thread: it reads and checks packets, and
// applies them to the catalogue in order, each read's packets in a job of their
// own after that read, while the next read's bytes arrive in the socket. The
// packets are stored while they are still in this core's cache and no thread
// has to be woken for them: storing them on another thread than the one that
// read them made the link slower (BM_DisplayStream).
//
// Memory is counted before it is spent: every byte read and not yet stored
// counts against the client's share of the server's read budget, the packet
// still being read included, and reading pauses at the share. The bytes of a
// packet larger than the share move, a chunk at a time as they arrive, to a
// grant from the server's budget for large packets (PacketGrants); a client
// that cannot have more waits at its share. What a header declares holds
// nothing.
//
// A client may be silent between packets for as long as it likes (a renderer
// connects before it has parsed its scene); inside a packet it must keep up
// --min-packet-rate over every --client-timeout (PacketPace), or it is dropped
// and its grant given back.
class ProtocolSession : public std::enable_shared_from_this<ProtocolSession> {
 public:
  ProtocolSession(const ProtocolIntake& intake, tcp::socket socket, std::string peer, ProtocolTicket ticket)
      : m_intake(intake),
        m_stream(std::move(socket)),
        m_peer(std::move(peer)),
        m_ticket(std::move(ticket)),
        m_packets(intake.limits),
        m_retry(m_stream.get_executor()),
        m_pace(intake.clientTimeout, intake.minPacketRate) {}

  ~ProtocolSession() {
    if (m_grantTicket) m_intake.grants.release(m_grantTicket);
    // What this client drew is all it will: a render of a region ends there, its progress
    // with it (the protocol has no way to say which pixels a render will draw).
    for (const auto& drawn : m_drawn) {
      if (const ImagePtr image = drawn.second.lock()) m_intake.catalogue.endPass(*image);
    }
    m_intake.log("protocol client " + m_peer + " disconnected" + (m_reason.empty() ? "" : ": " + m_reason));
  }

  void start() {
    std::weak_ptr<ProtocolSession> weak = shared_from_this();
    auto executor = m_stream.get_executor();
    m_ticket.onEvict([weak, executor](const std::string& reason) {
      net::post(executor, [weak, reason] {
        if (auto self = weak.lock()) self->drop(reason);
      });
    });
    read();
  }

 private:
  // Bytes read but not yet stored, for all clients together: each may have its
  // share, and never less than 2 MiB, before its reading pauses. A fixed amount
  // for every client let many fast clients on a busy machine fill the server's
  // memory with nearly all they sent, far past the catalogue's limit.
  static constexpr std::size_t outstandingBudget = 64u << 20;
  std::size_t outstandingLimit() const {
    const std::size_t clients = std::max<std::size_t>(m_intake.admission.protocolClients(), 1);
    return std::max<std::size_t>(outstandingBudget / clients, 2u << 20);
  }

  // Packets read and checked, with the bytes they point into.
  struct Batch {
    std::vector<Protocol::PacketStream::Whole> blocks;
    std::vector<Protocol::Packet> packets;
    std::size_t counted = 0;        // against the share
    std::uint64_t grantTicket = 0;  // of the large packet it holds, see PacketGrants
  };

  // A large packet's bytes on the share move to its grant once there are this many.
  static constexpr std::size_t grantStep = Protocol::PacketStream::chunkBytes;

  void read() {
    if (m_dropped) return;
    try {
      readSome();
    } catch (...) {
      drop("reading failed: " + exceptionText(std::current_exception()));
    }
  }

  void readSome() {
    const Clock::time_point now = Clock::now();
    // Waiting for memory or for storing is the server's time, not the packet's.
    m_pace.resume(now);
    const std::size_t pending = m_packets.partialBytes();
    const std::uint32_t length = m_packets.partialLength();
    const std::size_t limit = outstandingLimit();
    std::size_t most = static_cast<std::size_t>(-1);
    if (length && (m_grantTicket || length > limit)) {
      // A large packet: read within the share, what is on it moved to the packet's grant.
      const std::size_t ungranted = pending - m_granted;
      std::size_t room = m_outstanding < limit ? limit - m_outstanding : 0;
      if (ungranted > 0 && (ungranted >= grantStep || room == 0 || pending == length)) {
        if (m_intake.grants.take(m_grantTicket, ungranted)) {
          m_granted += ungranted;
          m_outstanding -= ungranted;
          room = m_outstanding < limit ? limit - m_outstanding : 0;
        }
      }
      if (room == 0) {
        // Others' large packets hold the budget: wait for them, not against this client's pace.
        m_pace.pause(now);
        m_stream.expires_never();
        m_retry.expires_after(std::chrono::milliseconds(20));
        m_retry.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->read();
        });
        return;
      }
      most = room;
    } else if (m_handedOn > 0) {
      // With nothing handed on, a packet within the share is read whole.
      most = m_outstanding < limit ? limit - m_outstanding : 0;
      if (most == 0) {
        // Resumed once enough is stored.
        m_paused = true;
        m_pace.pause(now);
        m_stream.expires_never();
        return;
      }
    }
    // Spare chunks are a quarter of the share at most, so that all clients' together stay
    // within a quarter of the budget beside what they have read.
    m_packets.keepSpares(limit / 4);
    const Protocol::PacketStream::Space space = m_packets.space(most);
    if (pending > 0) {
      m_stream.expires_at(m_pace.deadline());
    } else {
      // Silence is allowed between packets, and before the first.
      m_stream.expires_never();
    }
    m_stream.async_read_some(net::buffer(space.data, space.size),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                               if (ec) return self->end(ec);
                               bool more = false;
                               try {
                                 more = self->handleRead(n);
                               } catch (...) {
                                 self->drop("reading failed: " + exceptionText(std::current_exception()));
                               }
                               if (more) self->read();
                             });
  }

  // False when the client was dropped or reading waits for storing.
  bool handleRead(std::size_t n) {
    const Clock::time_point now = Clock::now();
    if (!m_pace.running()) {
      m_pace.start(now);
      m_ticket.busy();
    }
    m_pace.arrived(n, now);
    m_outstanding += n;
    std::string fault;
    if (!m_packets.received(n, fault)) {
      // The whole packets before the broken one are still stored.
      handOn(takeWhole());
      drop("bad packet: " + fault);
      return false;
    }
    return handOn(takeWhole());
  }

  // The packets read whole, checked; those that fail their check are skipped.
  Batch takeWhole() {
    std::string reason;
    std::vector<Protocol::PacketStream::Whole> whole = m_packets.take();
    Batch batch;
    if (whole.empty()) return batch;
    for (auto& w : whole) {
      // A large packet is read alone: reads stop at the end of a packet of known length.
      // Its bytes are on its grant, but for the last few on the share.
      batch.counted += w.size - m_granted;
      if (m_grantTicket) batch.grantTicket = std::exchange(m_grantTicket, 0);
      m_granted = 0;
      Protocol::Packet packet;
      if (!Protocol::decodePacket(w.bytes, w.size, m_intake.limits, packet, reason)) {
        // The packet's length keeps the stream in step: skip it, keep the client.
        warnSkipped(packetName(w), reason);
        continue;
      }
      batch.packets.push_back(std::move(packet));
      batch.blocks.push_back(std::move(w));
    }
    if (m_packets.partialBytes() == 0) {
      m_pace.stop();
      m_ticket.idle();
    }
    for (auto& w : whole) {
      if (w.block) m_packets.recycle(std::move(w.block));
    }
    return batch;
  }

  static std::string packetName(const Protocol::PacketStream::Whole& whole) {
    return Protocol::packetTypeName(static_cast<Protocol::PacketType>(whole.bytes[4]));
  }

  void warnSkipped(const std::string& packet, const std::string& reason) {
    m_intake.log("protocol client " + m_peer + ": skipped " + packet + ": " + reason);
  }

  bool handOn(Batch batch) {
    if (batch.counted == 0 && batch.grantTicket == 0) return true;
    m_handedOn += batch.counted;
    const bool pause = m_handedOn > 0 && m_outstanding > outstandingLimit();
    m_paused = pause;
    if (pause) {
      m_pace.pause(Clock::now());
      m_stream.expires_never();
    }
    net::post(m_stream.get_executor(), [self = shared_from_this(), batch = std::move(batch)]() mutable {
      self->apply(batch.packets);
      batch.packets.clear();
      for (auto& w : batch.blocks) self->m_packets.recycle(std::move(w.block));
      if (batch.grantTicket) self->m_intake.grants.release(batch.grantTicket);
      self->m_outstanding -= batch.counted;
      self->m_handedOn -= batch.counted;
      if (self->m_paused && (self->m_handedOn == 0 || self->m_outstanding <= self->outstandingLimit() / 2)) {
        self->m_paused = false;
        net::post(self->m_stream.get_executor(), [self] { self->read(); });
      }
    });
    return !pause;
  }

  // In a storing job: stores the packets. One that cannot be stored is skipped
  // with a warning; a failure of the server itself (memory) drops this client
  // and no other.
  void apply(const std::vector<Protocol::Packet>& packets) {
    for (const auto& packet : packets) {
      if (m_applyFailed) return;
      try {
        if (m_intake.beforeStoring) m_intake.beforeStoring(packet);
        std::string reason;
        if (!applyOne(packet, reason)) warnSkipped(Protocol::packetTypeName(packet.type), reason);
      } catch (...) {
        m_applyFailed = true;
        const std::string reason = std::string("storing ") + Protocol::packetTypeName(packet.type) +
                                   " failed: " + exceptionText(std::current_exception());
        net::post(m_stream.get_executor(), [self = shared_from_this(), reason] { self->drop(reason); });
        return;
      }
    }
  }

  // --keep-previous: what a replace or a redraw's first bucket is about to
  // overwrite becomes a snapshot; one that does not fit is logged, the packet still stored.
  void keepPrevious(const Protocol::Packet& packet) {
    if (!m_intake.keepPrevious) return;
    std::string why;
    const bool kept =
        packet.type == Protocol::PacketType::CreateImage
            ? keepBeforeReplace(m_intake.catalogue, packet.name,
                                imageCost(static_cast<std::uint64_t>(std::max(packet.width, 0)),
                                          static_cast<std::uint64_t>(std::max(packet.height, 0)), packet.name,
                                          packet.channels),
                                why)
            : keepBeforeRedraw(m_intake.catalogue, packet.name, why);
    if (!kept) m_intake.log("protocol client " + m_peer + ": kept no previous image: " + why);
  }

  // An image this client draws into, by name, held weakly; a few at most, as a renderer
  // draws a few. One made again under its name replaces the one before.
  void remember(const std::string& name, const ImagePtr& image) {
    for (auto& [drawnName, drawn] : m_drawn) {
      if (drawnName == name) {
        drawn = image;
        return;
      }
    }
    if (m_drawn.size() < maxDrawnImages) m_drawn.emplace_back(name, image);
  }
  bool remembers(const std::string& name) const {
    return std::any_of(m_drawn.begin(), m_drawn.end(),
                       [&](const auto& drawn) { return drawn.first == name; });
  }

  bool applyOne(const Protocol::Packet& packet, std::string& reason) {
    switch (packet.type) {
      case Protocol::PacketType::CreateImage: {
        keepPrevious(packet);
        const ImagePtr image =
            m_intake.catalogue.create(packet.name, packet.width, packet.height, packet.channels, reason);
        if (image) remember(packet.name, image);
        return image != nullptr;
      }
      case Protocol::PacketType::UpdateImage:
      case Protocol::PacketType::UpdateImageV2:
      case Protocol::PacketType::UpdateImageV3:
        keepPrevious(packet);
        if (!remembers(packet.name)) {
          if (const ImagePtr image = m_intake.catalogue.find(packet.name)) remember(packet.name, image);
        }
        return m_intake.catalogue.update(packet, reason);
      case Protocol::PacketType::CloseImage:
        m_intake.catalogue.remove(packet.name);
        return true;
      case Protocol::PacketType::OpenImage:
      case Protocol::PacketType::OpenImageV2:
      case Protocol::PacketType::ReloadImage:
        return m_intake.openImage(packet, reason);
      case Protocol::PacketType::VectorGraphics:
        return true;  // overlays are not shown
    }
    return true;
  }

  void end(beast::error_code ec) {
    if (ec == beast::error::timeout) {
      // Only a client inside a packet has a deadline.
      m_reason = "timed out inside a packet: under " + std::to_string(m_pace.bytesPerWindow()) +
                 " bytes in " + std::to_string(m_pace.window().count()) + " ms (--min-packet-rate)";
    } else if (ec != net::error::eof && ec != net::error::operation_aborted) {
      if (m_reason.empty()) m_reason = ec.message();
    }
    m_retry.cancel();
  }

  void drop(const std::string& reason) {
    if (m_dropped) return;
    m_dropped = true;
    m_reason = reason;
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
    m_retry.cancel();
  }

  const ProtocolIntake& m_intake;
  beast::tcp_stream m_stream;
  std::string m_peer;
  std::string m_reason;
  ProtocolTicket m_ticket;  // its place among the protocol clients
  bool m_dropped = false;
  bool m_applyFailed = false;
  // The images this client created or drew into, whose passes end when it goes.
  static constexpr std::size_t maxDrawnImages = 64;
  std::vector<std::pair<std::string, std::weak_ptr<Image>>> m_drawn;

  Protocol::PacketStream m_packets;
  net::steady_timer m_retry;
  PacketPace m_pace;
  std::uint64_t m_grantTicket = 0;  // the large packet being read has a grant
  std::uint64_t m_granted = 0;      // of its bytes, those on the grant

  // All on the socket's thread, as the reads and the jobs that store them are.
  std::size_t m_outstanding = 0;  // bytes read and not yet stored, but those on grants
  std::size_t m_handedOn = 0;     // of them, in packets handed to storing jobs
  bool m_paused = false;
};

}  // namespace

void startProtocolSession(const ProtocolIntake& intake, tcp::socket socket, std::string peer,
                          ProtocolTicket ticket) {
  std::make_shared<ProtocolSession>(intake, std::move(socket), std::move(peer), std::move(ticket))->start();
}

}  // namespace wzdisplay
