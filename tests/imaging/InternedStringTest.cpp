/*
 * Checks that equal texts are interned as one shared string object, and that equality and ordering
 * of the handles follow the text. The tests build handles from literals, std::string values and a
 * null pointer, then compare both the handles and the pointers that internedString() returns. The
 * last test interns the same texts from several threads at once and expects one pointer per text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ImagingLibrary.h"

using WZCore::InternedString;

namespace {

TEST(InternedString, EqualTextsShareOneCopy) {
  // Joined at run time, so its characters lie in storage of their own and a shared pointer cannot
  // come from pooled literals.
  const std::string made = std::string("driver") + "Type";
  InternedString a("driverType");
  InternedString b(made);
  InternedString c(std::string("driverType"));
  EXPECT_EQ(a.internedString(), b.internedString());
  EXPECT_EQ(a.internedString(), c.internedString());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.string(), "driverType");
  EXPECT_STREQ(a.c_str(), "driverType");
  // The stored copy is not the caller's text.
  EXPECT_NE(static_cast<const void*>(a.c_str()), static_cast<const void*>(made.c_str()));

  InternedString other("drivertype");
  EXPECT_NE(a, other);
  EXPECT_NE(a.internedString(), other.internedString());
}

TEST(InternedString, DefaultIsTheEmptyText) {
  InternedString empty;
  EXPECT_EQ(empty.string(), "");
  EXPECT_EQ(empty, InternedString(""));
  EXPECT_EQ(empty, InternedString(std::string()));
  // The cast selects the const char* form; a null text must count as the empty one.
  EXPECT_EQ(empty, InternedString(static_cast<const char*>(nullptr)));
  EXPECT_NE(empty, InternedString(" "));
}

TEST(InternedString, TextsWithEmbeddedNulsStayDistinct) {
  // The explicit length keeps all three characters. Without it the constructor would stop at the
  // nul and give "a", the very text b holds.
  const std::string withNul("a\0b", 3);
  InternedString a(withNul);
  InternedString b("a");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.string().size(), 3u);
  EXPECT_EQ(a, InternedString(withNul));
}

TEST(InternedString, OrdersByText) {
  // Made in reverse order so that pointer order would likely disagree.
  InternedString z("zz-order"), m("mm-order"), a("aa-order");
  EXPECT_TRUE(a < m);
  EXPECT_TRUE(m < z);
  EXPECT_FALSE(z < a);
  EXPECT_FALSE(a < a);
}

TEST(InternedString, ConcurrentInterningGivesOnePointerPerText) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 509;  // prime, so every stride below visits every text
  std::vector<std::vector<const std::string*>> seen(kThreads, std::vector<const std::string*>(kTexts));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      // Each thread walks the texts in its own order, so first insertions race.
      for (int i = 0; i < kTexts; ++i) {
        // Strides run from 1 to 15. With t = 1 the stride is 3, so i = 170 gives 510 % 509 = 1.
        // Each thread writes only its own row of seen, so the rows need no lock.
        const int index = (i * (2 * t + 1)) % kTexts;
        // The pointer is kept after the temporary handle is gone and read after the joins, so
        // interned strings must outlive their handles.
        seen[t][index] = InternedString("concurrent-" + std::to_string(index)).internedString();
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_NE(seen[0][i], nullptr);
    EXPECT_EQ(*seen[0][i], "concurrent-" + std::to_string(i));
    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(seen[t][i], seen[0][i]) << "text " << i << " thread " << t;
    }
    EXPECT_EQ(InternedString("concurrent-" + std::to_string(i)).internedString(), seen[0][i]);
  }
}

}  // namespace
