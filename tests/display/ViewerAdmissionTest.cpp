// Viewers upgrading all at once, on several network threads: exactly as many
// as the limit get in, the rest are refused with a 503 saying why, and the
// places come back when they leave.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Server.h"
#include "ServerClients.h"
#include "ServerFixture.h"

using namespace wzdisplaytest;

namespace {

class ViewerAdmission : public ServerFixture {};

}  // namespace

TEST_F(ViewerAdmission, ViewersUpgradingAtOnceNeverPassTheLimit) {
  auto o = loggingOptions(4, wzdisplay::ServerOptions().clientTimeout);
  o.quiet = true;
  o.maxViewers = 3;
  auto& server = start(o);
  const auto port = server.httpPort();

  constexpr int attempts = 12;
  std::mutex mutex;
  std::condition_variable changed;
  int tried = 0;
  int admitted = 0;
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < attempts; ++i) {
    viewers.emplace_back([&] {
      std::optional<ViewerClient> viewer;
      try {
        viewer.emplace(port);
      } catch (const beast::system_error& e) {
        // A refused upgrade: the handshake sees a status other than 101.
        if (e.code() == beast::websocket::error::upgrade_declined) {
          ++refused;
        } else {
          ++other;
        }
      }
      std::unique_lock<std::mutex> lock(mutex);
      ++tried;
      if (viewer) ++admitted;
      changed.notify_all();
      // Those let in hold their place until every attempt is decided.
      changed.wait_until(lock, deadlineIn(), [&] { return tried == attempts; });
    });
  }
  for (auto& viewer : viewers) viewer.join();
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(refused.load(), attempts - 3);
  EXPECT_EQ(other.load(), 0);

  // Every place came back: as many get in again.
  EXPECT_TRUE(eventually([&] {
    try {
      ViewerClient a(port), b(port), c(port);
      return true;
    } catch (const beast::system_error&) {
      return false;
    }
  }));
}
