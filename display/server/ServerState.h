// What the server's sessions share: the options, the catalogue, the log, the
// admission rules and the threads that connections and storing run on.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AllowedFolder.h"
#include "ExportWorkers.h"
#include "LogText.h"
#include "NetworkAccess.h"
#include "RequestGate.h"
#include "Server.h"

namespace wzdisplay {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        catalogue(options.maxCatalogueBytes, options.maxImages),
        exports(options.maxExports,
                options.exportBudgetBytes ? options.exportBudgetBytes : options.maxCatalogueBytes / 2) {}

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

  // One context a thread, each connection on one of them for its whole life:
  // its work never hops between threads.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::atomic<std::size_t> nextContext{0};
  net::io_context& contextForConnection() { return *contexts[nextContext++ % contexts.size()]; }
  // The same again for storing packets into the catalogue: one thread each, a
  // client's packets in order on one of them.
  std::vector<std::unique_ptr<net::io_context>> storers;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> storerGuards;
  std::vector<std::thread> storerThreads;
  std::atomic<std::size_t> nextStorer{0};
  net::io_context::executor_type storerForConnection() {
    return storers[nextStorer++ % storers.size()]->get_executor();
  }
  std::unique_ptr<tcp::acceptor> protocolAcceptor;
  std::unique_ptr<tcp::acceptor> httpAcceptor;
  std::vector<std::thread> threads;
  std::uint16_t protocolPort = 0;
  std::uint16_t httpPort = 0;
};

// "[::1]:5000" or "127.0.0.1:5000".
std::string endpointText(const tcp::endpoint& endpoint);

}  // namespace wzdisplay
