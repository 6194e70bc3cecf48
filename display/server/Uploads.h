// EXR files sent to the server over HTTP (the viewer's drop): what they may
// take while they arrive and how they become images. An upload has no file
// on the server, so it cannot be read again.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ExrFiles.h"

namespace wzdisplay {

// The bytes of all uploads being received or read at once, within a limit:
// each upload reserves what it holds (its Content-Length, or a chunked body
// as it grows) before it holds it.
class UploadBudget {
 public:
  explicit UploadBudget(std::uint64_t limit) : m_limit(limit) {}
  // False when that many more bytes would pass the limit.
  bool reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  std::uint64_t limit() const { return m_limit; }
  std::uint64_t taken() const;

 private:
  const std::uint64_t m_limit;
  mutable std::mutex m_mutex;
  std::uint64_t m_taken = 0;
};

// The name an upload is given (its ?name=), or why it cannot have it: not
// empty, well-formed UTF-8 without control characters, at most 1024 bytes.
std::optional<std::string> checkUploadName(const std::optional<std::string>& name, std::string& why);

// Reads an uploaded file into a new image: every part and layer, within the
// limits, checked before anything is allocated. Null, with reason, when the
// file is not an EXR or is damaged.
ImagePtr readUpload(std::string_view bytes, const std::string& name, std::uint32_t id,
                    const ExrReadLimits& limits, std::string& reason);

}  // namespace wzdisplay
