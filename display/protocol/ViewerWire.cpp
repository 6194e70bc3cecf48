/*
 * Turns image records, pixel values and drawing progress into the JSON text and binary frames a
 * viewer receives. The JSON functions each build a document and serialise it; several replace
 * invalid UTF-8 on the way, so that a bad name does not throw. A whole image can go out as one
 * buffer from makePixelFrame or in pieces: pixelFrameBytes gives the size, pixelFrameHeader the
 * start, copyPlaneBytes the ranges after it. Nothing is remembered here between calls, so the
 * caller of progressJson must keep `sent` from one call to the next.
 */
#include "ViewerWire.h"

#include "Snapshots.h"
#include "ViewerRequests.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace wzdisplay {

namespace {

namespace pixels = protocol::pixelsFrame;

// Shared by makePixelFrame and pixelFrameHeader, so that both ways of sending an image keep one
// layout; out must have room for pixels::headerBytes.
void writePixelFrameHeader(char* out, std::uint32_t id, const Rect& rect, std::size_t channelCount) {
  protocol::putField<pixels::imageId>(out, id);
  protocol::putField<pixels::x>(out, rect.x);
  protocol::putField<pixels::y>(out, rect.y);
  protocol::putField<pixels::width>(out, rect.width);
  protocol::putField<pixels::height>(out, rect.height);
  protocol::putField<pixels::channelCount>(out, channelCount);
}

nlohmann::json imageEntry(const ImageInfo& image) {
  nlohmann::json entry = {
      {"id", image.id},           {"name", image.name},         {"width", image.width},
      {"height", image.height},   {"channels", image.channels}, {"created", image.created},
      {"updated", image.updated}, {"revision", image.revision}, {"pixelAspect", image.pixelAspect},
      {"source", image.source}};
  // Catalogue ids start at 1, so 0 can mean "not a snapshot", and the key is then left out.
  if (image.snapshotOf) entry["snapshotOf"] = image.snapshotOf;
  // A file's windows, when either is not the whole image.
  const Rect whole{0, 0, image.width, image.height};
  const auto same = [](const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  // One differing window is enough to write both: a 100 by 50 image with a 120 by 50 display
  // window also gets its dataWindow of 0, 0, 100, 50.
  if (!same(image.dataWindow, whole) || !same(image.displayWindow, whole)) {
    for (const auto& [key, r] : {std::pair<const char*, Rect>{"dataWindow", image.dataWindow},
                                 std::pair<const char*, Rect>{"displayWindow", image.displayWindow}})
      entry[key] = {r.x, r.y, r.width, r.height};
  }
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
  // Only the entries are capped: 450 images give 200 entries and a total of 450.
  const std::size_t count = std::min(images.size(), defaultListPage);
  for (std::size_t i = 0; i < count; ++i) list.push_back(imageEntry(images[i]));
  nlohmann::json document;
  if (type) document["type"] = type;
  document["images"] = std::move(list);
  document["total"] = images.size();
  if (drops) {
    nlohmann::json dropped = nlohmann::json::array();
    for (const auto& d : *drops)
      dropped.push_back({{"sequence", d.sequence}, {"id", d.id}, {"name", d.name}, {"why", d.why}});
    document["dropped"] = std::move(dropped);
  }
  return dump(document);
}

std::string imageListJson(std::vector<ImageInfo> images, std::uint64_t limit, std::uint32_t after) {
  // The cap is applied in 64 bits, before narrowing: 0 gives 200, 50 stays 50 and 5000 becomes
  // 1000.
  const std::size_t pageSize =
      limit == 0 ? defaultListPage : static_cast<std::size_t>(std::min<std::uint64_t>(limit, maxListPage));
  const std::size_t total = images.size();
  // Ids grow with every image made, so they order the pages even while images come and go.
  std::sort(images.begin(), images.end(), [](const ImageInfo& a, const ImageInfo& b) { return a.id > b.id; });
  auto first = images.begin();
  if (after != 0) {
    // Looks for a smaller id, not for after itself, so paging goes on when that image is gone:
    // with ids 9, 7 and 4, an after of 8 starts at 7.
    first = std::find_if(images.begin(), images.end(), [&](const ImageInfo& i) { return i.id < after; });
  }
  nlohmann::json list = nlohmann::json::array();
  auto it = first;
  for (; it != images.end() && list.size() < pageSize; ++it) list.push_back(imageEntry(*it));
  nlohmann::json document;
  document["images"] = std::move(list);
  document["total"] = total;
  // The last id listed becomes the next page's after. With ids 9, 7, 4, 2 and a limit of 2, the
  // first page gives next 7; the second lists 4 and 2, reaches the end and gives null.
  document["next"] = it != images.end() && it != first ? nlohmann::json(std::prev(it)->id) : nlohmann::json();
  return dump(document);
}

std::string stateJson(const std::vector<ImageInfo>& images, std::int64_t now) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& image : images) {
    // The window's end is exclusive: at now 10000, an image updated at 8600 is drawing (1400 ms
    // ago), one updated at 8500 is not.
    list.push_back({{"id", image.id},
                    {"updated", image.updated},
                    {"revision", image.revision},
                    {"drawing", now - image.updated < drawingWindowMs}});
  }
  return nlohmann::json{{"type", protocol::messageType::state}, {"now", now}, {"images", std::move(list)}}
      .dump();
}

std::string errorJson(const std::string& what) {
  return dump({{"type", protocol::messageType::error}, {"message", what}});
}

std::string pongJson(double now, const nlohmann::json* pageTime) {
  nlohmann::json pong{{"type", protocol::messageType::pong}, {"now", now}};
  if (pageTime) pong["t"] = *pageTime;
  return pong.dump();
}

namespace {
nlohmann::json exactValues(const std::vector<float>& values) {
  nlohmann::json list = nlohmann::json::array();
  for (const float v : values) {
    // nlohmann would write null for a non-finite number, so these go out as strings and the three
    // cases stay distinct.
    if (std::isnan(v))
      list.push_back("NaN");
    else if (std::isinf(v))
      list.push_back(v > 0 ? "inf" : "-inf");
    else
      list.push_back(static_cast<double>(v));  // the shortest text that reads back as this float's double
  }
  return list;
}
}  // namespace

std::string pixelJson(const PixelAnswer& a) {
  nlohmann::json answer{{"type", protocol::messageType::pixel}, {"request", a.request}};
  // The request number is already in the answer, so the page can match a refusal to what it asked.
  if (!a.error.empty()) {
    answer["error"] = a.error;
    return answer.dump();
  }
  answer["image"] = a.image;
  answer["x"] = a.x;
  answer["y"] = a.y;
  answer["values"] = exactValues(a.values);
  answer["revision"] = a.revision;
  if (a.reference) {
    answer["reference"] = *a.reference;
    // Null says the pixel is outside the reference, while a missing key says no reference was
    // asked for.
    answer["referenceValues"] = a.referenceValues ? exactValues(*a.referenceValues) : nlohmann::json(nullptr);
  }
  return answer.dump();
}

std::string progressJson(const Image& image, std::uint64_t& sent, const std::function<double()>& clock,
                         double windowMs) {
  nlohmann::json document;
  nlohmann::json marks = nlohmann::json::array();
  const bool any = image.read([&](const ImagePixels& pixels) {
    const ImageProgress& p = pixels.progress;
    // The low bit holds "ended", so a pass that ends without a new record still counts as news: 5
    // records give 10, and 11 once ended. Halving either gives back 5, the record to go on from.
    const std::uint64_t covers = p.recorded() * 2 + (p.ended() ? 1 : 0);
    if (covers == sent) return false;
    const double now = clock();
    // Older than the window: faded out on the page already.
    for (const auto& m : p.since(std::min(sent / 2, p.recorded()))) {
      // Marks skipped here are still covered by `sent`, so they are not offered again. With now
      // 10000 and a window of 3000, marks from 7000 on are kept.
      if (m.at >= now - windowMs) marks.push_back({m.rect.x, m.rect.y, m.rect.width, m.rect.height, m.at});
    }
    sent = covers;
    document = {{"type", protocol::messageType::progress},
                {"image", image.id},
                {"pixels", p.total()},
                {"covered", p.covered()},
                {"pass", p.pass()},
                {"buckets", p.passBuckets()},
                {"started", p.passStarted()},
                {"last", p.lastAt()},
                {"ended", p.ended()},
                {"now", now}};
    return true;
  });
  if (!any) return {};
  // Added only now because the callback assigns the whole document, which would wipe out marks
  // stored in it earlier.
  document["marks"] = std::move(marks);
  return document.dump();
}

std::string snapshotFailedAnswer(const std::string& what) {
  return dump({{"type", protocol::messageType::snapshot}, {"error", "snapshot failed: " + what}});
}

std::string snapshotBusyAnswer(const nlohmann::json& message) {
  nlohmann::json answer{{"type", protocol::messageType::snapshot}};
  const auto image = message.find("image");
  // The id is echoed only when it is an unsigned number; a missing one, -1 or "7" is left out,
  // where converting a string would throw.
  if (image != message.end() && image->is_number_unsigned()) answer["image"] = image->get<std::uint64_t>();
  answer["error"] = "snapshot: this viewer's last one is still being made; ask again once it is answered";
  return answer.dump();
}

std::string snapshotAnswer(Catalogue& catalogue, const nlohmann::json& message) {
  nlohmann::json answer{{"type", protocol::messageType::snapshot}};
  const std::optional<std::uint32_t> image = readSnapshotImage(message);
  std::string reason;
  ImagePtr taken;
  if (!image) {
    reason = "snapshot: \"image\" must be an image id";
  } else {
    answer["image"] = *image;
    // A null result makes reason the answer's error, so both failure paths end in the same branch
    // below.
    taken = takeSnapshot(catalogue, *image, reason);
  }
  if (taken) {
    answer["snapshot"] = taken->id;
    answer["name"] = taken->name;
  } else {
    answer["error"] = reason;
  }
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string differenceJson(const DifferenceTotals& totals, std::uint32_t viewNumber) {
  nlohmann::json message{{"type", protocol::messageType::difference},
                         {"view", viewNumber},
                         {"image", totals.image},
                         {"reference", totals.reference},
                         {"mode", compareModeName(totals.mode)},
                         {"channels", totals.channels},
                         {"common", {totals.common.width, totals.common.height}},
                         {"count", totals.count},
                         {"nonFinite", totals.nonFinite}};
  if (totals.region) {
    const Rect& r = *totals.region;
    message["region"] = {r.x, r.y, r.width, r.height};
  } else {
    message["region"] = nullptr;
  }
  // With no values counted there is no mean or maximum to give; the keys stay, as null, so that 0
  // always means a measured 0.
  if (totals.count > 0) {
    message["mean"] = totals.mean;
    message["rmse"] = totals.rmse;
    message["max"] = totals.max;
  } else {
    message["mean"] = message["rmse"] = message["max"] = nullptr;
  }
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The rectangle must lie inside the image: nothing is checked here, and a negative size would turn
// into a huge std::size_t. The buffer is allocated and the header written before image.read, so
// the lock is held for the copying alone.
std::string makePixelFrame(const Image& image, const Rect& rect) {
  const std::size_t w = static_cast<std::size_t>(rect.width);
  const std::size_t h = static_cast<std::size_t>(rect.height);
  const std::size_t n = image.channels.size();
  std::string frame(pixels::headerBytes + pixels::valueBytes * n * w * h, '\0');
  char* out = frame.data();
  writePixelFrameHeader(out, image.id, rect, n);
  out += pixels::headerBytes;
  image.read([&](const ImagePixels& held) {
    for (std::size_t c = 0; c < n; ++c) {
      const float* plane = held.planes[c].data();
      for (std::size_t row = 0; row < h; ++row) {
        // Rows are copied one by one because the image may be wider than the rectangle: in an
        // image 10 wide, a rectangle at x 2, y 1 starts its rows at 12, 22 and so on.
        const float* from = plane +
                            (static_cast<std::size_t>(rect.y) + row) * static_cast<std::size_t>(image.width) +
                            static_cast<std::size_t>(rect.x);
        std::memcpy(out, from, pixels::valueBytes * w);
        out += pixels::valueBytes * w;
      }
    }
  });
  return frame;
}

std::uint64_t pixelFrameBytes(const Image& image) { return pixelFrameHeaderBytes + image.bytes(); }

std::string pixelFrameHeader(const Image& image) {
  std::string header(pixelFrameHeaderBytes, '\0');
  writePixelFrameHeader(header.data(), image.id, Rect{0, 0, image.width, image.height},
                        image.channels.size());
  return header;
}

// The offset counts from the first plane, not from the frame's start, and offset plus size must
// stay within image.bytes(). Each call locks anew, so pixels may change between two ranges of one
// frame.
void copyPlaneBytes(const Image& image, std::uint64_t offset, char* out, std::size_t size) {
  const std::uint64_t planeBytes = static_cast<std::uint64_t>(image.pixelCount()) * sizeof(float);
  image.read([&](const ImagePixels& pixels) {
    while (size > 0) {
      const auto c = static_cast<std::size_t>(offset / planeBytes);
      const std::uint64_t within = offset % planeBytes;
      // Stops at the plane's end, since planes are separate allocations. With planes of 40 bytes,
      // offset 30 and size 20 copy 10 bytes from plane 0, then 10 from the start of plane 1.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, planeBytes - within));
      std::memcpy(out, reinterpret_cast<const char*>(pixels.planes[c].data()) + within, n);
      out += n;
      offset += n;
      size -= n;
    }
  });
}

}  // namespace wzdisplay
