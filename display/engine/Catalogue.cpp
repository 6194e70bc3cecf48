#include "Catalogue.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace wzdisplay {

namespace Protocol = WZCoreImage::DisplayProtocol;

Catalogue::Catalogue(std::uint64_t maxBytes, std::size_t maxImages)
    : m_maxBytes(maxBytes), m_maxImages(std::max<std::size_t>(maxImages, 1)) {
  // Who is told of a rectangle stored, and in this order:
  //  - before the write, with no lock held, the page workers: the rectangle's pages are made
  //    present (and its first row noted, where their threads go next), so that the faults
  //    are not taken under the image's lock, where readers wait;
  //  - under the image's lock, right after the pixels and with the image's new revision and
  //    time: the levels of detail are marked stale, then the bucket is recorded in the
  //    progress. A reader that takes the lock next (a tile, a progress or state message)
  //    sees the pixels, their levels to be made again and their progress, or none of them;
  //  - once the lock is let go, the observers (viewers, CatalogueObserver::pixelsChanged):
  //    what a viewer then reads for the rectangle (its tiles, its progress message, the
  //    revision its state message gives) already holds the write (PixelsWrittenTest).
  m_written = {&m_pages, &m_levelMarks, &m_progress};
}

std::uint32_t Catalogue::newId() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nextId++;
}

ImagePtr Catalogue::create(const std::string& name, std::int32_t width, std::int32_t height,
                           const std::vector<std::string>& channels, std::string& reason) {
  // Checked before the planes are allocated, in a sum that cannot wrap.
  const std::uint64_t bytes = imageCost(static_cast<std::uint64_t>(std::max(width, 0)),
                                        static_cast<std::uint64_t>(std::max(height, 0)), name, channels);
  if (bytes > m_maxBytes) {
    reason = "image \"" + name + "\" of " + std::to_string(bytes) +
             " bytes exceeds the catalogue's limit of " + std::to_string(m_maxBytes) + " bytes";
    return nullptr;
  }
  auto image = std::make_shared<Image>(newId(), name, width, height, channels, millisecondsNow());
  if (!insert(image, reason)) return nullptr;
  m_pages.prefault(image);
  return image;
}

bool Catalogue::insert(const ImagePtr& image, std::string& reason) {
  const std::uint64_t bytes = image->cost();
  if (bytes > m_maxBytes) {
    reason = "image \"" + image->name + "\" of " + std::to_string(bytes) +
             " bytes exceeds the catalogue's limit of " + std::to_string(m_maxBytes) + " bytes";
    return false;
  }
  std::vector<ImagePtr> dropped;
  std::vector<DroppedImage> told;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto same = std::find_if(m_images.begin(), m_images.end(),
                                   [&](const ImagePtr& other) { return other->name == image->name; });
    if (same != m_images.end()) {
      m_totalBytes -= (*same)->cost();
      dropped.push_back(*same);
      m_images.erase(same);
    }
    // Room held for snapshots being made counts as images do; with every image dropped, an
    // image still goes in beside it (it is never refused for a snapshot), over the limit by it
    // until the snapshots are in and drop the oldest themselves.
    const std::uint64_t held = std::min(m_reservedBytes, m_maxBytes - bytes);
    while (!m_images.empty() && (m_totalBytes > m_maxBytes - bytes - held ||
                                 m_images.size() + m_reservedNames.size() >= m_maxImages)) {
      recordDrop(m_images.front(), m_totalBytes > m_maxBytes - bytes - held, told);
      m_totalBytes -= m_images.front()->cost();
      dropped.push_back(m_images.front());
      m_images.erase(m_images.begin());
    }
    m_images.push_back(image);
    m_totalBytes += bytes;
  }
  // Unmapping a large image takes a while: not on the storer's thread.
  m_pages.release(std::move(dropped));
  tell(told);
  notifyCatalogue();
  return true;
}

Catalogue::Reservation& Catalogue::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    if (m_catalogue) m_catalogue->giveBack(*this);
    m_catalogue = std::exchange(other.m_catalogue, nullptr);
    m_name = std::move(other.m_name);
    m_bytes = std::exchange(other.m_bytes, 0);
  }
  return *this;
}

Catalogue::Reservation::~Reservation() {
  if (m_catalogue) m_catalogue->giveBack(*this);
}

Catalogue::Reservation Catalogue::reserveSnapshot(const Image& source, const std::string& base,
                                                  std::string& reason) {
  Reservation room;
  std::vector<ImagePtr> dropped;
  std::vector<DroppedImage> told;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto kept = std::find_if(m_images.begin(), m_images.end(),
                                   [&](const ImagePtr& other) { return other.get() == &source; });
    if (kept == m_images.end()) {
      reason = "image \"" + source.name + "\" is no longer there";
      return room;
    }
    const auto taken = [&](const std::string& name) {
      return std::any_of(m_images.begin(), m_images.end(),
                         [&](const ImagePtr& i) { return i->name == name; }) ||
             std::find(m_reservedNames.begin(), m_reservedNames.end(), name) != m_reservedNames.end();
    };
    std::string name = base;
    for (int n = 2; taken(name) && n < 100000; ++n) name = base + " (" + std::to_string(n) + ")";
    const std::uint64_t bytes = imageCost(static_cast<std::uint64_t>(source.width),
                                          static_cast<std::uint64_t>(source.height), name, source.channels);
    const std::uint64_t beside = source.cost();
    if (bytes > m_maxBytes || beside > m_maxBytes - bytes || m_maxImages < 2) {
      reason = "no room for a snapshot of \"" + source.name + "\": it needs " + std::to_string(bytes) +
               " bytes beside the image's " + std::to_string(beside) +
               ", more than the catalogue's limit of " + std::to_string(m_maxBytes) + " bytes";
      return room;
    }
    // Snapshots being made are not dropped for another: it waits its turn.
    if (m_reservedBytes > m_maxBytes - bytes - beside || m_reservedNames.size() + 2 > m_maxImages) {
      reason = "no room for a snapshot of \"" + source.name + "\" now: " + std::to_string(m_reservedBytes) +
               " bytes of the catalogue's limit of " + std::to_string(m_maxBytes) +
               " are held for other snapshots being made; ask again once they are done";
      return room;
    }
    // The oldest go first, the source never: it, the room held and the snapshot fit by the checks above.
    const std::size_t heldImages = m_reservedNames.size() + 1;
    for (auto it = m_images.begin();
         it != m_images.end() && (m_totalBytes > m_maxBytes - m_reservedBytes - bytes ||
                                  m_images.size() + heldImages > m_maxImages);) {
      if (it->get() == &source) {
        ++it;
        continue;
      }
      recordDrop(*it, m_totalBytes > m_maxBytes - m_reservedBytes - bytes, told);
      m_totalBytes -= (*it)->cost();
      dropped.push_back(std::move(*it));
      it = m_images.erase(it);
    }
    m_reservedBytes += bytes;
    m_reservedNames.push_back(name);
    room.m_catalogue = this;
    room.m_name = std::move(name);
    room.m_bytes = bytes;
  }
  if (!dropped.empty()) {
    // Unmapping a large image takes a while: not under the lock, nor on this thread.
    m_pages.release(std::move(dropped));
    tell(told);
    notifyCatalogue();
  }
  return room;
}

void Catalogue::giveBack(Reservation& room) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reservedBytes -= room.m_bytes;
  const auto name = std::find(m_reservedNames.begin(), m_reservedNames.end(), room.m_name);
  if (name != m_reservedNames.end()) m_reservedNames.erase(name);
  room.m_catalogue = nullptr;
  room.m_bytes = 0;
}

void Catalogue::insertSnapshot(const ImagePtr& snapshot, Reservation& room) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reservedBytes -= room.m_bytes;
    const auto name = std::find(m_reservedNames.begin(), m_reservedNames.end(), room.m_name);
    if (name != m_reservedNames.end()) m_reservedNames.erase(name);
    room.m_catalogue = nullptr;
    m_images.push_back(snapshot);
    // The same cost as reserved: the same size, channels and name.
    m_totalBytes += snapshot->cost();
  }
  notifyCatalogue();
}

ImagePtr Catalogue::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_images.rbegin(); it != m_images.rend(); ++it) {
    if ((*it)->name == name) return *it;
  }
  return nullptr;
}

ImagePtr Catalogue::find(std::uint32_t id) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& image : m_images) {
    if (image->id == id) return image;
  }
  return nullptr;
}

bool Catalogue::remove(const std::string& name) {
  std::vector<ImagePtr> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find_if(m_images.begin(), m_images.end(),
                                 [&](const ImagePtr& image) { return image->name == name; });
    if (it == m_images.end()) return false;
    m_totalBytes -= (*it)->cost();
    dropped.push_back(std::move(*it));
    m_images.erase(it);
  }
  m_pages.release(std::move(dropped));  // unmapped off this thread, as other drops are
  notifyCatalogue();
  return true;
}

void Catalogue::endPass(Image& image) {
  const bool ended = image.write([](ImagePixels& pixels) {
    if (pixels.progress.ended()) return false;
    pixels.progress.end();
    return pixels.progress.ended();
  });
  if (ended) notifyCatalogue();
}

bool Catalogue::addLevels(const ImagePtr& image) {
  const std::uint64_t bytes = LevelCache::bytesFor(image->width, image->height, image->channels.size());
  if (bytes == 0 || image->levelBytes.load() != 0) return false;
  // Made before it is counted (its floats are mapped, not touched), so that it is counted and
  // set in one step: an image has levels exactly while they are counted.
  std::shared_ptr<LevelCache> levels;
  try {
    levels = std::make_shared<LevelCache>(image->width, image->height, image->channels.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::vector<std::shared_ptr<LevelCache>> released;
  std::vector<ImagePtr> dropped;
  std::vector<DroppedImage> told;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (image->levelBytes.load() != 0) return false;
    if (std::find(m_images.begin(), m_images.end(), image) == m_images.end()) return false;
    const std::uint64_t cost = image->cost();
    if (cost > m_maxBytes || bytes > m_maxBytes - cost) return false;
    if (m_reservedBytes > m_maxBytes - bytes - cost) return false;
    const auto fits = [&] { return m_totalBytes <= m_maxBytes - bytes - m_reservedBytes; };
    // Room is made from other images' levels first, which are only a cache, oldest first;
    // then from the oldest images, as for a new image.
    for (const ImagePtr& other : m_images) {
      if (fits()) break;
      if (other == image || other->levelBytes.load() == 0) continue;
      released.push_back(other->write([](ImagePixels& pixels) { return std::move(pixels.levels); }));
      m_totalBytes -= other->levelBytes.exchange(0);
    }
    for (auto it = m_images.begin(); !fits() && it != m_images.end();) {
      if (*it == image) {
        ++it;
        continue;
      }
      recordDrop(*it, true, told);
      m_totalBytes -= (*it)->cost();
      dropped.push_back(*it);
      it = m_images.erase(it);
    }
    image->levelBytes = bytes;
    m_totalBytes += bytes;
    image->write([&](ImagePixels& pixels) {
      // Every change of an image that started as zeros came as a bucket of its first pass: its
      // levels are zeros but under those (a file, a snapshot or a second pass changed pixels
      // that the pass's record does not show).
      const ImageProgress& progress = pixels.progress;
      if (pixels.revision == progress.recorded() && progress.pass() <= 1)
        levels->staleOnlyWhere([&](const Rect& r) { return progress.anyIn(r); });
      pixels.levels = std::move(levels);
    });
  }
  if (!dropped.empty()) {
    m_pages.release(std::move(dropped));
    tell(told);
    notifyCatalogue();
  }
  return true;
}

bool Catalogue::remove(std::uint32_t id) {
  std::vector<ImagePtr> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find_if(m_images.begin(), m_images.end(),
                                 [&](const ImagePtr& image) { return image->id == id; });
    if (it == m_images.end()) return false;
    m_totalBytes -= (*it)->cost();
    dropped.push_back(*it);
    m_images.erase(it);
  }
  m_pages.release(std::move(dropped));  // unmapped off this thread, as other drops are
  notifyCatalogue();
  return true;
}

namespace {

// Where one of a packet's channels goes.
struct Target {
  const unsigned char* from;  // its first value in the row
  std::size_t stride;         // floats between its values
  float* to;                  // the row in its plane
};

float loadFloat(const unsigned char* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void copyStrided(const Target& t, std::size_t w) {
  if (t.stride == 1) {
    std::memcpy(t.to, t.from, 4 * w);
    return;
  }
  for (std::size_t i = 0; i < w; ++i) t.to[i] = loadFloat(t.from + 4 * i * t.stride);
}

// Four channels that lie side by side in every pixel (stride floats apart),
// into their four planes: 4 × 4 blocks turned by SSE2 shuffles, so that each
// load and store moves four floats.
void copyFourSideBySide(const Target* t, std::size_t w) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const std::size_t stride = t[0].stride;
  const unsigned char* from = t[0].from;
  for (; i + 4 <= w; i += 4) {
    const unsigned char* p = from + 4 * i * stride;
    __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(p));
    __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(p + 4 * stride));
    __m128 c = _mm_loadu_ps(reinterpret_cast<const float*>(p + 8 * stride));
    __m128 d = _mm_loadu_ps(reinterpret_cast<const float*>(p + 12 * stride));
    _MM_TRANSPOSE4_PS(a, b, c, d);
    _mm_storeu_ps(t[0].to + i, a);
    _mm_storeu_ps(t[1].to + i, b);
    _mm_storeu_ps(t[2].to + i, c);
    _mm_storeu_ps(t[3].to + i, d);
  }
#endif
  for (; i < w; ++i) {
    for (int k = 0; k < 4; ++k) t[k].to[i] = loadFloat(t[k].from + 4 * i * t[k].stride);
  }
}

// Whether targets k..k+3 are four neighbouring floats of every pixel.
bool sideBySide(const std::vector<Target>& targets, std::size_t k) {
  for (std::size_t j = 1; j < 4; ++j) {
    if (targets[k + j].stride != targets[k].stride || targets[k + j].from != targets[k].from + 4 * j)
      return false;
  }
  return targets[k].stride >= 4;
}

}  // namespace

bool Catalogue::update(const Protocol::Packet& packet, std::string& reason) {
  const ImagePtr image = find(packet.name);
  if (!image) return true;
  if (!Protocol::rectangleInside(packet, image->width, image->height, reason)) return false;
  const Rect rect{packet.x, packet.y, packet.width, packet.height};
  const std::size_t w = static_cast<std::size_t>(packet.width);
  const std::size_t h = static_cast<std::size_t>(packet.height);
  if (w == 0 || h == 0) return true;
  // Which plane each of the packet's channels goes to; channels the image lacks are skipped.
  std::vector<Target> first;
  std::vector<std::size_t> planeOf;
  first.reserve(packet.channels.size());
  planeOf.reserve(packet.channels.size());
  const std::size_t imageWidth = static_cast<std::size_t>(image->width);
  const std::size_t firstOffset =
      static_cast<std::size_t>(packet.y) * imageWidth + static_cast<std::size_t>(packet.x);
  for (std::size_t c = 0; c < packet.channels.size(); ++c) {
    const int k = image->channelIndex(packet.channels[c]);
    if (k < 0) continue;
    first.push_back({packet.pixelData + 4 * static_cast<std::size_t>(packet.offsets[c]),
                     static_cast<std::size_t>(packet.strides[c]), nullptr});
    planeOf.push_back(static_cast<std::size_t>(k));
  }
  std::vector<Target> row = first;
  for (PixelsWritten* told : m_written) told->beforeWrite(*image, rect);
  image->write([&](ImagePixels& pixels) {
    for (std::size_t k = 0; k < first.size(); ++k)
      first[k].to = pixels.planes[planeOf[k]].data() + firstOffset;
    // Row by row, so that an interleaved row is read from cache once for all its channels.
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t k = 0; k < row.size(); ++k) {
        row[k].from = first[k].from + 4 * y * w * first[k].stride;
        row[k].to = first[k].to + y * imageWidth;
      }
      std::size_t k = 0;
      while (k < row.size()) {
        // Runs of four side by side; the last run of an interleaved pixel may
        // overlap the one before it, writing a few values twice.
        std::size_t run = k;
        if (row.size() - k < 4 && row.size() >= 4 && k > 0 && sideBySide(row, row.size() - 4))
          run = row.size() - 4;
        if (row.size() - run >= 4 && sideBySide(row, run)) {
          copyFourSideBySide(&row[run], w);
          k = run + 4;
        } else {
          copyStrided(row[k], w);
          ++k;
        }
      }
    }
    pixels.updated = millisecondsNow();
    ++pixels.revision;
    for (PixelsWritten* told : m_written) told->written(pixels, rect);
  });
  notifyPixels(image->id, rect);
  return true;
}

std::vector<ImageInfo> Catalogue::list() const {
  std::vector<ImagePtr> images;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    images = m_images;
  }
  std::vector<ImageInfo> result;
  result.reserve(images.size());
  for (auto it = images.rbegin(); it != images.rend(); ++it) result.push_back((*it)->info());
  return result;
}

std::size_t Catalogue::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_images.size();
}

std::uint64_t Catalogue::totalBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_totalBytes;
}

void Catalogue::recordDrop(const ImagePtr& image, bool forBytes, std::vector<DroppedImage>& told) {
  DroppedImage drop;
  drop.sequence = ++m_dropCount;
  drop.id = image->id;
  drop.name = image->name;
  drop.why = forBytes
                 ? "the catalogue's limit of " + std::to_string(m_maxBytes) + " bytes (--max-catalogue-bytes)"
                 : "the catalogue's limit of " + std::to_string(m_maxImages) + " images (--max-images)";
  if (m_drops.size() == recentDrops) m_drops.erase(m_drops.begin());
  m_drops.push_back(drop);
  told.push_back(std::move(drop));
}

void Catalogue::tell(const std::vector<DroppedImage>& told) {
  std::function<void(const DroppedImage&)> say;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    say = m_told;
  }
  if (say)
    for (const auto& drop : told) say(drop);
}

std::vector<DroppedImage> Catalogue::drops() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_drops;
}

void Catalogue::onDropped(std::function<void(const DroppedImage&)> told) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_told = std::move(told);
}

void Catalogue::addObserver(const std::shared_ptr<CatalogueObserver>& observer) {
  std::lock_guard<std::mutex> lock(m_observerMutex);
  m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(),
                                   [](const std::weak_ptr<CatalogueObserver>& o) { return o.expired(); }),
                    m_observers.end());
  m_observers.push_back(observer);
}

void Catalogue::notifyCatalogue() {
  std::vector<std::shared_ptr<CatalogueObserver>> observers;
  {
    std::lock_guard<std::mutex> lock(m_observerMutex);
    for (const auto& o : m_observers) {
      if (auto live = o.lock()) observers.push_back(std::move(live));
    }
  }
  for (const auto& o : observers) o->catalogueChanged();
}

void Catalogue::notifyPixels(std::uint32_t id, const Rect& rect) {
  std::vector<std::shared_ptr<CatalogueObserver>> observers;
  {
    std::lock_guard<std::mutex> lock(m_observerMutex);
    if (m_observers.empty()) return;
    for (const auto& o : m_observers) {
      if (auto live = o.lock()) observers.push_back(std::move(live));
    }
  }
  for (const auto& o : observers) o->pixelsChanged(id, rect);
}

}  // namespace wzdisplay
