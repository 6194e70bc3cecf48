// wzrender's standard error: the progress of a render and the library's
// messages, written so that they do not garble each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "ImagingLibrary.h"

namespace wzcli {

class Console {
 public:
  enum class Mode { Quiet, Lines, Bar };

  explicit Console(Mode mode) : m_mode(mode) {}

  Mode mode() const { return m_mode; }

  // Starts a new render of `title` (e.g. "render 2/3").
  void begin(const std::string& title);
  // One more bucket finished: done of total.
  void update(int done, int total);
  // The render ended; the bar's line is finished.
  void end();

  // A whole line on standard error, over the bar if one is drawn; the bar is
  // drawn again with the next update.
  void line(const std::string& text);

 private:
  // Buckets a second since the render began, and the time left at that rate.
  struct Pace {
    double rate = 0.0;
    double secondsLeft = 0.0;
  };
  Pace paceOf(int done, int total) const;
  void drawBar(int done, int total);

  Mode m_mode;
  std::mutex m_lock;
  std::string m_title;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_lastDraw;
  bool m_barShown = false;
  int m_lastDecile = 0;
};

// Writes the library's messages as "wzrender: LEVEL [context] message" and
// counts those at the error level.
class ConsoleMessageHandler : public WZCore::MessageHandler {
 public:
  explicit ConsoleMessageHandler(Console& console) : m_console(console) {}

  void handle(Level level, const std::string& context, const std::string& message) override;
  std::size_t errors() const { return m_errors.load(); }
  // From now on, an error-level message sets *stop; null: no more.
  void stopOnError(std::atomic<bool>* stop) { m_stopOnError = stop; }

 private:
  Console& m_console;
  std::atomic<std::size_t> m_errors{0};
  std::atomic<std::atomic<bool>*> m_stopOnError{nullptr};
};

}  // namespace wzcli
