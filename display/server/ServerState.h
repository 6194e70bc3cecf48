// What the server's sessions share: the options, the catalogue, the log, the
// admission rules and the threads that connections and storing run on.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Admission.h"
#include "AllowedFolder.h"
#include "ExportWorkers.h"
#include "ExrFiles.h"
#include "FileWatcher.h"
#include "LogText.h"
#include "NetworkAccess.h"
#include "PacketGrants.h"
#include "RequestGate.h"
#include "Server.h"
#include "Statistics.h"
#include "Uploads.h"

namespace wzdisplay {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        catalogue(options.maxCatalogueBytes, options.maxImages),
        admission(admissionLimits(options)),
        exports(options.maxExports),
        statistics(options.statisticsThreads, [this](const std::string& line) { log(line); }) {
    catalogue.setLog([this](const std::string& line) { log(line); });
    exports.setLog([this](const std::string& line) { log(line); });
    if (options.limits.maxPacketBytes == 0) {
      options.limits.maxPacketBytes =
          std::min<std::uint64_t>(options.maxCatalogueBytes + (1u << 20), 0xffffffffu);
    }
  }

  static AdmissionLimits admissionLimits(const ServerOptions& o) {
    AdmissionLimits limits;
    limits.protocolClients = o.maxClients;
    limits.protocolClientsPerAddress = o.maxClientsPerAddress;
    limits.idleBeforeEviction = o.idleBeforeEviction;
    limits.httpConnections = o.maxHttpConnections;
    limits.httpConnectionsPerAddress = o.maxHttpConnectionsPerAddress;
    limits.viewers = o.maxViewers;
    limits.pixelReads = o.maxPixelReads;
    limits.exports = std::max<std::size_t>(1, o.maxExports);
    limits.exportBytes = o.exportBudgetBytes ? o.exportBudgetBytes : o.maxCatalogueBytes / 2;
    limits.uploadBytes = o.maxUploadBytes;
    return limits;
  }

  // One line, whatever client text it holds: see escapeForLog.
  void log(const std::string& line) {
    if (options.quiet) return;
    const std::string text = escapeForLog(line);
    std::lock_guard<std::mutex> lock(logMutex);
    if (options.log) {
      options.log(text);
    } else {
      std::cerr << "wzdisplay: " << text << std::endl;
    }
  }

  bool admitted(const tcp::endpoint& peer) const {
    if (networks.empty()) return true;
    return std::any_of(networks.begin(), networks.end(),
                       [&](const Network& network) { return network.contains(peer.address()); });
  }

  // OpenImage and ReloadImage: reads a file from the allowed folder into the catalogue.
  bool openImage(const WZCoreImage::DisplayProtocol::Packet& packet, std::string& reason);
  // What a file may declare, from the options.
  ExrReadLimits readLimits(bool everyPart) const;
  // The image read again from where it came from (a file named on the command
  // line, from its path as given; one opened beneath the allowed folder, the
  // same way again) and put in the catalogue in its place, under a new id.
  // Null, with reason, when it has no file (an upload, a client's drawing) or
  // the file cannot be read; the image stays as it was.
  ImagePtr reload(const ImagePtr& image, std::string& reason);
  // The file of the image called name changed on disk: read it again, on a storer.
  void fileChanged(const std::string& name);
  // Watches the file an image was read from, when files are watched.
  void watchFile(const std::string& path, const std::string& name);

  ServerOptions options;
  std::mutex logMutex;
  Catalogue catalogue;
  std::vector<Network> networks;
  net::ip::address protocolAddress;
  net::ip::address httpAddress;
  bool tokenRequired = false;
  std::string token;
  std::unique_ptr<AllowedFolder> openFolder;  // null: open packets are refused
  std::optional<HostRules> hostRules;
  Admission admission;  // every limit's tickets
  ExportWorkers exports;
  StatisticsPool statistics;  // every viewer's statistics

  // Memory for packets larger than a client's share of the read budget, as their bytes arrive.
  PacketGrants grants{512u << 20};

  // A port and what comes in on it. Both ports are accepted by one loop, which
  // waits a while after running out of descriptors.
  struct Listener {
    const char* client = "";  // "protocol client", for the log
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> backoff;
    bool backoffLogged = false;
    std::function<net::io_context&()> context;  // where its connections run
    // A client from an allowed network: admitted or refused.
    std::function<void(tcp::socket, const tcp::endpoint& peer, std::string peerText)> arrive;
  };
  void accept(Listener& listener);
  void arriveProtocol(tcp::socket socket, const tcp::endpoint& peer, std::string peerText);
  void arriveHttp(tcp::socket socket, const tcp::endpoint& peer, std::string peerText);
  Listener protocolListener;
  Listener httpListener;

  // One context a thread, each connection on one of them for its whole life:
  // its work never hops between threads.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::atomic<std::size_t> nextContext{0};
  net::io_context& contextForConnection() { return *contexts[nextContext++ % contexts.size()]; }
  // The same again for storing into the catalogue: one thread each. A protocol
  // client is read and stored on one of them, its packets in order; reloads and
  // uploads are stored there too.
  std::vector<std::unique_ptr<net::io_context>> storers;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> storerGuards;
  std::vector<std::thread> storerThreads;
  std::atomic<std::size_t> nextStorer{0};
  net::io_context& storerForConnection() { return *storers[nextStorer++ % storers.size()]; }
  std::unique_ptr<FileWatcher> watcher;
  std::vector<std::thread> threads;
  std::uint16_t protocolPort = 0;
  std::uint16_t httpPort = 0;
};

// "[::1]:5000" or "127.0.0.1:5000".
std::string endpointText(const tcp::endpoint& endpoint);

}  // namespace wzdisplay
