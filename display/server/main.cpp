// wzdisplay: the display server.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "Server.h"
#include "wzcommandline/CommandLine.h"

namespace {

// The range of a flag as the server states it, for the help text.
std::string rangeText(const char* flag) {
  for (const auto& range : wzdisplay::optionRanges()) {
    // Both sides are compared as text, because comparing two char pointers would test addresses
    // and not spelling.
    if (std::string(range.flag) == flag) {
      return " (" + std::to_string(range.least) + " to " + std::to_string(range.most) + ")";
    }
  }
  // A flag without an entry in optionRanges() gets no suffix, so a misspelt name here gives no
  // error and only leaves the range out of the help.
  return std::string();
}

constexpr const char* kProgram = "wzdisplay";

// Returns the exit status as well as printing, so that main can end with "return fail(...)" on
// every error path.
int fail(const std::string& message) {
  std::cerr << kProgram << ": error: " << message << std::endl;
  return 1;
}

// Unsigned flags are read as text first: CLI11 takes "-1" for the largest value.
CLI::Validator notNegative() {
  // CLI11 takes an empty result as a pass and other text as the error message. The name "not
  // negative" matters: main looks the validator up by it to switch it off where a range check
  // takes over.
  return CLI::Validator(
      [](std::string& text) {
        // A minus sign anywhere in the text is refused, so "-1" fails here before it can be
        // converted and wrap round.
        return text.find('-') == std::string::npos ? std::string() : std::string("must not be negative");
      },
      "", "not negative");
}

}  // namespace

// Parses the flags, then either prints the URL of a running server or runs one until SIGINT or
// SIGTERM. Errors exit with 1 through fail(), including parse errors, for which CLI11 would
// otherwise choose its own codes.
int main(int argc, char** argv) {
  // The options below are bound to these fields by reference, and capture_default_str() copies the
  // value a field has at that moment into the help. A default must therefore be set before its
  // option is added.
  wzdisplay::ServerOptions options;
  CLI::App app{"wzdisplay: receives images over the display protocol and shows them in a web viewer",
               kProgram};
  wzcommandline::addVersionFlag(app, kProgram);
  app.add_option("--port", options.port, "Port of the display protocol (0 to 65535; 0: any free port)")
      ->check(wzcommandline::wholeNumberIn(0, 65535))
      ->capture_default_str();
  app.add_option("--bind", options.bind, "Address the display protocol listens on")->capture_default_str();
  app.add_option("--http-port", options.httpPort,
                 "Port of the viewer, HTTP and WebSocket (0 to 65535; 0: any free port)")
      ->check(wzcommandline::wholeNumberIn(0, 65535))
      ->capture_default_str();
  app.add_option("--http-bind", options.httpBind, "Address the viewer listens on")->capture_default_str();
  app.add_option("--allow-network", options.allowNetworks,
                 "A network (CIDR) whose clients may connect; needed to listen beyond loopback (repeatable)");
  app.add_option("--allow-host", options.allowHosts,
                 "Another name of this server that browsers may use (repeatable)");
  app.add_option("--allow-open", options.allowOpen,
                 "Folder from which open packets may read EXR files (refused without it)")
      ->check(CLI::ExistingDirectory);
  app.add_option(
         "--max-packet-bytes", options.limits.maxPacketBytes,
         "Largest packet accepted (0: the catalogue's limit and 1 MiB)" + rangeText("--max-packet-bytes"))
      ->check(notNegative())
      ->capture_default_str();
  app.add_option("--max-image-pixels", options.limits.maxImagePixels,
                 "Largest image (width × height) accepted" + rangeText("--max-image-pixels"))
      ->check(notNegative())
      ->capture_default_str();
  app.add_option("--max-channels", options.limits.maxChannels,
                 "Most channels an image may have" + rangeText("--max-channels"))
      ->check(notNegative())
      ->capture_default_str();
  app.add_option(
         "--max-catalogue-bytes", options.maxCatalogueBytes,
         "Memory for images; the oldest are dropped to stay within it" + rangeText("--max-catalogue-bytes"))
      ->check(notNegative())
      ->capture_default_str();
  app.add_option("--max-images", options.maxImages,
                 "Most images held; the oldest are dropped past it" + rangeText("--max-images"))
      ->check(notNegative())
      ->capture_default_str();
  // Held apart from the options because the flag is in seconds and may be fractional, while the
  // server takes whole milliseconds; it is converted after parsing.
  double timeoutSeconds = 30;
  app.add_option(
         "--client-timeout", timeoutSeconds,
         "Seconds over which a client inside a packet must send --min-packet-rate; between packets it "
         "may be silent (0.1 to 86400)")
      ->check(wzcommandline::numberIn(0.1, 86400))
      ->capture_default_str();
  app.add_option("--max-clients", options.maxClients, "Protocol clients at once" + rangeText("--max-clients"))
      ->check(notNegative())
      ->capture_default_str();
  app.add_option("--threads", options.threads,
                 "Network threads, and as many storer threads (0: by the machine)" + rangeText("--threads"))
      ->check(notNegative())
      ->capture_default_str();
  app.add_option("--statistics-threads", options.statisticsThreads,
                 "Threads computing the viewers' statistics, shared by all of them (0: a quarter of the "
                 "cores)" +
                     rangeText("--statistics-threads"))
      ->check(notNegative())
      ->capture_default_str();
  app.add_option("--max-clients-per-address", options.maxClientsPerAddress,
                 "Protocol clients at once from one address" + rangeText("--max-clients-per-address"))
      ->check(notNegative())
      ->capture_default_str();
  app.add_option("--max-http-connections", options.maxHttpConnections,
                 "HTTP connections at once" + rangeText("--max-http-connections"))
      ->check(notNegative())
      ->capture_default_str();
  app.add_option(
         "--max-http-connections-per-address", options.maxHttpConnectionsPerAddress,
         "HTTP connections at once from one address" + rangeText("--max-http-connections-per-address"))
      ->check(notNegative())
      ->capture_default_str();
  app.add_option("--min-packet-rate", options.minPacketRate,
                 "Bytes a second a client inside a packet must keep up over every --client-timeout, or it is "
                 "dropped" +
                     rangeText("--min-packet-rate"))
      ->check(notNegative())
      ->capture_default_str();
  // The leading "!" makes this a negated flag: giving --no-watch stores false in watchFiles.
  app.add_flag("!--no-watch", options.watchFiles,
               "Do not read images from files again when their files change on disk");
  app.add_flag("--keep-previous", options.keepPrevious,
               "Keep an image's previous pixels as a snapshot when a render replaces it or redraws into it");
  app.add_option("--max-upload-bytes", options.maxUploadBytes,
                 "Largest EXR file the viewer may upload, and the bytes of all uploads under way at once" +
                     rangeText("--max-upload-bytes"))
      ->check(notNegative())
      ->capture_default_str();
  // A name without dashes makes this positional, so arguments that belong to no flag are collected
  // here.
  app.add_option("files", options.files,
                 "EXR files to show from the start (every part and layer); one that cannot be read stops "
                 "wzdisplay before it listens");
  app.add_flag("--quiet", options.quiet, "Log nothing to standard error");
  // The colour config: --ocio, else $OCIO, unless --no-ocio.
  std::string ocio;
  app.add_option("--ocio", ocio,
                 "OpenColorIO config whose displays and views the viewer offers (default: $OCIO); one that "
                 "cannot be used is logged and left out");
  bool noOcio = false;
  // Giving both flags is a parse error, so neither has to take precedence over the other further
  // down.
  app.add_flag("--no-ocio", noOcio, "Use no OpenColorIO config, whatever $OCIO says")->excludes("--ocio");
  // The token and the server file.
  bool noToken = false;
  app.add_flag(
      "--no-token", noToken,
      "Let every local user's programs in without the token (for a single-user machine; loopback only)");
  bool printUrl = false;
  app.add_flag("--url", printUrl,
               "Print the viewer's URL, with its token, of a running wzdisplay of this user (the one on "
               "--http-port when given, else the newest) and exit; starts no server");
  // Every limit is checked against its range as it is read, so that the
  // message gives the range (and a word is "no number", not a failed conversion).
  for (const auto& range : wzdisplay::optionRanges()) {
    // Gives null for a flag that was not added above, and such a range is then skipped.
    CLI::Option* option = app.get_option_no_throw(range.flag);
    if (!option || std::string(range.flag) == "--client-timeout") continue;  // in seconds, checked above
    // 0 is a packet limit too (the catalogue's); the server refuses those between.
    const bool zeroTaken = std::string(range.flag) == "--max-packet-bytes";
    // The lower bound is the only part that varies: --max-packet-bytes accepts 0 here even if its
    // range starts higher, while other flags start at range.least.
    option->check(
        wzcommandline::wholeNumberIn(zeroTaken ? 0 : static_cast<std::int64_t>(range.least), range.most));
    // The range's message says more than "must not be negative".
    try {
      // get_validator throws when the option has no validator of that name. That is harmless here,
      // as there is then nothing to switch off, so the loop goes on.
      option->get_validator("not negative")->active(false);
    } catch (const CLI::OptionNotFound&) {
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // CLI::Success derives from CLI::ParseError, so it has to be caught first; otherwise --help
    // would be reported as an error.
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    return fail(wzcommandline::parseErrorMessage(app, e, argc, argv) + " (see wzdisplay --help)");
  }
  // Rounded to the nearest millisecond, not cut off: 0.1 becomes 100, and 1.2346 becomes 1235. The
  // check on the flag keeps the result between 100 and 86400000.
  options.clientTimeout = std::chrono::milliseconds(std::llround(timeoutSeconds * 1000));
  options.requireToken = !noToken;
  if (!noOcio) {
    // getenv returns null when the variable is unset, and a std::string must not be built from
    // null, hence the second test below.
    const char* fromEnvironment = std::getenv("OCIO");
    options.colourConfig = !ocio.empty() ? ocio : fromEnvironment ? fromEnvironment : "";
  }
  if (printUrl) {
    std::string why;
    // The port is passed on only if the flag was really given. options.httpPort holds a default
    // too, so its value alone cannot tell the two cases apart.
    const std::string url = wzdisplay::findServerUrl(
        app.count("--http-port") ? std::optional<std::uint16_t>(options.httpPort) : std::nullopt, why);
    if (url.empty()) return fail(why);
    // Standard output gets the URL and nothing else, so a script can capture it; errors go to
    // standard error.
    std::cout << url << std::endl;
    return 0;
  }

  try {
    wzdisplay::Server server(options);
    // Watched before the first line is printed, so that a signal sent as soon
    // as it appears stops the server cleanly instead of killing it.
    boost::asio::io_context signals;
    boost::asio::signal_set set(signals, SIGINT, SIGTERM);
    // The handler is empty because the pending wait is what counts: it keeps signals.run() from
    // returning. The first signal completes it, no work is left, and run() returns.
    set.async_wait([](const boost::system::error_code&, int) {});
    // The server's threads start with the signals blocked, so that they reach
    // this thread only, which waits for them (under ThreadSanitizer one that
    // reached a network thread could be lost).
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    // A new thread inherits the signal mask of the thread that creates it, so the block must be in
    // place before start(). A signal that arrives meanwhile stays pending and is delivered after
    // the unblock.
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    server.start();
    pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
    const std::string host =
        options.httpBind.find(':') != std::string::npos ? "[" + options.httpBind + "]" : options.httpBind;
    // The port is asked of the server and not read from the options, where 0 stands for any free
    // port.
    const std::string url = "http://" + host + ":" + std::to_string(server.httpPort()) + "/";
    if (!options.quiet) {
      std::cerr << "wzdisplay: display protocol on " << options.bind << ":" << server.protocolPort()
                << ", viewer on " << url << std::endl;
    }
    // The token is shown here and in the server file only, which is this user's alone.
    const wzdisplay::ServerAddress address = server.address();
    std::string fileProblem;
    // A named object, so that it lives to the end of the block, past server.stop().
    const wzdisplay::ServerFile serverFile(address, fileProblem);
    // An empty path means the file could not be written. The server runs on regardless, since only
    // the lookup by --url depends on it.
    if (serverFile.path().empty() && !options.quiet) {
      std::cerr << "wzdisplay: no server file written, so wzdisplay --url will not find this server: "
                << fileProblem << std::endl;
    }
    // Printed even with --quiet, which covers standard error only. std::endl flushes, so a program
    // reading this through a pipe gets the line at once.
    std::cout << "wzdisplay: viewer at " << address.url() << std::endl;
    // Blocks the main thread until SIGINT or SIGTERM arrives.
    signals.run();
    server.stop();
  } catch (const std::exception& e) {
    // Reached by exceptions from constructing the server, from start() and from the steps after
    // it.
    return fail(e.what());
  }
  return 0;
}
