// SIGINT and SIGTERM for wzrender: taken on a thread of their own with
// sigwait, so no signal handler runs and the render is stopped through the
// same flag as any other stop.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace wzcli {

class InterruptWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
  // it starts later: make the watcher before any other thread. The first of
  // them sets stop and calls onFirst (on the watcher's thread); a second one
  // ends the process at once with the status 128 + signal.
  InterruptWatcher(std::atomic<bool>& stop, std::function<void(int signal)> onFirst);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The first signal taken, 0 while none.
  int signal() const { return m_signal.load(); }

 private:
  void watch();

  std::atomic<bool>& m_stop;
  std::function<void(int)> m_onFirst;
  std::atomic<int> m_signal{0};
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// "SIGINT", "SIGTERM", or "signal N".
const char* signalName(int signal);

}  // namespace wzcli
