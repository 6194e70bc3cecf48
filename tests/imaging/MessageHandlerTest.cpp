/*
 * Checks how messages travel from msg() and MessageHandler::output() to the handler installed by
 * the innermost live Scope, and to standard error when no Scope is active. Capturing handlers
 * record what reaches them, and the tests read those records after the scopes end or the sending
 * threads are joined. A fixture swaps the standard error descriptor for a temporary file to check
 * the default handler's exact output. The threaded tests show that an installed handler serves the
 * whole process and that lines stay whole.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CapturingHandler.h"
#include "ImagingLibrary.h"

using namespace WZCore;

namespace {

using testsupport::CapturingHandler;
using CapturingHandlerPtr = boost::intrusive_ptr<CapturingHandler>;

TEST(MessageLevels, HaveTheirNames) {
  EXPECT_STREQ(MessageHandler::levelAsString(MessageHandler::Error), "ERROR");
  EXPECT_STREQ(MessageHandler::levelAsString(MessageHandler::Warning), "WARNING");
  EXPECT_STREQ(MessageHandler::levelAsString(MessageHandler::Info), "INFO");
  EXPECT_STREQ(MessageHandler::levelAsString(MessageHandler::Debug), "DEBUG");
  EXPECT_STREQ(MessageHandler::levelAsString(MessageHandler::Invalid), "INVALID");
  // A raw number cast to Level gets the same name as Invalid.
  EXPECT_STREQ(MessageHandler::levelAsString(static_cast<MessageHandler::Level>(5)), "INVALID");
}

// The outer handler should get "first" and "fourth", the inner one "second" and "third". The two
// ways of sending, msg() and output(), must take the same route.
TEST(MessageScope, RoutesToTheInnermostHandlerAndRestores) {
  CapturingHandlerPtr outer = new CapturingHandler;
  CapturingHandlerPtr inner = new CapturingHandler;
  {
    MessageHandler::Scope outerScope(outer.get());
    msg(MessageHandler::Error, "ctx:a", "first");
    {
      MessageHandler::Scope innerScope(inner.get());
      msg(MessageHandler::Warning, "ctx:b", "second");
      MessageHandler::output(MessageHandler::Info, "ctx:c", "third");
    }
    msg(MessageHandler::Debug, "ctx:d", "fourth");
  }
  // The intrusive pointers keep both handlers alive after their scopes have ended, so their
  // records can still be read.
  const auto outerMessages = outer->messages();
  ASSERT_EQ(outerMessages.size(), 2u);
  EXPECT_EQ(outerMessages[0].level, MessageHandler::Error);
  EXPECT_EQ(outerMessages[0].context, "ctx:a");
  EXPECT_EQ(outerMessages[0].text, "first");
  EXPECT_EQ(outerMessages[1].level, MessageHandler::Debug);
  EXPECT_EQ(outerMessages[1].text, "fourth");
  const auto innerMessages = inner->messages();
  ASSERT_EQ(innerMessages.size(), 2u);
  EXPECT_EQ(innerMessages[0].level, MessageHandler::Warning);
  EXPECT_EQ(innerMessages[0].context, "ctx:b");
  EXPECT_EQ(innerMessages[1].level, MessageHandler::Info);
  EXPECT_EQ(innerMessages[1].text, "third");
}

// Counts what it gets and records its own destruction.
class CountingHandler : public MessageHandler {
 public:
  // The counters are held by reference because the handler is destroyed before the test reads
  // them. They must outlive the handler.
  CountingHandler(std::atomic<int>& received, std::atomic<bool>& destroyed)
      : m_received(received), m_destroyed(destroyed) {}
  ~CountingHandler() override { m_destroyed = true; }
  void handle(Level, const std::string&, const std::string&) override { ++m_received; }

 private:
  std::atomic<int>& m_received;
  std::atomic<bool>& m_destroyed;
};

TEST(MessageScope, OwnsAHandlerGivenWithoutOtherHandles) {
  std::atomic<int> received{0};
  std::atomic<bool> destroyed{false};
  {
    // No other handle exists, so the scope holds the only reference: the handler must live until
    // the closing brace and be destroyed there.
    MessageHandler::Scope scope(new CountingHandler(received, destroyed));
    msg(MessageHandler::Error, "ctx", "kept");
    EXPECT_FALSE(destroyed.load());
  }
  EXPECT_EQ(received.load(), 1);
  EXPECT_TRUE(destroyed.load());
}

TEST(MessageScope, NullHandlerLeavesTheCurrentOne) {
  CapturingHandlerPtr handler = new CapturingHandler;
  MessageHandler::Scope scope(handler.get());
  {
    // A null scope installs nothing, and its end must not remove the handler below it. Both
    // messages, the one inside and the one after, reach the same handler.
    MessageHandler::Scope none(nullptr);
    msg(MessageHandler::Error, "ctx", "still here");
  }
  msg(MessageHandler::Error, "ctx", "and here");
  EXPECT_EQ(handler->messages().size(), 2u);
}

TEST(MessageScope, EndingOutOfOrderRemovesOnlyItsOwnHandler) {
  CapturingHandlerPtr first = new CapturingHandler;
  CapturingHandlerPtr second = new CapturingHandler;
  // Held by unique_ptr so that the scopes can end in an order other than the reverse of their
  // creation.
  auto firstScope = std::make_unique<MessageHandler::Scope>(first.get());
  auto secondScope = std::make_unique<MessageHandler::Scope>(second.get());
  // The first scope ends while the second is still innermost. If ending a scope simply dropped the
  // newest handler, the second would be lost and the message below would miss it.
  firstScope.reset();
  msg(MessageHandler::Error, "ctx", "to second");
  secondScope.reset();
  EXPECT_TRUE(first->messages().empty());
  EXPECT_EQ(second->messages().size(), 1u);
}

TEST(MessageScope, MessagesFromOtherThreadsReachTheInstalledHandler) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 200;
  CapturingHandlerPtr handler = new CapturingHandler;
  {
    // Installed on the main thread only, yet used by all the workers. The scope closes after the
    // joins, so no message is sent once the handler is uninstalled.
    MessageHandler::Scope scope(handler.get());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) {
          msg(MessageHandler::Error, "thread" + std::to_string(t), std::to_string(i));
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  const auto messages = handler->messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::string> distinct;
  for (const auto& m : messages) {
    // Thread and index together make each message unique, as in "thread2/17". A set as large as
    // the 1200 messages shows that none was doubled or garbled into another.
    distinct.insert(m.context + "/" + m.text);
  }
  EXPECT_EQ(distinct.size(), messages.size());
}

// Redirects standard error into a temporary file for the fixture's lifetime.
class StandardErrorCapture : public testing::Test {
 protected:
  void SetUp() override {
    // Text buffered before the capture must go to the real standard error, not into the file.
    std::fflush(stderr);
    m_file = std::tmpfile();
    ASSERT_NE(m_file, nullptr);
    // Keeps a duplicate of the original descriptor for restore(). The value also serves as the
    // flag for an active capture: -1 means there is nothing to put back.
    m_saved = ::dup(STDERR_FILENO);
    ASSERT_GE(m_saved, 0);
    ASSERT_GE(::dup2(::fileno(m_file), STDERR_FILENO), 0);
  }

  // Also runs after a failed assertion, so standard error comes back in that case too. After
  // captured() it has no effect.
  void TearDown() override { restore(); }

  // Ends the capture before reading, so call it once all messages are sent; later output goes to
  // the real standard error. The rewind is needed because the duplicated descriptor shares its
  // file offset with m_file, which the writes have moved to the end.
  std::string captured() {
    restore();
    std::string text;
    std::rewind(m_file);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) {
      text.append(buffer, n);
    }
    return text;
  }

 private:
  void restore() {
    if (m_saved >= 0) {
      // Must come before the descriptor is switched back, or text still buffered would miss the
      // file.
      std::fflush(stderr);
      ::dup2(m_saved, STDERR_FILENO);
      ::close(m_saved);
      m_saved = -1;
    }
  }

  std::FILE* m_file = nullptr;
  int m_saved = -1;
};

TEST_F(StandardErrorCapture, DefaultHandlerWritesOneLinePerMessage) {
  msg(MessageHandler::Error, "wzOutputDriver:driverOpen", "Unknown display driver type \"x\".");
  msg(MessageHandler::Warning, "ctx", "second");
  // An empty context and text still leave the brackets and the space after them: "INFO [] ".
  msg(MessageHandler::Info, "", "");
  EXPECT_EQ(captured(),
            "ERROR [wzOutputDriver:driverOpen] Unknown display driver type \"x\".\n"
            "WARNING [ctx] second\n"
            "INFO [] \n");
}

TEST_F(StandardErrorCapture, DefaultHandlerReturnsWhenTheLastScopeEnds) {
  CapturingHandlerPtr handler = new CapturingHandler;
  {
    MessageHandler::Scope scope(handler.get());
    msg(MessageHandler::Error, "ctx", "captured");
  }
  msg(MessageHandler::Debug, "ctx", "on stderr");
  EXPECT_EQ(captured(), "DEBUG [ctx] on stderr\n");
  EXPECT_EQ(handler->messages().size(), 1u);
}

TEST_F(StandardErrorCapture, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  // A long payload makes a line written in several pieces likely to be broken up by another
  // thread.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kPerThread; ++i) {
        msg(MessageHandler::Error, "t" + std::to_string(t), payload);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::istringstream lines(captured());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    ASSERT_EQ(line.rfind("ERROR [t", 0), 0u) << line.substr(0, 40);
    const std::size_t close = line.find("] ");
    ASSERT_NE(close, std::string::npos);
    // For "ERROR [t3] xxx" the bracket is at 9, so the payload starts at 11. It must be exactly
    // the 300 characters sent.
    EXPECT_EQ(line.substr(close + 2), payload);
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

}  // namespace
