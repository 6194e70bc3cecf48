// wzdisplay as a child process on free loopback ports, so that a test can
// read its peak memory from /proc and see how it ends. WZ_WZDISPLAY: the path
// given by the build.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "RenderChecks.h"
#include "ServerClients.h"
#include "TemporaryFolder.h"

namespace wzdisplaytest {

#if defined(__has_feature)
#define WZ_HAS_FEATURE(x) __has_feature(x)
#else
#define WZ_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || WZ_HAS_FEATURE(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || WZ_HAS_FEATURE(thread_sanitizer)
constexpr bool threadSanitizer = true;
#else
constexpr bool threadSanitizer = false;
#endif
// The sanitizers' shadow memory and quarantine grow the server by a multiple: bounds on its
// memory are this many times what a plain build holds.
constexpr std::uint64_t memoryFactor = addressSanitizer || threadSanitizer ? 3 : 1;

// For a child whose memory is checked: under AddressSanitizer a small
// quarantine, so that freed memory is given back about as soon as without the
// sanitizer (the rest of the test's options stay).
inline std::vector<std::string> memoryCheckEnvironment() {
  std::vector<std::string> environment;
  if (addressSanitizer) {
    const char* given = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (given ? std::string(given) + ":" : "") +
                          "quarantine_size_mb=4:thread_local_quarantine_size_kb=256");
  }
  return environment;
}

class ServerProcess {
 public:
  // wzdisplay --port 0 --http-port 0 and the arguments; the ports are read
  // from its first log line (0 when it printed none within a minute), its
  // token from the viewer's URL on its standard output, remembered for the
  // helpers of ServerClients.h. Its server file goes to a folder of its own
  // (XDG_RUNTIME_DIR, unless the environment given names one).
  // shellPrefix, when given, runs before it in a shell ("ulimit -n 64 &&").
  explicit ServerProcess(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {},
                         const std::string& shellPrefix = "") {
    std::vector<std::string> all = {WZ_WZDISPLAY, "--port", "0", "--http-port", "0"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    if (!shellPrefix.empty()) {
      // "$0" "$@" keeps every argument whole; the shell then becomes wzdisplay.
      all.insert(all.begin(), {"/bin/sh", "-c", shellPrefix + " exec \"$0\" \"$@\""});
    }
    const std::string program = all.front();
    all.erase(all.begin());
    testsupport::ChildOptions options;
    options.environment = environment;
    if (std::none_of(environment.begin(), environment.end(),
                     [](const std::string& entry) { return entry.rfind("XDG_RUNTIME_DIR=", 0) == 0; }))
      options.environment.push_back("XDG_RUNTIME_DIR=" + m_runtime.path());
    m_child = testsupport::ChildProcess(program, all, options);
    const std::regex ports(R"(display protocol on [^ ]*:(\d+), viewer on http://[^ ]*:(\d+)/)");
    eventually(
        [&] {
          std::smatch match;
          const std::string text = log();
          if (!std::regex_search(text, match, ports)) return false;
          protocolPort = static_cast<std::uint16_t>(std::stoi(match[1]));
          httpPort = static_cast<std::uint16_t>(std::stoi(match[2]));
          return true;
        },
        std::chrono::seconds(60));
    const std::regex viewer(R"(viewer at (http://[^ ]*/(\?token=([0-9a-f]+))?)\n)");
    eventually(
        [&] {
          std::smatch match;
          const std::string text = m_child.output();
          if (!std::regex_search(text, match, viewer)) return false;
          url = match[1];
          token = match[3];
          KnownTokens::remember(httpPort, token);
          return true;
        },
        std::chrono::seconds(httpPort ? 60 : 0));
  }
  ~ServerProcess() {
    if (m_child.pid() > 0 && m_child.poll() == testsupport::ChildProcess::running) m_child.terminate();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string log() const { return m_child.errors(); }
  // SIGTERM; the exit status (0 for a clean stop).
  int stop() { return m_child.terminate(std::chrono::seconds(60)); }
  bool running() { return m_child.poll() == testsupport::ChildProcess::running; }
  int pid() const { return m_child.pid(); }

  // A field of /proc/PID/status such as VmHWM or VmRSS, in bytes.
  std::uint64_t statusBytes(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(m_child.pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, field.size() + 1, field + ":") == 0)
        return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
  }

  // User and system CPU time so far, in clock ticks.
  std::uint64_t cpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(m_child.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses; utime and stime are the 14th and 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    return utime + stime;
  }

  // The first page of the list, newest first.
  nlohmann::json images() const { return listing()["images"]; }
  // The id of the image of that name, or 0.
  std::uint32_t imageId(const std::string& name) const {
    for (const auto& image : images())
      if (image["name"] == name) return image["id"].get<std::uint32_t>();
    return 0;
  }
  // How many images the server holds, all pages together.
  std::size_t imageCount() const { return listing()["total"].get<std::size_t>(); }

  // Where XDG_RUNTIME_DIR points when the test gave none.
  const std::string& runtimeFolder() const { return m_runtime.path(); }
  std::string output() const { return m_child.output(); }

  std::uint16_t protocolPort = 0;
  std::uint16_t httpPort = 0;
  std::string url;    // the viewer's, as printed
  std::string token;  // empty when it needs none

 private:
  nlohmann::json listing() const {
    const HttpResult result = httpRequest(httpPort, "/api/images");
    if (result.status != 200) throw std::runtime_error("GET /api/images: " + std::to_string(result.status));
    return nlohmann::json::parse(result.body);
  }

  testsupport::TemporaryFolder m_runtime;  // before the child, which it outlives
  testsupport::ChildProcess m_child;
};

}  // namespace wzdisplaytest
