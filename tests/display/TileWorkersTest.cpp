// The tile workers: every job posted runs, side by side, each with its thread's own
// encoder; after stop() nothing is taken, and start() makes them again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TileWorkers.h"

using namespace wzdisplay;

namespace {

// Counts the jobs done, and lets a test wait for a number of them (within a deadline).
struct Done {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::set<const TileEncoder*> encoders;
  std::set<std::thread::id> threads;

  void add(const TileEncoder& encoder) {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    encoders.insert(&encoder);
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
  }
  bool reaches(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
};

}  // namespace

TEST(TileWorkers, RunEveryJobWithTheirThreadsEncoderAndTakeNoneOnceStopped) {
  TileWorkers workers(3);
  EXPECT_FALSE(workers.post([](TileEncoder&) {})) << "not started";
  workers.start();
  Done done;
  // Each job compresses a tile, as the links' do, and is counted once it has.
  const std::vector<std::uint16_t> halves(64 * 64, 0x3c00);
  const int jobs = 200;
  for (int i = 0; i < jobs; ++i) {
    ASSERT_TRUE(workers.post([&](TileEncoder& encoder) {
      std::vector<unsigned char> bytes;
      if (encoder.encode(halves.data(), halves.size(), bytes) == TileEncoding::deflated) done.add(encoder);
    }));
  }
  ASSERT_TRUE(done.reaches(jobs));
  {
    std::lock_guard<std::mutex> lock(done.mutex);
    EXPECT_EQ(done.count, jobs);
    EXPECT_LE(done.threads.size(), 3u);
    EXPECT_EQ(done.encoders.size(), done.threads.size()) << "one encoder a thread";
  }

  workers.stop();
  EXPECT_FALSE(workers.post([&](TileEncoder& encoder) { done.add(encoder); }));
  workers.start();
  ASSERT_TRUE(workers.post([&](TileEncoder& encoder) { done.add(encoder); }));
  EXPECT_TRUE(done.reaches(jobs + 1));
  workers.stop();
  std::lock_guard<std::mutex> lock(done.mutex);
  EXPECT_EQ(done.count, jobs + 1) << "the job posted while stopped never ran";
}
