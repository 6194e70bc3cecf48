#include "TileScheduler.h"

#include <algorithm>
#include <unordered_set>

#include "ViewOrder.h"

namespace wzdisplay {

namespace {

// The rectangle around a tile's changed parts instead of each, where it holds at most twice
// their pixels: a frame costs the page far more than its bytes, and what the rectangle
// holds beside them is only sent again as it is.
std::vector<Rect> framedParts(std::vector<Rect> parts) {
  if (parts.size() < 2) return parts;
  std::int64_t pixels = 0;
  Rect box = parts.front();
  for (const Rect& r : parts) {
    pixels += std::int64_t{r.width} * r.height;
    const std::int32_t x1 = std::max(box.x + box.width, r.x + r.width);
    const std::int32_t y1 = std::max(box.y + box.height, r.y + r.height);
    box.x = std::min(box.x, r.x);
    box.y = std::min(box.y, r.y);
    box.width = x1 - box.x;
    box.height = y1 - box.y;
  }
  if (std::int64_t{box.width} * box.height > 2 * pixels) return parts;
  return {box};
}

}  // namespace

void TileScheduler::forgetAll(std::int32_t tileSlots) {
  m_sent.reset(tileSlots);
  m_dirty.reset(tileSlots);
  m_pending.clear();
  m_round.clear();
  m_parts.clear();
}

void TileScheduler::clear(std::uint32_t viewNumber) {
  m_view = View{};
  m_view.number = viewNumber;
  forgetAll(0);
}

void TileScheduler::setView(const View& view, const std::vector<std::int32_t>& held) {
  // Other pixels altogether: the page holds none of them, but for what its cache says.
  if (!view.sameContent(m_view)) forgetAll(view.tileSlots());
  m_view = view;
  // What the page holds as it is now is not sent, whatever was due of it.
  std::unordered_set<std::int32_t> holds;
  for (const std::int32_t tile : held) {
    if (tile < 0 || tile >= view.tileSlots()) continue;
    holds.insert(tile);
    m_sent.insert(tile);
    m_dirty.erase(tile);
    m_pending.erase(tile);
  }
  if (!holds.empty()) {
    const auto isHeld = [&](std::int32_t tile) { return holds.count(tile) > 0; };
    m_round.erase(std::remove_if(m_round.begin(), m_round.end(), isHeld), m_round.end());
    m_parts.erase(
        std::remove_if(m_parts.begin(), m_parts.end(), [&](const Part& part) { return isHeld(part.tile); }),
        m_parts.end());
  }
  for (std::int32_t slot0 = 0; slot0 < view.tileSlots(); slot0 += view.level.tileCount()) {
    for (std::int32_t ty = view.visible.y0; ty < view.visible.y1; ++ty) {
      for (std::int32_t tx = view.visible.x0; tx < view.visible.x1; ++tx) {
        const std::int32_t tile = slot0 + ty * view.level.tilesX + tx;
        if (!m_sent.contains(tile)) {
          m_dirty.insert(tile);
          m_pending[tile].cells = allCells;
        }
      }
    }
  }
}

bool TileScheduler::pixelsChanged(std::uint32_t imageId, const Rect& rect, double changedAt) {
  if (m_view.image == 0) return false;
  const bool ofReference = m_view.reference != 0 && imageId == m_view.reference;
  // The reference's own tiles in flip and wipe come after the image's; a difference's are the image's.
  const bool ofImage = imageId == m_view.image || (ofReference && !sendsBothImages(m_view.mode));
  bool more = false;
  if (ofImage) markChanged(0, rect, changedAt, more);
  if (ofReference && sendsBothImages(m_view.mode))
    markChanged(m_view.level.tileCount(), rect, changedAt, more);
  return more;
}

void TileScheduler::markChanged(std::int32_t slot0, const Rect& rect, double changedAt, bool& more) {
  const LevelGeometry& level = m_view.level;
  const Rect changed = levelRectOf(level, rect);
  const auto range = level.tilesTouching(rect);
  // Looked for among those sent or those touched, whichever are fewer, so that a change
  // across a very wide image costs what the view holds.
  const auto inRange = [&](std::int32_t place) {
    const std::int32_t tx = place % level.tilesX, ty = place / level.tilesX;
    return tx >= range.x0 && tx < range.x1 && ty >= range.y0 && ty < range.y1;
  };
  const std::int64_t touched = std::int64_t{range.x1 - range.x0} * (range.y1 - range.y0);
  if (static_cast<std::int64_t>(m_sent.size()) < touched) {
    std::vector<std::int32_t> stale;
    m_sent.forEach([&](std::int32_t tile) {
      if (tile >= slot0 && tile - slot0 < level.tileCount() && inRange(tile - slot0) &&
          !m_view.isVisible(tile))
        stale.push_back(tile);
    });
    for (const std::int32_t tile : stale) m_sent.erase(tile);
  } else {
    for (std::int32_t ty = range.y0; ty < range.y1; ++ty) {
      for (std::int32_t tx = range.x0; tx < range.x1; ++tx) {
        const std::int32_t tile = slot0 + ty * level.tilesX + tx;
        if (!m_view.isVisible(tile)) m_sent.erase(tile);
      }
    }
  }
  const LevelGeometry::Range seen{
      std::max(range.x0, m_view.visible.x0), std::max(range.y0, m_view.visible.y0),
      std::min(range.x1, m_view.visible.x1), std::min(range.y1, m_view.visible.y1)};
  for (std::int32_t ty = seen.y0; ty < seen.y1; ++ty) {
    for (std::int32_t tx = seen.x0; tx < seen.x1; ++tx) {
      const std::int32_t tile = slot0 + ty * level.tilesX + tx;
      more |= m_dirty.insert(tile);
      Pending& pending = m_pending[tile];
      if (pending.changedAt == 0) pending.changedAt = changedAt;
      // The page has the rest of a tile it was sent: only the changed cells go.
      pending.cells |= m_sent.contains(tile) ? cellsTouching(level.tileRect(tx, ty), changed) : allCells;
    }
  }
}

double TileScheduler::changedAtOf(std::int32_t tile) const {
  const auto it = m_pending.find(tile);
  return it == m_pending.end() ? 0.0 : it->second.changedAt;
}

void TileScheduler::sortRound() {
  wzdisplay::orderRound(
      m_round, [this](std::int32_t tile) { return changedAtOf(tile); }, m_view.level, m_view.visible);
}

// When what is left of the round only fills a new view: changes that came meanwhile join it
// at once rather than after it, which at a render's start (a screenful of tiles to make and
// send) would hold the first buckets back.
void TileScheduler::changesAhead(Clock::time_point now) {
  if (m_dirty.empty() || now - m_roundStarted < roundInterval) return;
  std::vector<std::int32_t> fresh = m_dirty.take();
  // A tile both in the round and changed again goes once, with all its cells.
  const std::unordered_set<std::int32_t> isFresh(fresh.begin(), fresh.end());
  for (const std::int32_t tile : m_round) {
    if (isFresh.count(tile) == 0) fresh.push_back(tile);
  }
  m_round = std::move(fresh);
  m_roundStarted = now;
  sortRound();
}

TileScheduler::Next TileScheduler::next(Clock::time_point now) {
  if (m_round.empty() && m_parts.empty() && !m_dirty.empty()) {
    if (now - m_roundStarted < roundInterval) return {Next::What::wait, {}, m_roundStarted + roundInterval};
    m_round = m_dirty.take();
    m_roundStarted = now;
    sortRound();
  }
  for (;;) {
    if (m_parts.empty()) {
      if (m_round.empty()) return {};
      if (changedAtOf(m_round.front()) == 0) changesAhead(now);
      const std::int32_t tile = m_round.front();
      m_round.erase(m_round.begin());
      // Everything it has pending goes now, read when its frame is made: a tile still dirty
      // from after the round began need not go again.
      Pending pending;
      if (const auto it = m_pending.find(tile); it != m_pending.end()) {
        pending = it->second;
        m_pending.erase(it);
      }
      m_dirty.erase(tile);
      if (!m_view.isVisible(tile)) {
        // Panned away before it went: what the page has of it is stale.
        m_sent.erase(tile);
        continue;
      }
      m_sent.insert(tile);
      const std::int32_t place = tile % m_view.level.tileCount();
      const Rect whole = m_view.level.tileRect(place % m_view.level.tilesX, place / m_view.level.tilesX);
      for (const Rect& r : framedParts(cellRects(whole, pending.cells ? pending.cells : allCells)))
        m_parts.push_back({tile, r, pending.changedAt});
      continue;
    }
    const Part part = m_parts.front();
    m_parts.pop_front();
    if (m_view.isVisible(part.tile)) return {Next::What::send, part, {}};
  }
}

}  // namespace wzdisplay
