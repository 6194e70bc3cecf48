// A message handler for tests: keeps every message as one line
// "LEVEL context: text", from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ImagingLibrary.h"

namespace testsupport {

class LineCapturingHandler : public WZCore::MessageHandler {
 public:
  void handle(Level level, const std::string& context, const std::string& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(std::string(levelAsString(level)) + " " + context + ": " + message);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

}  // namespace testsupport
