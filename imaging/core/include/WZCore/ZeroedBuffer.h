// Zero-filled memory for images, never cleared by hand: small buffers come
// from calloc, larger ones are mapped on their own, so their pages are the
// kernel's zero pages until written and go straight back to the system when
// the buffer does (from the heap they would stay in whichever thread's arena
// made them); buffers of a huge page or more ask for huge pages, so that
// filling one costs few page faults, unless they are to have small pages.
#pragma once

#include <cstddef>

namespace WZCore {

class ZeroedBuffer {
 public:
  // From this size on a buffer is mapped: below it, one mapping each would
  // cost a page at least and count against the process's mapping limit.
  static constexpr std::size_t mapFrom = std::size_t(256) << 10;

  // Huge pages suit a buffer filled whole, as an image is by its buckets. A buffer
  // written a few hundred bytes a row at a time, here and there, has small pages: a
  // huge page's first write makes all its 2 MB present, and on a virtual machine
  // whose host lends memory only as it is touched that is milliseconds a page.
  enum class Pages { huge, small };

  ZeroedBuffer() = default;
  // Throws std::bad_alloc when the system refuses.
  explicit ZeroedBuffer(std::size_t bytes, Pages pages = Pages::huge);
  ~ZeroedBuffer();
  ZeroedBuffer(ZeroedBuffer&& other) noexcept;
  ZeroedBuffer& operator=(ZeroedBuffer&& other) noexcept;
  ZeroedBuffer(const ZeroedBuffer&) = delete;
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;

  template <typename T>
  T* as() const {
    return static_cast<T*>(m_data);
  }
  std::size_t size() const { return m_bytes; }
  bool mapped() const { return m_mapped; }

  // Makes the pages of bytes [from, from + count) of a mapped buffer present (zeroed by
  // the kernel, as a first write would) without writing them, so that it is safe while
  // others write into the buffer; a thread can so take the page faults of a new image
  // off the thread that fills it. False when the system cannot (or for a buffer not mapped).
  bool populate(std::size_t from, std::size_t count) const;

 private:
  void release() noexcept;

  void* m_data = nullptr;
  std::size_t m_bytes = 0;
  bool m_mapped = false;
};

}  // namespace WZCore
