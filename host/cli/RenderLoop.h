// wzrender's renders of its node: one after another, each stopped early by
// an interrupt or (with --abort-on-error) by an error, each skipped when the
// receiver could not be made; then the node's finish.
#pragma once

#include <atomic>

#include "Arguments.h"
#include "Interrupts.h"
#include "Progress.h"
#include "Session.h"

namespace wzcli {

struct LoopContext {
  const Arguments& arguments;
  Session& session;
  Console& console;
  ConsoleMessageHandler& messages;
  // Set by the interrupt watcher and, with --abort-on-error, by the message
  // handler; no bucket is handed out and no render starts once it is.
  std::atomic<bool>& stop;
  const InterruptWatcher& interrupts;
};

// Renders, destroys the node and gives the exit status: 0, 2 when a render
// failed or an error-level message arrived, 128 + the signal when interrupted.
int renderAll(const LoopContext& context);

}  // namespace wzcli
