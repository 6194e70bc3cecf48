/*
 * Admits exports against a limit on encodes at once and a byte budget, and runs their jobs on a
 * thread pool. admit() charges both counters under the mutex and returns a ticket; the ticket
 * gives the charges back in steps, its destructor returning whatever is left. Tickets refer to the
 * workers, which must outlive them, and post() needs the pool that start() makes.
 */
#include "ExportWorkers.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace wzdisplay {

ExportWorkers::ExportWorkers(std::size_t maxExports, std::uint64_t budgetBytes)
    : m_maxExports(std::max<std::size_t>(1, maxExports)), m_budgetBytes(budgetBytes) {}

ExportWorkers::~ExportWorkers() { stop(); }

void ExportWorkers::start() {
  if (m_pool) return;
  m_stopping = false;
  m_pool = std::make_unique<boost::asio::thread_pool>(m_maxExports);
}

void ExportWorkers::stop() {
  if (!m_pool) return;
  // Set before the join, so that running jobs which watch stopping() can end early instead of
  // being waited out.
  m_stopping = true;
  m_pool->stop();
  m_pool->join();
  m_pool.reset();
}

std::shared_ptr<ExportWorkers::Ticket> ExportWorkers::admit(std::uint64_t bytes, std::string& refusal) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_encoding >= m_maxExports) {
    refusal = std::to_string(m_encoding) + " exports are being encoded, the most at once; try again shortly";
    return nullptr;
  }
  if (bytes > m_budgetBytes) {
    refusal = "the export needs " + std::to_string(bytes) + " bytes, more than the export budget of " +
              std::to_string(m_budgetBytes) + " bytes";
    return nullptr;
  }
  // With a budget of 100 and 70 held, 30 more fits and 40 is refused.
  if (m_bytes + bytes > m_budgetBytes) {
    refusal = "exports under way hold " + std::to_string(m_bytes) + " of the export budget of " +
              std::to_string(m_budgetBytes) + " bytes; try again shortly";
    return nullptr;
  }
  ++m_encoding;
  m_bytes += bytes;
  return std::make_shared<Ticket>(*this, bytes);
}

void ExportWorkers::post(std::function<void()> job) {
  boost::asio::post(*m_pool, [this, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      if (m_log) m_log(std::string("an export failed: ") + e.what());
    } catch (...) {
      if (m_log) m_log("an export failed");
    }
  });
}

std::uint64_t ExportWorkers::bytesInUse() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

void ExportWorkers::Ticket::encodeDone() {
  std::lock_guard<std::mutex> lock(m_workers.m_mutex);
  // A repeated call must not free a second place.
  if (!m_encoding) return;
  m_encoding = false;
  --m_workers.m_encoding;
}

void ExportWorkers::Ticket::keepBytes(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_workers.m_mutex);
  // The charge only shrinks: keeping 30 of 50 gives 20 back.
  if (bytes >= m_bytes) return;
  m_workers.m_bytes -= m_bytes - bytes;
  m_bytes = bytes;
}

ExportWorkers::Ticket::~Ticket() {
  std::lock_guard<std::mutex> lock(m_workers.m_mutex);
  if (m_encoding) --m_workers.m_encoding;
  m_workers.m_bytes -= m_bytes;
}

}  // namespace wzdisplay
