#include "Statistics.h"

#include <pthread.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "LevelPixels.h"

namespace wzdisplay {

namespace {

// A float's bits as an unsigned number in the floats' order (-0 just below +0).
std::uint32_t orderKey(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

float fromOrderKey(std::uint32_t key) {
  const std::uint32_t b = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

constexpr std::size_t keyBins = 65536;

// Where the k-th smallest (from 1) of the counted values lies: its bin and its rank within it.
struct Rank {
  std::uint32_t bin = 0;
  std::uint64_t within = 0;
};

Rank findRank(const std::vector<std::uint64_t>& bins, std::uint64_t k) {
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    if (before + bins[i] >= k) return Rank{static_cast<std::uint32_t>(i), k - before};
    before += bins[i];
  }
  return Rank{static_cast<std::uint32_t>(bins.size() - 1), 0};
}

// One channel's working state across the two reads.
struct Accumulator {
  ChannelStatistics result;
  double sum = 0;
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  std::vector<std::uint64_t> high = std::vector<std::uint64_t>(keyBins);  // top 16 bits of the order
  // The same counted into two halves (even and odd values) of 32 bits, so that a run of values in
  // one bin does not wait on its own increments; added to `high` before they could overflow.
  std::vector<std::uint32_t> split = std::vector<std::uint32_t>(2 * keyBins);
  std::uint64_t inSplit = 0;
  void flushSplit() {
    for (std::size_t i = 0; i < keyBins; ++i) high[i] += std::uint64_t{split[i]} + split[keyBins + i];
    std::fill(split.begin(), split.end(), 0u);
    inSplit = 0;
  }
  Rank ranks[2];                      // p1, p99
  std::vector<std::uint64_t> low[2];  // the low 16 bits of the values in the ranks' bins
  std::uint32_t largestSeen[2] = {0, 0};
  bool seen[2] = {false, false};
};

// Reads the image a chunk at a time; false when cancelled or the values stopped.
bool readChunks(std::size_t channelCount, std::int32_t width, std::int32_t height, const RectValues& values,
                const std::function<bool()>& cancelled,
                const std::function<void(const std::vector<float>&, std::size_t perChannel)>& take) {
  return forEachChunk(Rect{0, 0, width, height}, channelCount, [&](const Rect& r) {
    if (cancelled && cancelled()) return false;
    const std::vector<float> chunk = values(r);
    const std::size_t perChannel = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
    if (chunk.size() < perChannel * channelCount) return false;
    take(chunk, perChannel);
    return true;
  });
}

// The first read of a chunk of one channel: four lanes of sums and extremes, unrolled, so that no
// value waits on the one before.
void firstRead(const float* v, std::size_t n, Accumulator& a) {
  double sum0 = 0, sum1 = 0, sum2 = 0, sum3 = 0;
  float lo0 = a.min, lo1 = a.min, lo2 = a.min, lo3 = a.min;
  float hi0 = a.max, hi1 = a.max, hi2 = a.max, hi3 = a.max;
  std::uint64_t finite = 0, nans = 0, posInf = 0;
  std::uint32_t* even = a.split.data();
  std::uint32_t* odd = even + keyBins;
  const auto take = [&](float x, double& sum, float& lo, float& hi, std::uint32_t* bins) {
    if (std::isfinite(x)) {
      ++finite;
      sum += static_cast<double>(x);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
      ++bins[orderKey(x) >> 16];
    } else if (std::isnan(x)) {
      ++nans;
    } else if (x > 0) {
      ++posInf;
    }
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    take(v[i], sum0, lo0, hi0, even);
    take(v[i + 1], sum1, lo1, hi1, odd);
    take(v[i + 2], sum2, lo2, hi2, even);
    take(v[i + 3], sum3, lo3, hi3, odd);
  }
  for (; i < n; ++i) take(v[i], sum0, lo0, hi0, even);
  a.min = std::min(std::min(lo0, lo1), std::min(lo2, lo3));
  a.max = std::max(std::max(hi0, hi1), std::max(hi2, hi3));
  a.sum += (sum0 + sum1) + (sum2 + sum3);
  a.result.finite += finite;
  a.result.nan += nans;
  a.result.posInf += posInf;
  a.result.negInf += n - finite - nans - posInf;
}

nlohmann::json number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return v;
}

}  // namespace

bool forEachChunk(const Rect& area, std::size_t channels, const std::function<bool(const Rect&)>& each) {
  if (area.width <= 0 || area.height <= 0) return true;
  const std::size_t perPixel = std::max<std::size_t>(1, channels);
  const std::size_t rowValues = static_cast<std::size_t>(area.width) * perPixel;
  const auto columns = static_cast<std::int32_t>(std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(area.width), statisticsChunkValues / perPixel)));
  const auto rows = static_cast<std::int32_t>(std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(area.height), statisticsChunkValues / rowValues)));
  for (std::int32_t y = 0; y < area.height; y += rows) {
    const std::int32_t h = std::min(rows, area.height - y);
    for (std::int32_t x = 0; x < area.width; x += columns) {
      if (!each(Rect{area.x + x, area.y + y, std::min(columns, area.width - x), h})) return false;
    }
  }
  return true;
}

Statistics computeStatistics(std::size_t channelCount, std::int32_t width, std::int32_t height,
                             const RectValues& values, const std::function<bool()>& cancelled) {
  Statistics out;
  std::vector<Accumulator> acc(channelCount);
  const bool empty = width <= 0 || height <= 0 || channelCount == 0;

  // First read: counts, extremes, sums, and each value's bin of the top 16 bits of its order.
  if (!empty && !readChunks(channelCount, width, height, values, cancelled,
                            [&](const std::vector<float>& chunk, std::size_t n) {
                              for (std::size_t c = 0; c < channelCount; ++c) {
                                Accumulator& a = acc[c];
                                const float* v = chunk.data() + c * n;
                                if (a.inSplit + n > 0xffffffffu) a.flushSplit();
                                a.inSplit += n;
                                firstRead(v, n, a);
                              }
                            })) {
    return out;
  }

  double histogramMin = std::numeric_limits<double>::infinity();
  double histogramMax = -std::numeric_limits<double>::infinity();
  for (Accumulator& a : acc) {
    a.flushSplit();
    a.split = {};
    const std::uint64_t n = a.result.finite;
    if (n == 0) continue;
    a.result.min = a.min;
    a.result.max = a.max;
    a.result.mean = a.sum / static_cast<double>(n);
    histogramMin = std::min(histogramMin, a.result.min);
    histogramMax = std::max(histogramMax, a.result.max);
    // Nearest rank: ceil(n / 100) and ceil(99 n / 100).
    a.ranks[0] = findRank(a.high, (n + 99) / 100);
    a.ranks[1] = findRank(a.high, (99 * n + 99) / 100);
    a.low[0].assign(keyBins, 0);
    if (a.ranks[1].bin != a.ranks[0].bin) a.low[1].assign(keyBins, 0);
  }
  const bool anyFinite = histogramMin <= histogramMax;
  const std::size_t bins = !anyFinite ? 0 : histogramMin == histogramMax ? 1 : histogramBins;
  out.histogram.counts.assign(bins, 0);
  out.histogram.channels.assign(channelCount, std::vector<std::uint64_t>(bins, 0));
  if (anyFinite) {
    out.histogram.min = histogramMin;
    out.histogram.max = histogramMax;
  }

  // Second read: the histogram, and the low bits of the values in the percentiles' bins.
  if (anyFinite) {
    const double scale = bins > 1 ? static_cast<double>(bins) / (histogramMax - histogramMin) : 0.0;
    const double top = static_cast<double>(bins - 1);
    const bool ok = readChunks(
        channelCount, width, height, values, cancelled, [&](const std::vector<float>& chunk, std::size_t n) {
          for (std::size_t c = 0; c < channelCount; ++c) {
            Accumulator& a = acc[c];
            if (a.result.finite == 0) continue;
            const float* v = chunk.data() + c * n;
            // Four sets of counts, a value's by its place, for the same reason as the split above.
            std::uint64_t local[4][histogramBins] = {};
            const double low = histogramMin, unit = scale, last = top;
            const std::uint32_t bin0 = a.ranks[0].bin, bin1 = a.ranks[1].bin;
            std::uint64_t* low0 = a.low[0].data();
            std::uint64_t* low1 = a.low[1].empty() ? low0 : a.low[1].data();
            for (std::size_t i = 0; i < n; ++i) {
              const float x = v[i];
              if (!std::isfinite(x)) continue;
              // Pixels that changed since the first read may lie outside its range.
              const double at = std::min(std::max((static_cast<double>(x) - low) * unit, 0.0), last);
              ++local[i & 3][static_cast<int>(at)];
              const std::uint32_t key = orderKey(x);
              if ((key >> 16) == bin0) ++low0[key & 0xffffu];
              if ((key >> 16) == bin1) ++low1[key & 0xffffu];
            }
            std::uint64_t* counts = out.histogram.channels[c].data();
            for (std::size_t b = 0; b < bins; ++b)
              counts[b] += local[0][b] + local[1][b] + local[2][b] + local[3][b];
          }
        });
    if (!ok) return out;
  }

  for (std::size_t c = 0; c < channelCount; ++c) {
    Accumulator& a = acc[c];
    for (std::size_t b = 0; b < bins; ++b) out.histogram.counts[b] += out.histogram.channels[c][b];
    if (a.result.finite != 0) {
      double* targets[2] = {&a.result.p1, &a.result.p99};
      for (int p = 0; p < 2; ++p) {
        const auto& low = a.low[p].empty() ? a.low[0] : a.low[p];
        const Rank r = a.ranks[p];
        std::uint32_t key = r.bin << 16;
        if (r.within > 0) {
          const Rank inBin = findRank(low, r.within);
          key |= inBin.bin;
        }
        // Clamped, for an image that changed between the reads.
        *targets[p] = std::clamp(static_cast<double>(fromOrderKey(key)), a.result.min, a.result.max);
      }
    }
    out.channels.push_back(a.result);
  }
  out.complete = true;
  return out;
}

RectValues imageValues(const ImagePtr& image, std::vector<int> channels) {
  std::weak_ptr<Image> weak = image;
  return [weak, channels = std::move(channels)](const Rect& rect) -> std::vector<float> {
    const ImagePtr held = weak.lock();
    if (!held) return {};
    const LevelGeometry full(held->width, held->height, 0);
    return held->read([&](const ImagePixels& pixels) {
      return levelPixels(pixels, channels, full, intersect(rect, Rect{0, 0, held->width, held->height}));
    });
  };
}

std::string statisticsJson(const Statistics& statistics, const std::vector<std::string>& names,
                           std::uint32_t view, std::uint32_t image, std::uint64_t revision,
                           const std::optional<Rect>& region) {
  nlohmann::json channels = nlohmann::json::array();
  for (std::size_t c = 0; c < statistics.channels.size(); ++c) {
    const ChannelStatistics& s = statistics.channels[c];
    const bool any = s.finite > 0;
    const auto value = [&](double v) { return any ? number(v) : nlohmann::json(nullptr); };
    channels.push_back({{"name", c < names.size() ? names[c] : std::string()},
                        {"finite", s.finite},
                        {"min", value(s.min)},
                        {"max", value(s.max)},
                        {"mean", value(s.mean)},
                        {"nan", s.nan},
                        {"posInf", s.posInf},
                        {"negInf", s.negInf},
                        {"p1", value(s.p1)},
                        {"p99", value(s.p99)}});
  }
  const bool anyBins = !statistics.histogram.counts.empty();
  nlohmann::json histogram{{"min", anyBins ? number(statistics.histogram.min) : nlohmann::json(nullptr)},
                           {"max", anyBins ? number(statistics.histogram.max) : nlohmann::json(nullptr)},
                           {"counts", statistics.histogram.counts},
                           {"channels", statistics.histogram.channels}};
  return nlohmann::json{
      {"type", "statistics"},
      {"view", view},
      {"image", image},
      {"revision", revision},
      {"region", region ? nlohmann::json::array({region->x, region->y, region->width, region->height})
                        : nlohmann::json(nullptr)},
      {"channels", std::move(channels)},
      {"histogram", std::move(histogram)}}
      .dump();
}

struct StatisticsPool::Core {
  Log log;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> stop{false};
  // Feeds due at a time; a feed may be in it more than once (a new view due sooner), and
  // serve() sees whether it is really due.
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<StatisticsFeed::Shared>> queue;
  std::vector<std::thread> threads;

  void enqueue(std::chrono::steady_clock::time_point due, std::weak_ptr<StatisticsFeed::Shared> feed) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stop) return;
      queue.emplace(due, std::move(feed));
    }
    wake.notify_one();
  }
};

unsigned StatisticsPool::defaultThreads() { return std::max(1u, std::thread::hardware_concurrency() / 4); }

StatisticsPool::StatisticsPool(unsigned threads, Log log)
    : m_core(std::make_shared<Core>()), m_count(threads == 0 ? defaultThreads() : threads) {
  m_core->log = std::move(log);
  start();
}

StatisticsPool::~StatisticsPool() { stop(); }

void StatisticsPool::start() {
  if (!m_core->threads.empty()) return;
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->stop = false;
  }
  for (unsigned i = 0; i < m_count; ++i) m_core->threads.emplace_back(work, m_core);
}

void StatisticsPool::stop() {
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->stop = true;
    m_core->queue.clear();
  }
  m_core->wake.notify_all();
  for (std::thread& thread : m_core->threads) thread.join();
  m_core->threads.clear();
}

unsigned StatisticsPool::threads() const { return m_count; }

void StatisticsPool::work(const std::shared_ptr<Core>& core) {
  pthread_setname_np(pthread_self(), "wz-statistics");
  std::unique_lock<std::mutex> lock(core->mutex);
  for (;;) {
    if (core->stop) return;
    if (core->queue.empty()) {
      core->wake.wait(lock);
      continue;
    }
    const auto first = core->queue.begin();
    // A copy: the entry may go while this thread waits.
    const auto due = first->first;
    if (std::chrono::steady_clock::now() < due) {
      core->wake.wait_until(lock, due);
      continue;
    }
    const std::shared_ptr<StatisticsFeed::Shared> feed = first->second.lock();
    core->queue.erase(first);
    if (!feed) continue;
    lock.unlock();
    StatisticsFeed::serve(feed, due);
    lock.lock();
  }
}

struct StatisticsFeed::Shared {
  std::shared_ptr<StatisticsPool::Core> pool;
  Publish publish;
  std::chrono::milliseconds interval;
  std::mutex mutex;
  std::condition_variable idle;  // running became false
  bool stop = false;
  bool pending = false;
  bool fresh = false;    // the pending job is a new view's: no waiting
  bool running = false;  // on a pool thread now
  std::thread::id runner;
  std::optional<std::chrono::steady_clock::time_point> queuedFor;  // its soonest place in the pool's queue
  std::chrono::steady_clock::time_point lastStart{};
  std::chrono::steady_clock::time_point lastEnd{};
  std::chrono::steady_clock::duration lastTook{};
  Job job;
  std::atomic<std::uint64_t> generation{0};  // a new job each

  // After a pause as long as the last computation took (cancelled or not), so that a large
  // image, or a page switching views all the time, keeps a thread busy half the time at
  // most; a change also at most once an interval, a new view without waiting beyond that.
  std::chrono::steady_clock::time_point due() const {
    const auto pause = lastEnd + lastTook;
    return fresh ? pause : std::max(lastStart + interval, pause);
  }
};

StatisticsFeed::StatisticsFeed(StatisticsPool& pool, Publish publish, std::chrono::milliseconds interval)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->pool = pool.m_core;
  m_shared->publish = std::move(publish);
  m_shared->interval = interval;
}

StatisticsFeed::~StatisticsFeed() {
  std::unique_lock<std::mutex> lock(m_shared->mutex);
  m_shared->stop = true;
  ++m_shared->generation;
  // The last owner of whoever holds the feed may let go on the pool's thread (inside
  // publish); that computation then finishes on the shared state alone.
  if (m_shared->running && m_shared->runner == std::this_thread::get_id()) return;
  m_shared->idle.wait(lock, [&] { return !m_shared->running; });
}

void StatisticsFeed::schedule(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  if (s.stop || !s.pending || s.running) return;
  const auto due = s.due();
  if (s.queuedFor && *s.queuedFor <= due) return;
  s.queuedFor = due;
  s.pool->enqueue(due, shared);
}

void StatisticsFeed::watch(Job job) {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  m_shared->job = std::move(job);
  ++m_shared->generation;
  m_shared->pending = m_shared->job.image != 0;
  m_shared->fresh = true;
  schedule(m_shared);
}

void StatisticsFeed::changed() {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  if (m_shared->pending || m_shared->job.image == 0) return;
  m_shared->pending = true;
  schedule(m_shared);
}

void StatisticsFeed::serve(const std::shared_ptr<Shared>& shared,
                           std::chrono::steady_clock::time_point queuedFor) {
  Shared& s = *shared;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.queuedFor && *s.queuedFor == queuedFor) s.queuedFor.reset();
  if (s.stop || !s.pending || s.running) return;
  if (std::chrono::steady_clock::now() < s.due()) return schedule(shared);
  s.pending = false;
  s.fresh = false;
  s.running = true;
  s.runner = std::this_thread::get_id();
  s.lastStart = std::chrono::steady_clock::now();
  const Job job = s.job;
  const std::uint64_t generation = s.generation;
  lock.unlock();
  const auto cancelled = [&] { return s.generation != generation || s.pool->stop; };
  std::string failure;
  try {
    const std::uint64_t revision = job.revision ? job.revision() : 0;
    const Statistics statistics =
        computeStatistics(job.names.size(), job.width, job.height, job.values, cancelled);
    if (statistics.complete && !cancelled()) {
      s.publish(statisticsJson(statistics, job.names, job.view, job.image, revision, job.region));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  lock.lock();
  if (!failure.empty()) {
    // Only this view's statistics go: its next view, or the next change, tries again.
    if (s.pool->log) s.pool->log("statistics of image " + std::to_string(job.image) + " failed: " + failure);
  }
  s.lastEnd = std::chrono::steady_clock::now();
  s.lastTook = s.lastEnd - s.lastStart;
  s.running = false;
  s.idle.notify_all();
  schedule(shared);
}

}  // namespace wzdisplay
