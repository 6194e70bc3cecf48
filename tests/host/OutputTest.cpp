/*
 * Checks the iterator that hands named pixel buffers to the renderer's C call, and the parser that
 * splits an output line into name, type, filter and driver. The iterator tests fill an
 * OutputIterator, pass its get() handle to AiOutputIteratorGetNext and compare the places written
 * with the entries added. Position and call count live in the iterator, so the expected counts
 * depend on the order of the calls, and reset() returns both to the start. The parser tests run
 * tables of lines through parseOutput, checking fields for good lines and HostError text for bad
 * ones.
 */
#include <gtest/gtest.h>

#include <thread>

#include "wzhost/Host.h"

namespace {

using wzhost::HostError;
using wzhost::OutputIterator;

TEST(OutputIterators, YieldEntriesInOrderThenFalseWithoutRewinding) {
  const float rgba[4] = {1, 2, 3, 4};
  const float z[1] = {5};
  OutputIterator it({{"RGBA", AI_TYPE_RGBA, rgba}, {"Z", AI_TYPE_FLOAT, z}});
  ASSERT_EQ(it.size(), 2u);
  EXPECT_EQ(it.getNextCalls(), 0u);

  AtString name{nullptr};
  int32_t type = -1;
  const void* data = nullptr;
  ASSERT_TRUE(AiOutputIteratorGetNext(it.get(), &name, &type, &data));
  EXPECT_STREQ(name.data, "RGBA");
  // Compares pointers, not text: the name must be the host's interned string, the same one this
  // call returns for "RGBA".
  EXPECT_EQ(name.data, AiCreateAtStringData_private("RGBA").data);
  EXPECT_EQ(type, AI_TYPE_RGBA);
  EXPECT_EQ(data, rgba);
  ASSERT_TRUE(AiOutputIteratorGetNext(it.get(), &name, &type, &data));
  EXPECT_STREQ(name.data, "Z");
  EXPECT_EQ(type, AI_TYPE_FLOAT);
  EXPECT_EQ(data, z);

  // Past the end: false, the places untouched, and it stays there.
  name = AtString{"keep"};
  type = 99;
  // Points at a local so that a write of null or of an earlier buffer would show.
  data = &type;
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(AiOutputIteratorGetNext(it.get(), &name, &type, &data));
  EXPECT_STREQ(name.data, "keep");
  EXPECT_EQ(type, 99);
  EXPECT_EQ(data, &type);
  // Two calls that gave an entry plus three that returned false: calls past the end count too.
  EXPECT_EQ(it.getNextCalls(), 5u);

  it.reset();
  EXPECT_EQ(it.getNextCalls(), 0u);
  // Getting RGBA again shows that reset() rewinds the position as well as the counter.
  ASSERT_TRUE(AiOutputIteratorGetNext(it.get(), &name, nullptr, nullptr));
  EXPECT_STREQ(name.data, "RGBA");
}

// The calls ask in turn for the data of diffuse, the type of specular and the name of N. The type
// cannot tell diffuse from specular, as both are RGB; it is the name N on the third call that
// proves two entries were consumed before it.
TEST(OutputIterators, NullPlacesAreSkippedButTheEntryIsConsumed) {
  const float a[3] = {}, b[3] = {}, c[3] = {};
  OutputIterator it;
  it.add("diffuse", AI_TYPE_RGB, a);
  it.add("specular", AI_TYPE_RGB, b);
  it.add("N", AI_TYPE_VECTOR, c);

  const void* data = nullptr;
  ASSERT_TRUE(AiOutputIteratorGetNext(it.get(), nullptr, nullptr, &data));
  EXPECT_EQ(data, a);
  int32_t type = -1;
  ASSERT_TRUE(AiOutputIteratorGetNext(it.get(), nullptr, &type, nullptr));
  EXPECT_EQ(type, AI_TYPE_RGB);
  AtString name{nullptr};
  ASSERT_TRUE(AiOutputIteratorGetNext(it.get(), &name, nullptr, nullptr));
  EXPECT_STREQ(name.data, "N");
  EXPECT_FALSE(AiOutputIteratorGetNext(it.get(), nullptr, nullptr, nullptr));
  // Three entries and the call that found the end.
  EXPECT_EQ(it.getNextCalls(), 4u);
}

TEST(OutputIterators, EdgeHandles) {
  OutputIterator empty;
  EXPECT_FALSE(AiOutputIteratorGetNext(empty.get(), nullptr, nullptr, nullptr));
  EXPECT_EQ(empty.getNextCalls(), 1u);
  // A null handle reads as an iterator with nothing to give.
  EXPECT_FALSE(AiOutputIteratorGetNext(nullptr, nullptr, nullptr, nullptr));

  const float first[1] = {}, second[1] = {};
  OutputIterator it({{"Z", AI_TYPE_FLOAT, first}});
  // Swaps the buffer of an entry in place; its name stays.
  it.setData(0, second);
  EXPECT_EQ(it.entry(0).data, second);
  EXPECT_EQ(it.entry(0).name, "Z");
  // With one entry, index 1 is the first one out of range.
  EXPECT_THROW(it.setData(1, first), HostError);
  EXPECT_THROW(it.entry(1), HostError);

  // A moved iterator keeps its handle and position.
  AiOutputIteratorGetNext(it.get(), nullptr, nullptr, nullptr);
  // Taken before the move, because it is compared with the new owner's handle afterwards.
  AtOutputIterator* handle = it.get();
  OutputIterator moved(std::move(it));
  EXPECT_EQ(moved.get(), handle);
  EXPECT_EQ(moved.getNextCalls(), 1u);
  // The single entry was consumed before the move, so a kept position means the end.
  EXPECT_FALSE(AiOutputIteratorGetNext(moved.get(), nullptr, nullptr, nullptr));
}

TEST(OutputIterators, OnePerThreadConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kOutputs = 5;
  // Sized before the threads start, so the addresses they share stay valid; the pixel values are
  // not read.
  std::vector<float> pixels(kOutputs);
  // Each thread writes its own element, and the sums are read after the joins, so no lock is
  // needed.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      OutputIterator it;
      for (int k = 0; k < kOutputs; ++k) it.add("aov" + std::to_string(k), AI_TYPE_FLOAT, &pixels[k]);
      for (int bucket = 0; bucket < 200; ++bucket) {
        it.reset();
        const void* data = nullptr;
        int k = 0;
        while (AiOutputIteratorGetNext(it.get(), nullptr, nullptr, &data)) {
          if (data != &pixels[k]) ++failures[t];
          ++k;
        }
        // Five entries and the false that ends the loop make six calls per bucket; the reset()
        // above keeps the count from running on.
        if (k != kOutputs || it.getNextCalls() != kOutputs + 1) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

TEST(ParseOutput, AcceptsTheRenderersLines) {
  struct Case {
    std::string line;
    std::string name;
    int32_t type;
    std::string filter, driver;
  };
  // The rows cover type words in mixed case (vector2, Int, bool), runs of spaces and tabs between
  // words, and blanks at both ends. A filter or driver left out comes back as an empty string.
  const Case cases[] = {
      {"RGBA RGBA", "RGBA", AI_TYPE_RGBA, "", ""},
      {"diffuse RGB", "diffuse", AI_TYPE_RGB, "", ""},
      {"Z FLOAT", "Z", AI_TYPE_FLOAT, "", ""},
      {"N VECTOR", "N", AI_TYPE_VECTOR, "", ""},
      {"uv vector2", "uv", AI_TYPE_VECTOR2, "", ""},
      {"id Int", "id", AI_TYPE_INT, "", ""},
      {"mask UINT", "mask", AI_TYPE_UINT, "", ""},
      {"hit bool", "hit", AI_TYPE_BOOLEAN, "", ""},
      {"coverage BYTE", "coverage", AI_TYPE_BYTE, "", ""},
      {"RGBA RGBA gaussian_filter", "RGBA", AI_TYPE_RGBA, "gaussian_filter", ""},
      {"  Z\tFLOAT   closest_filter  myDriver ", "Z", AI_TYPE_FLOAT, "closest_filter", "myDriver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto spec = wzhost::parseOutput(c.line);
    EXPECT_EQ(spec.name, c.name);
    EXPECT_EQ(spec.pixelType, c.type);
    EXPECT_EQ(spec.filter, c.filter);
    EXPECT_EQ(spec.driver, c.driver);
  }
}

TEST(ParseOutput, RefusesBadLinesClearly) {
  struct Case {
    std::string line;
    std::string fragment;
  };
  // The first four rows have too few or too many words: 0, 0, 1 and 5, where 2 to 4 are allowed.
  // The others have a good count but a bad type; STRING and POINTER are parameter types, yet not
  // accepted for pixels.
  const Case cases[] = {
      {"", "expected \"NAME TYPE [FILTER [DRIVER]]\""},
      {"   ", "expected \"NAME TYPE [FILTER [DRIVER]]\""},
      {"diffuse", "expected \"NAME TYPE [FILTER [DRIVER]]\""},
      {"a RGB filter driver extra", "expected \"NAME TYPE [FILTER [DRIVER]]\""},
      {"diffuse COLOR", "unknown type 'COLOR'"},
      {"N STRING", "unknown type 'STRING'"},
      {"P POINTER", "unknown type 'POINTER'"},
      {"RGB RGBAA", "unknown type 'RGBAA'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      wzhost::parseOutput(c.line);
      ADD_FAILURE() << "accepted";
    } catch (const HostError& e) {
      const std::string message = e.what();
      // The message quotes the line as given, so the empty line must appear as a bare pair of
      // quotes.
      EXPECT_NE(message.find("\"" + c.line + "\""), std::string::npos) << message;
      EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    }
  }
  try {
    wzhost::parseOutput("x HALF");
  } catch (const HostError& e) {
    EXPECT_NE(std::string(e.what()).find("known: BYTE INT UINT BOOL FLOAT RGB RGBA VECTOR VECTOR2"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
