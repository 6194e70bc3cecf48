#include "AllowedFolder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace wzdisplay {

namespace fs = std::filesystem;

FileDescriptor::~FileDescriptor() {
  if (m_fd >= 0) ::close(m_fd);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

namespace {

// Reading only; a FIFO or a device opens without waiting for a writer, and a
// terminal does not become the server's.
constexpr int fileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

int retryOnInterrupt(const std::function<int()>& call) {
  for (;;) {
    const int fd = call();
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

int openBeneathByWalk(int dirFd, const fs::path& relativePath) {
  FileDescriptor current;
  int at = dirFd;
  const auto last = std::prev(relativePath.end());
  for (auto it = relativePath.begin(); it != relativePath.end(); ++it) {
    const std::string component = it->string();
    if (component.empty() || component == "." || component == ".." || component == "/") return -EXDEV;
    const bool isLast = it == last;
    const int flags = isLast ? fileFlags | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = retryOnInterrupt([&] { return ::openat(at, component.c_str(), flags); });
    if (fd == -ENOTDIR && !isLast) {
      // A link where a folder was expected: report it as openat2 does.
      struct stat status {};
      if (::fstatat(at, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
        return -ELOOP;
    }
    if (fd < 0) return fd;
    current = FileDescriptor(fd);
    at = current.get();
  }
  return current.release();
}

int openBeneath(int dirFd, const fs::path& relativePath) {
  static std::atomic<bool> lacksOpenat2{false};
  if (!lacksOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(fileFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string text = relativePath.string();
    for (int attempt = 0; attempt < 8; ++attempt) {
      // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for another try.
      const int fd = retryOnInterrupt(
          [&] { return static_cast<int>(::syscall(SYS_openat2, dirFd, text.c_str(), &how, sizeof how)); });
      if (fd == -ENOSYS) {
        lacksOpenat2 = true;
        break;
      }
      // EPERM: a seccomp filter that does not know the call refuses it so.
      if (fd == -EPERM) break;
      if (fd != -EAGAIN) return fd;
    }
  }
  return openBeneathByWalk(dirFd, relativePath);
}

AllowedFolder::AllowedFolder(const std::string& path) {
  std::error_code ec;
  m_canonical = fs::canonical(path, ec);
  if (!ec) m_given = fs::absolute(path, ec).lexically_normal();
  if (!ec) m_fd = FileDescriptor(::open(m_canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (ec || !m_fd) throw std::invalid_argument("--allow-open \"" + path + "\" is not a folder");
  // Compared component by component below; a trailing slash would leave an empty last one.
  if (m_given.filename().empty()) m_given = m_given.parent_path();
}

std::optional<fs::path> AllowedFolder::relative(const std::string& pathText) const {
  if (pathText.empty() || pathText.find('\0') != std::string::npos) return std::nullopt;
  fs::path path = fs::path(pathText).lexically_normal();
  if (path.is_absolute()) {
    // Either spelling of the folder: as given at start-up, or with its links resolved.
    std::optional<fs::path> inside;
    for (const fs::path* root : {&m_canonical, &m_given}) {
      const auto mismatch = std::mismatch(root->begin(), root->end(), path.begin(), path.end());
      if (mismatch.first == root->end()) {
        fs::path rest;
        for (auto it = mismatch.second; it != path.end(); ++it) rest /= *it;
        inside = rest;
        break;
      }
    }
    if (!inside) return std::nullopt;
    path = *inside;
  }
  if (path.empty() || path == ".") return std::nullopt;
  if (*path.begin() == "..") return std::nullopt;
  if (path.filename().empty()) return std::nullopt;  // "dir/": a folder, not a file
  return path;
}

FileDescriptor AllowedFolder::openRegularFile(const fs::path& relativePath, const std::string& pathText,
                                              std::string& reason) const {
  const int fd = openBeneath(m_fd.get(), relativePath);
  if (fd < 0) {
    if (fd == -ELOOP) {
      reason = "open refused: \"" + pathText + "\" goes through a link";
    } else if (fd == -EXDEV) {
      reason = "open refused: \"" + pathText + "\" lies outside the allowed folder " + m_canonical.string();
    } else {
      reason = "cannot open \"" + pathText + "\": " + std::generic_category().message(-fd);
    }
    return FileDescriptor();
  }
  FileDescriptor file(fd);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    reason = "open refused: \"" + pathText + "\" is not an EXR file";
    return FileDescriptor();
  }
  return file;
}

}  // namespace wzdisplay
