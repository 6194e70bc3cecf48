// Memory for packets larger than a client's share of the read budget, granted
// as their bytes arrive, never for what a header only declares: the bytes of
// all such packets read and not yet stored stay within the budget, but the
// packet that holds the most may always take more, so that one of the packets
// under way always finishes and gives its grant back (the server's memory for
// them is then the budget plus one packet at most).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace wzdisplay {

class PacketGrants {
 public:
  explicit PacketGrants(std::uint64_t budget) : m_budget(budget) {}

  // `bytes` more for the packet of `ticket` (0 for a packet that has none yet; it is then
  // given one). False, with nothing granted, when the budget is taken by others.
  bool take(std::uint64_t& ticket, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto mine = ticket ? m_held.find(ticket) : m_held.end();
    const std::uint64_t held = mine == m_held.end() ? 0 : mine->second;
    if (m_granted + bytes > m_budget && !holdsMost(held, ticket)) return false;
    if (!ticket) ticket = m_next++;
    m_held[ticket] = held + bytes;
    m_granted += bytes;
    return true;
  }
  // All of the packet's grant, once it is stored or its client is gone.
  void release(std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_held.find(ticket);
    if (it == m_held.end()) return;
    m_granted -= it->second;
    m_held.erase(it);
  }
  std::uint64_t granted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_granted;
  }

 private:
  // Ties go to the older ticket.
  bool holdsMost(std::uint64_t held, std::uint64_t ticket) const {
    for (const auto& [other, bytes] : m_held) {
      if (other == ticket) continue;
      if (bytes > held || (bytes == held && (ticket == 0 || other < ticket))) return false;
    }
    return true;
  }

  const std::uint64_t m_budget;
  mutable std::mutex m_mutex;
  std::uint64_t m_granted = 0;
  std::uint64_t m_next = 1;
  std::map<std::uint64_t, std::uint64_t> m_held;  // ticket: bytes
};

}  // namespace wzdisplay
