// The images the server holds: float planes per channel, looked up by name
// (the protocol) or id (the viewer), within limits on total bytes and on the
// number of images.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "WZCoreImage/DisplayProtocol.h"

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

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct ImageInfo {
  std::uint32_t id = 0;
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

// One channel's floats, zero at first. The memory comes zeroed from the
// system instead of being cleared by hand, and large planes ask for huge
// pages, so that filling a new image costs few page faults.
class Plane {
 public:
  explicit Plane(std::size_t count);
  Plane(Plane&&) noexcept = default;
  Plane& operator=(Plane&&) noexcept = default;

  float* data() { return m_values.get(); }
  const float* data() const { return m_values.get(); }
  float& operator[](std::size_t i) { return m_values.get()[i]; }
  const float& operator[](std::size_t i) const { return m_values.get()[i]; }
  std::size_t size() const { return m_count; }

 private:
  struct Free {
    Free() : mappedBytes(0) {}
    std::size_t mappedBytes;  // 0: from calloc
    void operator()(float* p) const;
  };
  std::unique_ptr<float, Free> m_values;
  std::size_t m_count;
};

class Image {
 public:
  Image(std::uint32_t id, std::string name, std::int32_t width, std::int32_t height,
        std::vector<std::string> channels, std::int64_t now);

  const std::uint32_t id;
  const std::string name;
  const std::int32_t width;
  const std::int32_t height;
  const std::vector<std::string> channels;
  const std::int64_t created;
  // Set for images read from a file, so that ReloadImage can read them again.
  std::string sourcePath;
  std::string sourceChannelSelector;
  // Where the image came from: "protocol" (drawn by a client), "folder"
  // (opened beneath the allowed folder), "file" (named on the command line)
  // or "upload" (no file to read again). Set before it is inserted.
  std::string source = "protocol";
  // A pixel's width over its height, from the file; the viewer stretches by it.
  float pixelAspect = 1;

  std::uint64_t bytes() const {
    return imageBytes(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), channels.size());
  }
  // Against the catalogue's limit: bytes() and the bookkeeping, see imageCost.
  std::uint64_t cost() const {
    return imageCost(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), name, channels);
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

class Catalogue {
 public:
  explicit Catalogue(std::uint64_t maxBytes, std::size_t maxImages = defaultMaxImages);
  static constexpr std::size_t defaultMaxImages = 1000;

  // Makes a zero-filled image, replacing one of the same name and dropping the
  // oldest others until it fits, in bytes (each image's cost()) and in number.
  // Null, with reason, if it cannot fit at all.
  ImagePtr create(const std::string& name, std::int32_t width, std::int32_t height,
                  const std::vector<std::string>& channels, std::string& reason);
  // Adds an image made elsewhere (read from a file) under the same rules.
  bool insert(const ImagePtr& image, std::string& reason);
  ImagePtr find(const std::string& name) const;
  ImagePtr find(std::uint32_t id) const;
  bool remove(const std::string& name);
  // False for an id that is not there.
  bool remove(std::uint32_t id);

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

 private:
  void notifyCatalogue();
  void notifyPixels(std::uint32_t id, const Rect& rect);

  const std::uint64_t m_maxBytes;
  const std::size_t m_maxImages;
  mutable std::mutex m_mutex;
  std::vector<ImagePtr> m_images;  // oldest first
  std::uint64_t m_totalBytes = 0;  // the images' cost()
  std::uint32_t m_nextId = 1;

  std::mutex m_observerMutex;
  std::vector<std::weak_ptr<CatalogueObserver>> m_observers;
};

std::int64_t millisecondsNow();

}  // namespace wzdisplay
