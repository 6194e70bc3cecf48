/*
 * Runs the requested renders one after another on a single node, destroys that node and turns the
 * outcome into an exit status. renderAll counts the failures renderOnce reports, while the shared
 * stop flag and the handler's error count carry news out of the callbacks and across renders. The
 * node is finished before the status is settled, so errors raised while closing still count.
 */
#include "RenderLoop.h"

#include <boost/format.hpp>
#include <string>

namespace wzcli {

namespace {

std::string plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// One render; false when it failed (the receiver could not be made, or a
// driver method threw).
bool renderOnce(const LoopContext& c, const std::string& title) {
  // The error count runs over the whole command, so only its growth from here tells whether this
  // render's receiver failed.
  const std::size_t errorsBefore = c.messages.errors();
  wzrender::RenderControl control;
  control.stop = &c.stop;
  bool receiverMade = true;
  control.opened = [&] {
    // An error while the node opened means its receiver could not be made:
    // the frame has nowhere to go, so none of it is rendered.
    receiverMade = c.messages.errors() == errorsBefore;
    // Armed only once the receiver exists: an error while opening is reported as a receiver that
    // could not be made and leaves stop unset, so later renders still get their turn.
    if (receiverMade && c.arguments.abortOnError) {
      c.messages.stopOnError(&c.stop);
    }
    return receiverMade;
  };
  control.skipped = [&c](AtNode* node, const wzhost::OutputSpec& output) {
    const std::string text = "output \"" + output.name + " " + wzhost::typeName(uint8_t(output.pixelType)) +
                             "\" skipped: the driver \"" + wzhost::nodeName(node) + "\" (" +
                             wzhost::entryName(wzhost::nodeEntry(node)) + ") does not take pixels of type " +
                             wzhost::typeName(uint8_t(output.pixelType));
    // The set lives in the session, so the same text in a second render fails to insert and stays
    // quiet.
    if (c.session.skippedOutputWarnings.insert(text).second) {
      WZCore::msg(WZCore::MessageHandler::Warning, "wzrender", text);
    }
  };
  c.console.begin(title);
  wzrender::RenderStats stats;
  try {
    stats = wzrender::render(
        c.session.plan, [&c](int done, int total) { c.console.update(done, total); }, control);
  } catch (const std::exception& e) {
    // Disarmed on each way out, so an error raised later, as by destroyNode, is counted but does
    // not set stop and pass for an aborted render.
    c.messages.stopOnError(nullptr);
    c.console.end();
    c.console.line("wzrender: error: " + title + " failed: " + e.what());
    return false;
  } catch (...) {
    // A plug-in or receiver may throw anything; it must not abort the command.
    c.messages.stopOnError(nullptr);
    c.console.end();
    c.console.line("wzrender: error: " + title + " failed (an exception of unknown type)");
    return false;
  }
  c.messages.stopOnError(nullptr);
  c.console.end();
  if (!receiverMade) {
    c.console.line("wzrender: error: " + title + ": the receiver could not be made (see above), so " +
                   (stats.total == 1
                        ? std::string("its one bucket was not rendered")
                        : "none of its " + std::to_string(stats.total) + " buckets were rendered"));
    return false;
  }
  if (stats.stopped) {
    c.console.line((boost::format("wzrender: %s: stopped after %d of %s in %.2f s") % title % stats.buckets %
                    plural(stats.total, "bucket", "buckets") % stats.seconds)
                       .str());
  } else if (!c.arguments.quiet) {
    c.console.line((boost::format("wzrender: %s: %s in %.2f s on %s") % title %
                    plural(stats.buckets, "bucket", "buckets") % stats.seconds %
                    plural(stats.threads, "thread", "threads"))
                       .str());
  }
  // A stopped render is no failure here; renderAll reads the signal and stop to settle the status.
  return true;
}

}  // namespace

int renderAll(const LoopContext& c) {
  const int renders = c.arguments.renders;
  int failed = 0;
  int started = 0;
  for (int r = 1; r <= renders && !c.stop.load(); ++r) {
    const std::string title = renders > 1 ? (boost::format("render %d/%d") % r % renders).str() : "render";
    ++started;
    failed += renderOnce(c, title) ? 0 : 1;
  }

  int status = failed > 0 ? 2 : 0;
  try {
    wzhost::destroyNode(c.session.node);  // finish: closes a receiver kept open for redraws
  } catch (const std::exception& e) {
    c.console.line(std::string("wzrender: error: finishing the node failed: ") + e.what());
    status = 2;
  } catch (...) {
    c.console.line("wzrender: error: finishing the node failed (an exception of unknown type)");
    status = 2;
  }
  // Cleared even when destroying threw, so the session keeps no pointer to a node already given
  // up.
  c.session.node = nullptr;
  if (renders > 1 && failed > 0) {
    c.console.line("wzrender: error: " + std::to_string(failed) + " of " + std::to_string(renders) +
                   " renders failed");
  } else if (c.messages.errors() > 0 && status == 0) {
    c.console.line("wzrender: error: the receiver failed (see the messages above)");
  }
  // Covers errors that failed no render, such as one reported in mid-render or while the node
  // finished.
  if (c.messages.errors() > 0) {
    status = 2;
  }
  // Tested before stop, which an interrupt sets too, and overrides the status so far: signal 2
  // gives 130.
  if (const int signal = c.interrupts.signal()) {
    std::string text =
        std::string("wzrender: interrupted by ") + signalName(signal) + "; the receiver was closed";
    if (renders > 1) {
      text += " (" + plural(started, "render", "renders") + " of " + std::to_string(renders) + " started)";
    }
    c.console.line(text);
    return 128 + signal;
  }
  if (c.stop.load()) {
    c.console.line("wzrender: error: stopped at the first error (--abort-on-error)");
    return 2;
  }
  return status;
}

}  // namespace wzcli
