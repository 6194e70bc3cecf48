// EXR exports, encoded off the network threads by a few workers of their own.
// How many may be encoded at once, and the bytes their files hold, are
// admission's (ExportTicket).
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>

namespace wzdisplay {

class ExportWorkers {
 public:
  explicit ExportWorkers(std::size_t workers);
  ~ExportWorkers();
  ExportWorkers(const ExportWorkers&) = delete;
  ExportWorkers& operator=(const ExportWorkers&) = delete;

  void start();
  // Drops the exports not begun, tells those under way to give up, and waits for them.
  void stop();
  const std::atomic<bool>& stopping() const { return m_stopping; }

  // The job runs on a worker; what it lets out is logged, and the worker goes on.
  void post(std::function<void()> job);
  void setLog(std::function<void(const std::string&)> log) { m_log = std::move(log); }

 private:
  const std::size_t m_workers;
  std::atomic<bool> m_stopping{false};
  std::function<void(const std::string&)> m_log;  // set before start()
  std::unique_ptr<boost::asio::thread_pool> m_pool;
};

}  // namespace wzdisplay
