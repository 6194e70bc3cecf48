/*
 * Checks the reference count that lives inside each counted object: handles raise and lower it,
 * and the last release deletes the object. A Recorder reports its own destruction through an
 * outside counter, so the tests can tell when deletion happens and that it happens once. The cases
 * cover handles of different static types, members owned by a map, and copies and releases from
 * many threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ImagingLibrary.h"

using namespace WZCore;

namespace {

// Records its destruction, so a test sees that the last release deleted it
// through the virtual destructor of the base.
class Recorder : public Data {
 public:
  // The counter is held by reference and must outlive the object, since it is written in the
  // destructor.
  explicit Recorder(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
  ~Recorder() override { m_destroyed.fetch_add(1); }
  bool equals(const Data* other) const override { return other == this; }
  TypeId typeId() const override { return TypeId::Data; }
  const char* typeName() const override { return "Recorder"; }

 private:
  std::atomic<int>& m_destroyed;
};

TEST(CountedHandles, LastReleaseDestroysThroughTheBase) {
  std::atomic<int> destroyed{0};
  Recorder* raw = new Recorder(destroyed);
  // A new object starts at zero; the first handle brings it to 1.
  EXPECT_EQ(raw->refCount(), 0u);
  {
    boost::intrusive_ptr<RefCounted> base(raw);
    EXPECT_EQ(raw->refCount(), 1u);
    {
      // Handles made separately from the raw pointer still share one count, because it is stored
      // in the object: base, second and third make 3.
      DataPtr second(raw);
      ConstDataPtr third(raw);
      EXPECT_EQ(raw->refCount(), 3u);
    }
    EXPECT_EQ(raw->refCount(), 1u);
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(CountedHandles, MapMembersDieWithTheMap) {
  std::atomic<int> destroyed{0};
  {
    CompoundDataPtr map = new CompoundData;
    map->writable()["a"] = new Recorder(destroyed);
    map->writable()["b"] = new Recorder(destroyed);
    // Copies the handle, not the map, so both recorders survive the reset of the first handle.
    CompoundDataPtr copy = map;
    map.reset();
    EXPECT_EQ(destroyed.load(), 0);
    // Replacing a member releases the old one.
    copy->writable()["a"] = nullptr;
    EXPECT_EQ(destroyed.load(), 1);
  }
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(CountedHandles, CountsStayExactUnderConcurrentCopies) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<int> destroyed{0};
  DataPtr shared(new Recorder(destroyed));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      std::vector<DataPtr> held;
      held.reserve(16);
      for (int i = 0; i < kRounds; ++i) {
        held.push_back(shared);
        // 20000 rounds are 1250 full batches of 16, so every copy is released again and the count
        // must return to 1.
        if (held.size() == 16) {
          held.clear();
        }
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(shared->refCount(), 1u);
  EXPECT_EQ(destroyed.load(), 0);

  // Many handles released at once from several threads: exactly one deletes.
  std::vector<std::vector<DataPtr>> perThread(kThreads);
  for (auto& handles : perThread) {
    handles.assign(1000, shared);
  }
  // Leaves the 8000 handles in the vectors as the only owners, so the final release happens inside
  // one of the threads.
  shared.reset();
  threads.clear();
  for (auto& handles : perThread) {
    threads.emplace_back([&handles] { handles.clear(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
