/*
 * Obtains, pre-faults, moves and frees the memory of a ZeroedBuffer. m_mapped records whether the
 * block came from mmap or calloc, and release relies on it to give the block back the same way, so
 * pointer, size and flag must change together.
 */
#include "WZCore/ZeroedBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace WZCore {

ZeroedBuffer::ZeroedBuffer(std::size_t bytes, Pages pages) {
  if (bytes == 0) return;
  if (bytes < mapFrom) {
    m_data = std::calloc(bytes, 1);
    if (!m_data) throw std::bad_alloc();
    m_bytes = bytes;
    return;
  }
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  // Mapped buffers between 256 KiB and this size get no advice, whichever pages were asked for.
  constexpr std::size_t hugePage = std::size_t(2) << 20;
  // Only advice: the buffer works the same with either size of page.
  if (bytes >= hugePage) ::madvise(data, bytes, pages == Pages::huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  m_data = data;
  m_bytes = bytes;
  m_mapped = true;
}

bool ZeroedBuffer::populate(std::size_t from, std::size_t count) const {
#ifdef MADV_POPULATE_WRITE
  if (!m_mapped || from >= m_bytes) return false;
  // madvise takes whole pages: the range is widened to them, inside the mapping.
  constexpr std::size_t page = 4096;
  const std::size_t begin = from / page * page;
  // The count is cut to what remains before it is added, so a huge one cannot overflow. From 5000
  // with count 100, the range runs from 4096 to 5100.
  const std::size_t end = std::min(m_bytes, from + std::min(count, m_bytes - from));
  return ::madvise(static_cast<char*>(m_data) + begin, end - begin, MADV_POPULATE_WRITE) == 0;
#else
  (void)from;
  (void)count;
  return false;
#endif
}

void ZeroedBuffer::release() noexcept {
  if (!m_data) return;
  if (m_mapped) {
    ::munmap(m_data, m_bytes);
  } else {
    std::free(m_data);
  }
  // Back to the default state, so a second release does nothing.
  m_data = nullptr;
  m_bytes = 0;
  m_mapped = false;
}

ZeroedBuffer::~ZeroedBuffer() { release(); }

ZeroedBuffer::ZeroedBuffer(ZeroedBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_bytes(std::exchange(other.m_bytes, 0)),
      m_mapped(std::exchange(other.m_mapped, false)) {}

ZeroedBuffer& ZeroedBuffer::operator=(ZeroedBuffer&& other) noexcept {
  // Without this test a self-move would free the very block it is about to keep.
  if (this != &other) {
    release();
    m_data = std::exchange(other.m_data, nullptr);
    m_bytes = std::exchange(other.m_bytes, 0);
    m_mapped = std::exchange(other.m_mapped, false);
  }
  return *this;
}

}  // namespace WZCore
