/*
 * Builds scripted receivers from node parameters and turns their event logs into images that tests
 * can query. The registered type is given scriptFor, which fills a script and files it in two
 * lists under one lock. images() later wraps each script that logged a creation in an Image, which
 * reads the log afresh on each query, so an Image fetched early still shows later writes. clear()
 * empties only the list behind images(), while liveReceivers() goes on counting from the other.
 */
#include "FaultyReceiver.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace faulty {
namespace {

using testsupport::Event;
using testsupport::ReceiverScript;

// Guards both lists below. It is not recursive, so a function holding it must not call another
// that takes it.
std::mutex g_lock;
// Every creation's script since the last clear, with its handle and, once
// images() has seen it made, its image (one object a receiver, so that tests
// can tell two apart); one whose creation failed has no receiver in its log.
struct Entry {
  std::string handle;
  std::shared_ptr<ReceiverScript> script;
  std::shared_ptr<const Image> image;
};
std::vector<Entry> g_scripts;
// Scripts of receivers that may still be alive, cleared or not.
std::vector<std::shared_ptr<ReceiverScript>> g_everyScript;

// Gives an empty string when there are no parameters or no such member, which scriptFor passes on
// as "no fault".
std::string stringParameter(const WZCore::CompoundData* p, const char* name) {
  const WZCore::StringData* value = p ? p->member<WZCore::StringData>(name) : nullptr;
  return value ? value->readable() : "";
}

bool boolParameter(const WZCore::CompoundData* p, const char* name) {
  const WZCore::BoolData* value = p ? p->member<WZCore::BoolData>(name) : nullptr;
  return value && value->readable();
}

std::shared_ptr<ReceiverScript> scriptFor(const WZCore::ConstCompoundDataPtr& parameters) {
  const WZCore::CompoundData* p = parameters.get();
  auto script = std::make_shared<ReceiverScript>();
  const std::string text = stringParameter(p, "failureText");
  // An empty text leaves the script's own default in place.
  if (!text.empty()) script->failureText = text;
  script->sayWhere = true;
  script->createFault = testsupport::faultNamed(stringParameter(p, "createFault"));
  script->writeFault = testsupport::faultNamed(stringParameter(p, "writeFault"));
  script->closeFault = testsupport::faultNamed(stringParameter(p, "closeFault"));
  const WZCore::IntData* every = p ? p->member<WZCore::IntData>("failEvery") : nullptr;
  // Defaults to 1, so that a write fault given alone refuses each call.
  script->failEvery = every ? every->readable() : 1;
  // The parameter is the opposite of the script's flag: left out, the close fault happens once.
  script->closeFaultOnce = !boolParameter(p, "closeFaultRepeats");
  script->acceptsRedraws = boolParameter(p, "acceptsRedraws");
  // The script is complete before it is listed, so a thread calling images() can't meet a
  // half-filled one.
  std::lock_guard<std::mutex> lock(g_lock);
  g_scripts.push_back({stringParameter(p, "handle"), script, nullptr});
  g_everyScript.push_back(script);
  return script;
}

// Has to stay below the lock and the lists: globals in one file are initialised in order, so these
// are ready before scriptFor can be called through the type.
const testsupport::ScriptedType g_type("faulty", scriptFor);

}  // namespace

Image::Image(std::string handle, std::shared_ptr<const ReceiverScript> script)
    : handle(std::move(handle)), m_script(std::move(script)) {
  // at(0) throws if nothing was created, so an Image may only be made for a script with a logged
  // creation, as images() ensures.
  const testsupport::Creation creation = m_script->creations().at(0);
  dataWindow = creation.dataWindow;
  channelNames = creation.channelNames;
}

// Counts by rows from the window's corner, without a bounds check. In a window from (2, 2) to (20,
// 20), 19 wide, pixel (3, 4) is 2 * 19 + 1 = 39.
std::size_t Image::pixelIndex(int x, int y) const {
  const std::size_t width = std::size_t(dataWindow.max.x - dataWindow.min.x + 1);
  return std::size_t(y - dataWindow.min.y) * width + std::size_t(x - dataWindow.min.x);
}

std::vector<float> Image::values() const {
  const std::size_t channels = channelNames.size();
  // The last pixel's index gives the size: a 2 x 2 window with 3 channels needs 3 * 3 + 3 = 12
  // floats. Pixels never stored stay 0.
  std::vector<float> image(pixelIndex(dataWindow.max.x, dataWindow.max.y) * channels + channels, 0.0f);
  for (const Event& e : m_script->events(Event::WriteRegion)) {
    if (e.refused) continue;
    const Imath::Box2i& box = e.region;
    const std::size_t width = std::size_t(box.max.x - box.min.x + 1);
    const std::size_t height = std::size_t(box.max.y - box.min.y + 1);
    // Checked before copying, which would otherwise run outside the buffers. Two corners are
    // enough, since both areas are upright rectangles.
    if (e.values.size() != width * height * channels || !dataWindow.intersects(box.min) ||
        !dataWindow.intersects(box.max)) {
      throw std::logic_error("faulty receiver: region " + regionText(box) + " with " +
                             std::to_string(e.values.size()) + " values does not fit the image");
    }
    const float* data = e.values.data();
    for (int y = box.min.y; y <= box.max.y; ++y) {
      for (int x = box.min.x; x <= box.max.x; ++x, data += channels) {
        // Regions are replayed in log order, so where two overlap the later one wins.
        std::copy(data, data + channels, image.begin() + std::ptrdiff_t(pixelIndex(x, y) * channels));
      }
    }
  }
  return image;
}

std::vector<int> Image::writes() const {
  std::vector<int> writes(pixelIndex(dataWindow.max.x, dataWindow.max.y) + 1, 0);
  for (const Imath::Box2i& box : stored()) {
    for (int y = box.min.y; y <= box.max.y; ++y) {
      for (int x = box.min.x; x <= box.max.x; ++x) {
        // 0 means never stored, 1 stored once, and more means drawn over. Refused regions don't
        // count.
        ++writes[pixelIndex(x, y)];
      }
    }
  }
  return writes;
}

std::vector<Imath::Box2i> Image::regions(bool refused) const {
  std::vector<Imath::Box2i> regions;
  for (const Event& e : m_script->events(Event::WriteRegion)) {
    if (e.refused == refused) regions.push_back(e.region);
  }
  return regions;
}

std::vector<Imath::Box2i> Image::stored() const { return regions(false); }
std::vector<Imath::Box2i> Image::failed() const { return regions(true); }

int Image::count(Event::Kind kind) const { return int(m_script->events(kind).size()); }
int Image::closeCalls() const { return count(Event::CloseImage); }
int Image::destroyed() const { return count(Event::Destroyed); }

// Sums creations less destructions over each script, so a failed creation adds 0. Receivers made
// before a clear() are still counted.
int liveReceivers() {
  std::lock_guard<std::mutex> lock(g_lock);
  int live = 0;
  for (const auto& script : g_everyScript) {
    live += int(script->events(Event::Created).size() - script->events(Event::Destroyed).size());
  }
  return live;
}

std::vector<std::shared_ptr<const Image>> images() {
  std::lock_guard<std::mutex> lock(g_lock);
  std::vector<std::shared_ptr<const Image>> found;
  for (Entry& entry : g_scripts) {
    // The image is made once and kept in the entry, so repeated calls return the same pointer for
    // the same receiver.
    if (!entry.image && !entry.script->events(Event::Created).empty()) {
      entry.image = std::make_shared<Image>(entry.handle, entry.script);
    }
    if (entry.image) {
      found.push_back(entry.image);
    }
  }
  return found;
}

std::vector<std::shared_ptr<const Image>> images(const std::string& handle) {
  std::vector<std::shared_ptr<const Image>> found;
  // Takes no lock here, because images() takes it and a second lock on the same thread would
  // deadlock.
  for (const auto& image : images()) {
    if (image->handle == handle) {
      found.push_back(image);
    }
  }
  return found;
}

void clear() {
  std::lock_guard<std::mutex> lock(g_lock);
  // Images already handed out stay usable, as they share ownership of their scripts.
  g_scripts.clear();
}

}  // namespace faulty
