/*
 * Builds each message as one finished string that the caller sends as it is. Catalogue, page and
 * single-image answers share one entry builder and one tolerant dump, so an image looks the same
 * in each, while the state message carries just the few fields that change. Pixels go out either
 * as a single frame holding a rectangle, or as a size, a header and byte ranges of the planes that
 * the caller asks for in turn. Both ways use the same 24-byte header, so a change to its layout
 * must be made in both.
 */
#include "ViewerWire.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

namespace wzdisplay {

namespace {

nlohmann::json imageEntry(const ImageInfo& image) {
  nlohmann::json entry = {
      {"id", image.id},           {"name", image.name},         {"width", image.width},
      {"height", image.height},   {"channels", image.channels}, {"created", image.created},
      {"updated", image.updated}, {"revision", image.revision}, {"pixelAspect", image.pixelAspect},
      {"source", image.source}};
  // The key is absent, not null, for an image that is no snapshot.
  if (image.snapshotOf) entry["snapshotOf"] = image.snapshotOf;
  return entry;
}

// Names arrive checked as UTF-8; replacing keeps a stray byte from ever throwing here.
std::string dump(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string imageJson(const ImageInfo& image) { return dump(imageEntry(image)); }

std::string catalogueJson(const std::vector<ImageInfo>& images, const char* type,
                          const std::vector<DroppedImage>* drops) {
  nlohmann::json list = nlohmann::json::array();
  // The first entries are taken in the order given, without sorting: of 450 images 200 are listed,
  // while "total" still says 450.
  const std::size_t count = std::min(images.size(), defaultListPage);
  for (std::size_t i = 0; i < count; ++i) list.push_back(imageEntry(images[i]));
  nlohmann::json document;
  if (type) document["type"] = type;
  document["images"] = std::move(list);
  document["total"] = images.size();
  // An empty list of drops still gives "dropped":[]; a null pointer leaves the key out.
  if (drops) {
    nlohmann::json dropped = nlohmann::json::array();
    for (const auto& d : *drops)
      dropped.push_back({{"sequence", d.sequence}, {"id", d.id}, {"name", d.name}, {"why", d.why}});
    document["dropped"] = std::move(dropped);
  }
  return dump(document);
}

std::string imageListJson(std::vector<ImageInfo> images, std::uint64_t limit, std::uint32_t after) {
  const std::size_t pageSize =
      limit == 0 ? defaultListPage : static_cast<std::size_t>(std::min<std::uint64_t>(limit, maxListPage));
  const std::size_t total = images.size();
  // Ids grow with every image made, so they order the pages even while images come and go.
  std::sort(images.begin(), images.end(), [](const ImageInfo& a, const ImageInfo& b) { return a.id > b.id; });
  auto first = images.begin();
  if (after != 0) {
    // Compared by value, not looked up, so paging goes on even if the image with the id `after`
    // has since been dropped.
    first = std::find_if(images.begin(), images.end(), [&](const ImageInfo& i) { return i.id < after; });
  }
  nlohmann::json list = nlohmann::json::array();
  auto it = first;
  for (; it != images.end() && list.size() < pageSize; ++it) list.push_back(imageEntry(*it));
  nlohmann::json document;
  document["images"] = std::move(list);
  document["total"] = total;
  // With ids 9, 7, 5, 3 and a limit of 2, the first page ends at 7 and gives next 7; asking after
  // 7 gives 5 and 3, reaches the end and gives null. The test against first keeps std::prev from
  // stepping before the page.
  document["next"] = it != images.end() && it != first ? nlohmann::json(std::prev(it)->id) : nlohmann::json();
  return dump(document);
}

std::string stateJson(const std::vector<ImageInfo>& images, std::int64_t now) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& image : images) {
    list.push_back({{"id", image.id},
                    {"updated", image.updated},
                    {"revision", image.revision},
                    {"drawing", now - image.updated < drawingWindowMs}});
  }
  // A plain dump is enough here, as no image names go into this message.
  return nlohmann::json{{"type", "state"}, {"now", now}, {"images", std::move(list)}}.dump();
}

// The rectangle must lie inside the image, since its numbers are used unclipped as offsets into
// the planes. Three channels of 10 x 4 pixels make 24 + 4 * 3 * 40 = 504 bytes.
std::string makePixelFrame(const Image& image, const Rect& rect) {
  const std::size_t w = static_cast<std::size_t>(rect.width);
  const std::size_t h = static_cast<std::size_t>(rect.height);
  const std::size_t n = image.channels.size();
  std::string frame(24 + 4 * n * w * h, '\0');
  char* out = frame.data();
  const std::uint32_t id = image.id;
  const auto channelCount = static_cast<std::uint32_t>(n);
  std::memcpy(out, &id, 4);
  std::memcpy(out + 4, &rect.x, 4);
  std::memcpy(out + 8, &rect.y, 4);
  std::memcpy(out + 12, &rect.width, 4);
  std::memcpy(out + 16, &rect.height, 4);
  std::memcpy(out + 20, &channelCount, 4);
  out += 24;
  image.read([&](const ImagePixels& pixels) {
    for (std::size_t c = 0; c < n; ++c) {
      const float* plane = pixels.planes[c].data();
      for (std::size_t row = 0; row < h; ++row) {
        // In an image 100 wide, row 1 of a rectangle at x 5, y 2 starts at value (2 + 1) * 100 + 5
        // = 305.
        const float* from = plane +
                            (static_cast<std::size_t>(rect.y) + row) * static_cast<std::size_t>(image.width) +
                            static_cast<std::size_t>(rect.x);
        std::memcpy(out, from, 4 * w);
        out += 4 * w;
      }
    }
  });
  return frame;
}

std::uint64_t pixelFrameBytes(const Image& image) { return pixelFrameHeaderBytes + image.bytes(); }

std::string pixelFrameHeader(const Image& image) {
  std::string header(pixelFrameHeaderBytes, '\0');
  const std::uint32_t id = image.id;
  const std::int32_t origin = 0;
  const auto channelCount = static_cast<std::uint32_t>(image.channels.size());
  std::memcpy(header.data(), &id, 4);
  std::memcpy(header.data() + 4, &origin, 4);
  std::memcpy(header.data() + 8, &origin, 4);
  std::memcpy(header.data() + 12, &image.width, 4);
  std::memcpy(header.data() + 16, &image.height, 4);
  std::memcpy(header.data() + 20, &channelCount, 4);
  return header;
}

// The offset counts from the first plane's first byte, after the header, and offset + size must
// not pass the last plane's end. Each call reads the image anew, so pieces of one frame may show
// different moments of a render.
void copyPlaneBytes(const Image& image, std::uint64_t offset, char* out, std::size_t size) {
  const std::uint64_t planeBytes = static_cast<std::uint64_t>(image.pixelCount()) * sizeof(float);
  image.read([&](const ImagePixels& pixels) {
    while (size > 0) {
      const auto c = static_cast<std::size_t>(offset / planeBytes);
      const std::uint64_t within = offset % planeBytes;
      // Stops at the plane's end, as planes are separate buffers: with planes of 1000 bytes, 300
      // bytes from offset 1900 are 100 from plane 1, then 200 from plane 2.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, planeBytes - within));
      std::memcpy(out, reinterpret_cast<const char*>(pixels.planes[c].data()) + within, n);
      out += n;
      offset += n;
      size -= n;
    }
  });
}

}  // namespace wzdisplay
