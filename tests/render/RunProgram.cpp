/*
 * Runs external programs for tests and captures their standard output and error through two pipes.
 * A shared helper forks and execs the program. The one-shot function then drains both pipes and
 * reaps the child, while the class keeps the read ends so a test can read in steps, send signals
 * and finish later. In both cases output is read to its end before the wait, because a child
 * blocked on a full pipe would never exit. A small folder class gives tests scratch space that
 * goes with the object.
 */
#include "RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace {

// Owns both descriptors; -1 marks an end that was closed or handed on, which the destructor skips.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the original descriptors out of the program; the copies dup2 makes in
    // the child do not inherit the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make a pipe");
    }
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    for (int fd : {read, write}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  void closeWrite() {
    close(write);
    write = -1;
  }
};

// Reads both pipes until the program has closed them, so that neither fills
// up and blocks it.
void drain(Pipe& out, Pipe& err, std::string& outText, std::string& errText) {
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* texts[2] = {&outText, &errText};
  int remaining = 2;
  char buffer[65536];
  while (remaining > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      // A hang-up also sets revents, so this read is what tells remaining data (n > 0) from the
      // end of the stream (n == 0).
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --remaining;
      }
    }
  }
}

}  // namespace

namespace {

// Starts the program with its standard output and error on the pipes' write
// ends and its input from /dev/null.
pid_t start(const std::string& program, const std::vector<std::string>& arguments,
            const ProgramOptions& options, Pipe& out, Pipe& err) {
  std::vector<char*> argv;
  // The casts only satisfy the signature of execve, which does not modify the strings. The
  // pointers stay valid because the caller's strings outlive this call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  // Everything the child needs is made before fork: after it, only calls
  // that are safe in the child of a threaded process.
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("cannot start " + program);
  }
  if (pid == 0) {
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(out.write, STDOUT_FILENO) < 0 ||
        dup2(err.write, STDERR_FILENO) < 0) {
      _exit(127);
    }
    if (options.fileSizeLimit) {
      const rlimit limit{rlim_t(*options.fileSizeLimit), rlim_t(*options.fileSizeLimit)};
      struct sigaction ignore {};
      // An ignored signal stays ignored across exec, whereas a handler function would be reset.
      ignore.sa_handler = SIG_IGN;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || sigaction(SIGXFSZ, &ignore, nullptr) != 0) {
        _exit(127);
      }
    }
    execve(program.c_str(), argv.data(), environ);
    // Reached only when execve fails. _exit skips the parent's atexit handlers and stdio buffers,
    // which the child has copies of.
    _exit(127);
  }
  // The parent must drop its write ends, or its reads would never see end of file after the child
  // has gone.
  out.closeWrite();
  err.closeWrite();
  return pid;
}

// Waits for the child, retrying when a signal interrupts the wait, and stores the exit status, or
// -1 when a signal killed it.
void reap(pid_t pid, ProgramResult& result) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(wstatus);
  result.status = result.exited ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProgramOptions& options) {
  Pipe out, err;
  const pid_t pid = start(program, arguments, options, out, err);
  ProgramResult result;
  drain(out, err, result.out, result.err);
  reap(pid, result);
  return result;
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& arguments) {
  Pipe out, err;
  m_pid = start(program, arguments, {}, out, err);
  // Takes the read ends over from the local pipes, whose destructors then find -1 and leave them
  // open.
  m_out = std::exchange(out.read, -1);
  m_err = std::exchange(err.read, -1);
}

RunningProgram::~RunningProgram() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    ProgramResult ignored;
    reap(m_pid, ignored);
  }
  for (int fd : {m_out, m_err}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

bool RunningProgram::readSome(int milliseconds) {
  pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
  if (m_out < 0 && m_err < 0) {
    return false;
  }
  const int ready = poll(fds, 2, milliseconds);
  if (ready < 0 && errno != EINTR) {
    throw std::runtime_error("poll failed");
  }
  int* descriptors[2] = {&m_out, &m_err};
  std::string* texts[2] = {&m_result.out, &m_result.err};
  char buffer[65536];
  // After a timeout (0) or an interrupted poll (-1) the loop is skipped, and the caller simply
  // tries again.
  for (int i = 0; i < 2 && ready > 0; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) {
      continue;
    }
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      texts[i]->append(buffer, std::size_t(n));
    } else if (n == 0 || errno != EINTR) {
      close(*descriptors[i]);
      *descriptors[i] = -1;
    }
  }
  return m_out >= 0 || m_err >= 0;
}

bool RunningProgram::waitForError(const std::string& text, double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (m_result.err.find(text) == std::string::npos) {
    // Waits in slices of 50 ms, so the deadline can be overrun by about one slice. The text is
    // searched once more on the way out, since the last read may have brought it.
    if (std::chrono::steady_clock::now() > deadline || !readSome(50)) {
      return m_result.err.find(text) != std::string::npos;
    }
  }
  return true;
}

void RunningProgram::signal(int signal) { kill(m_pid, signal); }

ProgramResult RunningProgram::finish() {
  while (readSome(-1)) {
  }
  reap(m_pid, m_result);
  // Marks the child as reaped, so that the destructor does not kill a process that has since been
  // given the same id.
  m_pid = -1;
  return m_result;
}

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wzrender-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot make a temporary folder");
  }
  m_path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The overload with an error code reports failure without throwing, as a destructor must not let
  // an exception out.
  std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> TemporaryFolder::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order, so sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}
