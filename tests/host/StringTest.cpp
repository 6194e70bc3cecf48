/*
 * Checks that the host stores one copy of each distinct text and hands out the same pointer for
 * it, so two strings can be compared by pointer alone. The first tests work on one thread, with
 * caller buffers that are later overwritten and freed; the next lets eight threads create the same
 * texts at once. The last test checks the names given for type codes, including a code without a
 * name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "wzhost/Host.h"

namespace {

TEST(HostStrings, EqualTextsShareOnePointer) {
  std::string a = "driverType";
  std::string b = "driver";
  b += "Type";  // a separate buffer with the same text
  const AtString first = AiCreateAtStringData_private(a.c_str());
  const AtString second = AiCreateAtStringData_private(b.c_str());
  EXPECT_EQ(first.data, second.data);
  EXPECT_NE(first.data, a.c_str());  // a copy the host owns, not the caller's buffer
  EXPECT_STREQ(first.data, "driverType");
  EXPECT_EQ(wzhost::makeString("driverType").data, first.data);

  EXPECT_NE(AiCreateAtStringData_private("driverTypE").data, first.data);
  EXPECT_NE(AiCreateAtStringData_private("driverType ").data, first.data);

  // The empty text is a string; only null is no string.
  const AtString empty = AiCreateAtStringData_private("");
  ASSERT_NE(empty.data, nullptr);
  EXPECT_STREQ(empty.data, "");
  EXPECT_EQ(AiCreateAtStringData_private(nullptr).data, nullptr);
}

TEST(HostStrings, OutliveTheCallersText) {
  const char* interned = nullptr;
  {
    std::string temporary(100, 'q');
    interned = AiCreateAtStringData_private(temporary.c_str()).data;
    // Overwrites the caller's buffer before it is freed, so a host that had kept the caller's
    // pointer would show z here instead of q.
    temporary.assign(100, 'z');
  }
  EXPECT_EQ(std::string(interned), std::string(100, 'q'));
}

TEST(HostStrings, ConcurrentCreationAgreesOnPointers) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 500;
  std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(kTexts));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      // Each thread walks the texts in its own order so that first creations race.
      for (int k = 0; k < kTexts; ++k) {
        // 7 and 500 share no factor, so k * 7 reaches each index once and t * 61 only shifts the
        // start: thread 0 takes 0, 7, 14 and thread 1 takes 61, 68, 75. Every slot is therefore
        // filled, and no two threads write the same element of seen.
        const int index = (k * 7 + t * 61) % kTexts;
        const std::string text = "concurrent." + std::to_string(index);
        seen[t][index] = AiCreateAtStringData_private(text.c_str()).data;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int k = 0; k < kTexts; ++k) {
    ASSERT_NE(seen[0][k], nullptr);
    EXPECT_STREQ(seen[0][k], ("concurrent." + std::to_string(k)).c_str());
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][k], seen[0][k]) << k;
  }
}

TEST(HostStrings, TypeNames) {
  const std::pair<uint8_t, const char*> cases[] = {
      {AI_TYPE_BYTE, "BYTE"},     {AI_TYPE_BOOLEAN, "BOOL"}, {AI_TYPE_VECTOR2, "VECTOR2"},
      {AI_TYPE_MATRIX, "MATRIX"}, {AI_TYPE_NONE, "NONE"},    {200, "UNKNOWN(200)"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(wzhost::typeName(type), name);
}

}  // namespace
