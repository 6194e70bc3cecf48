// A receiver type for tests, registered under a name for the life of a
// ScriptedType: it fails where its script says (at creation, on writes, on
// close, with each kind of Fault) and logs every call it gets, in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Fault.h"
#include "ImagingLibrary.h"

namespace testsupport {

// "[minx miny maxx maxy]"
std::string regionText(const Imath::Box2i& box);

// One call seen by a scripted receiver or its creator, in order.
struct Event {
  enum Kind { Created, TypeName, WriteRegion, CloseImage, AcceptsRedraws, Destroyed };
  Kind kind;
  int receiver = 0;  // 1, 2, ... in creation order within one script
  Imath::Box2i region;
  const float* data = nullptr;
  std::size_t count = 0;
  std::vector<float> values;  // copy of the floats handed to writeRegion
  bool refused = false;       // the writeRegion failed
};

const char* kindName(Event::Kind kind);
std::ostream& operator<<(std::ostream& out, const Event& event);

// What the factory handed to a creation.
struct Creation {
  int receiver = 0;  // 0: none was made
  std::string type;
  Imath::Box2i displayWindow;
  Imath::Box2i dataWindow;
  std::vector<std::string> channelNames;
  WZCore::ConstCompoundDataPtr parameters;
};

// Tells the receivers made from it how to behave and keeps the log of
// everything they were asked. The knobs are read at every call; set them
// between driver calls only.
class ReceiverScript {
 public:
  Fault createFault = Fault::None;
  bool createEmpty = false;  // creation returns an empty handle
  Fault writeFault = Fault::None;
  int failEvery = 1;  // with a writeFault: writes N, 2N, ... of a receiver fail, counted from 1
  Fault closeFault = Fault::None;
  bool closeFaultOnce = false;  // only a receiver's first closeImage fails, as a passing fault
  bool acceptsRedraws = false;
  bool keepReceivers = false;  // hold a second reference to each new receiver
  bool copyValues = true;      // copy the floats of each writeRegion into the log
  std::string failureText = "receiver failure";
  // Failure texts say where: " on creation", " at [minx miny maxx maxy]", " on close".
  bool sayWhere = false;

  void clearFaults();

  std::vector<Event> events() const;
  std::vector<Event> events(Event::Kind kind) const;
  // The log without the queries (typeName, acceptsRedraws).
  std::vector<Event> actions() const;
  std::vector<Creation> creations() const;
  void clearLog();
  // Drops the references kept under keepReceivers.
  void releaseKept();

  // Used by the receivers and the creator.
  void record(Event event);
  int nextReceiverId();
  void recordCreation(Creation creation);
  void keep(const WZCoreImage::DisplayDriverPtr& receiver);

 private:
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;
  std::vector<Creation> m_creations;
  std::vector<WZCoreImage::DisplayDriverPtr> m_kept;
  int m_lastId = 0;
};

// Registers a scripted receiver type under a name for its lifetime: every
// receiver follows one script, or each creation asks scriptFor for its own
// (from the node's parameters, say).
class ScriptedType {
 public:
  using ScriptFor =
      std::function<std::shared_ptr<ReceiverScript>(const WZCore::ConstCompoundDataPtr& parameters)>;

  ScriptedType(const std::string& name, std::shared_ptr<ReceiverScript> script);
  ScriptedType(const std::string& name, ScriptFor scriptFor);
  ~ScriptedType();
  ScriptedType(const ScriptedType&) = delete;
  ScriptedType& operator=(const ScriptedType&) = delete;

 private:
  std::string m_name;
};

}  // namespace testsupport
