#include "FileReplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/format.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "ImagingLibrary.h"

namespace WZCoreImage {
namespace {

using boost::format;
using boost::str;

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

std::string errnoText(int error) { return std::strerror(error); }

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  return "something other than a regular file";
}

std::string readLink(const std::string& path, const std::string& fileName) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
      const int error = errno;
      throw WZCore::Exception(str(format("Cannot write \"%s\": cannot read the link \"%s\" (%s).") %
                                  fileName % path % errnoText(error)));
    }
    if (std::size_t(length) < buffer.size()) {
      return std::string(buffer.data(), std::size_t(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

struct Target {
  std::string path;
  std::optional<mode_t> mode;  // a regular file's permission bits; empty when there is none yet
};

// Follows fileName's links, without opening anything, to the name the file
// is (or is to be) under. Only lstat and readlink look at each name, so a
// FIFO or a device there is never opened.
Target resolveTarget(const std::string& fileName) {
  std::filesystem::path path(fileName);
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      const int error = errno;
      // Nothing there (a new file, or what a dangling link names), or a
      // component that is no folder: making the temporary file beside it
      // says what is wrong with the folder.
      if (error == ENOENT || error == ENOTDIR) {
        return {path.string(), std::nullopt};
      }
      throw WZCore::Exception(str(format("Cannot write \"%s\": cannot look at \"%s\" (%s).") % fileName %
                                  path.string() % errnoText(error)));
    }
    if (S_ISLNK(info.st_mode)) {
      const std::filesystem::path link(readLink(path.string(), fileName));
      path = link.is_absolute() ? link : path.parent_path() / link;
      continue;
    }
    if (S_ISREG(info.st_mode)) {
      return {path.string(), mode_t(info.st_mode & 07777)};
    }
    const std::string what =
        path.string() == fileName
            ? str(format("it names %s") % kindOf(info.st_mode))
            : str(format("it links to \"%s\", which is %s") % path.string() % kindOf(info.st_mode));
    throw WZCore::Exception(
        str(format("Cannot write \"%s\": %s; \"fileName\" must name a file, and nothing was replaced.") %
            fileName % what));
  }
  throw WZCore::Exception(
      str(format("Cannot write \"%s\": it leads through more than %d symbolic links (is there a loop?).") %
          fileName % kMaxLinks));
}

// Makes a new, empty file beside target, under a name no other receiver
// uses, and answers its name and descriptor. Creating it is also how an
// unwritable folder is caught before any rendering is spent on the image.
std::pair<std::string, int> createTemporaryFile(const std::string& fileName, const std::string& target,
                                                mode_t mode) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path targetPath(target);
  const std::filesystem::path folder = targetPath.parent_path();
  const std::string folderText = folder.empty() ? std::string(".") : folder.string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string leaf = str(format(".%s.%d-%d.tmp") % targetPath.filename().string() % getpid() %
                                 serial.fetch_add(1, std::memory_order_relaxed));
    const std::string path = (folder / leaf).string();
    // Exclusive and not through a link: whatever is under the name already,
    // this makes a new file or nothing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      return {path, fd};
    }
    const int error = errno;
    if (error == EEXIST) {
      continue;
    }
    struct stat info;
    const bool folderExists = ::stat(folderText.c_str(), &info) == 0;
    if (!folderExists) {
      throw WZCore::Exception(
          str(format("Cannot write \"%s\": the folder \"%s\" does not exist.") % fileName % folderText));
    }
    if (!S_ISDIR(info.st_mode)) {
      throw WZCore::Exception(
          str(format("Cannot write \"%s\": \"%s\" is not a folder.") % fileName % folderText));
    }
    if (error == EACCES || error == EPERM || error == EROFS) {
      throw WZCore::Exception(str(format("Cannot write \"%s\": the folder \"%s\" is not writable (%s).") %
                                  fileName % folderText % errnoText(error)));
    }
    throw WZCore::Exception(
        str(format("Cannot write \"%s\": cannot create a file in the folder \"%s\" (%s).") % fileName %
            folderText % errnoText(error)));
  }
  throw WZCore::Exception(str(format("Cannot write \"%s\": no free temporary name in its folder \"%s\".") %
                              fileName % folderText));
}

}  // namespace

FileReplacement::FileReplacement(const std::string& fileName) : m_fileName(fileName) {
  if (std::filesystem::path(fileName).filename().empty()) {
    throw WZCore::Exception(
        str(format("Cannot write \"%s\": it names a folder; \"fileName\" must name a file.") % fileName));
  }
  Target target = resolveTarget(fileName);
  m_target = std::move(target.path);
  m_targetMode = target.mode;
  // A new file gets 0666 less the umask, as any file a program writes; one
  // that replaces a file starts private and takes that file's bits.
  std::tie(m_temporaryName, m_descriptor) =
      createTemporaryFile(fileName, m_target, m_targetMode ? 0600 : 0666);
  struct stat info;
  if (::fstat(m_descriptor, &info) != 0) {
    const int error = errno;
    discard();
    throw WZCore::Exception(
        str(format("Cannot write \"%s\": cannot look at its temporary file \"%s\" (%s).") % fileName %
            m_temporaryName % errnoText(error)));
  }
  m_device = info.st_dev;
  m_inode = info.st_ino;
  if (m_targetMode && ::fchmod(m_descriptor, *m_targetMode) != 0) {
    // Tried again when the file is committed, where a failure is reported.
  }
}

FileReplacement::~FileReplacement() { discard(); }

bool FileReplacement::temporaryNameIsOurs() const {
  struct stat info;
  return !m_temporaryName.empty() && ::lstat(m_temporaryName.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_dev == m_device && info.st_ino == m_inode;
}

void FileReplacement::discard() noexcept {
  if (m_descriptor >= 0) {
    ::close(m_descriptor);
    m_descriptor = -1;
  }
  // Only the file this object made is removed: a name something else took
  // over is left to its owner.
  if (temporaryNameIsOurs()) {
    ::unlink(m_temporaryName.c_str());
  }
  m_temporaryName.clear();
}

void FileReplacement::commit() {
  if (m_descriptor < 0) {
    throw WZCore::Exception(str(format("Cannot write \"%s\": its file was already closed.") % m_fileName));
  }
  const auto fail = [this](const std::string& what) {
    discard();
    throw WZCore::Exception(str(format("Cannot write \"%s\": %s") % m_fileName % what));
  };
  // The target's bits as they are now, in case they changed during the
  // render; a new file keeps the ones it was made with.
  struct stat info;
  std::optional<mode_t> mode = m_targetMode;
  if (::lstat(m_target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    mode = mode_t(info.st_mode & 07777);
  }
  if (mode && ::fchmod(m_descriptor, *mode) != 0) {
    const int error = errno;
    fail(str(format("setting the permissions of \"%s\" failed (%s).") % m_temporaryName % errnoText(error)));
  }
  const int descriptor = m_descriptor;
  m_descriptor = -1;
  if (::close(descriptor) != 0) {
    const int error = errno;
    fail(str(format("closing \"%s\" failed (%s).") % m_temporaryName % errnoText(error)));
  }
  if (!temporaryNameIsOurs()) {
    // Renaming it would put whatever took the name (a link, say) in place
    // of the target.
    const std::string temporaryName = m_temporaryName;
    m_temporaryName.clear();
    throw WZCore::Exception(
        str(format("Cannot write \"%s\": its temporary file \"%s\" was replaced by something else while the "
                   "image was written; nothing was renamed onto \"%s\".") %
            m_fileName % temporaryName % m_target));
  }
  if (std::rename(m_temporaryName.c_str(), m_target.c_str()) != 0) {
    const int error = errno;
    fail(str(format("renaming the finished file \"%s\" onto \"%s\" failed (%s).") % m_temporaryName %
             m_target % errnoText(error)));
  }
  m_temporaryName.clear();
}

}  // namespace WZCoreImage
