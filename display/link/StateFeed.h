// The images' live state and the shown image's progress, as a feed of the
// viewer's link: looked at most once an interval while something changes,
// and a message only when something but the clock moved.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Catalogue.h"

namespace wzdisplay {

class StateFeed {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration interval = std::chrono::milliseconds(250);

  // Something may have changed. True if it was not marked already.
  bool changed();
  // When the link should look next, if something changed and no look is waited for (the
  // look is then waited for).
  std::optional<Clock::time_point> due(Clock::time_point now);

  // A look, in two steps: these two are read outside the link's lock, on its thread only.
  struct Look {
    std::string state;  // the state message, sent if its key is new
    std::string key;    // what it says but the clock
    bool drawing = false;
    std::string progress;  // the shown image's new progress records, if any
  };
  // The shown image's progress (image: null when it has gone), then the images' state.
  void readProgress(Look& look, std::uint32_t shown, const ImagePtr& image,
                    const std::function<double()>& clock);
  void readState(Look& look, const std::vector<ImageInfo>& images, std::int64_t nowMs) const;
  // Then under the link's lock: the look is over; what it has to send.
  struct Messages {
    std::string state, progress;  // empty: nothing of that kind
  };
  Messages settle(Look look, Clock::time_point now);

 private:
  bool m_changed = true;  // a page is sent the state when it connects
  bool m_waited = false;
  Clock::time_point m_lookedAt{};
  std::string m_lastKey;
  std::uint32_t m_progressImage = 0;  // whose progress was sent,
  std::uint64_t m_progressSent = 0;   // and where it left off (see progressJson)
};

}  // namespace wzdisplay
