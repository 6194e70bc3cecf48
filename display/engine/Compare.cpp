/*
 * Turns a page's request to compare two images into a ComparedView, produces the values to show
 * for it at a level, and keeps running statistics of the differences. readComparison pairs the
 * channels once, and viewPixels and DifferenceStatistics then rely on plane c of one image lining
 * up with plane c of the other. Pixel values come through lockedLevelPixels, which returns a
 * vector of its own, so the arithmetic runs with no image locked. For the statistics, reset lays
 * out the blocks and marks them all, markChanged marks some again, update recomputes marked blocks
 * within a time budget, and totals adds up what the blocks hold.
 */
#include "Compare.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "LevelPixels.h"
#include "Statistics.h"

namespace wzdisplay {

namespace {

struct ModeName {
  CompareMode mode;
  const char* name;
};
// Serves both directions of the lookup. CompareMode::none has no entry, so the word "none" is
// refused from the page and compareModeName gives "" for it. A new mode needs an entry here as
// well as a case in differenceOf and in compute.
constexpr ModeName modeNames[] = {
    {CompareMode::flip, "flip"},
    {CompareMode::wipe, "wipe"},
    {CompareMode::error, "error"},
    {CompareMode::absoluteError, "absolute-error"},
    {CompareMode::squaredError, "squared-error"},
    {CompareMode::relativeAbsoluteError, "relative-absolute-error"},
    {CompareMode::relativeSquaredError, "relative-squared-error"},
};

// A zero or negative side counts as no pixels, and the sides are widened before multiplying so
// that the product is not formed in 32 bits.
std::size_t area(const Rect& r) {
  return r.width > 0 && r.height > 0 ? static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height)
                                     : 0;
}

// The level pixels of one image's channels over a rectangle, under its lock, from its
// cache of levels when it has one.
std::vector<float> lockedLevelPixels(const Image& image, const std::vector<int>& channels, int level,
                                     const Rect& rect, std::uint64_t& revision) {
  const LevelGeometry geometry(image.width, image.height, level);
  return image.read([&](const ImagePixels& pixels) {
    // Taken under the same lock as the pixels, so the revision handed back is the one these values
    // belong to.
    revision = pixels.revision;
    // Nothing drawn yet: the planes are all zeros, so are their levels.
    if (revision == 0) return std::vector<float>(channels.size() * area(rect), 0.0f);
    return tilePixels(pixels, channels, geometry, rect);
  });
}

}  // namespace

// On an unknown name the output is left as it was; readComparison has set it to none beforehand.
bool compareModeFromName(const std::string& name, CompareMode& mode) {
  for (const auto& m : modeNames) {
    if (name == m.name) {
      mode = m.mode;
      return true;
    }
  }
  return false;
}

const char* compareModeName(CompareMode mode) {
  for (const auto& m : modeNames)
    if (m.mode == mode) return m.name;
  return "";
}

// For example, 1920 x 1080 against 1280 x 1440 gives 1280 x 1080, a size neither image has.
Rect commonRect(const Image& a, const Image& b) {
  return Rect{0, 0, std::min(a.width, b.width), std::min(a.height, b.height)};
}

bool readComparison(const nlohmann::json& message, const Catalogue& catalogue, ComparedView& view,
                    std::string& error) {
  // The comparison is cleared first, so that nothing of an earlier one survives a message that
  // names none.
  view.reference = nullptr;
  view.referenceChannels.clear();
  view.mode = CompareMode::none;
  const auto mode = message.find("mode");
  const auto reference = message.find("reference");
  // An absent key and an explicit null mean the same.
  const bool hasMode = mode != message.end() && !mode->is_null();
  const bool hasReference = reference != message.end() && !reference->is_null();
  if (hasMode) {
    if (!mode->is_string() || !compareModeFromName(mode->get<std::string>(), view.mode)) {
      error =
          "view: \"mode\" must be null, \"flip\", \"wipe\", \"error\", \"absolute-error\", "
          "\"squared-error\", "
          "\"relative-absolute-error\" or \"relative-squared-error\"";
      return false;
    }
    if (!hasReference) {
      error = "view: mode \"" + mode->get<std::string>() + "\" needs a \"reference\"";
      return false;
    }
  }
  if (!hasReference || !hasMode) return true;
  // Ids run from 1 to 4294967295. The test is made in 64 bits, so that the cast below cannot wrap
  // a larger number round to some other image's id.
  if (!reference->is_number_integer() || reference->get<std::int64_t>() <= 0 ||
      reference->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    error = "view: \"reference\" must be an image id or null";
    return false;
  }
  const auto id = static_cast<std::uint32_t>(reference->get<std::int64_t>());
  view.reference = catalogue.find(id);
  if (!view.reference) {
    error = "view: no reference image " + std::to_string(id);
    view.mode = CompareMode::none;
    return false;
  }
  // Indices are appended in the order of view.channels, whatever order the reference stores its
  // planes in. With image channels R, G at 0, 1 and a reference holding G, R, the result is 1, 0.
  for (const int c : view.channels) {
    const std::string& name = view.image->channels[static_cast<std::size_t>(c)];
    const int index = view.reference->channelIndex(name);
    if (index < 0) {
      error = "view: the reference image " + std::to_string(id) + " (\"" + view.reference->name +
              "\") has no channel \"" + name + "\"";
      // The loop may have matched some channels already; a half-filled list must not stay beside a
      // full list of the image's channels.
      view.reference = nullptr;
      view.referenceChannels.clear();
      view.mode = CompareMode::none;
      return false;
    }
    view.referenceChannels.push_back(index);
  }
  return true;
}

// Reads the reference first, only where it overlaps the rectangle, then lays those rows into a
// zeroed buffer of the rectangle's full size, either copied or as differences from the image's
// values.
ViewValues viewPixels(const ComparedView& view, ViewSide side, const LevelGeometry& level, const Rect& rect) {
  ViewValues out;
  const Image& image = *view.image;
  const std::size_t n = view.channels.size();
  const std::size_t w = static_cast<std::size_t>(std::max(0, rect.width));
  const std::size_t count = area(rect);
  // The image's own values also answer a request for the reference side when the view is not
  // compared.
  if (!view.compared() || (side == ViewSide::shown && sendsBothImages(view.mode))) {
    out.values = lockedLevelPixels(image, view.channels, level.level, rect, out.revision);
    out.drawn = out.revision > 0;
    return out;
  }
  const Image& reference = *view.reference;
  // The reference's pixels that this rectangle covers: the common ones for a
  // difference, all of the reference's within the image for its own side.
  const LevelGeometry referenceLevel(reference.width, reference.height, level.level);
  Rect within = Rect{0, 0, referenceLevel.width, referenceLevel.height};
  // The shown side is cut to the image's size at this level too, which leaves the level pixels
  // both images have.
  if (side == ViewSide::shown) within = intersect(within, Rect{0, 0, level.width, level.height});
  const Rect part = intersect(rect, within);
  std::uint64_t referenceRevision = 0;
  std::vector<float> b;
  if (area(part) > 0) {
    b = lockedLevelPixels(reference, view.referenceChannels, level.level, part, referenceRevision);
  } else {
    // With no overlap there are no pixels to fetch, but the revision is still needed for the
    // result's revision and drawn flag.
    referenceRevision = reference.read([](const ImagePixels& pixels) { return pixels.revision; });
  }
  out.values.assign(n * count, 0.0f);
  const std::size_t pw = static_cast<std::size_t>(std::max(0, part.width));
  const std::size_t partCount = area(part);
  // The index in the output of the first value of row j of the part, in channel c. For a rectangle
  // at x 256 of 256 x 256 and a part at the same corner 44 wide, channel 1, row 2 starts at 65536
  // + 2 * 256 = 66048, while in b it starts at 11264 + 2 * 44 = 11352. The offsets are not
  // negative because the part lies inside the rectangle; an empty part has no rows, so this is
  // then not called.
  const auto into = [&](std::size_t c, std::size_t j) {
    return c * count + (static_cast<std::size_t>(part.y - rect.y) + j) * w +
           static_cast<std::size_t>(part.x - rect.x);
  };
  if (side == ViewSide::reference) {
    out.revision = referenceRevision;
    out.drawn = referenceRevision > 0;
    for (std::size_t c = 0; c < n; ++c) {
      for (std::size_t j = 0; j < static_cast<std::size_t>(std::max(0, part.height)); ++j)
        std::copy_n(b.data() + c * partCount + j * pw, pw, out.values.data() + into(c, j));
    }
    return out;
  }
  const std::vector<float> a = lockedLevelPixels(image, view.channels, level.level, rect, out.revision);
  // One drawn image is enough: against an undrawn one, whose values are zeros, the difference can
  // already be other than zero.
  out.drawn = out.revision > 0 || referenceRevision > 0;
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t j = 0; j < static_cast<std::size_t>(std::max(0, part.height)); ++j) {
      const float* bRow = b.data() + c * partCount + j * pw;
      const std::size_t at = into(c, j);
      for (std::size_t i = 0; i < pw; ++i) out.values[at + i] = differenceOf(view.mode, a[at + i], bRow[i]);
    }
  }
  return out;
}

std::function<std::vector<float>(const Rect&)> fullResolutionValues(ComparedView view) {
  // Held weakly, as the image's own values are: a dropped image's memory goes with it, and
  // its values are then none.
  std::weak_ptr<Image> image = view.image, reference = view.reference;
  // Cleared before the view moves into the closure; otherwise the closure would own both images
  // and the weak pointers would never expire.
  view.image = view.reference = nullptr;
  return [image, reference, view = std::move(view)](const Rect& rect) -> std::vector<float> {
    // The strong pointers live in this copy, so both images stay alive for the length of one call
    // and no longer.
    ComparedView held = view;
    held.image = image.lock();
    held.reference = reference.lock();
    if (!held.image || (view.mode != CompareMode::none && !held.reference)) return {};
    const LevelGeometry level(held.image->width, held.image->height, 0);
    // The rectangle is clipped first, so one that reaches past the image yields fewer values than
    // its own size suggests.
    return viewPixels(held, ViewSide::shown, level,
                      intersect(rect, Rect{0, 0, held.image->width, held.image->height}))
        .values;
  };
}

// Holds the mutex throughout, because markChanged reads the common rectangle and the block sizes
// that are being replaced here.
void DifferenceStatistics::reset(const ComparedView& view, const std::optional<Rect>& region) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_active = view.compared();
  m_image = m_active ? view.image : nullptr;
  m_reference = m_active ? view.reference : nullptr;
  m_view = m_active ? view : ComparedView{};
  m_view.image = m_view.reference = nullptr;
  m_common = m_active ? commonRect(*view.image, *view.reference) : Rect{};
  if (region) m_common = intersect(m_common, *region);
  // An empty overlap becomes the zero rectangle, which gives zero blocks: update then has nothing
  // to do and markChanged returns early.
  if (m_common.width <= 0 || m_common.height <= 0) m_common = Rect{};
  // 64 x 64, or the same pixels in the rows there are; doubled until there are few enough.
  std::int64_t blockHeight = std::clamp<std::int64_t>(m_common.height, 1, blockSize);
  // Keeps about 4096 pixels a block when there are few rows: 16 rows give blocks 256 wide, a
  // single row gives 4096.
  std::int64_t blockWidth = blockSize * blockSize / blockHeight;
  const auto countOf = [&](std::int64_t w, std::int64_t h) {
    return static_cast<std::size_t>((m_common.width + w - 1) / w) *
           static_cast<std::size_t>((m_common.height + h - 1) / h);
  };
  // Doubles the shorter side first, and only the width once a block spans all rows. For 16384 x
  // 16384 common pixels, 64 x 64 makes 65536 blocks, 64 x 128 makes 32768, and 128 x 128 makes
  // 16384, which is allowed.
  while (countOf(blockWidth, blockHeight) > maxBlocks) {
    if (blockHeight < m_common.height && blockHeight <= blockWidth) {
      blockHeight *= 2;
    } else {
      blockWidth *= 2;
    }
  }
  m_blockWidth = static_cast<std::int32_t>(std::min<std::int64_t>(blockWidth, INT32_MAX));
  m_blockHeight = static_cast<std::int32_t>(std::min<std::int64_t>(blockHeight, INT32_MAX));
  m_blocksX = static_cast<std::int32_t>((std::int64_t{m_common.width} + m_blockWidth - 1) / m_blockWidth);
  m_blocksY = static_cast<std::int32_t>((std::int64_t{m_common.height} + m_blockHeight - 1) / m_blockHeight);
  const auto blocks = static_cast<std::size_t>(m_blocksX) * static_cast<std::size_t>(m_blocksY);
  m_blocks.assign(blocks, Block{});
  m_totals = DifferenceTotals{};
  if (m_active) {
    m_totals.image = view.image->id;
    m_totals.reference = view.reference->id;
    m_totals.mode = view.mode;
    for (const int c : view.channels)
      m_totals.channels.push_back(view.image->channels[static_cast<std::size_t>(c)]);
    m_totals.common = m_common;
    if (region) m_totals.region = m_common;
  }
  m_marked.assign(blocks, true);
  m_markedCount = blocks;
}

// Rebuilds a view with strong pointers and starts afresh, so all sums are recomputed. The mutex
// must not be held here, since reset takes it and it is not recursive.
void DifferenceStatistics::setRegion(const std::optional<Rect>& region) {
  if (!m_active) return;
  ComparedView view = m_view;
  view.image = m_image.lock();
  view.reference = m_reference.lock();
  if (view.image && view.reference) reset(view, region);
}

void DifferenceStatistics::markChanged(const Rect& fullResolution) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Rect r = intersect(fullResolution, m_common);
  if (r.width <= 0 || r.height <= 0) return;
  // The blocks are laid from the top left of the common pixels.
  const std::int32_t x0 = r.x - m_common.x, y0 = r.y - m_common.y;
  // The last block is found from the last pixel inside, not from the edge after it. With blocks 64
  // wide, x 60 and width 10 touch blocks 0 to 69 / 64 = 1, while x 0 and width 64 touch block 0
  // alone.
  for (std::int32_t by = y0 / m_blockHeight; by <= (y0 + r.height - 1) / m_blockHeight; ++by) {
    for (std::int32_t bx = x0 / m_blockWidth; bx <= (x0 + r.width - 1) / m_blockWidth; ++bx) {
      const auto b =
          static_cast<std::size_t>(by) * static_cast<std::size_t>(m_blocksX) + static_cast<std::size_t>(bx);
      // Only a fresh mark is counted, so that m_markedCount stays equal to the number of set
      // marks; update uses it to stop its scan and to report completion.
      if (!m_marked[b]) {
        m_marked[b] = true;
        ++m_markedCount;
      }
    }
  }
}

bool DifferenceStatistics::pending() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_markedCount > 0;
}

bool DifferenceStatistics::update(std::chrono::steady_clock::duration budget) {
  ComparedView view = m_view;
  view.image = m_image.lock();
  view.reference = m_reference.lock();
  if (!view.image || !view.reference) {
    // Dropped from the catalogue: nothing more to compute, nothing to hold.
    m_active = false;
    m_blocks.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_marked.assign(m_marked.size(), false);
    m_markedCount = 0;
    return true;
  }
  const auto end = std::chrono::steady_clock::now() + budget;
  std::vector<std::size_t> todo;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    todo.reserve(m_markedCount);
    for (std::size_t b = 0; b < m_marked.size() && todo.size() < m_markedCount; ++b) {
      if (m_marked[b]) {
        todo.push_back(b);
        // Cleared before the block is computed, not after: a change that arrives during the
        // computation marks it again, and the next update picks it up.
        m_marked[b] = false;
      }
    }
    m_markedCount = 0;
  }
  std::size_t done = 0;
  // The clock is checked after each block, so even a budget of zero completes one and repeated
  // calls make progress.
  while (done < todo.size()) {
    compute(view, todo[done++]);
    if (std::chrono::steady_clock::now() >= end) break;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // What the budget left stays marked, as does what was marked meanwhile.
  for (std::size_t i = done; i < todo.size(); ++i) {
    if (!m_marked[todo[i]]) {
      m_marked[todo[i]] = true;
      ++m_markedCount;
    }
  }
  return m_markedCount == 0;
}

// The mode fixed at compile time, so that the loop is one expression per value, without branches.
template <CompareMode mode>
void DifferenceStatistics::accumulate(const std::vector<float>& a, const std::vector<float>& b,
                                      Block& block) {
  // The sums start at zero for each call and are added to the block at the end, while the maximum
  // carries on from the block, as one block may arrive in several chunks. Both vectors must have
  // the same length, since b is indexed by a's size.
  double sum = 0, squares = 0;
  float max = block.max;
  std::uint64_t finite = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const float d = differenceOf(mode, a[k], b[k]);
    const bool ok = std::isfinite(d);
    // A NaN or infinity adds zero here and is left out of the count, so one bad pixel does not
    // spoil the mean of the rest.
    const double v = ok ? d : 0.0;
    sum += v;
    squares += v * v;
    max = ok && d > max ? d : max;
    finite += ok;
  }
  block.sum += sum;
  block.squares += squares;
  block.max = max;
  block.count += finite;
  block.nonFinite += a.size() - finite;
}

// Builds a fresh Block and stores it over the old one, so recomputing a block replaces its share
// of the totals instead of adding to it.
void DifferenceStatistics::compute(const ComparedView& view, std::size_t index) {
  const auto bx = static_cast<std::int32_t>(index % static_cast<std::size_t>(m_blocksX));
  const auto by = static_cast<std::int32_t>(index / static_cast<std::size_t>(m_blocksX));
  // Clipped because the last column and row may be partial: 100 common pixels in blocks of 64
  // leave 36 for the second.
  const Rect whole = intersect(
      Rect{m_common.x + bx * m_blockWidth, m_common.y + by * m_blockHeight, m_blockWidth, m_blockHeight},
      m_common);
  Block block;
  // Starting from zero would hide the true maximum of a block whose differences are all negative.
  block.max = -std::numeric_limits<float>::infinity();
  // In chunks, so that a large block costs no more memory than a small one.
  forEachChunk(whole, view.channels.size(), [&](const Rect& r) {
    std::uint64_t revision = 0;
    const auto a = lockedLevelPixels(*view.image, view.channels, 0, r, revision);
    const auto b = lockedLevelPixels(*view.reference, view.referenceChannels, 0, r, revision);
    switch (view.mode) {
      case CompareMode::absoluteError:
        accumulate<CompareMode::absoluteError>(a, b, block);
        break;
      case CompareMode::squaredError:
        accumulate<CompareMode::squaredError>(a, b, block);
        break;
      case CompareMode::relativeAbsoluteError:
        accumulate<CompareMode::relativeAbsoluteError>(a, b, block);
        break;
      case CompareMode::relativeSquaredError:
        accumulate<CompareMode::relativeSquaredError>(a, b, block);
        break;
      // Flip and wipe land here, and count the signed error.
      default:
        accumulate<CompareMode::error>(a, b, block);
    }
    return true;
  });
  m_blocks[index] = block;
}

// Adds sums and squares, not means, so blocks of unequal counts weigh correctly. Differences 1, 1,
// -1, 1 give sum 2 and squares 4, hence mean 0.5 and rmse 1.
DifferenceTotals DifferenceStatistics::totals() const {
  DifferenceTotals t = m_totals;
  double sum = 0, squares = 0;
  float max = -std::numeric_limits<float>::infinity();
  for (const Block& b : m_blocks) {
    sum += b.sum;
    squares += b.squares;
    t.count += b.count;
    t.nonFinite += b.nonFinite;
    max = std::max(max, b.max);
  }
  // With no finite value, mean, rmse and max keep their zeros instead of becoming NaN or minus
  // infinity.
  if (t.count > 0) {
    t.mean = sum / static_cast<double>(t.count);
    t.rmse = std::sqrt(squares / static_cast<double>(t.count));
    t.max = max;
  }
  return t;
}

}  // namespace wzdisplay
