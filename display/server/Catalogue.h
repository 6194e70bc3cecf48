// The images the server holds: float planes per channel, looked up by name
// (the protocol) or id (the viewer), within limits on total bytes and on the
// number of images.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "PageWorkers.h"
#include "WZCore/ZeroedBuffer.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace wzdisplay {

// width × height × channels × 4, saturating at the largest value instead of wrapping.
std::uint64_t imageBytes(std::uint64_t width, std::uint64_t height, std::uint64_t channels);

// What an image costs against the catalogue's byte limit: its planes plus its
// bookkeeping (the image, its names, a plane's allocation), and never less
// than minimumImageOverhead beyond the planes, so that many tiny images cannot
// hold far more memory, and make far longer listings, than their pixels say.
constexpr std::uint64_t minimumImageOverhead = 64u << 10;
std::uint64_t imageCost(std::uint64_t width, std::uint64_t height, const std::string& name,
                        const std::vector<std::string>& channels);

class LevelCache;

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct ImageInfo {
  std::uint32_t id = 0;
  std::uint32_t snapshotOf = 0;  // the image it is a snapshot of; 0: none
  std::string name;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::string> channels;
  std::int64_t created = 0;  // milliseconds since the epoch
  std::int64_t updated = 0;
  std::uint64_t revision = 0;
  float pixelAspect = 1;  // a pixel's width over its height
  std::string source;     // where it came from, see Image::source
};

class ImageProgress;

// One channel's floats, zero at first: see WZCore::ZeroedBuffer.
class Plane {
 public:
  explicit Plane(std::size_t count)
      : m_values(std::max<std::size_t>(count, 1) * sizeof(float)), m_count(count) {}

  float* data() { return m_values.as<float>(); }
  const float* data() const { return m_values.as<const float>(); }
  float& operator[](std::size_t i) { return data()[i]; }
  const float& operator[](std::size_t i) const { return data()[i]; }
  std::size_t size() const { return m_count; }
  std::size_t bytes() const { return m_values.size(); }
  bool mapped() const { return m_values.mapped(); }
  // See WZCore::ZeroedBuffer::populate.
  bool populate(std::size_t from, std::size_t count) const { return m_values.populate(from, count); }

 private:
  WZCore::ZeroedBuffer m_values;
  std::size_t m_count;
};

class Image {
 public:
  Image(std::uint32_t id, std::string name, std::int32_t width, std::int32_t height,
        std::vector<std::string> channels, std::int64_t now);
  ~Image();

  const std::uint32_t id;
  const std::string name;
  const std::int32_t width;
  const std::int32_t height;
  const std::vector<std::string> channels;
  const std::int64_t created;
  // Set for images read from a file, so that ReloadImage can read them again.
  std::string sourcePath;
  std::string sourceChannelSelector;
  std::uint32_t snapshotOf = 0;  // set for a snapshot: the image it was taken of
  // Where the image came from: "protocol" (drawn by a client), "folder"
  // (opened beneath the allowed folder), "file" (named on the command line)
  // or "upload" (no file to read again). Set before it is inserted.
  std::string source = "protocol";
  // A pixel's width over its height, from the file; the viewer stretches by it.
  float pixelAspect = 1;

  std::uint64_t bytes() const {
    return imageBytes(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), channels.size());
  }
  // Against the catalogue's limit: bytes() and the bookkeeping, see imageCost, and its
  // levels of detail once a viewer has asked for them (see Catalogue::addLevels).
  std::uint64_t cost() const {
    const std::uint64_t planes =
        imageCost(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), name, channels);
    const std::uint64_t extra = levelBytes.load();
    return planes > UINT64_MAX - extra ? UINT64_MAX : planes + extra;
  }
  std::size_t pixelCount() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
  // -1 for a name the image does not have.
  int channelIndex(const std::string& channel) const;
  ImageInfo info() const;

  // The pixels and their bookkeeping; hold the lock to read or write them.
  mutable std::mutex mutex;
  std::vector<Plane> planes;
  std::int64_t updated;
  std::uint64_t revision = 0;
  const std::unique_ptr<ImageProgress> progress;  // what has arrived, see Progress.h
  // Its levels of detail, made as viewers ask for them and marked as pixels change; null
  // until the first viewer asks.
  std::shared_ptr<LevelCache> levels;
  // What the levels count against the catalogue's limit, 0 while levels is null: both are
  // changed together, under the catalogue's lock and the image's.
  std::atomic<std::uint64_t> levelBytes{0};
  // The first row of the latest update: a new image's pages are made first where its buckets
  // arrive (see PageWorkers), which for a renderer that starts in the middle is far from the top.
  std::atomic<std::int32_t> storedRow{-1};

 private:
  std::unordered_map<std::string, int> m_channelIndex;
};

using ImagePtr = std::shared_ptr<Image>;

// Told of changes; called from whichever thread made them, so it must only
// take note and return quickly.
class CatalogueObserver {
 public:
  virtual ~CatalogueObserver() = default;
  // An image was created, replaced or dropped.
  virtual void catalogueChanged() = 0;
  virtual void pixelsChanged(std::uint32_t imageId, const Rect& rect) = 0;
};

// An image the catalogue let go to make room for another, and which limit it was.
struct DroppedImage {
  std::uint64_t sequence = 0;  // counts every such drop since the catalogue was made, from 1
  std::uint32_t id = 0;
  std::string name;
  std::string why;  // "the catalogue's limit of N bytes (--max-catalogue-bytes)", or of images
};

class Catalogue {
 public:
  explicit Catalogue(std::uint64_t maxBytes, std::size_t maxImages = defaultMaxImages);
  // Where the catalogue's own threads tell of a step that failed.
  void setLog(std::function<void(const std::string&)> log) { m_pages.setLog(std::move(log)); }
  static constexpr std::size_t defaultMaxImages = 1000;

  // Makes a zero-filled image, replacing one of the same name and dropping the
  // oldest others until it fits, in bytes (each image's cost()) and in number.
  // Null, with reason, if it cannot fit at all.
  ImagePtr create(const std::string& name, std::int32_t width, std::int32_t height,
                  const std::vector<std::string>& channels, std::string& reason);
  // Adds an image made elsewhere (read from a file) under the same rules.
  bool insert(const ImagePtr& image, std::string& reason);
  // Room held for a snapshot from before its planes are allocated until it is put in: it
  // counts against both limits with the images, and is given back if it goes unused.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept { *this = std::move(other); }
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();
    explicit operator bool() const { return m_catalogue != nullptr; }
    const std::string& name() const { return m_name; }
    std::uint64_t bytes() const { return m_bytes; }

   private:
    friend class Catalogue;
    Catalogue* m_catalogue = nullptr;
    std::string m_name;
    std::uint64_t m_bytes = 0;
  };
  // Room for a snapshot of source named `base` (with " (2)", " (3)", … after it while an
  // image or another snapshot being taken has that name): the oldest images but source are
  // dropped to make it (and let go outside the lock). Empty, with reason, when it does not
  // fit beside source and the room held for other snapshots, or source is gone.
  Reservation reserveSnapshot(const Image& source, const std::string& base, std::string& reason);
  // The snapshot, named and sized as reserved, into its room.
  void insertSnapshot(const ImagePtr& snapshot, Reservation& room);
  ImagePtr find(const std::string& name) const;
  ImagePtr find(std::uint32_t id) const;
  bool remove(const std::string& name);
  // False for an id that is not there.
  bool remove(std::uint32_t id);

  // Gives an image of the catalogue its cache of levels of detail, counted against the limit
  // like its planes: room is made by letting other images' levels go first (oldest first;
  // their viewers fall back to the full planes until their image gets them again), then by
  // dropping the oldest other images. False when the image is not (or no longer) held, the
  // levels cannot fit beside it, or they are there already. Takes the catalogue's lock, then
  // images' locks.
  bool addLevels(const ImagePtr& image);

  // Applies an update packet. An image that is not (or no longer) there and
  // channels it does not have are skipped; a rectangle outside the image is
  // refused with a reason (and nothing stored).
  bool update(const WZCoreImage::DisplayProtocol::Packet& packet, std::string& reason);

  // Newest first.
  std::vector<ImageInfo> list() const;
  std::uint64_t totalBytes() const;
  std::uint64_t maxBytes() const { return m_maxBytes; }
  std::size_t maxImages() const { return m_maxImages; }
  std::size_t size() const;
  std::uint32_t newId();

  void addObserver(const std::shared_ptr<CatalogueObserver>& observer);

  // The latest images dropped for room (at most recentDrops, oldest first), so that
  // every viewer can say which went and why; told() is called with each as it goes,
  // outside the catalogue's lock (the server logs them).
  static constexpr std::size_t recentDrops = 16;
  std::vector<DroppedImage> drops() const;
  void onDropped(std::function<void(const DroppedImage&)> told);

 private:
  void notifyCatalogue();
  // Records images dropped for room under the lock; tell() then says so outside it.
  void recordDrop(const ImagePtr& image, bool forBytes, std::vector<DroppedImage>& told);
  void tell(const std::vector<DroppedImage>& told);
  void giveBack(Reservation& room);
  void notifyPixels(std::uint32_t id, const Rect& rect);

  const std::uint64_t m_maxBytes;
  const std::size_t m_maxImages;
  mutable std::mutex m_mutex;
  std::vector<ImagePtr> m_images;  // oldest first
  std::uint64_t m_totalBytes = 0;  // the images' cost()
  // Held for snapshots being made: counted with the images against both limits.
  std::uint64_t m_reservedBytes = 0;
  std::vector<std::string> m_reservedNames;
  std::uint32_t m_nextId = 1;
  std::vector<DroppedImage> m_drops;  // the latest, oldest first
  std::uint64_t m_dropCount = 0;
  std::function<void(const DroppedImage&)> m_told;

  std::mutex m_observerMutex;
  std::vector<std::weak_ptr<CatalogueObserver>> m_observers;
  PageWorkers m_pages;  // last: its threads stop first
};

std::int64_t millisecondsNow();

}  // namespace wzdisplay
