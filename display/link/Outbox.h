// What a viewer's link has to write, one slot per kind of message, drained in
// the order of the kinds: the catalogue first, answers, then the live state,
// progress, statistics and differences. Each slot holds the newest message of
// its kind, but answers queue, a few of them; tiles come after all of these.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace wzdisplay {

// In the order they go.
enum class Outgoing { catalogue, answer, state, progress, statistics, difference };
constexpr std::size_t outgoingKinds = 6;

class Outbox {
 public:
  // Answers (pixels, pongs, errors) waiting to be written; a page asking faster
  // than it reads loses the oldest.
  static constexpr std::size_t maxAnswers = 32;

  struct Message {
    Outgoing kind;
    std::string text;  // empty for a kind marked due: its message is made as it goes
  };

  // The kind's newest message, replacing the one not yet sent; an answer joins the queue.
  // An empty text puts nothing.
  void put(Outgoing kind, std::string text);
  // The kind's message is due, to be made when its turn comes.
  void mark(Outgoing kind);
  // The kind's message is no longer wanted.
  void drop(Outgoing kind);
  // The first kind's message, taken out, or nothing when the outbox is empty.
  std::optional<Message> take();
  bool empty() const;

 private:
  struct Slot {
    bool due = false;
    std::string text;
  };
  std::array<Slot, outgoingKinds> m_slots{};
  std::deque<std::string> m_answers;
};

}  // namespace wzdisplay
