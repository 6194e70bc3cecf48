/*
 * Publishes a running server's address as a JSON file in a folder of the user, and finds it again
 * for scripts. The writing side makes and checks the folder, fills a temporary file and renames it
 * into place. The finding side checks the same folder without making it and takes a url only from
 * a file whose pid is still alive. Both build their paths from serverFileFolder and fileName, so a
 * change to either moves them together. Failures come back as an empty result with the reason in
 * why.
 */
#include "ServerFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

namespace wzdisplay {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all give an empty path, which sends the caller on to its next
// choice.
fs::path absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return {};
  return fs::path(value);
}

// A real folder (not a link) owned by this user, with no rights for anyone else.
bool trustedFolder(const fs::path& folder, std::string& why) {
  struct stat status {};
  // lstat describes a link itself rather than its target, so a link to a good folder fails the
  // S_ISDIR test below.
  if (::lstat(folder.c_str(), &status) != 0) {
    why = folder.string() + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    why = folder.string() + " is not a folder";
    return false;
  }
  if (status.st_uid != ::geteuid()) {
    why = folder.string() + " belongs to another user";
    return false;
  }
  // 077 covers the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
  if ((status.st_mode & 077) != 0) {
    why = folder.string() + " may be entered by other users (its mode must be 0700)";
    return false;
  }
  return true;
}

std::string fileName(std::uint16_t port) { return "server-" + std::to_string(port) + ".json"; }

// Signal 0 delivers nothing and just tests for the process; EPERM means it exists under another
// user. The test for pid > 0 comes first because kill(0, 0) addresses the caller's own process
// group and would succeed.
bool processAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// A server file's contents, read without following a link; null when it cannot be read or is no object.
nlohmann::json readServerFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string text;
  char bytes[4096];
  for (;;) {
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    // The size is tested before appending, so the text ends at 64 KiB plus one 4096-byte block at
    // most.
    if (n <= 0 || text.size() > (64u << 10)) break;
    text.append(bytes, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // With exceptions off, bad JSON gives a discarded value, which is no object either. Checking url
  // here lets findServerUrl call get<std::string>() without a throw.
  nlohmann::json content = nlohmann::json::parse(text, nullptr, false);
  if (!content.is_object() || !content.contains("url") || !content["url"].is_string()) return nullptr;
  return content;
}

// 0 stands for a missing or non-integer pid, which processAlive counts as dead.
long pidOf(const nlohmann::json& content) {
  const auto it = content.find("pid");
  return it != content.end() && it->is_number_integer() ? it->get<long>() : 0;
}

}  // namespace

std::string ServerAddress::viewer() const {
  return "http://" + viewerHost + ":" + std::to_string(httpPort) + "/";
}

std::string ServerAddress::url() const { return token.empty() ? viewer() : viewer() + "?token=" + token; }

fs::path serverFileFolder(bool create, std::string& why) {
  fs::path folder = absoluteFromEnvironment("XDG_RUNTIME_DIR");
  if (folder.empty()) {
    folder = absoluteFromEnvironment("XDG_STATE_HOME");
    if (folder.empty()) {
      const fs::path home = absoluteFromEnvironment("HOME");
      if (home.empty()) {
        why = "neither XDG_RUNTIME_DIR, XDG_STATE_HOME nor HOME names a folder";
        return {};
      }
      folder = home / ".local" / "state";
    }
    if (create) {
      // The folders above it as the user would have them, but no one else's way in.
      std::error_code ignored;
      // An error here needs no report of its own: if the parents are missing, the mkdir below
      // fails and fills why.
      fs::create_directories(folder, ignored);
    }
  }
  folder /= "wzdisplay";
  // EEXIST is accepted because trustedFolder then judges whatever already has that name.
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make " + folder.string() + ": " + std::strerror(errno);
    return {};
  }
  if (!trustedFolder(folder, why)) return {};
  return folder;
}

ServerFile::ServerFile(const ServerAddress& address, std::string& why) {
  const fs::path folder = serverFileFolder(true, why);
  if (folder.empty()) return;
  nlohmann::json content = {
      {"url", address.url()},
      {"viewer", address.viewer()},
      {"httpPort", address.httpPort},
      {"protocolPort", address.protocolPort},
      {"protocolHost", address.protocolHost},
      {"pid", static_cast<long>(::getpid())},
  };
  if (!address.token.empty()) content["token"] = address.token;
  const std::string text = content.dump() + "\n";
  const fs::path path = folder / fileName(address.httpPort);
  // In the same folder, so that the rename stays within one file system. The leading dot keeps a
  // half-written file out of findServerUrl, which wants names starting with "server-".
  const fs::path temporary = folder / ("." + fileName(address.httpPort) + "." + std::to_string(::getpid()));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot write " + temporary.string() + ": " + std::strerror(errno);
    return;
  }
  // The umask may have taken bits from the mode given to open; this sets exactly 0600.
  bool written = ::fchmod(fd, 0600) == 0;
  // A write may take just part of the text, so at moves on by what was taken. A result of 0 counts
  // as failure, or the loop could spin.
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<std::size_t>(n);
  }
  // close stands first so that it runs after a failed write too, and its own error also fails the
  // file.
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    why = "cannot write " + path.string() + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return;
  }
  // Set last, so the destructor removes nothing unless the rename succeeded.
  m_path = path;
}

ServerFile::~ServerFile() {
  if (!m_path.empty()) ::unlink(m_path.c_str());
}

std::string findServerUrl(std::optional<std::uint16_t> httpPort, std::string& why) {
  const fs::path folder = serverFileFolder(false, why);
  if (folder.empty()) {
    why = "no wzdisplay is running for this user (" + why + ")";
    return {};
  }
  if (httpPort) {
    const nlohmann::json content = readServerFile(folder / fileName(*httpPort));
    if (content.is_null() || !processAlive(pidOf(content))) {
      why = "no wzdisplay of this user is running with --http-port " + std::to_string(*httpPort) +
            " (no live " + (folder / fileName(*httpPort)).string() + ")";
      return {};
    }
    return content["url"].get<std::string>();
  }
  std::string best;
  fs::file_time_type newest = fs::file_time_type::min();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("server-", 0) != 0 || entry.path().extension() != ".json") continue;
    // is_regular_file follows links, hence the separate test for one.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const auto modified = entry.last_write_time(ec);
    if (ec || modified < newest) continue;
    const nlohmann::json content = readServerFile(entry.path());
    if (content.is_null() || !processAlive(pidOf(content))) continue;
    // Moved on only after the process proves alive, so a dead server's newer file cannot hide an
    // older live one.
    newest = modified;
    best = content["url"].get<std::string>();
  }
  if (best.empty())
    why = "no wzdisplay is running for this user (no live server file in " + folder.string() + ")";
  return best;
}

}  // namespace wzdisplay
