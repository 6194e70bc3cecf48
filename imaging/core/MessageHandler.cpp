#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "ImagingLibrary.h"

namespace WZCore {
namespace {

// Writes each message as one line, "LEVEL [context] message", in a single
// write so that lines sent from several threads never interleave.
class StandardErrorHandler : public MessageHandler {
 public:
  void handle(Level level, const std::string& context, const std::string& message) override {
    std::string line;
    line.reserve(context.size() + message.size() + 16);
    line += levelAsString(level);
    line += " [";
    line += context;
    line += "] ";
    line += message;
    line += '\n';
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t written = ::write(STDERR_FILENO, data, left);
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;  // nowhere left to report to
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
};

// The installed handlers, innermost last. Each entry remembers the scope that
// installed it, so a scope that ends out of order removes only its own entry.
struct HandlerStack {
  std::mutex mutex;
  std::vector<std::pair<const void*, MessageHandlerPtr>> entries;
  MessageHandlerPtr defaultHandler{new StandardErrorHandler};
};

// Never destroyed: messages may still be sent while static objects go.
HandlerStack& handlerStack() {
  static HandlerStack* stack = new HandlerStack;
  return *stack;
}

MessageHandlerPtr currentHandler() {
  HandlerStack& stack = handlerStack();
  std::lock_guard<std::mutex> lock(stack.mutex);
  return stack.entries.empty() ? stack.defaultHandler : stack.entries.back().second;
}

}  // namespace

const char* MessageHandler::levelAsString(Level level) {
  switch (level) {
    case Error:
      return "ERROR";
    case Warning:
      return "WARNING";
    case Info:
      return "INFO";
    case Debug:
      return "DEBUG";
    default:
      return "INVALID";
  }
}

void MessageHandler::output(Level level, const std::string& context, const std::string& message) {
  // Called outside the lock, so a handler may itself send messages or
  // install a scope; the handle keeps it alive even if its scope ends meanwhile.
  MessageHandlerPtr handler = currentHandler();
  handler->handle(level, context, message);
}

MessageHandler::Scope::Scope(MessageHandler* handler) : m_handler(handler) {
  // A null handler installs nothing and leaves the current one in place.
  if (!m_handler) {
    return;
  }
  HandlerStack& stack = handlerStack();
  std::lock_guard<std::mutex> lock(stack.mutex);
  stack.entries.emplace_back(this, m_handler);
}

MessageHandler::Scope::~Scope() {
  if (!m_handler) {
    return;
  }
  HandlerStack& stack = handlerStack();
  std::lock_guard<std::mutex> lock(stack.mutex);
  auto it = std::find_if(stack.entries.rbegin(), stack.entries.rend(),
                         [this](const auto& entry) { return entry.first == this; });
  if (it != stack.entries.rend()) {
    stack.entries.erase(std::next(it).base());
  }
}

void msg(MessageHandler::Level level, const std::string& context, const std::string& message) {
  MessageHandler::output(level, context, message);
}

}  // namespace WZCore
