// The images the server holds (see Image.h), looked up by name (the protocol)
// or id (the viewer), within limits on total bytes and on the number of images.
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

#include "Image.h"
#include "LevelCache.h"
#include "PageWorkers.h"
#include "PixelsWritten.h"
#include "Progress.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace wzdisplay {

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
  // The image's pass has ended (see ImageProgress::end); the observers are told when that
  // changes its progress.
  void endPass(Image& image);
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
  // refused with a reason (and nothing stored). A rectangle stored is told to
  // the subscribers of pixels written (see the constructor), then to the observers.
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
  // Told of every rectangle stored, in order: see the constructor.
  ProgressRecorder m_progress;
  LevelMarks m_levelMarks;
  PageWorkers m_pages;  // last: its threads stop first
  std::vector<PixelsWritten*> m_written;
};

}  // namespace wzdisplay
