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

// A program started with its output captured, to be watched and signalled
// while it runs. A program still running when the object goes is killed.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& arguments);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads until standard error holds text; false when the program closed it
  // first or timeoutSeconds passed.
  bool waitForError(const std::string& text, double timeoutSeconds);
  void signal(int signal);
  // Reads both outputs to their end and waits for the program.
  ProgramResult finish();

 private:
  // Reads what is there, waiting up to milliseconds; false once both are closed.
  bool readSome(int milliseconds);

  int m_pid = -1;
  int m_out = -1, m_err = -1;
  ProgramResult m_result;
};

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
