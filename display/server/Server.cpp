#include "Server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ServerState.h"
#include "Sessions.h"

namespace wzdisplay {

namespace beast = boost::beast;

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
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
      throw std::invalid_argument(std::string(flag) + " " + std::to_string(value) +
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
      {"--max-packet-bytes", 1u << 10, 1u << 30},
      {"--max-image-pixels", 1, 1ull << 32},
      {"--max-channels", 1, 1u << 16},
      {"--max-catalogue-bytes", 1u << 20, 1ull << 50},
      {"--max-images", 1, 1000000},
      {"--max-clients", 1, 100000},
      {"--threads", 0, 256},
      {"--client-timeout", 100, 86400000},  // milliseconds: 0.1 s to a day
  };
  return ranges;
}

void Server::Impl::acceptProtocol() {
  protocolAcceptor->async_accept(contextForConnection(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !protocolAcceptor->is_open()) return;
    if (!ec) {
      beast::error_code endpointError;
      const auto peer = socket.remote_endpoint(endpointError);
      const std::string peerText = endpointError ? std::string("?") : endpointText(peer);
      if (endpointError || !admitted(peer)) {
        log("protocol client " + peerText + " refused: not in an allowed network");
      } else if (clients.load() >= options.maxClients) {
        log("protocol client " + peerText + " refused: " + std::to_string(options.maxClients) +
            " clients already connected");
      } else {
        ++clients;
        log("protocol client " + peerText + " connected");
        startProtocolSession(*this, std::move(socket), peerText);
      }
    }
    acceptProtocol();
  });
}

void Server::Impl::acceptHttp() {
  httpAcceptor->async_accept(contextForConnection(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !httpAcceptor->is_open()) return;
    if (!ec) {
      beast::error_code endpointError;
      const auto peer = socket.remote_endpoint(endpointError);
      const std::string peerText = endpointError ? std::string("?") : endpointText(peer);
      if (endpointError || !admitted(peer)) {
        log("HTTP client " + peerText + " refused: not in an allowed network");
      } else {
        startHttpSession(*this, std::move(socket), peerText);
      }
    }
    acceptHttp();
  });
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
  impl.tokenRequired = !isPlainLoopback(impl.httpAddress);
  if (impl.tokenRequired) impl.token = generateToken();
  if (!impl.options.allowOpen.empty())
    impl.openFolder = std::make_unique<AllowedFolder>(impl.options.allowOpen);
  const auto& o = impl.options;
  checkRange("--max-packet-bytes", o.limits.maxPacketBytes);
  checkRange("--max-image-pixels", o.limits.maxImagePixels);
  checkRange("--max-channels", o.limits.maxChannels);
  checkRange("--max-catalogue-bytes", o.maxCatalogueBytes);
  checkRange("--max-images", o.maxImages);
  checkRange("--max-clients", o.maxClients);
  checkRange("--threads", o.threads);
  if (o.clientTimeout.count() < 0) throw std::invalid_argument("--client-timeout must be positive");
  checkRange("--client-timeout", static_cast<std::uint64_t>(o.clientTimeout.count()));
}

Server::~Server() { stop(); }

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
  auto listen = [&](const net::ip::address& address, std::uint16_t port, const char* what) {
    auto acceptor = std::make_unique<tcp::acceptor>(*impl.contexts.front());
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
  };
  try {
    impl.protocolAcceptor = listen(impl.protocolAddress, impl.options.port, "the display protocol");
    impl.httpAcceptor = listen(impl.httpAddress, impl.options.httpPort, "the viewer");
  } catch (...) {
    impl.protocolAcceptor.reset();
    impl.httpAcceptor.reset();
    impl.contexts.clear();
    impl.storerGuards.clear();
    impl.storers.clear();
    throw;
  }
  impl.protocolPort = impl.protocolAcceptor->local_endpoint().port();
  impl.httpPort = impl.httpAcceptor->local_endpoint().port();
  impl.hostRules->setPort(impl.httpPort);
  impl.exports.start();
  impl.acceptProtocol();
  impl.acceptHttp();
  for (auto& context : impl.contexts) {
    impl.threads.emplace_back([&impl, io = context.get()] {
      auto guard = net::make_work_guard(*io);
      // Handlers catch what they can throw; one that still lets something out
      // loses its own connection, never the thread and the others on it.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          impl.log(std::string("a connection's handler failed: ") + e.what());
        } catch (...) {
          impl.log("a connection's handler failed");
        }
      }
    });
  }
  for (auto& storer : impl.storers) impl.storerThreads.emplace_back([io = storer.get()] { io->run(); });
}

void Server::stop() {
  Impl& impl = *m_impl;
  if (impl.contexts.empty()) return;
  for (auto& context : impl.contexts) context->stop();
  for (auto& thread : impl.threads) thread.join();
  impl.threads.clear();
  // Exports end before the contexts their sessions live on go.
  impl.exports.stop();
  // What was read is still stored; then no job holds a session any more.
  impl.storerGuards.clear();
  for (auto& thread : impl.storerThreads) thread.join();
  impl.storerThreads.clear();
  beast::error_code ignored;
  if (impl.protocolAcceptor) impl.protocolAcceptor->close(ignored);
  if (impl.httpAcceptor) impl.httpAcceptor->close(ignored);
  impl.protocolAcceptor.reset();
  impl.httpAcceptor.reset();
  // Destroying the contexts destroys every session still waiting in them, closing its socket.
  impl.contexts.clear();
  impl.storers.clear();
}

std::uint16_t Server::protocolPort() const { return m_impl->protocolPort; }
std::uint16_t Server::httpPort() const { return m_impl->httpPort; }
bool Server::tokenRequired() const { return m_impl->tokenRequired; }
const std::string& Server::token() const { return m_impl->token; }
Catalogue& Server::catalogue() { return m_impl->catalogue; }

}  // namespace wzdisplay
