// wzdisplay: the display server.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <iostream>

#include "Server.h"

int main(int argc, char** argv) {
  wzdisplay::ServerOptions options;
  CLI::App app{"wzdisplay: receives images over the display protocol and shows them in a web viewer"};
  app.add_option("--port", options.port, "Port of the display protocol")->capture_default_str();
  app.add_option("--bind", options.bind, "Address the display protocol listens on")->capture_default_str();
  app.add_option("--http-port", options.httpPort, "Port of the viewer (HTTP and WebSocket)")
      ->capture_default_str();
  app.add_option("--http-bind", options.httpBind, "Address the viewer listens on")->capture_default_str();
  app.add_option("--allow-network", options.allowNetworks,
                 "A network (CIDR) whose clients may connect; needed to listen beyond loopback (repeatable)");
  app.add_option("--allow-open", options.allowOpen,
                 "Folder from which open packets may read EXR files (refused without it)")
      ->check(CLI::ExistingDirectory);
  app.add_option("--max-packet-bytes", options.limits.maxPacketBytes,
                 "Largest packet accepted (0: the catalogue's limit and 1 MiB)")
      ->capture_default_str();
  app.add_option("--max-image-pixels", options.limits.maxImagePixels,
                 "Largest image (width × height) accepted")
      ->capture_default_str();
  app.add_option("--max-channels", options.limits.maxChannels, "Most channels an image may have")
      ->capture_default_str();
  app.add_option("--max-catalogue-bytes", options.maxCatalogueBytes,
                 "Memory for images; the oldest are dropped to stay within it")
      ->capture_default_str();
  double timeoutSeconds = 30;
  app.add_option("--client-timeout", timeoutSeconds,
                 "Seconds after which a client that sends nothing, or stalls inside a packet, is dropped")
      ->capture_default_str();
  app.add_option("--max-clients", options.maxClients, "Protocol clients at once")->capture_default_str();
  app.add_option("--max-clients-per-address", options.maxClientsPerAddress,
                 "Protocol clients at once from one address")
      ->capture_default_str();
  app.add_option(
         "--min-packet-rate", options.minPacketRate,
         "Bytes a second a packet must arrive at, beyond --client-timeout, before its client is dropped")
      ->capture_default_str();
  app.add_option("--threads", options.threads, "Network threads (0: by the machine)")->capture_default_str();
  app.add_flag("--quiet", options.quiet, "Log nothing to standard error");
  CLI11_PARSE(app, argc, argv);
  options.clientTimeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));

  try {
    wzdisplay::Server server(options);
    server.start();
    const std::string host =
        options.httpBind.find(':') != std::string::npos ? "[" + options.httpBind + "]" : options.httpBind;
    const std::string url = "http://" + host + ":" + std::to_string(server.httpPort()) + "/";
    if (!options.quiet) {
      std::cerr << "wzdisplay: display protocol on " << options.bind << ":" << server.protocolPort()
                << ", viewer on " << url << std::endl;
    }
    if (server.tokenRequired()) {
      // The one place the token is ever shown.
      std::cout << "wzdisplay: viewer at " << url << "?token=" << server.token() << std::endl;
    }
    boost::asio::io_context signals;
    boost::asio::signal_set set(signals, SIGINT, SIGTERM);
    set.async_wait([](const boost::system::error_code&, int) {});
    signals.run();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "wzdisplay: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
