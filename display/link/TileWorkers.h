// The threads that make the viewers' tile frames: read a tile's newest pixels
// and compress them. A network thread only writes what they made, so that a
// link's socket and its neighbours' are served while a tile is compressed.
// Their own threads rather than the statistics' (whole-image jobs that would
// queue a tile behind them) or the storers' (whose time is the renderer's).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "TileCodec.h"

namespace wzdisplay {

class TileWorkers {
 public:
  // Given the encoder of the thread it runs on.
  using Job = std::function<void(TileEncoder&)>;

  // threads: 0 for defaultThreads().
  explicit TileWorkers(unsigned threads = 0);
  ~TileWorkers();
  TileWorkers(const TileWorkers&) = delete;
  TileWorkers& operator=(const TileWorkers&) = delete;

  // A quarter of the machine's cores, at least 1: the renderer is likely on the same machine.
  static unsigned defaultThreads();

  // Makes the threads; stop() ends them once their jobs under way are done and drops
  // the queued ones (and what they hold), so that the server can stop its pool before
  // the sessions' contexts go.
  void start();
  void stop();

  // Queued for the next free thread, first come first served. False, with the job
  // dropped, when the threads are stopped.
  bool post(Job job);

 private:
  void work();

  unsigned m_count;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Job> m_jobs;
  bool m_running = false;
  std::vector<std::thread> m_threads;
};

}  // namespace wzdisplay
