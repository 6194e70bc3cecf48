// How scripts of the same user find a running server: each server writes a
// file only its user can read, holding the viewer's URL with its token, and
// removes it when it stops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wzdisplay {

// What the file says.
struct ServerAddress {
  std::string viewerHost;  // for a URL: "127.0.0.1", "[::1]"; a wildcard bind is 127.0.0.1
  std::uint16_t httpPort = 0;
  std::string protocolHost;  // for a socket: "127.0.0.1", "::1"
  std::uint16_t protocolPort = 0;
  std::string token;  // empty: none is needed

  std::string viewer() const;  // http://HOST:PORT/
  std::string url() const;     // the viewer with ?token=T when there is one
};

// The folder of the server files: $XDG_RUNTIME_DIR/wzdisplay when that is set
// and absolute, else $XDG_STATE_HOME/wzdisplay, else
// $HOME/.local/state/wzdisplay. Created with mode 0700 when create is given.
// Empty, with why, when there is none or it is not a real folder of this user
// that no one else may enter.
std::filesystem::path serverFileFolder(bool create, std::string& why);

// server-PORT.json in that folder, written whole (to a new temporary name,
// mode 0600, then renamed into place) and removed when this goes.
class ServerFile {
 public:
  // Writes nothing, with why, when the folder cannot be trusted or written.
  ServerFile(const ServerAddress& address, std::string& why);
  ~ServerFile();
  ServerFile(const ServerFile&) = delete;
  ServerFile& operator=(const ServerFile&) = delete;

  const std::filesystem::path& path() const { return m_path; }  // empty when none was written

 private:
  std::filesystem::path m_path;
};

// The url of a running server of this user: the one on httpPort when given,
// else the one whose file is newest; only a server whose process is alive.
// Empty, with why, when there is none.
std::string findServerUrl(std::optional<std::uint16_t> httpPort, std::string& why);

}  // namespace wzdisplay
