#include "PageWorkers.h"

#include <algorithm>

#include "Image.h"

namespace wzdisplay {

namespace {
// A thread's share of a new image: this many bytes of one plane, a huge page, so that two
// threads seldom wait on the same page's fault, and each soon comes back for the next.
constexpr std::size_t bandBytes = std::size_t(2) << 20;
// Each band is made in steps of this many bytes, the image held only meanwhile. Small: each
// step holds the process's mappings, which a viewer's level cache or a new thread waits
// for; small steps keep those waits short and page as fast (BM_MappingWhileANewImageIsPaged
// and BM_PopulateSteps in bench/display/PageBench.cpp).
constexpr std::size_t stepBytes = std::size_t(64) << 10;
}  // namespace

unsigned PageWorkers::defaultThreads() { return std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u); }

PageWorkers::PageWorkers(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
}

PageWorkers::~PageWorkers() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  for (auto& thread : m_threads) thread.join();
}

void PageWorkers::setLog(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_log = std::move(log);
}

void PageWorkers::prefault(const std::shared_ptr<Image>& image) {
  if (!image->planesMapped()) return;
  auto job = std::make_shared<Job>();
  job->image = image;
  job->bands = (image->planeBytes() + bandBytes - 1) / bandBytes;
  job->rowBytes = static_cast<std::size_t>(image->width) * sizeof(float);
  job->planes = image->channels.size();
  job->taken = std::make_unique<std::atomic<bool>[]>(job->bands * job->planes);
  job->key = image.get();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs[job->key] = job;
    m_new.push_back(std::move(job));
  }
  m_wake.notify_all();
}

void PageWorkers::release(std::vector<std::shared_ptr<Image>> images) {
  if (images.empty() || m_threads.empty()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& image : images) {
      // Its pages are made no more: on a busy machine the threads are slower than new
      // images come, and paged dropped ones whole, held only by this list, far past the
      // catalogue's limit.
      const auto it = m_jobs.find(image.get());
      if (it != m_jobs.end()) {
        const std::shared_ptr<Job> job = it->second.lock();
        if (job && job->image.lock() == image) job->stop = true;
      }
      m_dropped.push_back(std::move(image));
    }
    m_dropPending = true;
  }
  m_wake.notify_one();
}

void PageWorkers::letGoOfDropped() {
  std::vector<std::shared_ptr<Image>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_dropped);
    m_dropPending = false;
  }
  dropped.clear();  // unmapped outside the lock
}

bool PageWorkers::between(std::unique_lock<std::mutex>& lock) {
  if (m_stop) return false;
  // Pages given back first: a new image may be waiting for their room.
  while (!m_dropped.empty()) {
    lock.unlock();
    letGoOfDropped();
    lock.lock();
    if (m_stop) return false;
  }
  return true;
}

std::size_t PageWorkers::take(Job& job, const Image& image) {
  if (job.stop) return noBand;
  const std::int32_t row = image.storedRow.load(std::memory_order_relaxed);
  const std::size_t near =
      row < 0 ? 0 : std::min(job.bands - 1, static_cast<std::size_t>(row) * job.rowBytes / bandBytes);
  // Outwards from there, below first: buckets that start in the middle spread both ways.
  for (std::size_t d = 0; d < job.bands; ++d) {
    for (const std::size_t band : {near + d, near - d}) {
      if (band < job.bands) {
        for (std::size_t plane = 0; plane < job.planes; ++plane) {
          const std::size_t unit = band * job.planes + plane;
          if (!job.taken[unit].exchange(true)) return unit;
        }
      }
      if (d == 0) break;
    }
  }
  return noBand;
}

void PageWorkers::make(Job& job, std::size_t unit) {
  const std::size_t band = unit / job.planes, plane = unit % job.planes;
  for (std::size_t from = band * bandBytes; from < (band + 1) * bandBytes; from += stepBytes) {
    if (job.stop) return;
    // Dropped images are let go between steps, not only between bands: on a machine whose
    // cores are all busy a step of a fresh image's pages can be slow, and images dropped
    // meanwhile would hold their memory beyond the catalogue's limit (display_load_tests).
    if (m_dropPending.load(std::memory_order_relaxed)) letGoOfDropped();
    const std::shared_ptr<Image> image = job.image.lock();
    if (!image || from >= image->planeBytes()) return;
    // Where the system cannot, no thread takes more of the image: the storer takes the
    // faults as before.
    if (!image->populate(plane, from, stepBytes)) {
      job.stop = true;
      return;
    }
  }
}

void PageWorkers::makePresent(const Image& image, const Rect& rect) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_jobs.find(&image);
    if (it == m_jobs.end()) return;
    job = it->second.lock();
  }
  if (!job || job->stop || job->image.lock().get() != &image || rect.width <= 0 || rect.height <= 0) return;
  const auto byteOf = [&](std::int32_t x, std::int32_t y) {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
            static_cast<std::size_t>(x)) *
           sizeof(float);
  };
  // Only the bytes from the rect's first pixel to its last, which its rows' neighbours need
  // next: without huge pages a band would be many more pages than the bucket touches. From
  // the last plane down, as the workers take a band's planes from the first up.
  const std::size_t first = byteOf(rect.x, rect.y);
  const std::size_t end = byteOf(rect.x + rect.width, rect.y + rect.height - 1);
  // One call a plane, and none where the workers have taken the plane's bands already: each
  // call holds the process's mappings, which the storer's own faults do not, so a call a
  // step slows the storer (BM_CatalogueStoreFrame).
  const std::size_t firstBand = first / bandBytes, lastBand = std::min(job->bands - 1, (end - 1) / bandBytes);
  for (std::size_t plane = job->planes; plane-- > 0;) {
    bool open = false;
    for (std::size_t band = firstBand; band <= lastBand; ++band) {
      if (!job->taken[band * job->planes + plane].load(std::memory_order_relaxed)) open = true;
    }
    if (open && !image.populate(plane, first, end - first)) return;
  }
}

void PageWorkers::beforeWrite(const Image& image, const Rect& rect) {
  // Not atomic with the write, nor need it be: the threads only start nearer to it.
  image.storedRow.store(rect.y, std::memory_order_relaxed);
  makePresent(image, rect);
}

void PageWorkers::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [&] { return m_stop || !m_new.empty() || !m_dropped.empty(); });
    if (!between(lock)) return;
    if (m_new.empty()) continue;
    const std::shared_ptr<Job> job = m_new.front();
    lock.unlock();
    for (;;) {
      std::shared_ptr<Image> image = job->image.lock();
      const std::size_t unit = image ? take(*job, *image) : noBand;
      image.reset();  // held only a step at a time, in make
      if (unit == noBand) break;
      std::string failure;
      try {
        make(*job, unit);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown error";
      }
      lock.lock();
      if (!failure.empty()) {
        // This image's pages are made no more: the storer faults them itself.
        job->stop = true;
        if (m_log) m_log("making an image's pages present failed: " + failure);
      }
      if (!between(lock)) return;
      lock.unlock();
    }
    lock.lock();
    if (!m_new.empty() && m_new.front() == job) {
      m_new.pop_front();
      // A later image may have the same address, and its own job there.
      const auto it = m_jobs.find(job->key);
      if (it != m_jobs.end() && it->second.lock() == job) m_jobs.erase(it);
    }
  }
}

}  // namespace wzdisplay
