// The display server: takes images over the display protocol from any number
// of clients, keeps them in a catalogue and serves the web viewer over HTTP
// and WebSocket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "ServerFile.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace wzdisplay {

struct ServerOptions {
  static WZCoreImage::DisplayProtocol::Limits followingCatalogue() {
    WZCoreImage::DisplayProtocol::Limits limits;
    limits.maxPacketBytes = 0;
    return limits;
  }

  std::string bind = "127.0.0.1";
  std::uint16_t port = WZCoreImage::DisplayProtocol::defaultPort;  // 0: any free port
  std::string httpBind = "127.0.0.1";
  std::uint16_t httpPort = 14159;
  // Every HTTP request needs the server's token, on loopback too (other users
  // of the machine reach loopback). False (--no-token) only for a viewer on loopback.
  bool requireToken = true;
  // limits.maxPacketBytes 0: the catalogue's limit and 1 MiB for the packet's
  // fields, so that an update as large as the catalogue can hold fits.
  WZCoreImage::DisplayProtocol::Limits limits = followingCatalogue();
  std::uint64_t maxCatalogueBytes = 2ull << 30;
  std::size_t maxImages = Catalogue::defaultMaxImages;  // the oldest are dropped past it
  // A client inside a packet that sends less than minPacketRate over this long is dropped;
  // between packets it may be silent as long as it likes.
  std::chrono::milliseconds clientTimeout{30000};
  std::string allowOpen;  // folder open packets may read from; empty: refuse them
  // Images read from files (named here or opened from the allowed folder) are read
  // again when their file changes on disk.
  bool watchFiles = true;
  // EXR files read into the catalogue when the server is made (any path: the
  // user's own); one that cannot be read stops it (std::invalid_argument).
  std::vector<std::string> files;
  // Largest EXR upload (POST /api/images), and the bytes of all uploads being received at once.
  std::uint64_t maxUploadBytes = 1ull << 30;
  std::vector<std::string> allowNetworks;  // CIDRs; needed to listen beyond loopback
  std::size_t maxClients = 256;            // protocol clients at once
  // Names of this server beside its loopback names and the address it listens
  // on, for the Host header (a name in a tunnel, a DNS name of the machine).
  std::vector<std::string> allowHosts;
  std::size_t maxViewers = 16;            // WebSocket viewers at once; more get 503
  std::size_t maxPixelReads = 16;         // /pixels responses being sent at once
  std::size_t maxExports = 2;             // EXR exports encoded at once, each on a worker
  std::uint64_t exportBudgetBytes = 0;    // for the files of exports under way; 0: half of maxCatalogueBytes
  std::size_t maxClientsPerAddress = 64;  // protocol clients from one address at once
  // HTTP connections at once, in all and from one address; well below the
  // descriptors a process has, so that idle ones cannot lock renderers out.
  std::size_t maxHttpConnections = 512;
  std::size_t maxHttpConnectionsPerAddress = 128;
  // Bytes a second a client inside a packet must keep up over every client timeout.
  std::uint64_t minPacketRate = 1u << 20;
  // A client between packets for this long may be dropped to make room for a new one.
  std::chrono::milliseconds idleBeforeEviction{1000};
  // Tests: called on the storer before each packet is stored, to inject faults.
  std::function<void(const WZCoreImage::DisplayProtocol::Packet&)> beforeStoring;
  // Keep an image's previous pixels as a snapshot when a render replaces it
  // by name or starts a redraw into it (see Snapshots.h).
  bool keepPrevious = false;
  // The OpenColorIO config whose displays and views the page offers (what $OCIO names);
  // empty: none. One that cannot be used is logged, and the server goes on without it.
  std::string colourConfig;
  unsigned threads = 0;            // 0: by the machine
  unsigned statisticsThreads = 0;  // for all viewers' statistics; 0: a quarter of the cores, at least 1
  bool quiet = false;
  // Where the log lines go; standard error when unset.
  std::function<void(const std::string&)> log;
  // For tests: runs on the network thread before each HTTP request is handled
  // (given its target), and may throw as the handling could.
  std::function<void(const std::string&)> beforeHttpRequest;
};

// The range each numeric option must lie in, inclusive, for messages and docs.
struct OptionRange {
  const char* flag;
  std::uint64_t least;
  std::uint64_t most;
};
const std::vector<OptionRange>& optionRanges();

class Server {
 public:
  // Checks the options, each limit against its range (see optionRanges());
  // throws std::invalid_argument with a message for bad ones.
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds both ports and starts serving; throws std::runtime_error when a port cannot be had.
  void start();
  // Stops serving and closes every connection. The catalogue stays readable.
  void stop();

  std::uint16_t protocolPort() const;
  std::uint16_t httpPort() const;
  // True unless started without a token; then every request needs token().
  bool tokenRequired() const;
  const std::string& token() const;
  // Where clients reach it, once it listens, for the server file.
  ServerAddress address() const;
  Catalogue& catalogue();

  struct Impl;  // in Server.cpp

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace wzdisplay
