/*
 * Makes a uniquely named directory, lists it, and deletes it with its contents on destruction.
 */
#include "TemporaryFolder.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

TemporaryFolder::TemporaryFolder() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer, which then holds the real
  // path.
  std::string pattern = (std::filesystem::temp_directory_path() / "wzrender-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot make a temporary folder");
  }
  m_path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // With an error_code, remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> TemporaryFolder::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
