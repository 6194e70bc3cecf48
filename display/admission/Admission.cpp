/*
 * Keeps the counts of what clients hold of the server in one shared State, and hands out tickets
 * whose release lowers them again. Admission compares a count with its limit and raises it under
 * the State's mutex. Exports then shrink their share through encodeDone and keepBytes, uploads
 * start from nothing and reserve through grow, and protocol clients mark themselves busy or idle
 * so that a long idle one can make way for a newcomer. The mutex is not recursive, so a ticket
 * that holds a place must not be released by code that has it locked.
 */
#include "Admission.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace wzdisplay {

namespace ip = boost::asio::ip;

// The steady clock does not jump when the system time is set, so differences between two readings
// are true idle times.
std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Shared by the ticket and the list in State, so an evicted client's ticket can still read its
// entry after the list has dropped it.
struct Ticket::ClientEntry {
  ip::address address;
  // Since it last finished a packet (or connected); -1 inside a packet. Written by its
  // session, read by admission, so atomic rather than under the lock.
  std::atomic<std::int64_t> idleSince{0};
  // Under the state's lock:
  std::function<void(const std::string&)> evict;
  // Set once, on eviction, and not cleared. It lets onEvict tell that the eviction came before
  // there was a callback to run.
  bool evicted = false;
  std::string evictedWhy;
};

// Everything held, under one lock. Tickets keep it alive, so one that
// outlives the service still gives back safely.
struct Ticket::State {
  State(const AdmissionLimits& limits_, Admission::Clock now_) : limits(limits_), now(std::move(now_)) {}

  // A copy of the limits, so that UploadTicket::grow can still check its budget when the Admission
  // is gone.
  const AdmissionLimits limits;
  // Called with the mutex held in protocolClient and without it in ProtocolTicket::idle, so it
  // must bear calls from several threads and must not call back into Admission.
  const Admission::Clock now;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<ClientEntry>> clients;  // oldest first
  // Follows clients.size() and is updated under the lock at each change of the list, so that
  // protocolClients() can read it without locking.
  std::atomic<std::size_t> clientCount{0};
  std::size_t http = 0;
  // Holds only addresses with an open connection: giveBack erases an entry when it reaches 0, so
  // the map does not grow with every address ever seen.
  std::map<ip::address, std::size_t> httpFrom;
  std::size_t viewers = 0;
  std::size_t pixelReads = 0;
  std::size_t exportsEncoding = 0;
  std::uint64_t exportBytes = 0;
  std::uint64_t uploadBytes = 0;
};

Ticket::Ticket(std::shared_ptr<State> state, Kind kind) : m_state(std::move(state)), m_kind(kind) {}

// The ticket has no state, so it tests false and its release touches no count.
Ticket Ticket::refused(std::string why) {
  Ticket ticket;
  ticket.m_refusal = std::move(why);
  return ticket;
}

// Moving m_state out leaves the source empty, so its destructor gives nothing back and the place
// is counted once.
Ticket::Ticket(Ticket&& other) noexcept
    : m_state(std::move(other.m_state)),
      m_kind(other.m_kind),
      m_address(other.m_address),
      m_bytes(std::exchange(other.m_bytes, 0)),
      m_encoding(std::exchange(other.m_encoding, false)),
      m_client(std::move(other.m_client)),
      m_refusal(std::move(other.m_refusal)) {}

Ticket& Ticket::operator=(Ticket&& other) noexcept {
  // Without this check a self-move would give back the ticket's own place.
  if (this == &other) return *this;
  // The place held so far must go first: once m_state is overwritten, nothing could lower its
  // count.
  giveBack();
  m_state = std::move(other.m_state);
  m_kind = other.m_kind;
  m_address = other.m_address;
  m_bytes = std::exchange(other.m_bytes, 0);
  m_encoding = std::exchange(other.m_encoding, false);
  m_client = std::move(other.m_client);
  m_refusal = std::move(other.m_refusal);
  return *this;
}

Ticket::~Ticket() { giveBack(); }

void Ticket::giveBack() noexcept {
  if (!m_state) return;
  // Emptying m_state makes a second call do nothing. The local pointer is declared before the lock
  // and so destroyed after it, which keeps the mutex alive until it is unlocked even when this was
  // the last owner.
  const std::shared_ptr<State> state = std::move(m_state);
  std::lock_guard<std::mutex> lock(state->mutex);
  switch (m_kind) {
    case Kind::httpConnection: {
      --state->http;
      const auto it = state->httpFrom.find(m_address);
      if (it != state->httpFrom.end() && --it->second == 0) state->httpFrom.erase(it);
      break;
    }
    case Kind::viewer:
      --state->viewers;
      break;
    case Kind::pixelRead:
      --state->pixelReads;
      break;
    case Kind::exportFile:
      // After encodeDone the flag is false, so the encoding place is not given back twice.
      if (m_encoding) --state->exportsEncoding;
      // Only what is still held: an export admitted with 1000 bytes that called keepBytes(400)
      // returned 600 then and returns 400 here.
      state->exportBytes -= m_bytes;
      break;
    case Kind::upload:
      state->uploadBytes -= m_bytes;
      break;
    case Kind::protocolClient: {
      // An evicted client's entry is gone already.
      auto& clients = state->clients;
      const auto it = std::find(clients.begin(), clients.end(), m_client);
      if (it != clients.end()) clients.erase(it);
      state->clientCount = clients.size();
      // Drops whatever the callback captured, so that the entry does not keep it alive.
      m_client->evict = nullptr;
      break;
    }
  }
  m_bytes = 0;
  m_encoding = false;
}

// Frees the encoding place for the next export while the bytes stay reserved. Further calls change
// nothing.
void ExportTicket::encodeDone() {
  if (!m_state) return;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!m_encoding) return;
  m_encoding = false;
  --m_state->exportsEncoding;
}

void ExportTicket::keepBytes(std::uint64_t bytes) {
  if (!m_state) return;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // The reservation can only shrink. After keepBytes(400), a keepBytes(700) is ignored, since
  // those bytes may have gone to another export.
  if (bytes >= m_bytes) return;
  m_state->exportBytes -= m_bytes - bytes;
  m_bytes = bytes;
}

// bytes is the total wanted, not the increase: grow(100) and then grow(250) adds 150. When it
// refuses, the ticket keeps what it already held and still tests true, so callers must look at the
// result.
bool UploadTicket::grow(std::uint64_t bytes) {
  if (!m_state) return false;
  if (bytes <= m_bytes) return true;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  const std::uint64_t more = bytes - m_bytes;
  const std::uint64_t limit = m_state->limits.uploadBytes;
  // uploadBytes never passes the limit, so the subtraction cannot wrap, whereas adding a huge
  // requested size to the count could.
  if (more > limit - m_state->uploadBytes) {
    m_refusal = "uploads under way take " + std::to_string(m_state->uploadBytes) + " of the " +
                std::to_string(limit) + " bytes they may hold at once; try again shortly";
    return false;
  }
  m_state->uploadBytes += more;
  m_bytes = bytes;
  return true;
}

void ProtocolTicket::busy() {
  // A negative time makes the search for a victim in protocolClient skip this client.
  if (m_client) m_client->idleSince = -1;
}

void ProtocolTicket::idle() {
  if (m_client && m_state) m_client->idleSince = m_state->now();
}

// A client is listed before its session can register a callback, so it may be evicted in between.
// The flag and the callback are handled under the same lock, so the eviction either finds the
// callback or is noticed here.
void ProtocolTicket::onEvict(std::function<void(const std::string&)> evict) {
  if (!m_state) return;
  std::string why;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_client->evicted) {
      m_client->evict = std::move(evict);
      return;
    }
    why = m_client->evictedWhy;
  }
  // Run after the lock is released, because dropping the client may release its ticket, which
  // takes the same lock.
  evict(why);
}

Admission::Admission(AdmissionLimits limits, Clock now)
    : m_limits(limits), m_state(std::make_shared<Ticket::State>(limits, std::move(now))) {}

Admission::~Admission() = default;

// Chooses a victim if a limit is reached, swaps it for the newcomer under the lock, and tells the
// victim only after unlocking. A refusal returns before the list of clients has changed.
ProtocolTicket Admission::protocolClient(const ip::address& address) {
  auto entry = std::make_shared<Ticket::ClientEntry>();
  entry->address = address;
  std::shared_ptr<Ticket::ClientEntry> evicted;
  std::function<void(const std::string&)> evict;
  // Declared outside the locked block, so that if something throws in there the ticket is released
  // after the mutex is unlocked.
  ProtocolTicket ticket;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto& clients = m_state->clients;
    // Room first, so that running out of memory changes nothing and no iterator below moves.
    clients.reserve(clients.size() + 1);
    const std::int64_t now = m_state->now();
    // With now at 5000 and a wait of 1000 this is 4000: a client idle since 3500 or 4000 may go,
    // one idle since 4500 may not.
    const std::int64_t idleLongEnough = now - m_limits.idleBeforeEviction.count();
    // The client idle longest, of those idle long enough (and from the address, if given).
    const auto oldestIdle = [&](const ip::address* from) {
      auto best = clients.end();
      std::int64_t bestSince = 0;
      for (auto it = clients.begin(); it != clients.end(); ++it) {
        const std::int64_t since = (*it)->idleSince.load();
        if (since < 0 || since > idleLongEnough || (from && (*it)->address != *from)) continue;
        // Strictly less, so of two clients idle since the same moment the one connected earlier is
        // chosen.
        if (best == clients.end() || since < bestSince) {
          best = it;
          bestSince = since;
        }
      }
      return best;
    };
    const auto fromAddress = static_cast<std::size_t>(std::count_if(
        clients.begin(), clients.end(), [&](const auto& other) { return other->address == address; }));
    std::string why;
    auto victim = clients.end();
    // Checked before the total: an address at its own limit can only push out its own clients. The
    // swap leaves the total as it was, so the total needs no check in this case.
    if (fromAddress >= m_limits.protocolClientsPerAddress) {
      victim = oldestIdle(&address);
      if (victim == clients.end()) {
        return ProtocolTicket(Ticket::refused(
            "the server is full: " + std::to_string(m_limits.protocolClientsPerAddress) + " clients from " +
            address.to_string() + " already connected (--max-clients-per-address)"));
      }
      why = "idle while " + address.to_string() + " had its most clients";
    } else if (clients.size() >= m_limits.protocolClients) {
      victim = oldestIdle(nullptr);
      if (victim == clients.end()) {
        return ProtocolTicket(
            Ticket::refused("the server is full: " + std::to_string(m_limits.protocolClients) +
                            " clients already connected (--max-clients)"));
      }
      why = "idle while the server was full";
    }
    // The assignment releases the old value of ticket, which is empty and so does not try to lock
    // the mutex again.
    ticket = ProtocolTicket(Ticket(m_state, Ticket::Kind::protocolClient));
    ticket.m_client = entry;
    if (victim != clients.end()) {
      evicted = *victim;
      clients.erase(victim);
      evicted->evicted = true;
      evicted->evictedWhy = "evicted: " + why;
      evict = std::move(evicted->evict);
      evicted->evict = nullptr;
    }
    entry->idleSince = now;
    clients.push_back(entry);
    m_state->clientCount = clients.size();
  }
  // Called without the lock, since the callback may release the evicted ticket. evictedWhy is no
  // longer written once evicted is set, so it can be read here.
  if (evict) evict(evicted->evictedWhy);
  return ticket;
}

Ticket Admission::httpConnection(const ip::address& address) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Looked up with find, because operator[] would leave a zero entry behind for a refused address.
  const auto it = m_state->httpFrom.find(address);
  const std::size_t fromAddress = it == m_state->httpFrom.end() ? 0 : it->second;
  if (fromAddress >= m_limits.httpConnectionsPerAddress) {
    return Ticket::refused("the server is full: " + std::to_string(m_limits.httpConnectionsPerAddress) +
                           " HTTP connections from " + address.to_string() +
                           " already open (--max-http-connections-per-address)");
  }
  if (m_state->http >= m_limits.httpConnections) {
    return Ticket::refused("the server is full: " + std::to_string(m_limits.httpConnections) +
                           " HTTP connections already open (--max-http-connections)");
  }
  Ticket ticket(m_state, Ticket::Kind::httpConnection);
  ticket.m_address = address;
  ++m_state->httpFrom[address];
  ++m_state->http;
  return ticket;
}

Ticket Admission::viewer() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Check and increment share one lock, so two callers cannot both take the last place.
  if (m_state->viewers >= m_limits.viewers) {
    return Ticket::refused(std::to_string(m_limits.viewers) +
                           " viewers are connected, the most the server takes at once");
  }
  ++m_state->viewers;
  return Ticket(m_state, Ticket::Kind::viewer);
}

Ticket Admission::pixelRead() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->pixelReads >= m_limits.pixelReads) {
    return Ticket::refused(std::to_string(m_limits.pixelReads) +
                           " pixel reads are under way, the most at once; try again shortly");
  }
  ++m_state->pixelReads;
  return Ticket(m_state, Ticket::Kind::pixelRead);
}

ExportTicket Admission::exportFile(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  const std::uint64_t budget = m_limits.exportBytes;
  if (m_state->exportsEncoding >= m_limits.exports) {
    return ExportTicket(Ticket::refused(std::to_string(m_state->exportsEncoding) +
                                        " exports are being encoded, the most at once; try again shortly"));
  }
  // An export larger than the whole budget could never fit, so its refusal does not suggest trying
  // again.
  if (bytes > budget) {
    return ExportTicket(Ticket::refused("the export needs " + std::to_string(bytes) +
                                        " bytes, more than the export budget of " + std::to_string(budget) +
                                        " bytes"));
  }
  // With 700 of 1000 bytes held, a request for 300 just fits and one for 301 is refused.
  if (m_state->exportBytes + bytes > budget) {
    return ExportTicket(Ticket::refused("exports under way hold " + std::to_string(m_state->exportBytes) +
                                        " of the export budget of " + std::to_string(budget) +
                                        " bytes; try again shortly"));
  }
  ExportTicket ticket(Ticket(m_state, Ticket::Kind::exportFile));
  ticket.m_bytes = bytes;
  ticket.m_encoding = true;
  ++m_state->exportsEncoding;
  m_state->exportBytes += bytes;
  return ticket;
}

// Needs no lock, as it raises no count: the ticket holds 0 bytes until grow reserves some.
UploadTicket Admission::upload() { return UploadTicket(Ticket(m_state, Ticket::Kind::upload)); }

std::size_t Admission::protocolClients() const { return m_state->clientCount.load(); }

std::size_t Admission::httpConnections() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->http;
}

std::size_t Admission::viewers() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->viewers;
}

std::size_t Admission::pixelReads() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->pixelReads;
}

std::size_t Admission::exportsEncoding() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->exportsEncoding;
}

std::uint64_t Admission::exportBytes() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->exportBytes;
}

std::uint64_t Admission::uploadBytes() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->uploadBytes;
}

}  // namespace wzdisplay
