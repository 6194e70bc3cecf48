// A program run as a child process, with its standard output and error
// captured as they come (a thread reads them, so the child never blocks on a
// full pipe), its environment changed and its file size limited. A child
// still running when the object goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
  // Entries "NAME=value" that replace or add to this process's environment.
  std::vector<std::string> environment;
  // Standard output goes with the errors, in the order written, instead of apart.
  bool outputWithErrors = false;
  // The largest file the child may write, in bytes (RLIMIT_FSIZE), with
  // SIGXFSZ ignored: a write beyond it fails with EFBIG, as on a full disk,
  // instead of killing the child. The pipes the output goes through are not
  // files, so the limit does not touch them.
  std::optional<std::uint64_t> fileSizeLimit;
};

struct ProgramResult {
  bool exited = false;  // false: killed by a signal (a crash)
  int status = -1;      // exit status when exited
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // What poll() says of a child that has not ended.
  static constexpr int running = -2;

  ChildProcess() = default;
  // Starts program with the arguments (argv[0] is the program); throws
  // std::runtime_error when it cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  // What it wrote so far; once it has ended, all it wrote.
  std::string output() const;
  std::string errors() const;

  // Waits until the errors hold text; false when the child closed them first
  // or timeoutSeconds passed.
  bool waitForErrors(const std::string& text, double timeoutSeconds);
  void signal(int signal);

  // The exit status once it has ended (128 for a signal), else running.
  int poll();
  // The exit status; -1 when it did not end within the limit (it is then killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(120));
  // SIGTERM, then SIGKILL if it has not ended within the limit; as wait().
  int terminate(std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits for the end, with everything it wrote.
  ProgramResult finish();

 private:
  struct Capture;
  void ended(int wstatus);

  pid_t m_pid = -1;
  bool m_ended = false;
  ProgramResult m_result;
  std::shared_ptr<Capture> m_capture;
};

// Runs program to its end.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ChildOptions& options = {});

}  // namespace testsupport
