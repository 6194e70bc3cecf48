/*
 * Starts a program and lets a test follow it while a background thread collects its output. The
 * constructor forks, learns through a third pipe whether exec worked, and then hands the read ends
 * to the reader thread. That thread and the object share a heap-allocated capture, whose mutex
 * guards the texts and the closed flag. The waiting methods collect the exit status once and
 * record it, then give the reader time to take in the last output. Destroying the object kills a
 * child not yet reaped and joins the reader.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace testsupport {

// Both pipes' read ends, read by a thread of their own until the child (and
// whatever it started) has closed them, or the object goes.
struct ChildProcess::Capture {
  // Guards out, err and closed. The descriptors belong to the reader thread alone and need no
  // lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  bool closed = false;
  std::atomic<bool> stop{false};
  std::thread reader;

  void read(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* texts[2] = {&out, &err};
    int open = 2;
    char buffer[65536];
    while (open > 0 && !stop) {
      // The timeout of 100 ms bounds how long a stop request can go unnoticed while the child is
      // silent.
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mutex);
          texts[i]->append(buffer, std::size_t(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;  // poll skips negative descriptors
          --open;
        }
        changed.notify_all();
      }
    }
    // Closes what is still open after a stop or a failed poll; ends that reached end of file are
    // already -1.
    for (const pollfd& fd : fds) {
      if (fd.fd >= 0) ::close(fd.fd);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Set however the loop ended, so that waiters do not sit out their full limit when no more
    // output can come.
    closed = true;
    changed.notify_all();
  }

  // Until the pipes are closed, at most limit.
  void waitClosed(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers pipes that closed before the wait began. A timeout is not reported;
    // callers go on with what has been read.
    changed.wait_for(lock, limit, [&] { return closed; });
  }
};

namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    for (int fd : {read, write}) {
      if (fd >= 0) close(fd);
    }
  }
};

// Returns the changes followed by the inherited variables they do not replace.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> variables = changes;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The name keeps its equals sign, so a change to PATH=... replaces PATH but leaves a variable
    // called PATHS alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& v : changes) replaced = replaced || v.compare(0, name.size(), name) == 0;
    if (!replaced) variables.push_back(entry);
  }
  return variables;
}

// Builds the null-terminated array execve expects. It points into strings, which must stay alive
// and unchanged while the array is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ChildOptions& options)
    : m_capture(std::make_shared<Capture>()) {
  std::vector<std::string> argumentStrings = {program};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables = environmentWith(options.environment);
  const std::vector<char*> argv = pointers(argumentStrings);
  const std::vector<char*> envp = pointers(variables);
  // The failure pipe is close-on-exec like the others, so a successful exec closes the child's
  // write end without sending anything.
  Pipe out, err, failure;

  // Everything the child needs is made before fork: after it, only calls
  // that are safe in the child of a threaded process.
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("cannot start " + program);
  if (m_pid == 0) {
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 ||
        dup2(options.outputWithErrors ? err.write : out.write, STDOUT_FILENO) < 0 ||
        dup2(err.write, STDERR_FILENO) < 0) {
      _exit(127);
    }
    if (options.fileSizeLimit) {
      const rlimit limit{rlim_t(*options.fileSizeLimit), rlim_t(*options.fileSizeLimit)};
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || sigaction(SIGXFSZ, &ignore, nullptr) != 0) _exit(127);
    }
    execve(program.c_str(), argv.data(), envp.data());
    const int error = errno;
    (void)!::write(failure.write, &error, sizeof error);
    _exit(127);
  }
  // The failure pipe closes on a successful exec, or brings its errno.
  close(std::exchange(failure.write, -1));
  int error = 0;
  ssize_t got;
  while ((got = ::read(failure.read, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // Bytes arrive only when execve failed. The child is reaped here because the destructor does not
  // run for an object whose constructor throws. A failure in the setup before exec sends nothing
  // and shows up as exit status 127.
  if (got > 0) {
    int wstatus = 0;
    waitpid(m_pid, &wstatus, 0);
    m_pid = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }
  // The reader thread closes these from now on. The write ends still held here close when the
  // constructor returns, and only then can the reader reach end of file.
  const int outRead = std::exchange(out.read, -1);
  const int errRead = std::exchange(err.read, -1);
  // The thread uses the capture's address and not this, so the object may be moved while the
  // thread runs.
  Capture* capture = m_capture.get();
  m_capture->reader = std::thread([capture, outRead, errRead] { capture->read(outRead, errRead); });
}

ChildProcess::~ChildProcess() {
  // An object that was moved from has no capture, and so neither a child nor a thread to clean up.
  if (!m_capture) return;
  if (!m_ended && m_pid > 0) {
    kill(m_pid, SIGKILL);
    int wstatus = 0;
    while (waitpid(m_pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  // The stop flag is needed because a process the child started may hold the pipes open after the
  // child is dead.
  m_capture->stop = true;
  m_capture->reader.join();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_ended(other.m_ended),
      m_result(std::move(other.m_result)),
      m_capture(std::move(other.m_capture)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Takes over the current child, which is killed and reaped and its reader joined when gone
    // leaves this block.
    ChildProcess gone(std::move(*this));
    m_pid = std::exchange(other.m_pid, -1);
    m_ended = other.m_ended;
    m_result = std::move(other.m_result);
    m_capture = std::move(other.m_capture);
  }
  return *this;
}

std::string ChildProcess::output() const {
  if (!m_capture) return "";
  std::lock_guard<std::mutex> lock(m_capture->mutex);
  return m_capture->out;
}

std::string ChildProcess::errors() const {
  if (!m_capture) return "";
  std::lock_guard<std::mutex> lock(m_capture->mutex);
  return m_capture->err;
}

bool ChildProcess::waitForErrors(const std::string& text, double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(m_capture->mutex);
  // Closed pipes end the wait early, as no more text can come, so the text is searched again to
  // tell success from the end of output.
  return m_capture->changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
    return m_capture->err.find(text) != std::string::npos || m_capture->closed;
  }) && m_capture->err.find(text) != std::string::npos;
}

void ChildProcess::signal(int signal) {
  // Once the child is reaped its id may belong to another process, so nothing is sent.
  if (!m_ended && m_pid > 0) kill(m_pid, signal);
}

// Records the status after the one successful waitpid; m_ended keeps other methods from waiting or
// signalling again.
void ChildProcess::ended(int wstatus) {
  m_ended = true;
  m_result.exited = WIFEXITED(wstatus);
  m_result.status = m_result.exited ? WEXITSTATUS(wstatus) : -1;
  // What it wrote just before it ended may still be in the pipes.
  m_capture->waitClosed(std::chrono::seconds(10));
}

// Does not wait for the child to exit. Gives -1 without a child, running while it lives, its exit
// status once it has exited, and 128 when a signal ended it.
int ChildProcess::poll() {
  if (m_pid <= 0) return -1;
  if (!m_ended) {
    int wstatus = 0;
    if (waitpid(m_pid, &wstatus, WNOHANG) != m_pid) return running;
    ended(wstatus);
  }
  return m_result.exited ? m_result.status : 128;
}

int ChildProcess::wait(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Polls before looking at the clock, so a child that has already ended is reported even with a
    // limit of 0.
    if (const int code = poll(); code != running) return code;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(m_pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(m_pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ended(wstatus);
  // Tells a child killed for overrunning the limit from one that died of a signal by itself, for
  // which poll gives 128.
  return -1;
}

// Asks the child to end with SIGTERM, and falls back on the SIGKILL in wait if it is still there
// after the limit.
int ChildProcess::terminate(std::chrono::seconds limit) {
  if (m_ended || m_pid <= 0) return poll();
  kill(m_pid, SIGTERM);
  return wait(limit);
}

ProgramResult ChildProcess::finish() {
  if (!m_ended) {
    // Waits for the output to end before reaping, so the result holds the complete text.
    m_capture->waitClosed(std::chrono::hours(24));
    int wstatus = 0;
    while (waitpid(m_pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ended(wstatus);
  }
  ProgramResult result = m_result;
  // m_result carries only the exit state; the texts live in the capture and are copied under its
  // lock.
  result.out = output();
  result.err = errors();
  return result;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ChildOptions& options) {
  return ChildProcess(program, arguments, options).finish();
}

}  // namespace testsupport
