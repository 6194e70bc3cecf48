/*
 * Limits how often the images are looked at and holds back a state message that would say nothing
 * new. A change sets a flag, due() turns it into one time to look, the two reads fill a Look, and
 * settle() picks what goes out. Until settle() runs, due() gives no further time.
 */
#include "StateFeed.h"

#include <algorithm>
#include <utility>

#include "Progress.h"
#include "ViewerWire.h"

namespace wzdisplay {

bool StateFeed::changed() {
  const bool was = m_changed;
  m_changed = true;
  return !was;
}

std::optional<StateFeed::Clock::time_point> StateFeed::due(Clock::time_point now) {
  if (!m_changed || m_waited) return std::nullopt;
  m_changed = false;
  m_waited = true;
  // Asked 100 ms after the last look, this gives 150 ms from now; asked 400 ms after it, now.
  return std::max(now, m_lookedAt + interval);
}

void StateFeed::readProgress(Look& look, std::uint32_t shown, const ImagePtr& image,
                             const std::function<double()>& clock) {
  if (shown != m_progressImage) {
    m_progressImage = shown;
    m_progressSent = 0;
  }
  if (image) look.progress = progressJson(*image, m_progressSent, clock, markWindowMs);
}

void StateFeed::readState(Look& look, const std::vector<ImageInfo>& images, std::int64_t nowMs) const {
  look.state = stateJson(images, nowMs);
  for (const auto& i : images) {
    const bool live = nowMs - i.updated < drawingWindowMs;
    look.drawing |= live;
    // The sign makes a new key when an image leaves the drawing window, though its other numbers
    // stand still.
    look.key += std::to_string(i.id) + ':' + std::to_string(i.updated) + ':' + std::to_string(i.revision) +
                (live ? "+" : "-");
  }
}

StateFeed::Messages StateFeed::settle(Look look, Clock::time_point now) {
  m_waited = false;
  m_lookedAt = now;
  Messages messages;
  if (look.key != m_lastKey) {
    m_lastKey = std::move(look.key);
    messages.state = std::move(look.state);
  }
  messages.progress = std::move(look.progress);
  // "drawing" is looked at again until every image has stopped.
  if (look.drawing) m_changed = true;
  return messages;
}

}  // namespace wzdisplay
