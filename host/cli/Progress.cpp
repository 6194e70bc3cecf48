/*
 * Draws a render's progress and writes whole message lines on standard error, with one mutex
 * keeping the two apart. begin resets the start time and the tenths, update then reports tenths or
 * redraws the bar, and end finishes the bar's line. Library messages go through line as well,
 * which wipes a drawn bar before it writes.
 */
#include "Progress.h"

#include <boost/format.hpp>

namespace wzcli {

namespace {

constexpr int kBarWidth = 30;

std::string clock(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 becomes 60 and prints as 1:00, not
  // 0:60.
  const long s = static_cast<long>(seconds + 0.5);
  return (boost::format("%d:%02d") % (s / 60) % (s % 60)).str();
}

}  // namespace

void Console::begin(const std::string& title) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_title = title;
  m_start = std::chrono::steady_clock::now();
  m_lastDraw = {};
  m_lastDecile = 0;
  m_barShown = false;
}

void Console::update(int done, int total) {
  if (m_mode == Mode::Quiet || total <= 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_mode == Mode::Lines) {
    // One line each time another tenth is complete.
    const int decile = static_cast<int>(int64_t(done) * 10 / total);
    // 7 of 30 buckets gives 70 / 30 = 2, printed as 20%; a jump over several tenths prints one
    // line.
    if (decile > m_lastDecile) {
      m_lastDecile = decile;
      const Pace pace = paceOf(done, total);
      std::fprintf(stderr, "wzrender: %s: %d%% (%d/%d buckets, %.1f buckets/s, %s left)\n", m_title.c_str(),
                   decile * 10, done, total, pace.rate, clock(pace.secondsLeft).c_str());
      std::fflush(stderr);
    }
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Redraw at most 20 times a second, and always for the last bucket.
  if (done < total && m_barShown && now - m_lastDraw < std::chrono::milliseconds(50)) {
    return;
  }
  m_lastDraw = now;
  drawBar(done, total);
}

// Runs with m_lock already held by update, so it must not lock it again. 30 of 120 buckets after
// 10 s is 3 a second, with 90 / 3 = 30 s left; a zero rate gives zero left.
Console::Pace Console::paceOf(int done, int total) const {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  Pace pace;
  pace.rate = elapsed > 0.0 ? done / elapsed : 0.0;
  pace.secondsLeft = pace.rate > 0.0 ? (total - done) / pace.rate : 0.0;
  return pace;
}

void Console::drawBar(int done, int total) {
  const Pace pace = paceOf(done, total);
  const double rate = pace.rate;
  const double left = pace.secondsLeft;
  const int filled = static_cast<int>(int64_t(done) * kBarWidth / total);
  const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '-');
  std::fprintf(stderr, "\r\033[K%s [%s] %d/%d buckets  %.1f buckets/s  %s left", m_title.c_str(), bar.c_str(),
               done, total, rate, clock(left).c_str());
  std::fflush(stderr);
  m_barShown = true;
}

void Console::end() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_mode == Mode::Bar && m_barShown) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  m_barShown = false;
}

void Console::line(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_barShown) {
    std::fputs("\r\033[K", stderr);
    m_barShown = false;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void ConsoleMessageHandler::handle(Level level, const std::string& context, const std::string& message) {
  if (level == Error) {
    ++m_errors;
    // Loaded once into a local, so a concurrent stopOnError(nullptr) cannot slip between the test
    // and the store.
    if (std::atomic<bool>* stop = m_stopOnError.load()) {
      *stop = true;
    }
  }
  m_console.line(std::string("wzrender: ") + levelAsString(level) + " [" + context + "] " + message);
}

}  // namespace wzcli
