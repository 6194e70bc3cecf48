#include "Server.h"

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Admission.h"
#include "ColourConfig.h"
#include "CommandLineFiles.h"
#include "ExportWorkers.h"
#include "FileOpening.h"
#include "HttpSession.h"
#include "LogText.h"
#include "NetworkAccess.h"
#include "PacketGrants.h"
#include "ProtocolSession.h"
#include "RequestGate.h"
#include "Statistics.h"
#include "ViewerLink.h"

namespace wzdisplay {

namespace {

// "[::1]:5000" or "127.0.0.1:5000".
std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

AdmissionLimits admissionLimits(const ServerOptions& o) {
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

// limits.maxPacketBytes 0 follows the catalogue: an update as large as it can hold fits.
ServerOptions withPacketLimit(ServerOptions options) {
  if (options.limits.maxPacketBytes == 0) {
    options.limits.maxPacketBytes =
        std::min<std::uint64_t>(options.maxCatalogueBytes + (1u << 20), 0xffffffffu);
  }
  return options;
}

}  // namespace

// What the server holds: the options, the catalogue, the log, admission, the
// threads that connections and storing run on, and what each kind of session
// is given of them.
struct Server::Impl {
  explicit Impl(ServerOptions o)
      : options(withPacketLimit(std::move(o))),
        catalogue(options.maxCatalogueBytes, options.maxImages),
        admission(admissionLimits(options)),
        exports(options.maxExports),
        statistics(options.statisticsThreads, [this](const std::string& line) { log(line); }) {
    catalogue.setLog([this](const std::string& line) { log(line); });
    exports.setLog([this](const std::string& line) { log(line); });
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
  std::function<void(const std::string&)> logger() {
    return [this](const std::string& line) { log(line); };
  }

  bool admitted(const tcp::endpoint& peer) const {
    if (networks.empty()) return true;
    return std::any_of(networks.begin(), networks.end(),
                       [&](const Network& network) { return network.contains(peer.address()); });
  }

  // Binds both ports (throws std::runtime_error when one cannot be had).
  void listen();
  // What each kind of session is given, once the server listens.
  void makeServices();
  // One thread for each context and each storer.
  void runThreads();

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

  ServerOptions options;
  std::mutex logMutex;
  Catalogue catalogue;
  std::vector<Network> networks;
  net::ip::address protocolAddress;
  net::ip::address httpAddress;
  bool tokenRequired = false;
  std::string token;
  std::optional<HostRules> hostRules;
  Admission admission;  // every limit's tickets
  ExportWorkers exports;
  StatisticsPool statistics;  // every viewer's statistics
  TileWorkers tiles;          // every viewer's tile frames
  // Memory for packets larger than a client's share of the read budget, as their bytes arrive.
  PacketGrants grants{512u << 20};
  std::optional<FileOpening> files;
  std::unique_ptr<ColourConfig> colour;  // the OpenColorIO config; null: none

  std::optional<ProtocolIntake> intake;
  std::optional<LinkServices> viewerServices;
  std::optional<HttpServices> httpServices;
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
  std::vector<std::thread> threads;
  std::uint16_t protocolPort = 0;
  std::uint16_t httpPort = 0;
};

void Server::Impl::makeServices() {
  const auto storer = [this]() -> net::io_context& { return storerForConnection(); };

  ProtocolIntake& protocol = intake.emplace(catalogue, grants, admission);
  protocol.log = logger();
  protocol.openImage = [this](const WZCoreImage::DisplayProtocol::Packet& packet, std::string& reason) {
    return files->openImage(packet, reason);
  };
  protocol.limits = options.limits;
  protocol.clientTimeout = options.clientTimeout;
  protocol.minPacketRate = options.minPacketRate;
  protocol.keepPrevious = options.keepPrevious;
  protocol.beforeStoring = options.beforeStoring;

  LinkServices& viewers =
      viewerServices.emplace(LinkServices{catalogue, statistics, tiles, logger(), storer});

  HttpServices& web = httpServices.emplace(catalogue, admission, exports, viewers, *hostRules);
  web.log = logger();
  web.storerForConnection = storer;
  web.reload = [this](const ImagePtr& image, std::string& reason) { return files->reload(image, reason); };
  web.uploadLimits = files->readLimits(true);
  web.colour = colour.get();
  web.tokenRequired = tokenRequired;
  web.token = token;
  web.httpPort = httpPort;
  web.clientTimeout = options.clientTimeout;
  web.maxUploadBytes = options.maxUploadBytes;
  web.minPacketRate = options.minPacketRate;
  web.beforeHttpRequest = options.beforeHttpRequest;
}

namespace {

net::ip::address parseBindAddress(const std::string& text, const char* flag) {
  if (text == "localhost") return net::ip::address_v4::loopback();
  boost::system::error_code ec;
  const auto address = net::ip::make_address(text, ec);
  if (ec) throw std::invalid_argument(std::string(flag) + " \"" + text + "\" is not an IP address");
  return address;
}

void checkRange(const char* flag, std::uint64_t value) {
  for (const auto& range : optionRanges()) {
    if (std::string(range.flag) != flag) continue;
    if (value < range.least || value > range.most) {
      throw std::invalid_argument(std::string(flag) + ": " + std::to_string(value) +
                                  " is outside its range, " + std::to_string(range.least) + " to " +
                                  std::to_string(range.most));
    }
    return;
  }
}

}  // namespace

const std::vector<OptionRange>& optionRanges() {
  // Each limit's largest value keeps the sizes computed from it far from
  // wrapping (pixels × channels × 4 stays below 2^51) and its smallest still
  // lets the server work.
  static const std::vector<OptionRange> ranges = {
      // The length field's largest; 0 given is the catalogue's limit and 1 MiB.
      // A packet's memory grows only as its bytes arrive, so a large limit
      // reserves nothing.
      {"--max-packet-bytes", 1u << 10, 0xffffffffu},
      {"--max-image-pixels", 1, 1ull << 32},
      {"--max-channels", 1, 1u << 16},
      {"--max-catalogue-bytes", 1u << 20, 1ull << 50},
      {"--max-images", 1, 1000000},
      {"--max-clients", 1, 100000},
      {"--max-clients-per-address", 1, 100000},
      {"--max-http-connections", 1, 100000},
      {"--max-http-connections-per-address", 1, 100000},
      {"--min-packet-rate", 1, 1ull << 40},
      {"--threads", 0, 256},
      {"--statistics-threads", 0, 256},
      {"--client-timeout", 100, 86400000},  // milliseconds: 0.1 s to a day
      {"--max-upload-bytes", 1u << 10, 1ull << 40},
  };
  return ranges;
}

namespace {

// A refused client is told why in one line of text before the connection
// closes; what it sent meanwhile is read and dropped (for at most a second),
// so that closing does not reset the connection and lose the line.
class Refusal : public std::enable_shared_from_this<Refusal> {
 public:
  Refusal(tcp::socket socket, std::string text) : m_stream(std::move(socket)), m_text(std::move(text)) {}

  // Each pending operation's handler holds a shared_ptr to this object, which keeps m_text and
  // m_sink alive while they are in use. When no further operation is started, the last reference
  // goes and the socket closes with it.
  void start() {
    // Set once for the write and all the reads after it, so a client that keeps sending cannot
    // stretch its second.
    m_stream.expires_after(std::chrono::seconds(1));
    net::async_write(m_stream, net::buffer(m_text),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       beast::error_code ignored;
                       // Closes our direction only: the client sees the end of the text, while
                       // what it still sends can be read.
                       self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                       self->drain();
                     });
  }

 private:
  void drain() {
    // Reads over the same buffer again and again, as nobody looks at the bytes. The client's close
    // or the deadline ends the loop with an error.
    m_stream.async_read_some(net::buffer(m_sink),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               if (!ec) self->drain();
                             });
  }

  beast::tcp_stream m_stream;
  std::string m_text;
  char m_sink[4096];
};

void refuse(tcp::socket socket, const std::string& line) {
  std::make_shared<Refusal>(std::move(socket), "wzdisplay: " + line + "\n")->start();
}

// The same for an HTTP client: a whole 503 answer.
void refuseHttp(tcp::socket socket, const std::string& line) {
  // Built first because Content-Length must count the body exactly, its newline included.
  const std::string body = line + "\n";
  std::make_shared<Refusal>(std::move(socket),
                            "HTTP/1.1 503 Service Unavailable\r\n"
                            "Server: wzdisplay\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n"
                            "Retry-After: 1\r\n"
                            "Connection: close\r\n"
                            "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body)
      ->start();
}

// Running out of descriptors: accepting again at once would fail at once.
bool outOfDescriptors(const beast::error_code& ec) {
  // Accept errors are the system's errno values.
  const int value = ec.value();
  // The process's limit, the system's limit, and the kernel short of buffers or memory: conditions
  // that pass with time, not faults of one connection.
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

}  // namespace

// Every port's connections come in here, each handed to its listener once its network is allowed.
void Server::Impl::accept(Listener& listener) {
  listener.acceptor->async_accept(
      listener.context(), [this, &listener](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !listener.acceptor->is_open()) return;
        if (ec && outOfDescriptors(ec)) {
          if (!listener.backoffLogged)
            log(std::string(listener.client) + "s not accepted for now: " + ec.message());
          listener.backoffLogged = true;
          listener.backoff->expires_after(std::chrono::milliseconds(100));
          listener.backoff->async_wait([this, &listener](beast::error_code waitError) {
            if (!waitError) accept(listener);
          });
          return;
        }
        if (!ec) {
          if (listener.backoffLogged) log(std::string(listener.client) + "s accepted again");
          listener.backoffLogged = false;
          beast::error_code endpointError;
          const auto peer = socket.remote_endpoint(endpointError);
          const std::string peerText = endpointError ? std::string("?") : endpointText(peer);
          if (endpointError || !admitted(peer)) {
            log(std::string(listener.client) + " " + peerText + " refused: not in an allowed network");
          } else {
            listener.arrive(std::move(socket), peer, peerText);
          }
        }
        accept(listener);
      });
}

void Server::Impl::arriveProtocol(tcp::socket socket, const tcp::endpoint& peer, std::string peerText) {
  ProtocolTicket ticket = admission.protocolClient(peer.address());
  if (!ticket) {
    log("protocol client " + peerText + " refused: " + ticket.refusal());
    return refuse(std::move(socket), ticket.refusal());
  }
  log("protocol client " + peerText + " connected");
  startProtocolSession(*intake, std::move(socket), std::move(peerText), std::move(ticket));
}

void Server::Impl::arriveHttp(tcp::socket socket, const tcp::endpoint& peer, std::string peerText) {
  Ticket ticket = admission.httpConnection(peer.address());
  if (!ticket) {
    log("HTTP client " + peerText + " refused: " + ticket.refusal());
    return refuseHttp(std::move(socket), ticket.refusal());
  }
  startHttpSession(*httpServices, std::move(socket), std::move(peerText), std::move(ticket));
}

Server::Server(ServerOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *m_impl;
  for (const auto& cidr : impl.options.allowNetworks) impl.networks.push_back(Network::parse(cidr));
  impl.protocolAddress = parseBindAddress(impl.options.bind, "--bind");
  impl.httpAddress = parseBindAddress(impl.options.httpBind, "--http-bind");
  for (const auto* address : {&impl.protocolAddress, &impl.httpAddress}) {
    if (!isPlainLoopback(*address) && impl.networks.empty()) {
      throw std::invalid_argument(
          "listening on " + address->to_string() +
          " reaches beyond loopback: name the networks allowed in with --allow-network CIDR");
    }
  }
  impl.hostRules.emplace(impl.httpAddress, impl.options.allowHosts);
  if (!impl.options.requireToken && !isPlainLoopback(impl.httpAddress)) {
    throw std::invalid_argument("--no-token is for a viewer on loopback only: beyond it, " +
                                impl.httpAddress.to_string() + " needs the token");
  }
  impl.tokenRequired = impl.options.requireToken;
  if (impl.tokenRequired) impl.token = generateToken();
  FileOpening::Settings fileSettings;
  fileSettings.allowOpen = impl.options.allowOpen;
  fileSettings.watchFiles = impl.options.watchFiles;
  fileSettings.maxImagePixels = impl.options.limits.maxImagePixels;
  fileSettings.maxChannels = impl.options.limits.maxChannels;
  impl.files.emplace(impl.catalogue, fileSettings, impl.logger(), [&impl]() -> net::io_context* {
    return impl.storers.empty() ? nullptr : &impl.storerForConnection();
  });
  // An image the catalogue lets go for room is said, with the limit it made room for.
  impl.catalogue.onDropped([&impl](const DroppedImage& drop) {
    impl.log("dropped \"" + drop.name + "\" (id " + std::to_string(drop.id) + ") to make room: " + drop.why);
  });
  const auto& o = impl.options;
  checkRange("--max-packet-bytes", o.limits.maxPacketBytes);
  checkRange("--max-image-pixels", o.limits.maxImagePixels);
  checkRange("--max-channels", o.limits.maxChannels);
  checkRange("--max-catalogue-bytes", o.maxCatalogueBytes);
  checkRange("--max-images", o.maxImages);
  checkRange("--max-clients", o.maxClients);
  checkRange("--max-clients-per-address", o.maxClientsPerAddress);
  checkRange("--max-http-connections", o.maxHttpConnections);
  checkRange("--max-http-connections-per-address", o.maxHttpConnectionsPerAddress);
  checkRange("--min-packet-rate", o.minPacketRate);
  checkRange("--threads", o.threads);
  checkRange("--statistics-threads", o.statisticsThreads);
  if (o.clientTimeout.count() < 0) throw std::invalid_argument("--client-timeout must be positive");
  checkRange("--client-timeout", static_cast<std::uint64_t>(o.clientTimeout.count()));
  checkRange("--max-upload-bytes", o.maxUploadBytes);
  // A config that cannot be used is said once; the page then offers sRGB and gamma only.
  if (!o.colourConfig.empty()) {
    std::string why;
    impl.colour = ColourConfig::load(o.colourConfig, why);
    if (impl.colour) {
      impl.log("colour config " + o.colourConfig + ": " + std::to_string(impl.colour->displays().size()) +
               " displays");
    } else {
      impl.log(why + "; showing sRGB and gamma only");
    }
  }
  // Last, once every option is known good: files that cannot be read stop the server before it listens.
  loadCommandLineFiles(impl.catalogue, o.files, impl.files->readLimits(true));
  impl.files->watchForChanges();
  // Named by their path as given, which is the image's name too.
  for (const auto& path : o.files) impl.files->watchFile(path, path);
}

Server::~Server() { stop(); }

namespace {

std::unique_ptr<tcp::acceptor> listenOn(net::io_context& context, const net::ip::address& address,
                                        std::uint16_t port, const char* what) {
  auto acceptor = std::make_unique<tcp::acceptor>(context);
  const tcp::endpoint endpoint(address, port);
  beast::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error(std::string("cannot listen for ") + what + " on " + endpointText(endpoint) +
                             ": " + ec.message());
  }
  return acceptor;
}

}  // namespace

void Server::Impl::listen() {
  Listener& protocol = protocolListener;
  Listener& web = httpListener;
  protocol.acceptor = listenOn(*contexts.front(), protocolAddress, options.port, "the display protocol");
  web.acceptor = listenOn(*contexts.front(), httpAddress, options.httpPort, "the viewer");
  // A protocol client is read where it is stored, on a storer; an HTTP client on a network thread.
  protocol.client = "protocol client";
  protocol.context = [this]() -> net::io_context& { return storerForConnection(); };
  protocol.arrive = [this](tcp::socket socket, const tcp::endpoint& peer, std::string peerText) {
    arriveProtocol(std::move(socket), peer, std::move(peerText));
  };
  web.client = "HTTP client";
  web.context = [this]() -> net::io_context& { return contextForConnection(); };
  web.arrive = [this](tcp::socket socket, const tcp::endpoint& peer, std::string peerText) {
    arriveHttp(std::move(socket), peer, std::move(peerText));
  };
  for (Listener* listener : {&protocol, &web})
    listener->backoff = std::make_unique<net::steady_timer>(*contexts.front());
  protocolPort = protocol.acceptor->local_endpoint().port();
  httpPort = web.acceptor->local_endpoint().port();
}

void Server::Impl::runThreads() {
  // Handlers and storing jobs catch what they can throw; one that still lets something out
  // loses its own connection or job, never the thread and the others on it.
  const auto runCatching = [this](net::io_context* io, const char* what) {
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        log(std::string(what) + " failed: " + e.what());
      } catch (...) {
        log(std::string(what) + " failed");
      }
    }
  };
  for (auto& context : contexts) {
    threads.emplace_back([runCatching, io = context.get()] {
      auto guard = net::make_work_guard(*io);
      runCatching(io, "a connection's handler");
    });
  }
  for (auto& storer : storers)
    storerThreads.emplace_back([runCatching, io = storer.get()] { runCatching(io, "a storer's job"); });
}

void Server::start() {
  Impl& impl = *m_impl;
  if (!impl.contexts.empty()) return;
  unsigned count = impl.options.threads;
  if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < count; ++i) impl.contexts.push_back(std::make_unique<net::io_context>(1));
  for (unsigned i = 0; i < count; ++i) {
    impl.storers.push_back(std::make_unique<net::io_context>(1));
    impl.storerGuards.push_back(net::make_work_guard(*impl.storers.back()));
  }
  try {
    impl.listen();
  } catch (...) {
    for (Impl::Listener* listener : {&impl.protocolListener, &impl.httpListener}) {
      listener->acceptor.reset();
      listener->backoff.reset();
    }
    impl.contexts.clear();
    impl.storerGuards.clear();
    impl.storers.clear();
    throw;
  }
  impl.hostRules->setPort(impl.httpPort);
  impl.makeServices();
  impl.exports.start();
  impl.statistics.start();
  impl.tiles.start();
  impl.files->start();
  impl.accept(impl.protocolListener);
  impl.accept(impl.httpListener);
  impl.runThreads();
}

void Server::stop() {
  Impl& impl = *m_impl;
  if (impl.contexts.empty()) return;
  // First, so that no change of a file is sent to a storer that is going.
  impl.files->stop();
  for (auto& context : impl.contexts) context->stop();
  for (auto& thread : impl.threads) thread.join();
  impl.threads.clear();
  // Exports end before the contexts their sessions live on go.
  impl.exports.stop();
  // And the statistics' threads, which may hold a session for a moment while they publish.
  impl.statistics.stop();
  impl.tiles.stop();
  // What was read is still stored; then each storer stops, which ends the reads of the
  // protocol clients on it, and no job holds a session any more.
  for (auto& storer : impl.storers) net::post(*storer, [io = storer.get()] { io->stop(); });
  impl.storerGuards.clear();
  for (auto& thread : impl.storerThreads) thread.join();
  impl.storerThreads.clear();
  beast::error_code ignored;
  for (Impl::Listener* listener : {&impl.protocolListener, &impl.httpListener}) {
    if (listener->acceptor) listener->acceptor->close(ignored);
    listener->acceptor.reset();
    listener->backoff.reset();
  }
  // Destroying the contexts destroys every session still waiting in them, closing its socket.
  impl.contexts.clear();
  impl.storers.clear();
}

// Both ports are the ones really bound, filled in by start(); the token and whether it is required
// are settled in the constructor.
std::uint16_t Server::protocolPort() const { return m_impl->protocolPort; }
std::uint16_t Server::httpPort() const { return m_impl->httpPort; }
bool Server::tokenRequired() const { return m_impl->tokenRequired; }
const std::string& Server::token() const { return m_impl->token; }
Catalogue& Server::catalogue() { return m_impl->catalogue; }

ServerAddress Server::address() const {
  const Impl& impl = *m_impl;
  // A wildcard bind is reached on loopback.
  const auto reachable = [](const net::ip::address& address) {
    return address.is_unspecified() ? net::ip::address(net::ip::address_v4::loopback()) : address;
  };
  ServerAddress address;
  const net::ip::address http = reachable(impl.httpAddress);
  address.viewerHost = http.is_v6() ? "[" + http.to_string() + "]" : http.to_string();
  address.httpPort = impl.httpPort;
  address.protocolHost = reachable(impl.protocolAddress).to_string();
  address.protocolPort = impl.protocolPort;
  address.token = impl.token;
  return address;
}

}  // namespace wzdisplay
