/*
 * Builds images and their pixel storage, estimates the memory one will take, and hands out a
 * description of it. The estimates stop at the largest 64-bit value instead of wrapping, so an
 * absurd size does not look small. An Image passes itself to its ImagePixels, which takes its size
 * and number of planes from it.
 */
#include "Image.h"

#include <chrono>

namespace wzdisplay {

// Wall-clock time since the epoch, which can step backwards when the system clock is set.
std::int64_t millisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// The heap's bookkeeping for one allocation, about.
constexpr std::uint64_t allocationOverhead = 32;

}  // namespace

std::uint64_t imageBytes(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  constexpr std::uint64_t most = UINT64_MAX;
  std::uint64_t bytes = sizeof(float);
  for (const std::uint64_t factor : {width, height, channels}) {
    // Divides to test before multiplying, and skips a zero factor, which makes the result 0. 1920
    // x 1080 with 3 channels gives 24883200 bytes.
    if (factor != 0 && bytes > most / factor) return most;
    bytes *= factor;
  }
  return bytes;
}

std::uint64_t imageCost(std::uint64_t width, std::uint64_t height, const std::string& name,
                        const std::vector<std::string>& channels) {
  // The image and its name; each channel's name three times (the list, the
  // index's key, the info's copy), its index entry and its plane's allocation.
  // And what its progress may take beyond its own size (one bit a pixel).
  std::uint64_t bookkeeping = sizeof(Image) + name.size() + allocationOverhead +
                              std::min(ImageProgress::bytesFor(width, height), UINT64_MAX / 4);
  for (const auto& channel : channels) {
    bookkeeping += 3 * (sizeof(std::string) + channel.size()) + sizeof(Plane) + 4 * allocationOverhead;
  }
  const std::uint64_t bytes = imageBytes(width, height, channels.size());
  const std::uint64_t overhead = std::max(bookkeeping, minimumImageOverhead);
  // Compares by subtraction, because the sum itself could wrap.
  return bytes > UINT64_MAX - overhead ? UINT64_MAX : bytes + overhead;
}

Image::Image(std::uint32_t id_, std::string name_, std::int32_t width_, std::int32_t height_,
             std::vector<std::string> channels_, std::int64_t now)
    : id(id_),
      name(std::move(name_)),
      width(width_),
      height(height_),
      channels(std::move(channels_)),
      created(now),
      m_pixels(*this, now) {
  for (std::size_t i = 0; i < channels.size(); ++i) m_channelIndex.emplace(channels[i], static_cast<int>(i));
}

ImagePixels::ImagePixels(const Image& owner, std::int64_t now)
    : image(owner), updated(now), progress(owner.width, owner.height) {
  planes.reserve(owner.channels.size());
  // One plane a channel, in channel order, so a channel's index is also its plane's.
  for (std::size_t c = 0; c < owner.channels.size(); ++c) planes.emplace_back(owner.pixelCount());
}

Image::~Image() = default;

// Gives -1 for an unknown name, which readComparison turns into an error for the page.
int Image::channelIndex(const std::string& channel) const {
  const auto it = m_channelIndex.find(channel);
  return it == m_channelIndex.end() ? -1 : it->second;
}

ImageInfo Image::info() const {
  ImageInfo result;
  result.id = id;
  result.snapshotOf = snapshotOf;
  result.name = name;
  result.width = width;
  result.height = height;
  result.channels = channels;
  result.created = created;
  result.pixelAspect = pixelAspect;
  result.source = source;
  result.dataWindow = dataWindow;
  result.displayWindow = displayWindow;
  // The revision and update time are copied under one lock, so they belong together.
  std::lock_guard<std::mutex> lock(m_mutex);
  result.updated = m_pixels.updated;
  result.revision = m_pixels.revision;
  return result;
}

}  // namespace wzdisplay
