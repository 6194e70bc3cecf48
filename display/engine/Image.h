// An image the server holds: float planes per channel, and what is kept with
// them (revision, progress, levels of detail), all behind the image's lock.
//
// The lock is the image's own: its pixels are read and written only through
// read() and write(), which call a function with the lock held and hand it the
// ImagePixels, so that code given an ImagePixels knows the lock is held. The
// order of the locks is this:
//   - when an image's lock is taken, no lock is held but the catalogue's (the
//     catalogue gives and takes images' levels so, see Catalogue::addLevels):
//     viewers, page workers, statistics and exports take theirs before or
//     after, never around a read or a write;
//   - a function given to read or write takes no lock in turn: it does not call
//     the catalogue, nor read or write another image (a comparison reads one,
//     then the other), but for an image no one else can reach yet (a snapshot
//     being made is written inside its source's read);
//   - those told of a write (see Catalogue::update) are called before it with
//     no lock held, or under the image's lock for what is kept with the pixels,
//     or once it is let go (the viewers).
// The threads a level cache starts to make a level (see LevelCache::read) work
// for the function that holds the lock, and take none.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Geometry.h"
#include "ImageProgress.h"
#include "WZCore/ZeroedBuffer.h"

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
  Rect dataWindow;        // see Image::dataWindow
  Rect displayWindow;
};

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

class Image;
class LevelCache;

// What an image's lock guards. Only Image::read and Image::write hand one out,
// to the function they call with the lock held; it cannot be copied out.
class ImagePixels {
 public:
  ImagePixels(const ImagePixels&) = delete;
  ImagePixels& operator=(const ImagePixels&) = delete;

  const Image& image;          // whose pixels these are: its size and channels
  std::vector<Plane> planes;   // one a channel, row by row
  std::int64_t updated;        // ms since the epoch
  std::uint64_t revision = 0;  // 0: nothing was drawn yet, all zeros
  ImageProgress progress;      // what has arrived, see ImageProgress.h
  // Its levels of detail, made as viewers ask for them and marked as pixels change; null
  // until the first viewer asks (see Catalogue::addLevels).
  std::shared_ptr<LevelCache> levels;

 private:
  friend class Image;
  ImagePixels(const Image& owner, std::int64_t now);
};

class Image {
 public:
  Image(std::uint32_t id, std::string name, std::int32_t width, std::int32_t height,
        std::vector<std::string> channels, std::int64_t now);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  const std::uint32_t id;
  const std::string name;
  const std::int32_t width;
  const std::int32_t height;
  const std::vector<std::string> channels;
  const std::int64_t created;
  // Set before the image is inserted into the catalogue, and never after.
  // For images read from a file, so that ReloadImage can read them again.
  std::string sourcePath;
  std::string sourceChannelSelector;
  std::uint32_t snapshotOf = 0;  // set for a snapshot: the image it was taken of
  // Where the image came from: "protocol" (drawn by a client), "folder"
  // (opened beneath the allowed folder), "file" (named on the command line)
  // or "upload" (no file to read again).
  std::string source = "protocol";
  // A pixel's width over its height, from the file; the viewer stretches by it.
  float pixelAspect = 1;
  // A file's windows, in the image's pixels: the pixels it holds (outside them the image's
  // are absent, zeros that are no data) and the frame it is shown in. The image spans both;
  // each is the whole image unless set, before the image is shared.
  Rect dataWindow{0, 0, width, height};
  Rect displayWindow{0, 0, width, height};

  // read(pixels) with the image's lock held; what it returns, by value.
  template <class Read>
  auto read(Read&& read) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::forward<Read>(read)(static_cast<const ImagePixels&>(m_pixels));
  }
  // write(pixels) with the image's lock held; what it returns, by value.
  template <class Write>
  auto write(Write&& write) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::forward<Write>(write)(m_pixels);
  }

  // The planes' memory is the image's from its making to its end, and making its pages
  // present writes no value, so this needs no lock (see PageWorkers, Snapshots).
  std::size_t planeBytes() const { return m_pixels.planes.empty() ? 0 : m_pixels.planes.front().bytes(); }
  bool planesMapped() const { return !m_pixels.planes.empty() && m_pixels.planes.front().mapped(); }
  bool populate(std::size_t plane, std::size_t from, std::size_t count) const {
    return m_pixels.planes[plane].populate(from, count);
  }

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
  // Takes the lock.
  ImageInfo info() const;

  // What the levels count against the catalogue's limit, 0 while ImagePixels::levels is null:
  // both are changed together, under the catalogue's lock and the image's.
  std::atomic<std::uint64_t> levelBytes{0};
  // The first row of the latest update: a new image's pages are made first where its buckets
  // arrive (see PageWorkers), which for a renderer that starts in the middle is far from the top.
  // A hint, not guarded by the lock.
  mutable std::atomic<std::int32_t> storedRow{-1};

 private:
  std::unordered_map<std::string, int> m_channelIndex;
  mutable std::mutex m_mutex;
  ImagePixels m_pixels;
};

using ImagePtr = std::shared_ptr<Image>;

std::int64_t millisecondsNow();

}  // namespace wzdisplay
