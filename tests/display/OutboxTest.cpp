// A link's outbox: the kinds go in their order, each slot keeps its newest
// message, answers queue and lose the oldest beyond their limit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Outbox.h"

namespace wzdisplay {
namespace {

// Everything in the outbox, in the order it goes, as "kind:text".
std::vector<std::string> drained(Outbox& outbox) {
  static const char* const names[] = {"catalogue", "answer", "state", "progress", "statistics", "difference"};
  std::vector<std::string> out;
  while (auto message = outbox.take()) {
    out.push_back(std::string(names[static_cast<int>(message->kind)]) + ":" + message->text);
  }
  EXPECT_TRUE(outbox.empty());
  return out;
}

TEST(Outbox, DrainsTheKindsInOrderWithTheNewestOfEach) {
  Outbox outbox;
  EXPECT_TRUE(outbox.empty());
  outbox.put(Outgoing::difference, "d1");
  outbox.put(Outgoing::statistics, "s1");
  outbox.put(Outgoing::statistics, "s2");  // replaces s1
  outbox.put(Outgoing::progress, "p1");
  outbox.put(Outgoing::state, "");  // nothing
  outbox.put(Outgoing::answer, "a1");
  outbox.put(Outgoing::answer, "a2");  // after a1
  outbox.mark(Outgoing::catalogue);    // made as it goes
  EXPECT_FALSE(outbox.empty());
  EXPECT_EQ(drained(outbox), (std::vector<std::string>{"catalogue:", "answer:a1", "answer:a2", "progress:p1",
                                                       "statistics:s2", "difference:d1"}));

  // Taken out in between: a kind put again goes again, ahead of lower kinds already waiting.
  outbox.put(Outgoing::difference, "d2");
  outbox.put(Outgoing::state, "t1");
  ASSERT_EQ(outbox.take()->text, "t1");
  outbox.put(Outgoing::state, "t2");
  outbox.put(Outgoing::statistics, "s3");
  outbox.drop(Outgoing::statistics);  // no longer wanted
  EXPECT_EQ(drained(outbox), (std::vector<std::string>{"state:t2", "difference:d2"}));
}

TEST(Outbox, KeepsTheNewestAnswersOfAPageThatDoesNotRead) {
  Outbox outbox;
  const std::size_t asked = Outbox::maxAnswers + 5;
  for (std::size_t i = 0; i < asked; ++i) outbox.put(Outgoing::answer, std::to_string(i));
  outbox.put(Outgoing::state, "t");
  const std::vector<std::string> out = drained(outbox);
  ASSERT_EQ(out.size(), Outbox::maxAnswers + 1);
  EXPECT_EQ(out.front(), "answer:5");
  EXPECT_EQ(out[Outbox::maxAnswers - 1], "answer:" + std::to_string(asked - 1));
  EXPECT_EQ(out.back(), "state:t");
}

}  // namespace
}  // namespace wzdisplay
