// wzrender: renders the procedural scene through an output-driver plug-in,
// loaded the way the renderer loads it, into one driver node.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "Arguments.h"
#include "Interrupts.h"
#include "Progress.h"
#include "ReceiverTable.h"
#include "RenderLoop.h"
#include "Session.h"

int main(int argc, char** argv) {
  const wzcli::ParsedArguments parsed = wzcli::parseArguments(argc, argv);
  if (!parsed.arguments) {
    return parsed.exitStatus;
  }
  const wzcli::Arguments& arguments = *parsed.arguments;
  if (arguments.listReceivers) {
    std::fputs(wzcli::receiverTable().c_str(), stdout);
    return 0;
  }

  wzcli::Console console(arguments.quiet         ? wzcli::Console::Mode::Quiet
                         : isatty(STDERR_FILENO) ? wzcli::Console::Mode::Bar
                                                 : wzcli::Console::Mode::Lines);
  std::atomic<bool> stop{false};
  // Before any other thread starts, so that they all leave the signals to it.
  const wzcli::InterruptWatcher interrupts(stop, [&console](int signal) {
    console.line(std::string("wzrender: ") + wzcli::signalName(signal) +
                 ": finishing the buckets in flight, then closing the receiver (again to quit at once)");
  });
  WZCore::MessageHandlerPtr handler(new wzcli::ConsoleMessageHandler(console));
  WZCore::MessageHandler::Scope scope(handler.get());

  wzcli::Session session;
  try {
    session = wzcli::setUp(arguments);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wzrender: error: %s\n", e.what());
    return 1;
  }
  return wzcli::renderAll(
      {arguments, session, console, static_cast<wzcli::ConsoleMessageHandler&>(*handler), stop, interrupts});
}
