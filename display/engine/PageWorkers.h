// The catalogue's page work, on threads of their own instead of the storer's:
// the pages of a new image are made present ahead of the storer that fills
// them (a fresh page is zeroed by the kernel when first touched, a good part
// of storing a large image's first render), and a dropped image's pages are
// given back. Pages are made present without being written (see
// WZCore::ZeroedBuffer::populate), so the storer may write meanwhile; an image
// dropped while its pages are being made is let go between steps.
//
// One or two threads share a new image, each taking the next plane of the band of
// rows nearest to where the latest bucket was stored (from the top before the
// first), so that they soon join the storer where it is: a renderer that
// starts in the middle had the storer fault its first rows alone while one
// thread paged from the top. Fresh pages are made in parallel by the system:
// on a virtual machine whose host must first find memory for them, more
// threads make an image present sooner (BM_PopulateThreads in
// bench/display/PageBench.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PixelsWritten.h"

namespace wzdisplay {

class Image;

class PageWorkers : public PixelsWritten {
 public:
  // threads: how many make a new image's pages at once; with none (for tests) only
  // makePresent makes them.
  explicit PageWorkers(unsigned threads = defaultThreads());
  ~PageWorkers();
  PageWorkers(const PageWorkers&) = delete;
  PageWorkers& operator=(const PageWorkers&) = delete;

  // A quarter of the machine's cores, 1 or 2: the renderer is likely on the same machine,
  // and on a virtual machine more threads faulting fresh memory at once slowed everything
  // else on it, the page in the browser included (the first pixel of
  // bench/viewer/viewer-latency.sh).
  static unsigned defaultThreads();

  // Where a step that fails is told (its image's pages are then made no more).
  void setLog(std::function<void(const std::string&)> log);

  // A new image: its rows are made present band by band, nearest first to where its latest
  // bucket was stored.
  void prefault(const std::shared_ptr<Image>& image);
  // Called by the storer before it writes rect of a new image: it makes the rect's pages
  // itself, beside these threads, which go there too (they follow the image's stored row),
  // rather than take the faults under the image's lock, where viewers' reads wait.
  void makePresent(const Image& image, const Rect& rect);
  // Told by the catalogue of every rectangle it stores: the image's stored row, then makePresent.
  void beforeWrite(const Image& image, const Rect& rect) override;
  void written(ImagePixels&, const Rect&) override {}
  // Dropped images: what is left of them goes on these threads (the last holder may be
  // elsewhere), or here when there are none. Their pages are made no more.
  void release(std::vector<std::shared_ptr<Image>> images);

 private:
  // A new image's bands of each plane, taken by whichever thread is free.
  struct Job {
    std::weak_ptr<Image> image;
    std::size_t bands = 0;
    std::size_t planes = 0;
    std::size_t rowBytes = 0;                    // of a plane
    std::unique_ptr<std::atomic<bool>[]> taken;  // band × planes + plane
    const Image* key = nullptr;                  // in m_jobs
    std::atomic<bool> stop{false};               // the image is gone or dropped, or the system cannot
  };
  static constexpr std::size_t noBand = static_cast<std::size_t>(-1);
  // The band of a plane not yet taken nearest to the image's latest stored row, as
  // band × planes + plane; noBand when all are.
  static std::size_t take(Job& job, const Image& image);

  // Makes one band of one plane present, unless the image is gone or dropped.
  void make(Job& job, std::size_t unit);
  void run();
  // Lets go of what was dropped meanwhile; false once the threads are to stop.
  bool between(std::unique_lock<std::mutex>& lock);
  // Lets go of the dropped images, without m_mutex.
  void letGoOfDropped();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::shared_ptr<Job>> m_new;
  std::unordered_map<const Image*, std::weak_ptr<Job>> m_jobs;  // m_new's, for makePresent
  std::vector<std::shared_ptr<Image>> m_dropped;
  std::atomic<bool> m_dropPending{false};  // m_dropped is not empty
  bool m_stop = false;
  std::function<void(const std::string&)> m_log;
  std::vector<std::thread> m_threads;
};

}  // namespace wzdisplay
