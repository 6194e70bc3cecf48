// A test fixture that runs a display server in process on free ports and
// keeps its log lines, for tests that look for what the server logged.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server.h"
#include "ServerClients.h"

namespace wzdisplaytest {

class ServerFixture : public ::testing::Test {
 protected:
  // Options for a server on free ports that logs into this fixture.
  wzdisplay::ServerOptions loggingOptions(unsigned threads, std::chrono::milliseconds clientTimeout) {
    wzdisplay::ServerOptions o;
    o.port = 0;
    o.httpPort = 0;
    o.threads = threads;
    o.clientTimeout = clientTimeout;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_logMutex);
      m_log.push_back(line);
    };
    return o;
  }
  wzdisplay::Server& start(wzdisplay::ServerOptions o) {
    m_server = std::make_unique<wzdisplay::Server>(std::move(o));
    m_server->start();
    KnownTokens::remember(m_server->httpPort(), m_server->token());
    return *m_server;
  }
  std::size_t linesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(m_logMutex);
    return static_cast<std::size_t>(std::count_if(m_log.begin(), m_log.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    }));
  }
  // A line holding part is logged, within eventually's wait.
  bool logged(const std::string& part) {
    return eventually([&] { return linesWith(part) > 0; });
  }
  void TearDown() override {
    if (m_server) m_server->stop();
  }

  std::unique_ptr<wzdisplay::Server> m_server;
  std::mutex m_logMutex;
  std::vector<std::string> m_log;
};

}  // namespace wzdisplaytest
