// Which tiles of a view the page is sent, in what order, and which of their
// cells: the tiles it holds as they are now (sent), those whose newest pixels
// it lacks (dirty, with the cells that changed and when), and rounds of them.
// It holds no socket and reads no clock: the link gives it the times.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "Tiles.h"
#include "View.h"

namespace wzdisplay {

class TileScheduler {
 public:
  using Clock = std::chrono::steady_clock;
  // A round of tiles starts at most this often, so that a page is sent the
  // newest state of what changed at about its frame rate, never a backlog.
  static constexpr Clock::duration roundInterval = std::chrono::milliseconds(16);

  // A rectangle of one tile to send, in the level's pixels.
  struct Part {
    std::int32_t tile = 0;  // a slot of the view
    Rect rect;
    double changedAt = 0;  // when the oldest change it brings was stored (server ms), 0: none
  };
  struct Next {
    enum class What { idle, wait, send };
    What what = What::idle;
    Part part;               // to send
    Clock::time_point at{};  // to wait for: when the next round may start
  };

  const View& view() const { return m_view; }
  // A view with an image: one of other pixels altogether forgets what the page
  // holds; every visible tile the page does not hold is then due, whole. held: tiles
  // (slots of the view) the page holds as they are now, from its own cache (the caller has
  // checked their revision): none of them goes until it changes again.
  void setView(const View& view, const std::vector<std::int32_t>& held = {});
  // No image: nothing is due, nothing held.
  void clear(std::uint32_t viewNumber);
  // An image's full-resolution rectangle changed, stored at changedAt (server ms). True if a
  // tile became due that was not. A tile out of sight is forgotten instead: the page's copy
  // is stale, and it goes again when it comes into view.
  bool pixelsChanged(std::uint32_t imageId, const Rect& rect, double changedAt);
  // What the link does next. A round takes every due tile (changes first, oldest first,
  // then from the middle of the view outwards) and each in the parts that changed.
  Next next(Clock::time_point now);

  bool holds(std::int32_t tile) const { return m_sent.contains(tile); }
  bool due(std::int32_t tile) const { return m_dirty.contains(tile); }

 private:
  struct Pending {
    double changedAt = 0;     // when its oldest change not yet sent was stored
    std::uint64_t cells = 0;  // its cells to send
  };
  void forgetAll(std::int32_t tileSlots);
  double changedAtOf(std::int32_t tile) const;
  void sortRound();
  void changesAhead(Clock::time_point now);
  void markChanged(std::int32_t slot0, const Rect& rect, double changedAt, bool& more);

  View m_view;
  TileSet m_dirty;  // visible tiles whose newest pixels the page has not been sent
  TileSet m_sent;   // tiles the page holds as they are now
  std::unordered_map<std::int32_t, Pending> m_pending;  // of dirty tiles only
  std::deque<Part> m_parts;                             // of the tile of the round being sent
  std::vector<std::int32_t> m_round;
  Clock::time_point m_roundStarted{};
};

}  // namespace wzdisplay
