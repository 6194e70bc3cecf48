// The statistics of the difference between a view's image and its reference,
// as a feed of the viewer's link: sent at most once an interval while they
// change, computed in slices so that other connections on the thread are not
// kept waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Compare.h"

namespace wzdisplay {

class DifferenceFeed {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration interval = std::chrono::milliseconds(250);
  static constexpr Clock::duration slice = std::chrono::milliseconds(4);

  // Another comparison (none: a view not compared): all of it to compute.
  void reset(const ComparedView& view, const std::optional<Rect>& region = std::nullopt) {
    m_statistics.reset(view, region);
  }
  // The same comparison over other pixels (none: all the common ones).
  void setRegion(const std::optional<Rect>& region) { m_statistics.setRegion(region); }
  // Pixels of either image changed. True if the feed is comparing.
  bool changed(const Rect& fullResolution);
  // When the link should compute next, if there is something to compute and no computation
  // is waited for or under way (it then is).
  std::optional<Clock::time_point> due(Clock::time_point now);
  // One slice of the computation, outside the link's lock; true when it is done.
  bool computeSlice() { return m_statistics.update(slice); }
  // The computation is done: its message, if the feed is still comparing.
  std::string finish(Clock::time_point now, std::uint32_t viewNumber);

 private:
  DifferenceStatistics m_statistics;
  bool m_computing = false;
  Clock::time_point m_sentAt{};
};

}  // namespace wzdisplay
