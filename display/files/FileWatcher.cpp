/*
 * Waits for inotify events on one thread and calls back once a watched file has changed and then
 * stayed quiet. watch() files image names under a folder's watch descriptor and a file name;
 * readEvents() stamps matching files in m_pending with the time of their change, and run() reports
 * those whose stamp is old enough. m_mutex guards both maps, because watch() is called from
 * outside that thread.
 */
#include "FileWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace wzdisplay {

namespace fs = std::filesystem;

FileWatcher::FileWatcher(Changed changed, std::chrono::milliseconds settle)
    : m_changed(std::move(changed)), m_settle(settle) {
  m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_inotify < 0)
    throw std::system_error(errno, std::generic_category(), "cannot watch files for changes");
  m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wake < 0) {
    // Kept because close() may overwrite errno. The destructor does not run when the constructor
    // throws, so m_inotify is closed here.
    const int error = errno;
    ::close(m_inotify);
    throw std::system_error(error, std::generic_category(), "cannot watch files for changes");
  }
}

FileWatcher::~FileWatcher() {
  // The thread polls both descriptors, so it has to end before they are closed.
  stop();
  ::close(m_inotify);
  ::close(m_wake);
}

bool FileWatcher::watch(const std::string& path, const std::string& name) {
  const fs::path file(path);
  const std::string leaf = file.filename().string();
  if (leaf.empty()) return false;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // A file is done when it is closed after writing, or when another is renamed onto it.
  const int wd = ::inotify_add_watch(m_inotify, folder.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The kernel returns the same descriptor for a folder already watched, so files of one folder
  // differ only by leaf.
  m_watched[{wd, leaf}].insert(name);
  return true;
}

void FileWatcher::start() {
  if (m_thread.joinable()) return;
  m_thread = std::thread([this] { run(); });
}

void FileWatcher::stop() {
  // Must not be called from the changed callback: that runs on the very thread joined here.
  if (!m_thread.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
  m_thread.join();
}

void FileWatcher::readEvents() {
  // Aligned as the kernel's records are.
  alignas(inotify_event) char buffer[16 * 1024];
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t got = ::read(m_inotify, buffer, sizeof buffer);
    // The descriptor is non-blocking, so read() fails once the queue is empty, and that ends the
    // loop.
    if (got <= 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length: len counts the name and its zero padding, which the string made
      // from event->name leaves out.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0) continue;
      const std::pair<int, std::string> key{event->wd, std::string(event->name)};
      // A further change overwrites the stamp, so the quiet time starts again.
      if (m_watched.count(key)) m_pending[key] = now;
    }
  }
}

void FileWatcher::run() {
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_pending.empty()) timeout = static_cast<int>(m_settle.count());
    }
    pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents) readEvents();
    // Files quiet for long enough are reported, outside the lock.
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = m_pending.begin(); it != m_pending.end();) {
        // With 200 ms to settle, a file changed at 0 and another at 150 are both kept at 150; the
        // next poll times out at 350 and both are reported.
        if (now - it->second < m_settle) {
          ++it;
          continue;
        }
        const auto& watching = m_watched[it->first];
        names.insert(names.end(), watching.begin(), watching.end());
        it = m_pending.erase(it);
      }
    }
    // What the server does with a change is its own; a failure there stops no watching.
    for (const auto& name : names) {
      try {
        // Called from a copy of the names without m_mutex held, so the callback may itself call
        // watch().
        m_changed(name);
      } catch (...) {
      }
    }
  }
}

}  // namespace wzdisplay
