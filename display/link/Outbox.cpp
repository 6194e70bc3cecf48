/*
 * Chooses what is written next by walking the kinds from the lowest, so a kind that is refilled
 * constantly holds back those after it. Answers live in their own queue, and their slot in the
 * array stays unused.
 */
#include "Outbox.h"

#include <utility>

namespace wzdisplay {

void Outbox::put(Outgoing kind, std::string text) {
  if (text.empty()) return;
  if (kind == Outgoing::answer) {
    // With 32 waiting, the new answer pushes out the first.
    if (m_answers.size() >= maxAnswers) m_answers.pop_front();
    m_answers.push_back(std::move(text));
    return;
  }
  Slot& slot = m_slots[static_cast<std::size_t>(kind)];
  slot.due = true;
  slot.text = std::move(text);
}

void Outbox::mark(Outgoing kind) {
  if (kind == Outgoing::answer) return;  // an answer is never made later
  // Text put earlier and not yet taken stays, and goes out with the mark.
  m_slots[static_cast<std::size_t>(kind)].due = true;
}

void Outbox::drop(Outgoing kind) {
  if (kind == Outgoing::answer) {
    m_answers.clear();
    return;
  }
  m_slots[static_cast<std::size_t>(kind)] = Slot{};
}

std::optional<Outbox::Message> Outbox::take() {
  for (std::size_t k = 0; k < outgoingKinds; ++k) {
    const auto kind = static_cast<Outgoing>(k);
    if (kind == Outgoing::answer) {
      if (m_answers.empty()) continue;
      Message message{kind, std::move(m_answers.front())};
      m_answers.pop_front();
      return message;
    }
    Slot& slot = m_slots[k];
    if (!slot.due) continue;
    Message message{kind, std::move(slot.text)};
    // Clears due, or the kind would be taken again on the next call.
    slot = Slot{};
    return message;
  }
  return std::nullopt;
}

bool Outbox::empty() const {
  if (!m_answers.empty()) return false;
  for (const Slot& slot : m_slots) {
    if (slot.due) return false;
  }
  return true;
}

}  // namespace wzdisplay
