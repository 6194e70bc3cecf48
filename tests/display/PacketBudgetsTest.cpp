// What a protocol client inside a packet may hold and how slowly it may send:
// the grants for large packets (PacketGrants) and the pace asked of every
// window (PacketPace), on their own with the clock given.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "PacketGrants.h"
#include "PacketPace.h"

using wzdisplay::PacketGrants;
using wzdisplay::PacketPace;
using namespace std::chrono_literals;

TEST(PacketGrants, StayWithinTheBudgetButThePacketHoldingTheMostAlwaysGoesOn) {
  PacketGrants grants(100);
  std::uint64_t a = 0, b = 0, c = 0;
  // A packet alone is granted whatever it asks.
  EXPECT_TRUE(grants.take(a, 150));
  EXPECT_FALSE(grants.take(b, 1));
  grants.release(a);
  a = 0;
  EXPECT_EQ(grants.granted(), 0u);

  ASSERT_TRUE(grants.take(a, 60));
  ASSERT_TRUE(grants.take(b, 40));
  // Full: newcomers and the smaller holder wait, the larger one goes on past the budget.
  EXPECT_FALSE(grants.take(c, 1));
  EXPECT_EQ(c, 0u);
  EXPECT_FALSE(grants.take(b, 10));
  EXPECT_TRUE(grants.take(a, 10));
  EXPECT_EQ(grants.granted(), 110u);
  // Its grant back, the others go on.
  grants.release(a);
  EXPECT_TRUE(grants.take(b, 10));
  EXPECT_TRUE(grants.take(c, 50));
  EXPECT_EQ(grants.granted(), 100u);
  // Equal holders: the older one goes on.
  grants.release(b);
  std::uint64_t d = 0;
  ASSERT_TRUE(grants.take(d, 50));
  EXPECT_FALSE(grants.take(d, 1));
  EXPECT_TRUE(grants.take(c, 1));
}

TEST(PacketPace, AClientIsTooSlowOnceAWindowHoldsLessThanTheRateWhateverItSentBefore) {
  using Clock = PacketPace::Clock;
  const Clock::time_point t0{};
  struct Arrival {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
  };
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    std::chrono::milliseconds pausedAt{-1}, resumedAt{-1};  // the server not reading
    std::chrono::milliseconds deadline;                     // after the last arrival
  };
  // Windows of 1 s at 1000 bytes a second.
  const Case cases[] = {
      {"nothing after its first bytes", {{0ms, 10}}, -1ms, -1ms, 1000ms},
      {"at the rate", {{0ms, 1000}, {1000ms, 1000}, {2000ms, 1000}}, -1ms, -1ms, 3000ms},
      // A million bytes buy no more than a window: due a window after the burst.
      {"a burst, then a trickle", {{0ms, 1000000}, {100ms, 1}, {500ms, 1}, {900ms, 1}}, -1ms, -1ms, 1000ms},
      {"a burst late in a trickle", {{0ms, 1}, {700ms, 5000}, {800ms, 1}}, -1ms, -1ms, 1700ms},
      {"the server's wait does not count", {{0ms, 10}}, 200ms, 5200ms, 6000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PacketPace pace(1000ms, 1000);
    pace.start(t0);
    for (const auto& a : c.arrivals) pace.arrived(a.bytes, t0 + a.at);
    if (c.pausedAt >= 0ms) {
      pace.pause(t0 + c.pausedAt);
      pace.resume(t0 + c.resumedAt);
    }
    // A mark stands for the arrivals of a slice of the window (62 ms), stamped with the latest.
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(pace.deadline() - t0);
    EXPECT_GE(deadline, c.deadline);
    EXPECT_LE(deadline, c.deadline + 62ms);
  }
}
