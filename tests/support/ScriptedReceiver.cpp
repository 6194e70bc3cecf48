/*
 * Implements a display driver that logs each call into a shared ReceiverScript and throws where
 * the script says. ScriptedType registers a creator that finds the script, numbers the receiver
 * and builds it. Receivers and the creator write to the script's log under its mutex, while tests
 * read copies of it. The knobs are read without that lock, so they must not change during a driver
 * call.
 */
#include "ScriptedReceiver.h"

#include <ostream>
#include <utility>

#include "WZCoreImage/DisplayDriverRegistry.h"

namespace testsupport {
namespace {

class ScriptedReceiver : public WZCoreImage::DisplayDriver {
 public:
  ScriptedReceiver(int id, std::string type, std::shared_ptr<ReceiverScript> script,
                   const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                   const std::vector<std::string>& channelNames)
      : DisplayDriver(displayWindow, dataWindow, channelNames),
        m_id(id),
        m_type(std::move(type)),
        m_script(std::move(script)) {}

  // The receiver shares ownership of the script, so the log still exists here even if the test has
  // dropped its own pointer.
  ~ScriptedReceiver() override { m_script->record(event(Event::Destroyed)); }

  std::string typeName() const override {
    m_script->record(event(Event::TypeName));
    return m_type;
  }

  void writeRegion(const Imath::Box2i& region, const float* data, std::size_t count) override {
    // The atomic increment gives each write its own number from 1, even when threads write to one
    // receiver at once.
    const int call = ++m_writes;
    const Fault fault = m_script->writeFault;
    Event e = event(Event::WriteRegion);
    e.region = region;
    e.data = data;
    e.count = count;
    // Testing failEvery > 0 first avoids a modulo by zero, so 0 means no write fails. With
    // failEvery 3, calls 3 and 6 fail while 1, 2, 4 and 5 pass.
    const bool refused = fault != Fault::None && m_script->failEvery > 0 && call % m_script->failEvery == 0;
    e.refused = refused;
    if (m_script->copyValues && count > 0) {
      e.values.assign(data, data + count);
    }
    // Logged before the throw, so refused writes appear too. The event is moved away here, which
    // is why refused is also held in a local.
    m_script->record(std::move(e));
    if (refused) {
      raise(fault, m_script->failureText + (m_script->sayWhere ? " at " + regionText(region) : ""));
    }
  }

  void closeImage() override {
    m_script->record(event(Event::CloseImage));
    // The count goes up on every close, whatever the knobs. With closeFaultOnce the first close
    // sees 1 and raises; a second sees 2 and succeeds.
    if (++m_closes == 1 || !m_script->closeFaultOnce) {
      raise(m_script->closeFault, m_script->failureText + (m_script->sayWhere ? " on close" : ""));
    }
  }

  bool acceptsRedraws() const override {
    m_script->record(event(Event::AcceptsRedraws));
    return m_script->acceptsRedraws;
  }

 private:
  Event event(Event::Kind kind) const {
    Event e{};
    e.kind = kind;
    e.receiver = m_id;
    return e;
  }

  int m_id;
  std::string m_type;
  std::shared_ptr<ReceiverScript> m_script;
  std::atomic<int> m_writes{0};
  std::atomic<int> m_closes{0};
};

}  // namespace

std::string regionText(const Imath::Box2i& box) {
  return "[" + std::to_string(box.min.x) + " " + std::to_string(box.min.y) + " " + std::to_string(box.max.x) +
         " " + std::to_string(box.max.y) + "]";
}

const char* kindName(Event::Kind kind) {
  switch (kind) {
    case Event::Created:
      return "Created";
    case Event::TypeName:
      return "TypeName";
    case Event::WriteRegion:
      return "WriteRegion";
    case Event::CloseImage:
      return "CloseImage";
    case Event::AcceptsRedraws:
      return "AcceptsRedraws";
    case Event::Destroyed:
      return "Destroyed";
  }
  return "?";
}

// A write prints as "WriteRegion(2, [0 0 15 15], 768)", the other kinds as "CloseImage(2)".
std::ostream& operator<<(std::ostream& out, const Event& event) {
  out << kindName(event.kind) << "(" << event.receiver;
  if (event.kind == Event::WriteRegion) {
    out << ", " << regionText(event.region) << ", " << event.count;
  }
  return out << ")";
}

// Resets only which faults occur; failEvery, closeFaultOnce and the failure text stay as set.
void ReceiverScript::clearFaults() {
  createFault = writeFault = closeFault = Fault::None;
  createEmpty = false;
}

std::vector<Event> ReceiverScript::events() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

std::vector<Event> ReceiverScript::events(Event::Kind kind) const {
  std::vector<Event> result;
  // The loop walks a temporary copy made under the lock, so moving events out of it leaves the log
  // whole.
  for (Event& e : events()) {
    if (e.kind == kind) {
      result.push_back(std::move(e));
    }
  }
  return result;
}

std::vector<Event> ReceiverScript::actions() const {
  std::vector<Event> result;
  for (Event& e : events()) {
    if (e.kind != Event::TypeName && e.kind != Event::AcceptsRedraws) {
      result.push_back(std::move(e));
    }
  }
  return result;
}

std::vector<Creation> ReceiverScript::creations() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_creations;
}

// Ids are not restarted and kept receivers stay: after receivers 1 and 2, the next is still 3.
void ReceiverScript::clearLog() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.clear();
  m_creations.clear();
}

void ReceiverScript::releaseKept() {
  // Declared outside the inner block so that it outlives the lock. A destructor calling record()
  // with the mutex held would deadlock, as std::mutex is not recursive.
  std::vector<WZCoreImage::DisplayDriverPtr> kept;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    kept.swap(m_kept);
  }
  // Released outside the lock: the destructor records its own event.
}

void ReceiverScript::record(Event event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(std::move(event));
}

int ReceiverScript::nextReceiverId() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Incrementing first makes ids start at 1, leaving 0 to mark a creation that made no receiver.
  return ++m_lastId;
}

void ReceiverScript::recordCreation(Creation creation) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_creations.push_back(std::move(creation));
}

// A kept receiver and its script own each other, so neither is destroyed until releaseKept() is
// called.
void ReceiverScript::keep(const WZCoreImage::DisplayDriverPtr& receiver) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_kept.push_back(receiver);
}

ScriptedType::ScriptedType(const std::string& name, std::shared_ptr<ReceiverScript> script)
    : ScriptedType(name, [script](const WZCore::ConstCompoundDataPtr&) { return script; }) {}

ScriptedType::ScriptedType(const std::string& name, ScriptFor scriptFor) : m_name(name) {
  // The creator outlives this constructor's arguments, so it captures the name and scriptFor by
  // value.
  WZCoreImage::registerDisplayDriverType(
      name,
      [name, scriptFor](const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                        const std::vector<std::string>& channelNames,
                        const WZCore::ConstCompoundDataPtr& parameters) -> WZCoreImage::DisplayDriverPtr {
        const std::shared_ptr<ReceiverScript> script = scriptFor(parameters);
        Creation creation{0, name, displayWindow, dataWindow, channelNames, parameters};
        // Throws before anything is logged or numbered, so a failed creation leaves no entry and
        // uses up no id.
        raise(script->createFault, script->failureText + (script->sayWhere ? " on creation" : ""));
        // An empty creation is listed with receiver 0 and has no Created event.
        if (script->createEmpty) {
          script->recordCreation(creation);
          return nullptr;
        }
        creation.receiver = script->nextReceiverId();
        script->recordCreation(creation);
        Event created{};
        created.kind = Event::Created;
        created.receiver = creation.receiver;
        // Logged before the receiver is constructed, so Created precedes anything the receiver
        // records itself.
        script->record(created);
        WZCoreImage::DisplayDriverPtr receiver(
            new ScriptedReceiver(creation.receiver, name, script, displayWindow, dataWindow, channelNames));
        if (script->keepReceivers) {
          script->keep(receiver);
        }
        return receiver;
      });
}

// Receivers already made hold their script themselves, so their logging does not depend on this
// object.
ScriptedType::~ScriptedType() { WZCoreImage::deregisterDisplayDriverType(m_name); }

}  // namespace testsupport
