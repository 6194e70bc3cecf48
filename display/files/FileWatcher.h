// Files that images were read from, watched for changes on disk: an image named
// after a file is read again once the file has been written, or replaced by a
// rename as a renderer's EXR is, and has then been still for a moment.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace wzdisplay {

class FileWatcher {
 public:
  // changed(name) runs on the watcher's own thread, once for each quiet spell
  // after changes, for every image name watching that file.
  using Changed = std::function<void(const std::string& name)>;
  explicit FileWatcher(Changed changed, std::chrono::milliseconds settle = std::chrono::milliseconds(200));
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches the file at path for the image called name. The file's folder is
  // watched, not the file, so that a file replaced under its name is still
  // seen; no link is followed to the folder. False, and nothing watched, when
  // the folder cannot be watched (it is gone, or the kernel's limit is reached).
  bool watch(const std::string& path, const std::string& name);

  void start();
  void stop();

 private:
  void run();
  void readEvents();

  Changed m_changed;
  std::chrono::milliseconds m_settle;
  int m_inotify = -1;
  int m_wake = -1;  // an eventfd that ends the thread's wait
  std::mutex m_mutex;
  // By the folder's watch and the file's name within it: the images named after it.
  std::map<std::pair<int, std::string>, std::set<std::string>> m_watched;
  // Files changed, by the time of their last change: reported once quiet for m_settle.
  std::map<std::pair<int, std::string>, std::chrono::steady_clock::time_point> m_pending;
  std::thread m_thread;
};

}  // namespace wzdisplay
