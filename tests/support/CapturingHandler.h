// A message handler for tests: keeps every message, from any thread, as it
// came or as one line "LEVEL context: text".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ImagingLibrary.h"

namespace testsupport {

struct Message {
  WZCore::MessageHandler::Level level;
  std::string context;
  std::string text;
};

class CapturingHandler : public WZCore::MessageHandler {
 public:
  void handle(Level level, const std::string& context, const std::string& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back({level, context, message});
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    for (const Message& m : messages()) {
      lines.push_back(std::string(levelAsString(m.level)) + " " + m.context + ": " + m.text);
    }
    return lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Message> m_messages;
};

}  // namespace testsupport
