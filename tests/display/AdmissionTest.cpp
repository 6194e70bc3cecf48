// The admission service on its own, without sockets: each limit refuses with
// why, tickets give their place back when they go, many threads at once never
// pass a limit, and a full server evicts the client idle longest.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Admission.h"

using wzdisplay::Admission;
using wzdisplay::AdmissionLimits;
using wzdisplay::ProtocolTicket;
using wzdisplay::Ticket;

namespace {

const auto here = boost::asio::ip::make_address("10.0.0.1");
const auto there = boost::asio::ip::make_address("10.0.0.2");

// Limits small enough that two tickets fill a place count. The per-address limits equal the
// overall ones, so clients of a single address reach both together, and the expected texts show
// that the address's refusal is then the one given. The byte budgets are 1000 so that sums can be
// followed by eye.
AdmissionLimits twoOfEach() {
  AdmissionLimits limits;
  limits.protocolClients = 2;
  limits.protocolClientsPerAddress = 2;
  limits.httpConnections = 2;
  limits.httpConnectionsPerAddress = 2;
  limits.viewers = 2;
  limits.pixelReads = 2;
  limits.exports = 2;
  limits.exportBytes = 1000;
  limits.uploadBytes = 1000;
  return limits;
}

}  // namespace

// One table drives every kind of place that is counted, each taken as a plain Ticket so the same
// steps fit all. Uploads are left out because their limit counts bytes, not tickets.
TEST(Admission, EachCountedLimitRefusesWithWhyAndTakesAgainOnceATicketGoes) {
  struct Case {
    const char* name;
    std::function<Ticket(Admission&)> take;
    // Reads the service's own count, so a ticket's state is checked against what the service
    // believes.
    std::function<std::size_t(const Admission&)> held;
    const char* refusal;
  };
  const Case cases[] = {
      {"viewer", [](Admission& a) { return a.viewer(); }, [](const Admission& a) { return a.viewers(); },
       "2 viewers are connected, the most the server takes at once"},
      {"pixel read", [](Admission& a) { return a.pixelRead(); },
       [](const Admission& a) { return a.pixelReads(); },
       "2 pixel reads are under way, the most at once; try again shortly"},
      {"HTTP connection", [](Admission& a) { return a.httpConnection(here); },
       [](const Admission& a) { return a.httpConnections(); },
       "the server is full: 2 HTTP connections from 10.0.0.1 already open "
       "(--max-http-connections-per-address)"},
      {"protocol client", [](Admission& a) -> Ticket { return a.protocolClient(here); },
       [](const Admission& a) { return a.protocolClients(); },
       "the server is full: 2 clients from 10.0.0.1 already connected (--max-clients-per-address)"},
      {"export", [](Admission& a) -> Ticket { return a.exportFile(10); },
       [](const Admission& a) { return a.exportsEncoding(); },
       "2 exports are being encoded, the most at once; try again shortly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionLimits limits = twoOfEach();
    limits.idleBeforeEviction = std::chrono::hours(1);  // no client is idle long enough to evict
    Admission admission(limits);
    Ticket first = c.take(admission);
    Ticket second = c.take(admission);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(c.held(admission), 2u);
    // A refused ticket is still an object: it tests false, carries the reason, and has taken no
    // place, so the count stays at 2.
    Ticket third = c.take(admission);
    EXPECT_FALSE(third);
    EXPECT_EQ(third.refusal(), c.refusal);
    EXPECT_EQ(c.held(admission), 2u);
    // Moving a ticket moves its place; the moved-from one gives nothing back.
    Ticket moved = std::move(first);
    // The two places now belong to moved and second. Had the move copied the place, the count
    // would read 3 or drop twice later.
    EXPECT_EQ(c.held(admission), 2u);
    { Ticket gone = std::move(moved); }
    // Leaving the inner block destroyed the ticket, and that alone gave the place back: 2 becomes
    // 1, the one that second holds.
    EXPECT_EQ(c.held(admission), 1u);
    Ticket again = c.take(admission);
    EXPECT_TRUE(again);
    // Taking again made the count 2 and this call makes it 1. If the next call counted too, it
    // would reach 0 and free the place second still holds.
    again.giveBack();
    again.giveBack();  // once only
    EXPECT_EQ(c.held(admission), 1u);
  }
}

TEST(Admission, HttpConnectionsAreLimitedInAllAndFromEachAddress) {
  AdmissionLimits limits = twoOfEach();
  // Three in all but two from each address, so the overall limit can be met while one address
  // still has room.
  limits.httpConnections = 3;
  Admission admission(limits);
  Ticket a = admission.httpConnection(here), b = admission.httpConnection(here);
  Ticket c = admission.httpConnection(there);
  ASSERT_TRUE(a && b && c);
  // The other address has one connection of its two, so only the overall limit can refuse here,
  // and the text names no address.
  const Ticket full = admission.httpConnection(there);
  EXPECT_EQ(full.refusal(), "the server is full: 3 HTTP connections already open (--max-http-connections)");
  a.giveBack();
  // The ticket is a temporary that goes at the end of the statement, so b and c are again the only
  // connections open.
  EXPECT_TRUE(admission.httpConnection(there));
  // The address's count went back with its last connection.
  b.giveBack();
  // Only c is open now. Both of these fit only if the address's count fell back to 0: a count left
  // at 1 would refuse e.
  Ticket d = admission.httpConnection(here), e = admission.httpConnection(here);
  EXPECT_TRUE(d && e);
}

// An export ticket holds two things that are given back separately: a place among the exports
// being encoded, and a share of the byte budget.
TEST(Admission, ExportsHoldTheirBytesUntilSentButTheirPlaceOnlyWhileEncoding) {
  Admission admission(twoOfEach());
  // An export larger than the whole budget could not fit even on an idle server, so its refusal
  // does not suggest trying again.
  EXPECT_EQ(admission.exportFile(1001).refusal(),
            "the export needs 1001 bytes, more than the export budget of 1000 bytes");
  auto big = admission.exportFile(800);
  ASSERT_TRUE(big);
  // 800 held and 300 asked make 1100, over the 1000. This can pass once the other export goes,
  // hence the advice to try again.
  EXPECT_EQ(admission.exportFile(300).refusal(),
            "exports under way hold 800 of the export budget of 1000 bytes; try again shortly");
  big.encodeDone();
  // The size admitted was an upper estimate of 800, cut here to the 500 really held. The larger
  // figure that follows leaves it at 500.
  big.keepBytes(500);
  big.keepBytes(900);  // never more than admitted
  EXPECT_EQ(admission.exportsEncoding(), 0u);
  EXPECT_EQ(admission.exportBytes(), 500u);
  // 500 + 250 + 250 is exactly 1000, so the budget may be filled to its last byte. These two also
  // take both encoding places.
  auto a = admission.exportFile(250), b = admission.exportFile(250);
  EXPECT_TRUE(a && b);
  // Zero bytes fit even a full budget, so this refusal can only come from the number encoding.
  EXPECT_FALSE(admission.exportFile(0));  // two encoding
  big.giveBack();
  a.giveBack();
  // Only b is left. The first export returned its 500 bytes but no second encoding place, as
  // encodeDone had already given that back.
  EXPECT_EQ(admission.exportsEncoding(), 1u);
  EXPECT_EQ(admission.exportBytes(), 250u);
}

// The argument of grow is the total an upload needs to hold, not an addition to it, and only the
// difference is taken from the budget.
TEST(Admission, UploadsReserveWhatTheyHoldAsTheyGrowWithinOneBudget) {
  Admission admission(twoOfEach());
  auto first = admission.upload();
  auto second = admission.upload();
  EXPECT_TRUE(first.grow(600));
  EXPECT_TRUE(first.grow(100));  // holds 600 already
  EXPECT_TRUE(second.grow(300));
  // Going from 300 to 500 needs 200 more, and 900 + 200 is over 1000. The refusal leaves the 300
  // already held untouched.
  EXPECT_FALSE(second.grow(500));
  EXPECT_EQ(second.refusal(),
            "uploads under way take 900 of the 1000 bytes they may hold at once; try again shortly");
  EXPECT_EQ(second.held(), 300u);
  EXPECT_EQ(admission.uploadBytes(), 900u);
  first.giveBack();
  // With 600 given back, 300 are in use and the 700 more just fit. The budget is then full, so a
  // new upload cannot hold even one byte.
  EXPECT_TRUE(second.grow(1000));
  EXPECT_FALSE(admission.upload().grow(1));
}

TEST(Admission, AFullServerEvictsTheClientIdleLongestOrRefuses) {
  std::int64_t now = 0;
  AdmissionLimits limits = twoOfEach();
  limits.protocolClients = 3;
  limits.idleBeforeEviction = std::chrono::milliseconds(100);
  // The service reads the time from this function, so the test moves the clock by setting now, in
  // milliseconds, and needs no sleeping.
  Admission admission(limits, [&now] { return now; });
  std::vector<std::string> evicted(4);
  std::vector<ProtocolTicket> clients;
  // The clients become idle at 0, 10 and 20: two from the first address and one from the second,
  // which fills the server but leaves the second address a place.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(admission.protocolClient(i < 2 ? here : there));
    // The index is captured by value because the callback runs long after the loop; the vector of
    // reasons is shared by reference.
    clients.back().onEvict([&evicted, i](const std::string& why) { evicted[i] = why; });
    now += 10;
  }
  // All idle, but none long enough.
  EXPECT_EQ(admission.protocolClient(there).refusal(),
            "the server is full: 3 clients already connected (--max-clients)");
  now = 200;
  clients[0].busy();  // inside a packet: kept however long it was idle
  clients[1].idle();  // idle anew from now
  now = 250;
  // Client 2 has been idle longest of those idle long enough (since 20); client 1 only since 200.
  auto newcomer = admission.protocolClient(there);
  ASSERT_TRUE(newcomer);
  // The reason is already here when protocolClient returns, so the callback ran during that call.
  // At 250 client 2 had been idle 230 ms, client 1 only 50 of the 100 needed.
  EXPECT_EQ(evicted[2], "evicted: idle while the server was full");
  EXPECT_EQ(evicted[0] + evicted[1], "");
  // The newcomer took over the evicted client's place, so the count neither grew to 4 nor dipped.
  EXPECT_EQ(admission.protocolClients(), 3u);
  // The evicted ticket gives back nothing more when it goes.
  clients[2].giveBack();
  EXPECT_EQ(admission.protocolClients(), 3u);

  // From an address at its most, only that address's idle clients are evicted.
  now = 400;
  clients[0].idle();
  now = 600;
  // At 600 client 0 has been idle 200 ms and client 1 400 ms, both long enough, so the longer idle
  // of the two goes. The reason names the address, although the server as a whole is full too.
  auto fromHere = admission.protocolClient(here);
  ASSERT_TRUE(fromHere);
  EXPECT_EQ(evicted[1], "evicted: idle while 10.0.0.1 had its most clients");
  EXPECT_EQ(evicted[0], "");
}

TEST(Admission, AClientEvictedBeforeItSaysHowIsToldAtOnceWhenItDoes) {
  std::int64_t now = 0;
  AdmissionLimits limits = twoOfEach();
  limits.protocolClients = 1;
  // With no waiting time, a client can be evicted as soon as another needs its place.
  limits.idleBeforeEviction = std::chrono::milliseconds(0);
  Admission admission(limits, [&now] { return now; });
  auto first = admission.protocolClient(here);
  now = 1;
  auto second = admission.protocolClient(there);
  ASSERT_TRUE(second);
  std::string why;
  // The eviction happened before there was a callback, so its reason was kept and is delivered
  // inside this call. Without that, the client would never learn it had lost its place.
  first.onEvict([&why](const std::string& text) { why = text; });
  EXPECT_EQ(why, "evicted: idle while the server was full");
}

TEST(Admission, ManyThreadsTakingAtOnceNeverPassALimit) {
  AdmissionLimits limits;
  limits.viewers = 3;
  limits.httpConnections = 5;
  limits.httpConnectionsPerAddress = 5;
  limits.exports = 2;
  // Far more than eight one-byte exports can use, so only the number encoding can refuse them.
  limits.exportBytes = 1u << 30;
  limits.protocolClients = 4;
  limits.protocolClientsPerAddress = 4;
  limits.idleBeforeEviction = std::chrono::hours(1);
  Admission admission(limits);

  // The test keeps its own tally beside the service's, so a service that miscounts cannot hide it.
  struct Limit {
    std::function<Ticket()> take;
    std::size_t most;
    std::atomic<std::size_t> holding{0};
    std::atomic<std::size_t> mostSeen{0};
    std::atomic<std::size_t> taken{0};
  };
  // Filled in member by member, since the atomics make a Limit impossible to copy.
  Limit checked[4];
  checked[0].take = [&] { return admission.viewer(); };
  checked[0].most = limits.viewers;
  checked[1].take = [&] { return admission.httpConnection(here); };
  checked[1].most = limits.httpConnections;
  checked[2].take = [&]() -> Ticket { return admission.exportFile(1); };
  checked[2].most = limits.exports;
  checked[3].take = [&]() -> Ticket { return admission.protocolClient(there); };
  checked[3].most = limits.protocolClients;

  // More threads than the highest limit of 5, and each holds one ticket at a time, so a limit can
  // be exceeded if the service lets it.
  constexpr int threads = 8;
  constexpr int rounds = 2000;
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // Each thread reports in and waits for the rest, so that the taking starts together and
      // overlaps.
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      for (int i = 0; i < rounds; ++i) {
        for (Limit& limit : checked) {
          Ticket ticket = limit.take();
          if (!ticket) continue;
          ++limit.taken;
          const std::size_t now = ++limit.holding;
          std::size_t seen = limit.mostSeen.load();
          // Raises the highest count seen without a lock. A failed exchange reloads seen, and the
          // loop ends once this count is stored or another thread has stored one as high.
          while (now > seen && !limit.mostSeen.compare_exchange_weak(seen, now)) {
          }
          // Must come before the ticket goes at the end of the loop body. The other way round,
          // another thread could take the freed place while this one was still counted, and the
          // tally would pass a limit that was kept.
          --limit.holding;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (const Limit& limit : checked) {
    EXPECT_LE(limit.mostSeen.load(), limit.most);
    // A service that refused everything would keep each limit too, so some tickets must have been
    // granted.
    EXPECT_GT(limit.taken.load(), 0u);
  }
  // Every place came back.
  EXPECT_EQ(admission.viewers(), 0u);
  EXPECT_EQ(admission.httpConnections(), 0u);
  EXPECT_EQ(admission.exportsEncoding(), 0u);
  EXPECT_EQ(admission.exportBytes(), 0u);
  EXPECT_EQ(admission.protocolClients(), 0u);
}
