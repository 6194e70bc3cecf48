/*
 * One computation runs at a time: due claims it, computeSlice is repeated until it returns true,
 * and finish frees the claim for the next.
 */
#include "DifferenceFeed.h"

#include "ViewerWire.h"

#include <algorithm>

namespace wzdisplay {

bool DifferenceFeed::changed(const Rect& fullResolution) {
  m_statistics.markChanged(fullResolution);
  return m_statistics.active();
}

std::optional<DifferenceFeed::Clock::time_point> DifferenceFeed::due(Clock::time_point now) {
  if (m_computing || !m_statistics.active() || !m_statistics.pending()) return std::nullopt;
  m_computing = true;
  // Last sent at 1000 ms and asked at 1100, this gives 1250; asked at 1400, it gives 1400.
  return std::max(now, m_sentAt + interval);
}

std::string DifferenceFeed::finish(Clock::time_point now, std::uint32_t viewNumber) {
  m_computing = false;
  m_sentAt = now;
  return m_statistics.active() ? differenceJson(m_statistics.totals(), viewNumber) : std::string();
}

}  // namespace wzdisplay
