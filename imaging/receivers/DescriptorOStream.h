// An OpenEXR output stream over an open file descriptor, so that a file is
// written through the descriptor it was made with and never reopened by
// name. Small writes are gathered into one buffer; large ones go straight
// to the file.
#pragma once

#include <ImfIO.h>

#include <cstdint>
#include <string>
#include <vector>

namespace WZCoreImage {

class DescriptorOStream : public Imf::OStream {
 public:
  // fileName is only for messages; the descriptor stays the caller's.
  DescriptorOStream(int descriptor, const std::string& fileName);

  void write(const char c[], int n) override;
  uint64_t tellp() override;
  void seekp(uint64_t position) override;

  // Writes out what is buffered. Throws if that, or any earlier write, failed:
  // OpenEXR swallows failures while it closes a file, so the stream keeps the
  // first one.
  void finish();

 private:
  void flush();
  void writeAt(const char* data, std::size_t size, uint64_t position);
  [[noreturn]] void fail(int error);

  int m_descriptor;
  std::vector<char> m_buffer;
  uint64_t m_bufferStart = 0;  // the file position of m_buffer's first byte
  int m_error = 0;
};

}  // namespace WZCoreImage
