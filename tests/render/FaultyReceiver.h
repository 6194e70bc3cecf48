// A receiver type for fault tests, "faulty", registered with the factory when
// the test program loads: the scripted receiver of tests/support, each one
// with a script of its own made from its node parameters:
//
//   "handle"         string: the name its images are found by
//   "createFault"    string: the kind the creation throws
//   "writeFault"     string: the kind a failing writeRegion throws
//   "failEvery"      int N:  writeRegion calls N, 2N, 3N, ... of the receiver
//                    fail (counted from 1, atomically); with a "writeFault"
//                    and no "failEvery", every call fails
//   "closeFault"     string: the kind closeImage throws on its first call; a
//                    later call succeeds, as a retry after a passing fault
//   "closeFaultRepeats" bool: closeImage fails on every call instead
//   "acceptsRedraws" bool
//   "failureText"    string: the text of a std kind ("receiver failure")
//
// Kinds: "runtimeError" (std::runtime_error), "libraryError"
// (WZCore::Exception), "int", "struct" (testsupport::NotAStdException);
// empty: no fault. A failed write's text ends in its region, " at [minx miny
// maxx maxy]", so a test can match every message to the bucket it refused.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedReceiver.h"

namespace faulty {

using testsupport::NotAStdException;
using testsupport::regionText;

// One receiver's image as its log tells it: what it was given and asked.
class Image {
 public:
  Image(std::string handle, std::shared_ptr<const testsupport::ReceiverScript> script);

  const std::string handle;
  Imath::Box2i dataWindow;
  std::vector<std::string> channelNames;

  // The data window, channels interleaved, as the stored regions left it.
  std::vector<float> values() const;
  // Per pixel: how often stored.
  std::vector<int> writes() const;
  std::vector<Imath::Box2i> stored() const;  // regions stored, in call order
  std::vector<Imath::Box2i> failed() const;  // regions refused, in call order
  int closeCalls() const;
  int destroyed() const;

  std::size_t pixelIndex(int x, int y) const;

 private:
  int count(testsupport::Event::Kind kind) const;
  std::vector<Imath::Box2i> regions(bool refused) const;

  std::shared_ptr<const testsupport::ReceiverScript> m_script;
};

// Receivers alive now, in the whole process.
int liveReceivers();
// Every receiver made since the last clear, in creation order.
std::vector<std::shared_ptr<const Image>> images();
std::vector<std::shared_ptr<const Image>> images(const std::string& handle);
void clear();

}  // namespace faulty
