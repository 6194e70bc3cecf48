// The folder that open packets may read from, held open by a descriptor from
// start-up. A file is opened once, relative to that descriptor, never through a
// link and never above the folder, and then read through its own descriptor:
// no name is looked up twice, so swapping names between the check and the read
// cannot lead anywhere else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wzdisplay {

// Closes its descriptor when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd = -1;
};

// Opens relativePath (no "..", no leading "/") beneath the folder dirFd for
// reading, following no link of any kind, without blocking on a FIFO or a
// device and without taking a terminal. The descriptor, or -errno.
// openBeneath uses openat2(2) and, where the kernel lacks it, openBeneathByWalk,
// which opens one component after the other with O_NOFOLLOW.
int openBeneath(int dirFd, const std::filesystem::path& relativePath);
int openBeneathByWalk(int dirFd, const std::filesystem::path& relativePath);

class AllowedFolder {
 public:
  // Throws std::invalid_argument when path is not a folder that can be opened.
  explicit AllowedFolder(const std::string& path);

  // The path inside the folder a client's path names, "..", "." and repeated
  // slashes taken away; an absolute path must lie inside the folder. Empty when
  // the path lies outside (or names the folder itself).
  std::optional<std::filesystem::path> relative(const std::string& pathText) const;

  // Opens a regular file at a path from relative(). An invalid descriptor, with
  // reason, when it is missing, goes through a link, or is no regular file.
  FileDescriptor openRegularFile(const std::filesystem::path& relativePath, const std::string& pathText,
                                 std::string& reason) const;

  const std::filesystem::path& path() const { return m_canonical; }

 private:
  std::filesystem::path m_canonical;  // links resolved, once, at start-up
  std::filesystem::path m_given;      // as named on the command line, made absolute
  FileDescriptor m_fd;
};

}  // namespace wzdisplay
