// Runs a program to its end with its output captured, for tests of commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ProgramResult {
  bool exited = false;  // false: killed by a signal (a crash)
  int status = -1;      // exit status when exited
  std::string out;
  std::string err;
};

struct ProgramOptions {
  // The largest file the program may write, in bytes (RLIMIT_FSIZE), with
  // SIGXFSZ ignored: a write beyond it fails with EFBIG, as on a full disk,
  // instead of killing the program. Output is captured through pipes, which
  // the limit does not touch.
  std::optional<uint64_t> fileSizeLimit;
};

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProgramOptions& options = {});

// A fresh empty folder under the system's temporary folder, removed with the object.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  // The names in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string m_path;
};
