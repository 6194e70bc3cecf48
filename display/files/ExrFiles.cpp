#include "ExrFiles.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfTileDescriptionAttribute.h>
#include <OpenEXR/ImfVersion.h>
#include <OpenEXR/ImfXdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <string_view>

namespace wzdisplay {

namespace {

// OpenEXR's output into a string that never grows past its room: the room is
// what the export was admitted with.
class BoundedStringStream : public Imf::OStream {
 public:
  BoundedStringStream(std::string& out, std::uint64_t room)
      : Imf::OStream("export"), m_out(out), m_room(room) {
    m_out.clear();
    m_out.reserve(static_cast<std::size_t>(room));
  }

  void write(const char c[], int n) override {
    const auto count = static_cast<std::size_t>(n);
    if (m_position + count > m_room) throw std::length_error("the file outgrew the room reserved for it");
    if (m_position + count > m_out.size()) m_out.resize(m_position + count);
    std::memcpy(m_out.data() + m_position, c, count);
    m_position += count;
  }
  std::uint64_t tellp() override { return m_position; }
  void seekp(std::uint64_t position) override {
    if (position > m_out.size()) throw std::length_error("seek past the end of the file");
    m_position = static_cast<std::size_t>(position);
  }

 private:
  std::string& m_out;
  const std::uint64_t m_room;
  std::size_t m_position = 0;
};

std::uint64_t rowBytes(const Image& image) {
  return static_cast<std::uint64_t>(image.width) * image.channels.size() * sizeof(float);
}

}  // namespace

std::size_t exrBlockRows(const Image& image) {
  // Whole blocks of the compressor (16 lines for ZIP), up to about 4 MiB.
  constexpr std::uint64_t target = 4u << 20;
  const std::uint64_t rows = std::max<std::uint64_t>(1, target / std::max<std::uint64_t>(1, rowBytes(image)));
  const std::uint64_t blocks = std::max<std::uint64_t>(1, rows / 16);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(blocks * 16, static_cast<std::uint64_t>(image.height)));
}

std::uint64_t exrExportBytes(const Image& image) {
  // A block that does not shrink is stored as it is, so the file is at most
  // the raw floats, a header, an offset and a line number and size a block.
  std::uint64_t header = 4096;
  for (const auto& channel : image.channels) header += channel.size() + 1 + 16;
  const std::uint64_t blocks = (static_cast<std::uint64_t>(image.height) + 15) / 16;
  const std::uint64_t file = header + blocks * 16 + image.bytes();
  return file + exrBlockRows(image) * rowBytes(image);
}

bool encodeExr(const std::weak_ptr<Image>& weakImage, std::string& out, std::string& reason,
               const std::atomic<bool>& cancel) {
  ImagePtr image = weakImage.lock();
  if (!image) {
    reason = "the image is no longer there";
    return false;
  }
  const std::int32_t width = image->width;
  const std::int32_t height = image->height;
  const std::vector<std::string> channels = image->channels;
  const std::size_t blockRows = exrBlockRows(*image);
  const std::uint64_t room = exrExportBytes(*image) - blockRows * rowBytes(*image);
  image.reset();  // a dropped image is not kept alive by its export

  Imf::Header header(width, height);
  header.compression() = Imf::ZIP_COMPRESSION;
  for (const auto& channel : channels) header.channels().insert(channel, Imf::Channel(Imf::FLOAT));
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t planeRows = blockRows * w;
  std::vector<float> block(planeRows * channels.size());
  BoundedStringStream stream(out, room);
  {
    Imf::OutputFile file(stream, header, 0);  // on this worker only
    for (std::int32_t y0 = 0; y0 < height; y0 += static_cast<std::int32_t>(blockRows)) {
      if (cancel.load()) {
        reason = "the server is stopping";
        return false;
      }
      const std::size_t rows = std::min<std::size_t>(blockRows, static_cast<std::size_t>(height - y0));
      {
        image = weakImage.lock();
        if (!image) {
          reason = "the image was dropped during the export";
          return false;
        }
        // Only the copy holds the lock; the compression runs without it.
        image->read([&](const ImagePixels& pixels) {
          for (std::size_t c = 0; c < channels.size(); ++c) {
            std::memcpy(block.data() + c * planeRows,
                        pixels.planes[c].data() + static_cast<std::size_t>(y0) * w, rows * w * sizeof(float));
          }
        });
      }
      image.reset();
      Imf::FrameBuffer frameBuffer;
      for (std::size_t c = 0; c < channels.size(); ++c) {
        // The slice is addressed by image row, so its base sits y0 rows before the block.
        const auto base = reinterpret_cast<std::uintptr_t>(block.data() + c * planeRows) -
                          static_cast<std::uintptr_t>(y0) * w * sizeof(float);
        frameBuffer.insert(channels[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(base), sizeof(float),
                                                   sizeof(float) * w));
      }
      file.setFrameBuffer(frameBuffer);
      file.writePixels(static_cast<int>(rows));
    }
  }
  return true;
}

namespace {

bool selected(const std::string& channel, const std::string& selector) {
  if (selector.empty() || channel == selector) return true;
  return channel.size() > selector.size() && channel.compare(0, selector.size(), selector) == 0 &&
         channel[selector.size()] == '.';
}

// A stream that knows how many bytes it holds, so that every size a header
// declares can be held against what is really there before it is allocated.
class SizedStream : public Imf::IStream {
 public:
  explicit SizedStream(const std::string& name) : Imf::IStream(name.c_str()) {}
  virtual std::uint64_t size() const = 0;
};

// OpenEXR reads through the descriptor the file was opened with, never by its name again.
class DescriptorStream : public SizedStream {
 public:
  DescriptorStream(int fd, const std::string& name) : SizedStream(name), m_fd(fd) {}

  bool read(char c[], int n) override {
    std::size_t done = 0;
    const auto wanted = static_cast<std::size_t>(n);
    while (done < wanted) {
      const ssize_t got = ::pread(m_fd, c + done, wanted - done, static_cast<off_t>(m_position + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0)
        throw std::runtime_error(std::string("read error: ") + std::generic_category().message(errno));
      if (got == 0) throw std::runtime_error("unexpected end of file");
      done += static_cast<std::size_t>(got);
    }
    m_position += wanted;
    return m_position < size();
  }
  std::uint64_t tellg() override { return m_position; }
  void seekg(std::uint64_t position) override { m_position = position; }
  std::uint64_t size() const override {
    struct stat status {};
    if (::fstat(m_fd, &status) != 0 || status.st_size < 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(status.st_size);
  }

 private:
  int m_fd;
  std::uint64_t m_position = 0;
};

// A file held in memory (an upload), read in place.
class MemoryStream : public SizedStream {
 public:
  MemoryStream(std::string_view bytes, const std::string& name) : SizedStream(name), m_bytes(bytes) {}

  bool read(char c[], int n) override {
    const auto wanted = static_cast<std::size_t>(n);
    if (m_position > m_bytes.size() || wanted > m_bytes.size() - m_position)
      throw std::runtime_error("unexpected end of file");
    std::memcpy(c, m_bytes.data() + m_position, wanted);
    m_position += wanted;
    return m_position < m_bytes.size();
  }
  std::uint64_t tellg() override { return m_position; }
  void seekg(std::uint64_t position) override {
    m_position = static_cast<std::size_t>(std::min<std::uint64_t>(position, m_bytes.size() + 1));
  }
  std::uint64_t size() const override { return m_bytes.size(); }

 private:
  std::string_view m_bytes;
  std::size_t m_position = 0;
};

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// The bytes OpenEXR reads for each attribute type of a fixed size.
const std::map<std::string, int>& fixedAttributeSizes() {
  static const std::map<std::string, int> sizes = {{"box2i", 16},
                                                   {"box2f", 16},
                                                   {"chromaticities", 32},
                                                   {"compression", 1},
                                                   {"deepImageState", 1},
                                                   {"double", 8},
                                                   {"envmap", 1},
                                                   {"float", 4},
                                                   {"int", 4},
                                                   {"keycode", 28},
                                                   {"lineOrder", 1},
                                                   {"m33f", 36},
                                                   {"m33d", 72},
                                                   {"m44f", 64},
                                                   {"m44d", 128},
                                                   {"rational", 8},
                                                   {"tiledesc", 9},
                                                   {"timecode", 8},
                                                   {"v2i", 8},
                                                   {"v2f", 8},
                                                   {"v2d", 16},
                                                   {"v3i", 12},
                                                   {"v3f", 12},
                                                   {"v3d", 24}};
  return sizes;
}

// Walks the headers' attributes (name, type, size, value) without keeping
// them, so that a declared size larger than the rest of the file is refused
// before OpenEXR allocates it. The headers of a multi-part file end with an
// empty one. Leaves the stream where it was.
bool attributesFit(SizedStream& stream, bool multiPart, std::string& why) {
  const std::uint64_t start = stream.tellg();
  const std::uint64_t total = stream.size();
  auto readName = [&](std::string& out) {
    out.clear();
    for (;;) {
      if (stream.tellg() >= total) throw std::runtime_error("unexpected end of file in a header");
      char c = 0;
      stream.read(&c, 1);
      if (c == '\0') return;
      if (out.size() >= 255) throw std::runtime_error("an attribute name longer than 255 bytes");
      out += c;
    }
  };
  std::string name;
  std::string type;
  for (int header = 0;; ++header) {
    bool first = true;
    for (;;) {
      readName(name);
      if (name.empty()) break;
      first = false;
      readName(type);
      int size = 0;
      Imf::Xdr::read<Imf::StreamIO>(stream, size);
      const std::uint64_t at = stream.tellg();
      if (size < 0 || at > total || static_cast<std::uint64_t>(size) > total - at) {
        why = "its attribute \"" + name + "\" declares " + std::to_string(size) +
              " bytes, more than the file holds";
        return false;
      }
      // OpenEXR reads a known type as that type, whatever size it declares,
      // so the walk stays in step with it only if the two agree (as they do
      // in every file written right): a fixed-size type must declare its size,
      // a channel list must end where it says.
      const auto fixed = fixedAttributeSizes().find(type);
      if (fixed != fixedAttributeSizes().end() && fixed->second != size) {
        why = "its attribute \"" + name + "\" of type " + type + " declares " + std::to_string(size) +
              " bytes instead of " + std::to_string(fixed->second);
        return false;
      }
      if (type == "chlist") {
        std::string channel;
        for (;;) {
          readName(channel);
          if (channel.empty()) break;
          stream.seekg(stream.tellg() + 16);  // type, linear, reserved, sampling
        }
        if (stream.tellg() != at + static_cast<std::uint64_t>(size)) {
          why = "its channel list does not end where its size says";
          return false;
        }
      } else if (type == "preview") {
        // Allocated by its width and height.
        unsigned int w = 0, h = 0;
        if (size < 8) throw std::runtime_error("a preview attribute shorter than its size fields");
        Imf::Xdr::read<Imf::StreamIO>(stream, w);
        Imf::Xdr::read<Imf::StreamIO>(stream, h);
        if (4 * static_cast<std::uint64_t>(w) * h != static_cast<std::uint64_t>(size) - 8) {
          why = "its preview of " + sizeText(w, h) + " does not match its " + std::to_string(size) + " bytes";
          return false;
        }
      } else if (type == "stringvector") {
        // Each string allocated by its own length.
        std::uint64_t used = 0;
        while (used + 4 <= static_cast<std::uint64_t>(size)) {
          int length = 0;
          Imf::Xdr::read<Imf::StreamIO>(stream, length);
          used += 4;
          if (length < 0 || static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(size) - used) {
            why = "a string of its attribute \"" + name + "\" is longer than the attribute";
            return false;
          }
          used += static_cast<std::uint64_t>(length);
          stream.seekg(at + used);
        }
      }
      stream.seekg(at + static_cast<std::uint64_t>(size));
    }
    // One header for a single-part file; an empty one ends a multi-part file's.
    if (!multiPart || first) break;
  }
  stream.seekg(start);
  return true;
}

// Lines a scan-line chunk holds, by compression.
int linesPerChunk(Imf::Compression compression) {
  switch (compression) {
    case Imf::NO_COMPRESSION:
    case Imf::RLE_COMPRESSION:
    case Imf::ZIPS_COMPRESSION:
      return 1;
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION:
      return 16;
    case Imf::DWAB_COMPRESSION:
      return 256;
    default:
      return 32;
  }
}

// The size of one level along an axis of a tiled part.
std::uint64_t levelSize(std::uint64_t full, int level, Imf::LevelRoundingMode rounding) {
  std::uint64_t size = full >> level;
  if (rounding == Imf::ROUND_UP && (size << level) < full) ++size;
  return std::max<std::uint64_t>(size, 1);
}

int levelCount(std::uint64_t full, Imf::LevelRoundingMode rounding) {
  int count = 1;
  while (levelSize(full, count - 1, rounding) > 1) ++count;
  return count;
}

// The chunks a part's offset table lists: OpenEXR allocates the table from
// the header alone, so it must fit in the file.
std::uint64_t chunkCount(const Imf::Header& header, std::uint64_t width, std::uint64_t height) {
  if (!header.hasTileDescription()) {
    const auto lines = static_cast<std::uint64_t>(linesPerChunk(header.compression()));
    return (height + lines - 1) / lines;
  }
  const Imf::TileDescription& tiles = header.tileDescription();
  const std::uint64_t tw = std::max(1u, tiles.xSize);
  const std::uint64_t th = std::max(1u, tiles.ySize);
  auto tilesOf = [&](int lx, int ly) {
    return ((levelSize(width, lx, tiles.roundingMode) + tw - 1) / tw) *
           ((levelSize(height, ly, tiles.roundingMode) + th - 1) / th);
  };
  std::uint64_t count = 0;
  const int xLevels = levelCount(width, tiles.roundingMode);
  const int yLevels = levelCount(height, tiles.roundingMode);
  switch (tiles.mode) {
    case Imf::ONE_LEVEL:
      return tilesOf(0, 0);
    case Imf::MIPMAP_LEVELS:
      for (int l = 0; l < std::max(xLevels, yLevels); ++l) count += tilesOf(l, l);
      return count;
    default:
      for (int ly = 0; ly < yLevels; ++ly)
        for (int lx = 0; lx < xLevels; ++lx) count += tilesOf(lx, ly);
      return count;
  }
}

bool isDeep(const Imf::Header& header) {
  return header.hasType() && (header.type() == Imf::DEEPSCANLINE || header.type() == Imf::DEEPTILE);
}

// A part's channel as the image names it: a part of a multi-part file that
// has a name puts it before its channels ("diffuse" and "R": "diffuse.R"),
// unless the channel already starts with it.
std::string channelName(const Imf::Header& header, bool prefixed, const std::string& channel) {
  if (!prefixed || !header.hasName() || header.name().empty()) return channel;
  const std::string& part = header.name();
  if (channel.size() > part.size() && channel.compare(0, part.size(), part) == 0 &&
      channel[part.size()] == '.')
    return channel;
  return part + "." + channel;
}

struct PartPlan {
  int part;
  std::vector<std::pair<std::string, std::size_t>> channels;  // the file's name, the image's plane
};

// Files list channels by name (A, B, G, R); a viewer and a render list a layer's colour
// as R, G, B, A, then its other channels by name, each layer after the one before it.
void putInDisplayOrder(std::vector<std::string>& channels, std::vector<PartPlan>& plans) {
  const auto layerOf = [](const std::string& c) {
    const auto dot = c.rfind('.');
    return dot == std::string::npos ? std::string_view() : std::string_view(c).substr(0, dot);
  };
  const auto rankOf = [](const std::string& c) {
    const auto dot = c.rfind('.');
    const std::string_view last =
        dot == std::string::npos ? std::string_view(c) : std::string_view(c).substr(dot + 1);
    static constexpr std::string_view colour[] = {"R", "G", "B", "A"};
    const auto at = std::find(std::begin(colour), std::end(colour), last);
    return static_cast<int>(at - std::begin(colour));
  };
  std::vector<std::size_t> order(channels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto la = layerOf(channels[a]), lb = layerOf(channels[b]);
    if (la != lb) return la < lb;
    const int ra = rankOf(channels[a]), rb = rankOf(channels[b]);
    if (ra != rb) return ra < rb;
    return channels[a] < channels[b];
  });
  std::vector<std::size_t> placeOf(channels.size());
  std::vector<std::string> sorted;
  sorted.reserve(channels.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    placeOf[order[k]] = k;
    sorted.push_back(std::move(channels[order[k]]));
  }
  channels = std::move(sorted);
  for (auto& plan : plans)
    for (auto& channel : plan.channels) channel.second = placeOf[channel.second];
}

// The headers of the file, every one: each size they declare is checked before OpenEXR or
// this code spends memory on it. False, with reason, for a file that is not one, or is
// damaged, or has more parts than it may.
bool readHeaders(SizedStream& stream, const std::string& path, const ExrReadLimits& limits,
                 std::vector<Imf::Header>& headers, bool& multiPart, std::string& reason) {
  int magic = 0;
  int version = 0;
  Imf::Xdr::read<Imf::StreamIO>(stream, magic);
  Imf::Xdr::read<Imf::StreamIO>(stream, version);
  if (magic != Imf::MAGIC || Imf::getVersion(version) != Imf::EXR_VERSION) {
    reason = "\"" + path + "\" is not an OpenEXR file";
    return false;
  }
  multiPart = (version & Imf::MULTI_PART_FILE_FLAG) != 0;
  if (version & Imf::NON_IMAGE_FLAG && !multiPart) {
    reason = "\"" + path + "\" holds deep data, which is not read";
    return false;
  }
  std::string why;
  if (!attributesFit(stream, multiPart, why)) {
    reason = "\"" + path + "\" is damaged: " + why;
    return false;
  }
  headers.assign(1, Imf::Header());
  headers[0].readFrom(stream, version);
  // An empty first header ends the walk above: OpenEXR must not read past it.
  if (headers[0].readsNothing()) {
    reason = "\"" + path + "\" is damaged: its header is empty";
    return false;
  }
  if (!multiPart) return true;
  for (;;) {
    Imf::Header next;
    next.readFrom(stream, version);
    if (next.readsNothing()) return true;
    if (!limits.everyPart) {
      reason = "\"" + path + "\" has more than one part, and only single-part files are read";
      return false;
    }
    // Each part has a channel at least, so the channel limit bounds the parts.
    if (headers.size() >= limits.maxChannels) {
      reason = "\"" + path + "\" has more parts than the limit of " + std::to_string(limits.maxChannels);
      return false;
    }
    headers.push_back(std::move(next));
  }
}

// What is read of a file: the union of its parts' data windows and its display window
// (the image's pixels), the data windows' union alone, the image's channels (in display
// order) and where each part's selected channels go.
struct FilePlan {
  Imath::Box2i window;
  Imath::Box2i data;
  std::vector<std::string> channels;
  std::vector<PartPlan> parts;
  std::int64_t width() const { return static_cast<std::int64_t>(window.max.x) - window.min.x + 1; }
  std::int64_t height() const { return static_cast<std::int64_t>(window.max.y) - window.min.y + 1; }
};

// A part's own sizes within the limits: its data window, its tiles, its offset table.
bool partFits(const Imf::Header& header, const SizedStream& stream, const std::string& path,
              const ExrReadLimits& limits, std::string& reason) {
  const Imath::Box2i part = header.dataWindow();
  const std::int64_t width = static_cast<std::int64_t>(part.max.x) - part.min.x + 1;
  const std::int64_t height = static_cast<std::int64_t>(part.max.y) - part.min.y + 1;
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > limits.maxPixels) {
    reason = "\"" + path + "\" has a data window of " + sizeText(width, height) + ", outside the limits";
    return false;
  }
  if (header.hasTileDescription()) {
    const Imf::TileDescription& tiles = header.tileDescription();
    std::size_t partChannels = 0;
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it) ++partChannels;
    // One tile of every channel is decoded at a time.
    const std::uint64_t tileBytes = imageBytes(tiles.xSize, tiles.ySize, partChannels);
    if (tiles.xSize < 1 || tiles.ySize < 1 || tileBytes > limits.maxBytes ||
        static_cast<std::uint64_t>(tiles.xSize) * tiles.ySize > limits.maxPixels) {
      reason = "\"" + path + "\" has tiles of " + sizeText(tiles.xSize, tiles.ySize) + ", outside the limits";
      return false;
    }
  }
  const std::uint64_t chunks =
      chunkCount(header, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  if (chunks > stream.size() / 8) {
    reason = "\"" + path + "\" is damaged: its offset table of " + std::to_string(chunks) +
             " chunks is larger than the file";
    return false;
  }
  return true;
}

// The parts (deep ones skipped) and channels the selector picks, each part's sizes checked,
// and the whole image's against the limits. False, with reason, when it does not fit or
// nothing is picked.
bool planRead(const std::vector<Imf::Header>& headers, bool multiPart, const SizedStream& stream,
              const std::string& path, const std::string& channelSelector, const ExrReadLimits& limits,
              FilePlan& plan, std::string& reason) {
  std::size_t fileChannels = 0;
  bool deepSkipped = false;
  for (std::size_t p = 0; p < headers.size(); ++p) {
    const Imf::Header& header = headers[p];
    if (isDeep(header)) {
      deepSkipped = true;
      continue;
    }
    if (!partFits(header, stream, path, limits, reason)) return false;
    const Imath::Box2i part = header.dataWindow();
    plan.window = plan.parts.empty() ? part
                                     : Imath::Box2i(Imath::V2i(std::min(plan.window.min.x, part.min.x),
                                                               std::min(plan.window.min.y, part.min.y)),
                                                    Imath::V2i(std::max(plan.window.max.x, part.max.x),
                                                               std::max(plan.window.max.y, part.max.y)));
    PartPlan partPlan{static_cast<int>(p), {}};
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
      ++fileChannels;
      const std::string channel = channelName(header, multiPart, it.name());
      if (!selected(channel, channelSelector)) continue;
      if (std::find(plan.channels.begin(), plan.channels.end(), channel) != plan.channels.end()) {
        reason = "\"" + path + "\" has the channel \"" + channel + "\" twice";
        return false;
      }
      partPlan.channels.emplace_back(it.name(), plan.channels.size());
      plan.channels.push_back(channel);
    }
    if (!partPlan.channels.empty()) plan.parts.push_back(std::move(partPlan));
  }
  // All of the file's channels count: OpenEXR decodes every one of them.
  if (fileChannels > limits.maxChannels) {
    reason = "\"" + path + "\" has " + std::to_string(fileChannels) + " channels, more than the limit";
    return false;
  }
  if (plan.channels.empty()) {
    reason = deepSkipped && plan.parts.empty() && channelSelector.empty()
                 ? "\"" + path + "\" holds deep data only, which is not read"
                 : "\"" + path + "\" has no channel matching \"" + channelSelector + "\"";
    return false;
  }
  putInDisplayOrder(plan.channels, plan.parts);
  // The frame the data is shown in is part of the image too, where it has no data.
  plan.data = plan.window;
  const Imath::Box2i frame = headers.front().displayWindow();
  if (frame.min.x <= frame.max.x && frame.min.y <= frame.max.y) {
    plan.window = Imath::Box2i(
        Imath::V2i(std::min(plan.window.min.x, frame.min.x), std::min(plan.window.min.y, frame.min.y)),
        Imath::V2i(std::max(plan.window.max.x, frame.max.x), std::max(plan.window.max.y, frame.max.y)));
  }
  const std::int64_t width = plan.width(), height = plan.height();
  if (width > INT32_MAX || height > INT32_MAX ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > limits.maxPixels) {
    reason = "\"" + path + "\" has data and display windows that span " + sizeText(width, height) +
             ", outside the limits";
    return false;
  }
  const std::uint64_t bytes = imageBytes(width, height, plan.channels.size());
  if (bytes > limits.maxBytes) {
    reason = "\"" + path + "\" of " + sizeText(width, height) + " with " +
             std::to_string(plan.channels.size()) + " channels needs " + std::to_string(bytes) +
             " bytes, more than the catalogue's limit of " + std::to_string(limits.maxBytes) + " bytes";
    return false;
  }
  return true;
}

// The planned channels of every part decoded into a new image. Throws what OpenEXR throws.
ImagePtr readPlanned(SizedStream& stream, const Imf::Header& first, const FilePlan& plan, std::uint32_t id,
                     const std::string& name) {
  stream.seekg(0);
  Imf::MultiPartInputFile file(stream, 0);  // on this thread only
  const auto width = static_cast<std::int32_t>(plan.width());
  auto image = std::make_shared<Image>(id, name, width, static_cast<std::int32_t>(plan.height()),
                                       plan.channels, millisecondsNow());
  const float aspect = first.pixelAspectRatio();
  // A pixel is drawn at most 64 times as wide as high, or as high as wide.
  if (std::isfinite(aspect) && aspect >= 1.0f / 64 && aspect <= 64) image->pixelAspect = aspect;
  // Both windows from the image's corner, which the planned sizes keep within 32 bits.
  const auto inImage = [&](const Imath::Box2i& box) {
    return Rect{static_cast<std::int32_t>(static_cast<std::int64_t>(box.min.x) - plan.window.min.x),
                static_cast<std::int32_t>(static_cast<std::int64_t>(box.min.y) - plan.window.min.y),
                static_cast<std::int32_t>(static_cast<std::int64_t>(box.max.x) - box.min.x + 1),
                static_cast<std::int32_t>(static_cast<std::int64_t>(box.max.y) - box.min.y + 1)};
  };
  image->dataWindow = inImage(plan.data);
  const Imath::Box2i frame = first.displayWindow();
  if (frame.min.x <= frame.max.x && frame.min.y <= frame.max.y) image->displayWindow = inImage(frame);
  // No one else has the image yet: its lock is held for the whole read.
  image->write([&](ImagePixels& pixels) {
    for (const PartPlan& partPlan : plan.parts) {
      Imf::InputPart part(file, partPlan.part);
      Imf::FrameBuffer frameBuffer;
      for (const auto& [fileName, plane] : partPlan.channels) {
        // The union window's corner lands on element 0, wherever the part lies;
        // Slice::Make places the base without forming an out-of-range pointer here.
        frameBuffer.insert(
            fileName, Imf::Slice::Make(Imf::FLOAT, pixels.planes[plane].data(), plan.window, sizeof(float),
                                       sizeof(float) * static_cast<std::size_t>(width)));
      }
      part.setFrameBuffer(frameBuffer);
      const Imath::Box2i partWindow = part.header().dataWindow();
      part.readPixels(partWindow.min.y, partWindow.max.y);
    }
    // Its pixels are all there: revision 0 would tell viewers that nothing was drawn yet.
    pixels.revision = 1;
  });
  return image;
}

// The headers first, then a plan of what is read checked against the limits, then the pixels.
ImagePtr readSized(SizedStream& stream, const std::string& path, const std::string& channelSelector,
                   std::uint32_t id, const std::string& name, const ExrReadLimits& limits,
                   std::string& reason) {
  try {
    std::vector<Imf::Header> headers;
    bool multiPart = false;
    if (!readHeaders(stream, path, limits, headers, multiPart, reason)) return nullptr;
    FilePlan plan;
    if (!planRead(headers, multiPart, stream, path, channelSelector, limits, plan, reason)) return nullptr;
    return readPlanned(stream, headers.front(), plan, id, name);
  } catch (const std::exception& e) {
    reason = "cannot read \"" + path + "\": " + e.what();
    return nullptr;
  }
}

}  // namespace

ImagePtr readExr(int fd, const std::string& path, const std::string& channelSelector, std::uint32_t id,
                 const std::string& name, const ExrReadLimits& limits, std::string& reason) {
  DescriptorStream stream(fd, path);
  return readSized(stream, path, channelSelector, id, name, limits, reason);
}

ImagePtr readExrBytes(std::string_view bytes, const std::string& label, const std::string& channelSelector,
                      std::uint32_t id, const std::string& name, const ExrReadLimits& limits,
                      std::string& reason) {
  MemoryStream stream(bytes, label);
  return readSized(stream, label, channelSelector, id, name, limits, reason);
}

}  // namespace wzdisplay
