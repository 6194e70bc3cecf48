/*
 * Turns a run of writes at a moving position into positioned writes on one descriptor. write()
 * appends to a buffer that stands for the file from m_bufferStart on, and flush() empties it and
 * moves that start forward. A failed write is remembered in m_error, and from then on write(),
 * seekp() and finish() throw it again.
 */
#include "DescriptorOStream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace WZCoreImage {
namespace {

constexpr std::size_t kBufferBytes = std::size_t(1) << 20;
// Writes at least this large skip the buffer: copying them would cost more
// than the extra system call.
constexpr std::size_t kDirectBytes = std::size_t(64) << 10;

}  // namespace

DescriptorOStream::DescriptorOStream(int descriptor, const std::string& fileName)
    : Imf::OStream(fileName.c_str()), m_descriptor(descriptor) {
  m_buffer.reserve(kBufferBytes);
}

void DescriptorOStream::fail(int error) {
  if (!m_error) {
    m_error = error;
  }
  throw std::runtime_error(std::strerror(m_error));
}

void DescriptorOStream::writeAt(const char* data, std::size_t size, uint64_t position) {
  while (size > 0) {
    // pwrite may take fewer bytes than asked, so the loop goes on where it stopped: 100 bytes with
    // 60 taken leaves 40 for position + 60.
    const ssize_t written = ::pwrite(m_descriptor, data, size, off_t(position));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(errno);
    }
    if (written == 0) {
      fail(EIO);
    }
    data += written;
    size -= std::size_t(written);
    position += uint64_t(written);
  }
}

void DescriptorOStream::flush() {
  if (!m_buffer.empty()) {
    writeAt(m_buffer.data(), m_buffer.size(), m_bufferStart);
    m_bufferStart += m_buffer.size();
    m_buffer.clear();
  }
}

void DescriptorOStream::write(const char c[], int n) {
  if (m_error) {
    fail(m_error);
  }
  if (n <= 0) {
    return;
  }
  const std::size_t size = std::size_t(n);
  if (size >= kDirectBytes || m_buffer.size() + size > kBufferBytes) {
    flush();
  }
  if (size >= kDirectBytes) {
    writeAt(c, size, m_bufferStart);
    m_bufferStart += size;
    return;
  }
  m_buffer.insert(m_buffer.end(), c, c + size);
}

uint64_t DescriptorOStream::tellp() { return m_bufferStart + m_buffer.size(); }

void DescriptorOStream::seekp(uint64_t position) {
  if (m_error) {
    fail(m_error);
  }
  // The buffer is one unbroken stretch of the file, so its bytes must go out at the old position
  // before the start moves.
  flush();
  m_bufferStart = position;
}

void DescriptorOStream::finish() {
  if (m_error) {
    fail(m_error);
  }
  flush();
}

}  // namespace WZCoreImage
