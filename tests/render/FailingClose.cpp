// Preloaded into a child process (LD_PRELOAD): close() of a regular file inside the
// folder WZ_FAIL_CLOSE_IN names closes it and then fails with EIO, as a network file
// system reports a write it could not complete. Every other close() is the real one.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using CloseFunction = int (*)(int);

bool inFailingFolder(int descriptor) {
  const char* folder = std::getenv("WZ_FAIL_CLOSE_IN");
  if (!folder || !*folder) return false;
  struct stat info;
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const std::size_t length = std::strlen(folder);
  return std::strncmp(path, folder, length) == 0 && path[length] == '/';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int close(int descriptor) {
  static const auto real = reinterpret_cast<CloseFunction>(::dlsym(RTLD_NEXT, "close"));
  const bool fail = inFailingFolder(descriptor);
  const int result = real(descriptor);
  if (fail && result == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}
