// Statistics of what a view shows, for the viewer's statistics panel, its
// histogram and "normalise": the shown channels at full resolution over the
// whole image, read a chunk at a time through a callback so that whoever
// holds the pixels (the image's lock) is held only while a chunk is copied, and kept current on a thread of
// their own while the image changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"

namespace wzdisplay {

// The view's full-resolution values of a rectangle of the image: each
// channel's plane in turn, rows top to bottom (as levelPixels returns them).
// Fewer values than that (an image gone meanwhile) stop the computation.
using RectValues = std::function<std::vector<float>(const Rect&)>;

constexpr int histogramBins = 128;
// Values a chunk holds at most (all its channels): 1 MiB of floats.
constexpr std::size_t statisticsChunkValues = std::size_t{1} << 18;

// Calls `each` for the chunks that cover `area` in order, each of at most
// statisticsChunkValues values of `channels` channels: whole rows where a row
// fits, else parts of one row. Stops when `each` returns false (and returns false).
bool forEachChunk(const Rect& area, std::size_t channels, const std::function<bool(const Rect&)>& each);

struct ChannelStatistics {
  std::uint64_t finite = 0;
  std::uint64_t nan = 0;
  std::uint64_t posInf = 0;
  std::uint64_t negInf = 0;
  // Of the finite values; NaN when there are none. The percentiles are the
  // nearest rank: the ceil(p * n)-th smallest finite value.
  double min = std::numeric_limits<double>::quiet_NaN();
  double max = std::numeric_limits<double>::quiet_NaN();
  double mean = std::numeric_limits<double>::quiet_NaN();
  double p1 = std::numeric_limits<double>::quiet_NaN();
  double p99 = std::numeric_limits<double>::quiet_NaN();
};

// Every channel's finite values in bins of equal width over their common
// min..max: histogramBins of them, a value in bin floor((v - min) / (max -
// min) * bins) (the largest in the last bin); one bin when all are equal,
// none when there are no finite values.
struct Histogram {
  double min = 0;
  double max = 0;
  std::vector<std::uint64_t> counts;                 // all channels together
  std::vector<std::vector<std::uint64_t>> channels;  // the same bins, a channel each
};

struct Statistics {
  std::vector<ChannelStatistics> channels;
  Histogram histogram;
  bool complete = false;  // false: cancelled, or the values stopped coming
};

// Two reads of the values: the first for the counts, extremes, sums and
// the percentiles' neighbourhood (the top 16 bits of each value's order),
// the second for the histogram and the percentiles' exact values. Pixels
// that change between the reads make that update approximate; the next one
// catches up. `cancelled` is asked between chunks.
Statistics computeStatistics(std::size_t channelCount, std::int32_t width, std::int32_t height,
                             const RectValues& values, const std::function<bool()>& cancelled = {});

// The image's own channels (plane indices) at full resolution, each chunk
// copied under the image's lock. Holds the image weakly: a dropped image's
// memory is not kept for its statistics.
RectValues imageValues(const ImagePtr& image, std::vector<int> channels);

// {"type":"statistics","view":N,"image":ID,"revision":R,"region":[x,y,w,h]|null,"channels":[{"name","min","max","mean",
// "nan","posInf","negInf","p1","p99"}, ...],"histogram":{"min","max","counts":[...],"channels":[[...],
// ...]}}; a statistic of no values is null, a non-finite one "NaN", "inf" or "-inf". The region,
// in image pixels, is what the statistics are of (null: the whole image).
std::string statisticsJson(const Statistics& statistics, const std::vector<std::string>& names,
                           std::uint32_t view, std::uint32_t image, std::uint64_t revision,
                           const std::optional<Rect>& region = std::nullopt);

// The threads that compute every viewer's statistics, a few for the whole
// server however many viewers there are (named "wz-statistics"). A job that
// throws is logged and dropped; the thread goes on with the others' jobs.
class StatisticsPool {
 public:
  using Log = std::function<void(const std::string&)>;
  // threads: 0 for defaultThreads().
  explicit StatisticsPool(unsigned threads = 0, Log log = {});
  ~StatisticsPool();
  StatisticsPool(const StatisticsPool&) = delete;
  StatisticsPool& operator=(const StatisticsPool&) = delete;

  // A quarter of the machine's cores, at least 1: the renderer is likely on the same machine.
  static unsigned defaultThreads();
  unsigned threads() const;

  // Ends the threads once their jobs under way are cancelled, and drops the queued ones;
  // start() makes them again. The server stops its pool before the sessions' contexts go,
  // so that no pool thread lets a session go after them.
  void stop();
  void start();

 private:
  friend class StatisticsFeed;
  struct Core;
  static void work(const std::shared_ptr<Core>& core);
  std::shared_ptr<Core> m_core;
  unsigned m_count;
};

// One view's statistics kept current on the pool: computed for a new view at
// once, and again when its pixels change, at most once an interval; always
// after a pause as long as the last computation took, so that a view keeps a
// thread busy half the time at most however large the image or however often
// the page switches views. A new view cancels the computation under way. The
// messages go to `publish`, called on a pool thread without any of the feed's
// locks held.
class StatisticsFeed {
 public:
  struct Job {
    std::uint32_t view = 0;
    std::uint32_t image = 0;  // 0: nothing to compute
    std::vector<std::string> names;
    std::int32_t width = 0;
    std::int32_t height = 0;
    RectValues values;
    std::function<std::uint64_t()> revision;  // read before each computation
    // The image pixels the values are of, when not the whole image: width x height of
    // them from its top left; `values` takes rectangles relative to it.
    std::optional<Rect> region;
  };
  using Publish = std::function<void(std::string message)>;

  StatisticsFeed(StatisticsPool& pool, Publish publish,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  // Waits for a computation under way to end, unless called from within its publish.
  ~StatisticsFeed();
  StatisticsFeed(const StatisticsFeed&) = delete;
  StatisticsFeed& operator=(const StatisticsFeed&) = delete;

  void watch(Job job);
  // The watched pixels changed; cheap, callable from any thread.
  void changed();

 private:
  friend class StatisticsPool;
  struct Shared;
  // With the feed's lock held: puts it in the pool's queue for when it is due, if it is not there sooner.
  static void schedule(const std::shared_ptr<Shared>& shared);
  // On a pool thread: computes the feed's job if it is due, else queues it again.
  static void serve(const std::shared_ptr<Shared>& shared, std::chrono::steady_clock::time_point queuedFor);
  std::shared_ptr<Shared> m_shared;
};

}  // namespace wzdisplay
