// A receiver type for fault tests, "faulty", registered with the factory when
// the test program loads. It keeps what it is given like an in-memory image,
// and fails where its node parameters tell it to:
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
// (WZCore::Exception), "int", "struct" (NotAStdException); empty: no fault.
// A failed write's text ends in its region, " at [minx miny maxx maxy]", so a
// test can match every message to the bucket it refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ImagingLibrary.h"

namespace faulty {

// Thrown for the "struct" kind: not derived from std::exception.
struct NotAStdException {
  int code;
};

std::string regionText(const Imath::Box2i& box);

// Everything one receiver was given and asked, kept after it is gone.
struct Image {
  std::string handle;
  Imath::Box2i dataWindow;
  std::vector<std::string> channelNames;

  mutable std::mutex lock;           // guards the members below
  std::vector<float> values;         // the data window, channels interleaved
  std::vector<int> writes;           // per pixel: how often stored
  std::vector<Imath::Box2i> stored;  // regions stored, in call order
  std::vector<Imath::Box2i> failed;  // regions refused, in call order
  int closeCalls = 0;
  int destroyed = 0;

  std::size_t pixelIndex(int x, int y) const;
};

// Receivers alive now, in the whole process.
int liveReceivers();
// Every receiver made since the last clear, in creation order.
std::vector<std::shared_ptr<const Image>> images();
std::vector<std::shared_ptr<const Image>> images(const std::string& handle);
void clear();

}  // namespace faulty
