// EXR exports, encoded off the network threads by a few workers of their own,
// at most so many at once and within a budget of bytes for the files they make.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace wzdisplay {

class ExportWorkers {
 public:
  ExportWorkers(std::size_t maxExports, std::uint64_t budgetBytes);
  ~ExportWorkers();
  ExportWorkers(const ExportWorkers&) = delete;
  ExportWorkers& operator=(const ExportWorkers&) = delete;

  void start();
  // Drops the exports not begun, tells those under way to give up, and waits for them.
  void stop();
  const std::atomic<bool>& stopping() const { return m_stopping; }

  // One admitted export: it holds its place among the exports at once until
  // its encode ends, and its bytes until its file is sent.
  class Ticket {
   public:
    Ticket(ExportWorkers& workers, std::uint64_t bytes) : m_workers(workers), m_bytes(bytes) {}
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    void encodeDone();
    // What the file being sent still takes; never more than admitted.
    void keepBytes(std::uint64_t bytes);

   private:
    ExportWorkers& m_workers;
    std::uint64_t m_bytes;
    bool m_encoding = true;
  };

  // Null, with refusal saying which limit, when the export cannot start now.
  std::shared_ptr<Ticket> admit(std::uint64_t bytes, std::string& refusal);
  // The job runs on a worker; what it lets out is logged, and the worker goes on.
  void post(std::function<void()> job);
  void setLog(std::function<void(const std::string&)> log) { m_log = std::move(log); }

  std::size_t maxExports() const { return m_maxExports; }
  std::uint64_t budgetBytes() const { return m_budgetBytes; }
  std::uint64_t bytesInUse() const;

 private:
  const std::size_t m_maxExports;
  const std::uint64_t m_budgetBytes;
  mutable std::mutex m_mutex;
  std::size_t m_encoding = 0;
  std::uint64_t m_bytes = 0;
  std::atomic<bool> m_stopping{false};
  std::function<void(const std::string&)> m_log;  // set before start()
  std::unique_ptr<boost::asio::thread_pool> m_pool;
};

}  // namespace wzdisplay
