/*
 * Runs posted jobs on a set number of threads that share one queue under one mutex. post() adds at
 * the back and wakes a thread; work() takes from the front and runs the job unlocked, with an
 * encoder its thread keeps from job to job.
 */
#include "TileWorkers.h"

#include <algorithm>

namespace wzdisplay {

TileWorkers::TileWorkers(unsigned threads) : m_count(threads ? threads : defaultThreads()) {}

TileWorkers::~TileWorkers() { stop(); }

// hardware_concurrency() may give 0, and 3 / 4 is 0 too: both become 1.
unsigned TileWorkers::defaultThreads() { return std::max(1u, std::thread::hardware_concurrency() / 4); }

void TileWorkers::start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_running) return;
  m_running = true;
  for (unsigned i = 0; i < m_count; ++i) m_threads.emplace_back([this] { work(); });
}

void TileWorkers::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    dropped.swap(m_jobs);
  }
  m_wake.notify_all();
  // Joined without the lock, which each thread has to take again to see that m_running is false.
  for (std::thread& thread : m_threads) thread.join();
  m_threads.clear();
  // Outside the lock: a job may hold the last reference to a link.
  dropped.clear();
}

bool TileWorkers::post(Job job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) return false;
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
  return true;
}

void TileWorkers::work() {
  TileEncoder encoder;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return !m_running || !m_jobs.empty(); });
    if (!m_running) return;
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    lock.unlock();
    job(encoder);
    job = nullptr;  // what it holds goes here, outside the lock
    lock.lock();
  }
}

}  // namespace wzdisplay
