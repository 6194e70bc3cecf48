#include "Snapshots.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "Progress.h"

namespace wzdisplay {

std::string snapshotName(const std::string& name, std::int64_t nowMs) {
  const std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  return name + " @ " + clock;
}

namespace {

// The snapshot of source, made and added to the catalogue; null with reason
// when it does not fit. Its room is reserved before its planes are allocated,
// and given back when they cannot be had.
// Always a copy, even of an image about to be replaced: an export or a /pixels
// answer may still be reading the source's planes.
ImagePtr snapshotOf(Catalogue& catalogue, const ImagePtr& source, std::string& reason) {
  const std::int64_t now = millisecondsNow();
  Catalogue::Reservation room = catalogue.reserveSnapshot(*source, snapshotName(source->name, now), reason);
  if (!room) return nullptr;
  ImagePtr snapshot;
  try {
    snapshot = std::make_shared<Image>(catalogue.newId(), room.name(), source->width, source->height,
                                       source->channels, now);
  } catch (const std::bad_alloc&) {
    reason = "no memory for a snapshot of \"" + source->name + "\" (std::bad_alloc)";
    return nullptr;
  }
  snapshot->snapshotOf = source->id;
  snapshot->dataWindow = source->dataWindow;
  snapshot->displayWindow = source->displayWindow;
  // A band at a time under the image's lock, so that the list, a view or a bucket for it
  // wait a band's copy, not the whole image's; a bucket stored meanwhile may be in it in part.
  // The band's pages are made present first, outside the lock: the copy under it is then
  // short, and those waiting for the lock get it between bands (a copier that took it again
  // at once kept the list waiting for the whole image).
  constexpr std::size_t band = 1u << 20;  // floats
  const std::size_t count = source->pixelCount();
  // The snapshot is no one else's until it is inserted: its lock is taken inside the source's,
  // which cannot deadlock (see Image.h).
  for (std::size_t c = 0; c < snapshot->channels.size(); ++c) {
    for (std::size_t at = 0; at < count; at += band) {
      const std::size_t n = std::min(band, count - at);
      if (!snapshot->populate(c, at * sizeof(float), n * sizeof(float))) std::this_thread::yield();
      source->read([&](const ImagePixels& from) {
        snapshot->write([&](ImagePixels& to) {
          std::memcpy(to.planes[c].data() + at, from.planes[c].data() + at, n * sizeof(float));
        });
      });
    }
  }
  const auto drawn = source->read([](const ImagePixels& pixels) {
    // Not 0, which tells the viewer that nothing was drawn yet.
    return std::make_pair(std::max<std::uint64_t>(pixels.revision, 1), pixels.updated);
  });
  snapshot->write([&](ImagePixels& pixels) {
    pixels.revision = drawn.first;
    pixels.updated = drawn.second;
  });
  catalogue.insertSnapshot(snapshot, room);
  return snapshot;
}

bool drawnInto(const Image& image) {
  return image.read([](const ImagePixels& pixels) { return pixels.revision > 0; });
}

bool complete(const Image& image) {
  return image.read([](const ImagePixels& pixels) { return pixels.progress.complete(); });
}

}  // namespace

ImagePtr takeSnapshot(Catalogue& catalogue, std::uint32_t id, std::string& reason) {
  const ImagePtr source = catalogue.find(id);
  if (!source) {
    reason = "no image " + std::to_string(id);
    return nullptr;
  }
  return snapshotOf(catalogue, source, reason);
}

bool keepBeforeReplace(Catalogue& catalogue, const std::string& name, std::uint64_t replacementCost,
                       std::string& reason) {
  if (replacementCost > catalogue.maxBytes()) return true;
  const ImagePtr source = catalogue.find(name);
  if (!source || !drawnInto(*source)) return true;
  return snapshotOf(catalogue, source, reason) != nullptr;
}

bool keepBeforeRedraw(Catalogue& catalogue, const std::string& name, std::string& reason) {
  const ImagePtr source = catalogue.find(name);
  if (!source || !complete(*source)) return true;
  return snapshotOf(catalogue, source, reason) != nullptr;
}

}  // namespace wzdisplay
