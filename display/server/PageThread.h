// The catalogue's page work, on a thread of its own instead of the storer's:
// the pages of a new image are made present ahead of the storer that fills
// them (a fresh page is zeroed by the kernel when first touched, a good part
// of storing a large image's first render), and a dropped image's pages are
// given back. Pages are made present without being written (see
// WZCore::ZeroedBuffer::populate), so the storer may write meanwhile; an image
// dropped while its pages are being made is let go between steps.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wzdisplay {

class Image;

class PageThread {
 public:
  PageThread();
  ~PageThread();
  PageThread(const PageThread&) = delete;
  PageThread& operator=(const PageThread&) = delete;

  // A new image: its rows are made present from the top, all its planes in step.
  void prefault(const std::shared_ptr<Image>& image);
  // Dropped images: what is left of them goes on this thread (the last holder may be elsewhere).
  void release(std::vector<std::shared_ptr<Image>> images);

 private:
  void run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::weak_ptr<Image>> m_new;
  std::vector<std::shared_ptr<Image>> m_dropped;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace wzdisplay
