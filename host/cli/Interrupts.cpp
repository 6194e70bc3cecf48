#include "Interrupts.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace wzcli {

namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

InterruptWatcher::InterruptWatcher(std::atomic<bool>& stop, std::function<void(int)> onFirst)
    : m_stop(stop), m_onFirst(std::move(onFirst)) {
  const sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  m_thread = std::thread([this] { watch(); });
}

InterruptWatcher::~InterruptWatcher() {
  m_done = true;
  m_thread.join();
}

void InterruptWatcher::watch() {
  const sigset_t set = interruptSignals();
  // Woken now and then to see whether the program is ending, so no signal of
  // our own is needed to end this thread.
  const timespec wake{0, 100 * 1000 * 1000};
  while (!m_done.load()) {
    const int taken = sigtimedwait(&set, nullptr, &wake);
    if (taken < 0) {
      continue;  // EAGAIN: the wake-up; EINTR: another signal
    }
    if (m_signal.load() != 0) {
      static const char text[] = "wzrender: interrupted again: quitting at once\n";
      const ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
      (void)ignored;
      // The system call itself rather than _exit, which a sanitizer's runtime
      // wraps to finish its reports first, time in which the render runs on.
      syscall(SYS_exit_group, 128 + taken);
      _exit(128 + taken);
    }
    m_signal = taken;
    m_stop = true;
    if (m_onFirst) {
      m_onFirst(taken);
    }
  }
}

}  // namespace wzcli
