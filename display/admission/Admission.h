// Every limit of the server in one place: a ticket is taken whole, or refused
// with why, under one lock, and gives its place back when it goes. Nothing is
// checked in one place and counted in another.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wzdisplay {

struct AdmissionLimits {
  std::size_t protocolClients = 256;           // --max-clients
  std::size_t protocolClientsPerAddress = 64;  // --max-clients-per-address
  // A protocol client between packets for this long may be dropped to make room for a new one.
  std::chrono::milliseconds idleBeforeEviction{1000};
  std::size_t httpConnections = 512;            // --max-http-connections
  std::size_t httpConnectionsPerAddress = 128;  // --max-http-connections-per-address
  std::size_t viewers = 16;
  std::size_t pixelReads = 16;             // /pixels responses being sent at once
  std::size_t exports = 2;                 // exports being encoded at once
  std::uint64_t exportBytes = 1ull << 30;  // the files of exports under way
  std::uint64_t uploadBytes = 1ull << 30;  // all uploads being received at once
};

// Steady-clock milliseconds, what idleness is measured in.
std::int64_t steadyMilliseconds();

class Admission;

// A place under one limit. Empty (false) when refused; refusal() says why.
// Moving it moves the place; destroying it gives the place back.
class Ticket {
 public:
  Ticket() = default;
  Ticket(Ticket&& other) noexcept;
  Ticket& operator=(Ticket&& other) noexcept;
  ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  explicit operator bool() const { return m_state != nullptr; }
  const std::string& refusal() const { return m_refusal; }
  // Gives the place back now rather than when it goes.
  void giveBack() noexcept;

 protected:
  friend class Admission;
  struct State;
  struct ClientEntry;
  enum class Kind { httpConnection, viewer, pixelRead, exportFile, upload, protocolClient };

  Ticket(std::shared_ptr<State> state, Kind kind);
  static Ticket refused(std::string why);

  std::shared_ptr<State> m_state;  // null: refused, or given back
  Kind m_kind = Kind::viewer;
  boost::asio::ip::address m_address;     // an HTTP connection's
  std::uint64_t m_bytes = 0;              // an export's or an upload's
  bool m_encoding = false;                // an export still being encoded
  std::shared_ptr<ClientEntry> m_client;  // a protocol client's
  std::string m_refusal;
};

// An export holds a place among those encoded at once until its encode ends,
// and its bytes until its file is sent.
class ExportTicket : public Ticket {
 public:
  ExportTicket() = default;
  explicit ExportTicket(Ticket&& ticket) : Ticket(std::move(ticket)) {}
  void encodeDone();
  // What the file being sent still takes; never more than admitted.
  void keepBytes(std::uint64_t bytes);
};

// An upload reserves what it holds (its Content-Length, or a chunked body as
// it grows) before it holds it.
class UploadTicket : public Ticket {
 public:
  UploadTicket() = default;
  explicit UploadTicket(Ticket&& ticket) : Ticket(std::move(ticket)) {}
  // Holds at least bytes. False, with refusal() saying why, when that would pass the budget.
  bool grow(std::uint64_t bytes);
  std::uint64_t held() const { return m_bytes; }
};

// A connected protocol client. Idle between packets, it may be evicted to
// make room for a new client once it has been idle long enough.
class ProtocolTicket : public Ticket {
 public:
  ProtocolTicket() = default;
  explicit ProtocolTicket(Ticket&& ticket) : Ticket(std::move(ticket)) {}
  void busy();  // inside a packet: never evicted
  void idle();  // between packets, from now
  // How the client is dropped when evicted, given why; called on the thread
  // that admits the newcomer (at once, here, when already evicted).
  void onEvict(std::function<void(const std::string&)> evict);
};

class Admission {
 public:
  using Clock = std::function<std::int64_t()>;  // steady milliseconds
  explicit Admission(AdmissionLimits limits, Clock now = steadyMilliseconds);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Evicts the client idle longest (of those from the address, when it has
  // its most) when a limit is reached, or refuses when none is idle long enough.
  ProtocolTicket protocolClient(const boost::asio::ip::address& address);
  Ticket httpConnection(const boost::asio::ip::address& address);
  Ticket viewer();
  Ticket pixelRead();
  ExportTicket exportFile(std::uint64_t bytes);
  // Holds nothing yet: see UploadTicket::grow.
  UploadTicket upload();

  const AdmissionLimits& limits() const { return m_limits; }
  // What is held now.
  std::size_t protocolClients() const;  // without a lock: read for every packet
  std::size_t httpConnections() const;
  std::size_t viewers() const;
  std::size_t pixelReads() const;
  std::size_t exportsEncoding() const;
  std::uint64_t exportBytes() const;
  std::uint64_t uploadBytes() const;

 private:
  const AdmissionLimits m_limits;
  std::shared_ptr<Ticket::State> m_state;
};

}  // namespace wzdisplay
