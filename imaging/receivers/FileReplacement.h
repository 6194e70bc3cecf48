// A file written so that it appears whole under its final name or not at all,
// and so that writing it never replaces or writes through anything it should
// not: the final name's links are followed to the file they name, anything
// there but a regular file is refused, and the data goes to a temporary file
// beside that target, made exclusively and written only through its
// descriptor, which is renamed over the target when it is complete.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace WZCoreImage {

class FileReplacement {
 public:
  // Resolves fileName and makes the temporary file. Throws WZCore::Exception,
  // naming fileName, when the target is not a regular file, its folder is
  // missing or not writable, or the temporary file cannot be made.
  explicit FileReplacement(const std::string& fileName);
  // Removes the temporary file unless it was committed.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // The temporary file's descriptor, open for writing; -1 once committed or
  // discarded.
  int descriptor() const { return m_descriptor; }
  // The file that is replaced: fileName with its links followed.
  const std::string& target() const { return m_target; }
  const std::string& temporaryName() const { return m_temporaryName; }

  // Gives the temporary file the permissions the target has (or the usual
  // ones for a new file), closes it and renames it over the target. Throws
  // WZCore::Exception naming fileName on failure, after removing the
  // temporary file; the target is then as it was.
  void commit();
  // Closes and removes the temporary file; the target stays as it was.
  void discard() noexcept;

 private:
  // True while the temporary name still holds the file this object made,
  // rather than something put there since.
  bool temporaryNameIsOurs() const;

  std::string m_fileName;
  std::string m_target;
  std::string m_temporaryName;
  // The target's permission bits when it was resolved; empty for a new file.
  std::optional<mode_t> m_targetMode;
  int m_descriptor = -1;
  dev_t m_device = 0;
  ino_t m_inode = 0;
};

}  // namespace WZCoreImage
