// Comparing the shown image with a reference: the view's values (the image's
// own, the reference's, or their difference, channel by channel) and the
// difference's statistics at full resolution, kept block by block so that a
// bucket costs only the blocks it touches.
//
// Two images of different sizes compare over their common pixels, the
// top-left-aligned intersection; channels are matched by name. Each image is
// read under its own lock, one at a time, never two at once, so that image A
// compared with B in one session and B with A in another cannot deadlock; the
// images are held by shared pointer, so a reference dropped from the
// catalogue mid-view stays readable until the view lets it go.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "Geometry.h"

namespace wzdisplay {

// none: the image alone. flip and wipe: the page is sent both images' own
// tiles and shows one, or each on one side of a divider. The others are one
// difference per channel, a the image's value and b the reference's.
enum class CompareMode {
  none,
  flip,
  wipe,
  error,                  // a - b
  absoluteError,          // |a - b|
  squaredError,           // (a - b)^2
  relativeAbsoluteError,  // |a - b| / (|b| + eps)
  relativeSquaredError,   // (a - b)^2 / (b^2 + eps)
};

// The relative errors' eps: small against the values of a lit render, large
// enough that a black pixel of the reference does not make noise look huge.
constexpr float relativeEpsilon = 0.01f;

// The names on the wire: "flip", "wipe", "error", "absolute-error", "squared-error",
// "relative-absolute-error", "relative-squared-error". False for any other.
bool compareModeFromName(const std::string& name, CompareMode& mode);
const char* compareModeName(CompareMode mode);  // "" for none
// flip and wipe: both images' own tiles go to the page.
inline bool sendsBothImages(CompareMode mode) {
  return mode == CompareMode::flip || mode == CompareMode::wipe;
}

// One value of the mode's difference; flip and wipe (and none) give the error,
// which is what their statistics are of.
inline float differenceOf(CompareMode mode, float a, float b) {
  const float d = a - b;
  switch (mode) {
    case CompareMode::absoluteError:
      return std::abs(d);
    case CompareMode::squaredError:
      return d * d;
    case CompareMode::relativeAbsoluteError:
      return std::abs(d) / (std::abs(b) + relativeEpsilon);
    case CompareMode::relativeSquaredError:
      return d * d / (b * b + relativeEpsilon);
    default:
      return d;
  }
}

// The pixels both images have: from the top left, the smaller width and height.
Rect commonRect(const Image& a, const Image& b);

// What a view shows: the image's channels (plane indices) and, when it is
// compared, the reference with the same channels matched by name.
struct ComparedView {
  ImagePtr image;
  std::vector<int> channels;
  ImagePtr reference;  // null: the image alone
  std::vector<int> referenceChannels;
  CompareMode mode = CompareMode::none;
  bool compared() const { return reference && mode != CompareMode::none; }
};

// Reads a view message's "reference" (an image id or null) and "mode" (a name
// or null) into the view, whose image and channels are set. False, with a
// message for the page, for an unknown mode, a mode without a reference, a
// reference that is not there, or a channel the reference lacks. A reference
// with a null mode compares nothing.
bool readComparison(const nlohmann::json& message, const Catalogue& catalogue, ComparedView& view,
                    std::string& error);

// Which of a view's pixels: what it shows (the image's own, or the
// difference), or the reference's own (zero outside the reference).
enum class ViewSide { shown, reference };

struct ViewValues {
  std::vector<float> values;   // each channel's plane in turn, row by row
  std::uint64_t revision = 0;  // the image's, or the reference's for its own side
  bool drawn = false;          // false: nothing was drawn into either image yet, all zeros
};

// The view's values for a rectangle of level pixels (inside the image's size at
// that level), each channel's plane in turn, like levelPixels. A difference at
// a coarser level is the difference of the two images' level pixels (each a
// box filter), so the level code serves both; outside the common pixels it is
// zero. Takes each image's lock in turn.
ViewValues viewPixels(const ComparedView& view, ViewSide side, const LevelGeometry& level, const Rect& rect);

// The view's full-resolution values of a rectangle of image pixels, for code
// that works on what the page sees (statistics, histograms). The images are
// held weakly: once either is dropped, a rectangle has no values (empty).
std::function<std::vector<float>(const Rect&)> fullResolutionValues(ComparedView view);

// The difference's statistics over the common pixels of the shown channels:
// every value of the mode's difference counts once (flip and wipe: the error).
struct DifferenceTotals {
  std::uint32_t image = 0, reference = 0;
  CompareMode mode = CompareMode::none;
  std::vector<std::string> channels;  // the shown channels' names
  Rect common;                        // the pixels counted
  std::optional<Rect> region;         // the crop they were clipped to, if any (then common too)
  std::uint64_t count = 0;            // finite values
  std::uint64_t nonFinite = 0;        // NaN or infinite, left out
  double mean = 0;
  double rmse = 0;  // the root of the mean of the difference's squares
  double max = 0;
};

// The statistics, kept per block of full-resolution pixels: 64 x 64, or as
// many pixels in fewer rows for an image less tall, and larger where that
// would make more than maxBlocks, so that what a view holds does not grow with
// the image's size or shape. A change marks the blocks it touches, update() computes marked blocks (on the
// session's thread) and totals() sums the blocks. markChanged may be called
// from any thread; the rest from one. The images are held weakly: one dropped
// from the catalogue frees its memory, and the statistics stop.
class DifferenceStatistics {
 public:
  static constexpr int blockSize = 64;
  static constexpr std::size_t maxBlocks = std::size_t{1} << 14;

  // A new view: every block of its common pixels (those inside `region` when
  // one is given) to be computed; a view not compared holds nothing.
  void reset(const ComparedView& view, const std::optional<Rect>& region = std::nullopt);
  // The same view over other pixels; nothing when not active or an image has gone.
  void setRegion(const std::optional<Rect>& region);
  void markChanged(const Rect& fullResolution);
  bool active() const { return m_active; }
  bool pending() const;
  // Computes marked blocks until none is left (true) or the budget is spent.
  // Once either image has gone it is no longer active(), and true.
  bool update(std::chrono::steady_clock::duration budget);
  DifferenceTotals totals() const;

 private:
  struct Block {
    double sum = 0, squares = 0;
    float max = 0;
    std::uint64_t count = 0, nonFinite = 0;
  };
  void compute(const ComparedView& view, std::size_t block);
  template <CompareMode mode>
  static void accumulate(const std::vector<float>& a, const std::vector<float>& b, Block& block);

  std::atomic<bool> m_active{false};
  std::weak_ptr<Image> m_image, m_reference;
  ComparedView m_view;  // without its images
  Rect m_common;
  std::int32_t m_blockWidth = blockSize, m_blockHeight = blockSize;
  std::int32_t m_blocksX = 0, m_blocksY = 0;
  std::vector<Block> m_blocks;
  DifferenceTotals m_totals;  // what the view is, without the sums

  mutable std::mutex m_mutex;  // the marks only
  std::vector<bool> m_marked;
  std::size_t m_markedCount = 0;
};

}  // namespace wzdisplay
