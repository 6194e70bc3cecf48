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

// A protocol client as admission sees it: where it comes from, whether it is
// idle between packets (and since when), and how to drop it.
struct ClientSlot {
  net::ip::address address;
  // Steady-clock milliseconds since it last finished a packet (or connected); -1 inside a packet.
  // Idle clients are kept as long as they like while there is room for others.
  std::atomic<std::int64_t> idleSince{0};
  std::function<void(const std::string&)> evict;  // drops it on its own thread; set by the session
};

inline std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        catalogue(options.maxCatalogueBytes, options.maxImages),
        exports(options.maxExports,
                options.exportBudgetBytes ? options.exportBudgetBytes : options.maxCatalogueBytes / 2),
        uploads(options.maxUploadBytes),
        statistics(options.statisticsThreads, [this](const std::string& line) { log(line); }) {
    catalogue.setLog([this](const std::string& line) { log(line); });
    exports.setLog([this](const std::string& line) { log(line); });
    if (options.limits.maxPacketBytes == 0) {
      options.limits.maxPacketBytes =
          std::min<std::uint64_t>(options.maxCatalogueBytes + (1u << 20), 0xffffffffu);
    }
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

  void acceptProtocol();
  void acceptHttp();

  ServerOptions options;
  std::mutex logMutex;
  Catalogue catalogue;
  std::vector<Network> networks;
  net::ip::address protocolAddress;
  net::ip::address httpAddress;
  bool tokenRequired = false;
  std::string token;
  std::unique_ptr<AllowedFolder> openFolder;  // null: open packets are refused
  std::atomic<std::size_t> clients{0};
  std::optional<HostRules> hostRules;
  std::atomic<std::size_t> viewers{0};     // WebSocket sessions
  std::atomic<std::size_t> pixelReads{0};  // /pixels responses being sent
  ExportWorkers exports;
  UploadBudget uploads;
  StatisticsPool statistics;  // every viewer's statistics

  // Connected protocol clients, oldest first; admission counts and evicts from it.
  std::mutex slotsMutex;
  std::vector<std::shared_ptr<ClientSlot>> slots;
  // "" when the client at that address may come in (after evicting an idle
  // one when a limit is reached; its slot is then registered), else why not.
  std::string admitProtocolClient(const std::shared_ptr<ClientSlot>& slot);
  void removeSlot(const ClientSlot* slot);

  // HTTP connections, counted at accept: a handle that gives the place back
  // when the last copy goes, or null with why not.
  std::mutex httpCountMutex;
  std::size_t httpConnections = 0;
  std::map<net::ip::address, std::size_t> httpConnectionsFrom;
  std::shared_ptr<void> admitHttpClient(const net::ip::address& address, std::string& why);

  // Memory for packets larger than a client's share of the read budget, as their bytes arrive.
  PacketGrants grants{512u << 20};

  // The accept loops wait on these after running out of descriptors.
  std::unique_ptr<net::steady_timer> protocolBackoff;
  std::unique_ptr<net::steady_timer> httpBackoff;
  bool protocolBackoffLogged = false;
  bool httpBackoffLogged = false;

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
  std::unique_ptr<tcp::acceptor> protocolAcceptor;
  std::unique_ptr<tcp::acceptor> httpAcceptor;
  std::vector<std::thread> threads;
  std::uint16_t protocolPort = 0;
  std::uint16_t httpPort = 0;
};

// "[::1]:5000" or "127.0.0.1:5000".
std::string endpointText(const tcp::endpoint& endpoint);

}  // namespace wzdisplay
