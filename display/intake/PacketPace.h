// Whether a protocol client inside a packet keeps up the least rate: in every
// window of the client timeout inside the packet it must send at least the
// rate times the window, time it waits for the server not counted. Reading
// more bytes never buys time beyond a window: a client that sends most of a
// packet fast and then trickles is as slow as one that trickles from the start.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>

namespace wzdisplay {

class PacketPace {
 public:
  using Clock = std::chrono::steady_clock;

  PacketPace(std::chrono::milliseconds window, std::uint64_t bytesPerSecond)
      : m_window(std::max(window, std::chrono::milliseconds(1))),
        m_slice(std::max<std::chrono::milliseconds::rep>(m_window.count() / 16, 1)),
        m_need(perWindow(m_window, std::max<std::uint64_t>(bytesPerSecond, 1))) {}

  bool running() const { return m_running; }
  // The packet's first bytes are about to be counted.
  void start(Clock::time_point now) {
    m_running = true;
    m_paused = false;
    m_waited = Clock::duration::zero();
    m_start = now;
    m_total = 0;
    m_marks.clear();
  }
  // Between packets nothing is asked of the client.
  void stop() {
    m_running = false;
    m_marks.clear();
  }
  void arrived(std::uint64_t bytes, Clock::time_point now) {
    if (!m_running) return;
    m_total += bytes;
    const Clock::time_point at = now - m_waited;
    // Arrivals within a slice share a mark, stamped with the latest of them: a window is
    // judged a slice more kindly at most, and a fast client keeps a few marks a window.
    if (!m_marks.empty() && at - m_marks.back().opened < m_slice) {
      m_marks.back().at = at;
      m_marks.back().total = m_total;
    } else {
      m_marks.push_back({at, at, m_total});
    }
  }
  // The server stops reading (its memory is taken, storing is behind): the clock stops too.
  void pause(Clock::time_point now) {
    if (!m_running || m_paused) return;
    m_paused = true;
    m_pausedAt = now;
  }
  void resume(Clock::time_point now) {
    if (!m_paused) return;
    m_paused = false;
    m_waited += now - m_pausedAt;
  }

  // When the client is too slow unless more arrives first (while not paused).
  Clock::time_point deadline() {
    if (m_total < m_need) return m_start + m_window + m_waited;
    // The window that ends at t holds the bytes after t - window; it holds too few once the
    // mark that made the total pass (total - need) is older than that.
    const std::uint64_t floor = m_total - m_need;
    while (m_marks.size() > 1 && m_marks.front().total <= floor) m_marks.pop_front();
    return std::max(m_start, m_marks.front().at) + m_window + m_waited;
  }

  std::chrono::milliseconds window() const { return m_window; }
  std::uint64_t bytesPerWindow() const { return m_need; }

 private:
  static std::uint64_t perWindow(std::chrono::milliseconds window, std::uint64_t rate) {
    const auto ms = static_cast<std::uint64_t>(window.count());
    if (rate > UINT64_MAX / ms) return UINT64_MAX;
    return std::max<std::uint64_t>(rate * ms / 1000, 1);
  }

  struct Mark {
    Clock::time_point opened;  // the slice's first arrival
    Clock::time_point at;      // its latest
    std::uint64_t total;       // bytes of the packet up to then
  };

  const std::chrono::milliseconds m_window;
  const std::chrono::milliseconds m_slice;
  const std::uint64_t m_need;
  bool m_running = false;
  bool m_paused = false;
  Clock::time_point m_start;
  Clock::time_point m_pausedAt;
  Clock::duration m_waited{};  // paused, since the packet started
  std::uint64_t m_total = 0;
  std::deque<Mark> m_marks;  // from the oldest that can still matter
};

}  // namespace wzdisplay
