// The zero-filled buffer images are held in: zeros at every size, its memory
// handed on by a move and given back to the system when it goes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "WZCore/ZeroedBuffer.h"

namespace {

// Whether an address lies in one of the process's mappings.
bool isMapped(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream range(line);
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    range >> std::hex >> from >> dash >> to;
    if (at >= from && at < to) return true;
  }
  return false;
}

TEST(ZeroedBuffer, IsZeroAndWritableAtEverySize) {
  // Below the mapping size, at it and at huge-page sizes (with an odd tail).
  const std::size_t sizes[] = {1, 4096, WZCore::ZeroedBuffer::mapFrom - 1, WZCore::ZeroedBuffer::mapFrom,
                               (std::size_t(5) << 20) + 3};
  for (const std::size_t bytes : sizes) {
    WZCore::ZeroedBuffer buffer(bytes);
    ASSERT_EQ(buffer.size(), bytes);
    EXPECT_EQ(buffer.mapped(), bytes >= WZCore::ZeroedBuffer::mapFrom) << bytes;
    unsigned char* p = buffer.as<unsigned char>();
    std::size_t nonZero = 0;
    for (std::size_t i = 0; i < bytes; ++i) nonZero += p[i] != 0;
    EXPECT_EQ(nonZero, 0u) << bytes;
    p[bytes - 1] = 2;
    p[0] = 1;
    EXPECT_EQ(p[bytes - 1], bytes > 1 ? 2 : 1) << bytes;
  }
  const WZCore::ZeroedBuffer empty(0);
  EXPECT_EQ(empty.as<void>(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(ZeroedBuffer, AMoveHandsOnTheMemoryAndALargeBufferGoesBackToTheSystem) {
  WZCore::ZeroedBuffer first(std::size_t(4) << 20);
  float* values = first.as<float>();
  values[12345] = 7.0f;
  WZCore::ZeroedBuffer second(std::move(first));
  EXPECT_EQ(first.as<float>(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  ASSERT_EQ(second.as<float>(), values);
  EXPECT_EQ(second.as<float>()[12345], 7.0f);

  // Assigning over a buffer lets its memory go.
  WZCore::ZeroedBuffer other(std::size_t(1) << 20);
  const void* replaced = other.as<void>();
  ASSERT_TRUE(isMapped(replaced));
  other = std::move(second);
  EXPECT_FALSE(isMapped(replaced));
  EXPECT_EQ(other.as<float>(), values);
  other = WZCore::ZeroedBuffer();
  EXPECT_FALSE(isMapped(values));
}

// Of a mapped buffer's pages, how many are present.
std::size_t presentPages(const WZCore::ZeroedBuffer& buffer) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> present((buffer.size() + page - 1) / page);
  if (::mincore(buffer.as<void>(), buffer.size(), present.data()) != 0) return 0;
  std::size_t count = 0;
  for (const unsigned char p : present) count += p & 1;
  return count;
}

TEST(ZeroedBuffer, ABufferOfSmallPagesMakesOnlyThePagesWrittenPresent) {
  // Where the system gives huge pages, a buffer of huge pages would make 2 MB present here.
  WZCore::ZeroedBuffer buffer(std::size_t(8) << 20, WZCore::ZeroedBuffer::Pages::small);
  ASSERT_TRUE(buffer.mapped());
  EXPECT_EQ(presentPages(buffer), 0u);
  unsigned char* p = buffer.as<unsigned char>();
  p[(std::size_t(3) << 20) + 5] = 1;
  p[(std::size_t(5) << 20) + 7] = 1;
  EXPECT_EQ(presentPages(buffer), 2u);
  EXPECT_EQ(p[(std::size_t(3) << 20) + 5], 1);
}

}  // namespace
