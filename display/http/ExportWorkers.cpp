/*
 * Runs posted jobs on a thread pool that exists only from start() to stop(), so post() belongs
 * between the two.
 */
#include "ExportWorkers.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace wzdisplay {

ExportWorkers::ExportWorkers(std::size_t workers) : m_workers(std::max<std::size_t>(1, workers)) {}

ExportWorkers::~ExportWorkers() { stop(); }

void ExportWorkers::start() {
  if (m_pool) return;
  m_stopping = false;
  m_pool = std::make_unique<boost::asio::thread_pool>(m_workers);
}

void ExportWorkers::stop() {
  if (!m_pool) return;
  // Set before the join, so that a running encode that polls stopping() gives up early instead of
  // being waited for in full.
  m_stopping = true;
  m_pool->stop();
  m_pool->join();
  m_pool.reset();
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

}  // namespace wzdisplay
