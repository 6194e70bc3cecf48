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
#include "WZCoreImage/DisplayProtocol.h"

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
  // limits.maxPacketBytes 0: the catalogue's limit and 1 MiB for the packet's
  // fields, so that an update as large as the catalogue can hold fits.
  WZCoreImage::DisplayProtocol::Limits limits = followingCatalogue();
  std::uint64_t maxCatalogueBytes = 2ull << 30;
  // A client silent before its first packet, or stalled inside one, is dropped after this.
  std::chrono::milliseconds clientTimeout{30000};
  std::string allowOpen;                   // folder open packets may read from; empty: refuse them
  std::vector<std::string> allowNetworks;  // CIDRs; needed to listen beyond loopback
  std::size_t maxClients = 256;            // protocol clients at once
  std::size_t maxClientsPerAddress = 64;   // protocol clients from one address at once
  // A packet must arrive within the client timeout plus its length at this rate (bytes a second).
  std::uint64_t minPacketRate = 1u << 20;
  // A client between packets for this long may be dropped to make room for a new one.
  std::chrono::milliseconds idleBeforeEviction{1000};
  // Tests: called on the storer before each packet is stored, to inject faults.
  std::function<void(const WZCoreImage::DisplayProtocol::Packet&)> beforeStoring;
  unsigned threads = 0;  // 0: by the machine
  bool quiet = false;
  // Where the log lines go; standard error when unset.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  // Checks the options; throws std::invalid_argument with a message for bad ones.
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
  // True when the HTTP side listens beyond loopback; then every request needs token().
  bool tokenRequired() const;
  const std::string& token() const;
  Catalogue& catalogue();

  struct Impl;  // the sessions' shared state, in ServerState.h

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace wzdisplay
