#include "PageThread.h"

#include "Catalogue.h"

namespace wzdisplay {

namespace {
// Each plane's next this many bytes in turn, the image held only meanwhile. Small: each
// step holds the process's mappings, which a viewer's level cache or a new thread waits
// for (bench/display/PageBench.cpp: the slowest such wait while a 4K image of 11 channels
// is paged, 5 to 30 ms in steps of 64 KB against 13 to 37 ms in steps of 4 MB, the paging
// itself as fast).
constexpr std::size_t stepBytes = std::size_t(64) << 10;
}  // namespace

PageThread::PageThread() : m_thread([this] { run(); }) {}

PageThread::~PageThread() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_one();
  m_thread.join();
}

void PageThread::prefault(const std::shared_ptr<Image>& image) {
  if (image->planes.empty() || !image->planes.front().mapped()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_new.push_back(image);
  }
  m_wake.notify_one();
}

void PageThread::release(std::vector<std::shared_ptr<Image>> images) {
  if (images.empty()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& image : images) m_dropped.push_back(std::move(image));
  }
  m_wake.notify_one();
}

void PageThread::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [&] { return m_stop || !m_new.empty() || !m_dropped.empty(); });
    if (m_stop) return;
    if (!m_dropped.empty()) {
      std::vector<std::shared_ptr<Image>> dropped = std::move(m_dropped);
      m_dropped.clear();
      lock.unlock();
      dropped.clear();
      lock.lock();
      continue;
    }
    std::weak_ptr<Image> next = std::move(m_new.front());
    m_new.pop_front();
    lock.unlock();
    for (std::size_t from = 0;; from += stepBytes) {
      const std::shared_ptr<Image> image = next.lock();
      if (!image) break;
      bool more = false;
      for (const Plane& plane : image->planes) {
        // Where the system cannot, the storer takes the faults as before.
        if (from < plane.bytes() && plane.populate(from, stepBytes)) more = true;
      }
      if (!more) break;
      lock.lock();
      const bool stop = m_stop, dropped = !m_dropped.empty();
      lock.unlock();
      if (stop) return;
      // Pages given back first: a new image may be waiting for their room.
      if (dropped) {
        lock.lock();
        std::vector<std::shared_ptr<Image>> images = std::move(m_dropped);
        m_dropped.clear();
        lock.unlock();
      }
    }
    lock.lock();
  }
}

}  // namespace wzdisplay
