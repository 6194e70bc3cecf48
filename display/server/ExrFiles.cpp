/*
 * Turns images into OpenEXR bytes in memory, and OpenEXR files into new images. Export works out a
 * block height and an upper bound on the output, then copies one block of rows at a time out of
 * the image under its mutex and compresses the copy afterwards. Import reads the header through an
 * already open descriptor, holds its declared sizes against the caller's limits, then rewinds the
 * same stream and lets OpenEXR decode straight into the image's planes. Two small stream adapters
 * connect OpenEXR to the string and to the descriptor.
 */
#include "ExrFiles.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfVersion.h>
#include <OpenEXR/ImfXdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace wzdisplay {

namespace {

// OpenEXR's output into a string that never grows past its room: the room is
// what the export was admitted with.
class BoundedStringStream : public Imf::OStream {
 public:
  // The whole room is reserved at once, so the resizes in write never reallocate, and a
  // reservation that cannot be had throws before any encoding starts.
  BoundedStringStream(std::string& out, std::uint64_t room)
      : Imf::OStream("export"), m_out(out), m_room(room) {
    m_out.clear();
    m_out.reserve(static_cast<std::size_t>(room));
  }

  // Overwrites at the current position and lengthens the string only when the write passes its
  // end. Both cases occur: blocks are appended, and OpenEXR seeks back to fill in the offset table
  // once it knows where they landed.
  void write(const char c[], int n) override {
    const auto count = static_cast<std::size_t>(n);
    // Checked before anything changes, so a refused write leaves the text and position as they
    // were. With a room of 100 and the position at 90, 10 bytes fit and 11 throw.
    if (m_position + count > m_room) throw std::length_error("the file outgrew the room reserved for it");
    if (m_position + count > m_out.size()) m_out.resize(m_position + count);
    std::memcpy(m_out.data() + m_position, c, count);
    m_position += count;
  }
  std::uint64_t tellp() override { return m_position; }
  void seekp(std::uint64_t position) override {
    // The end itself is allowed, since that is where appending resumes; anything further would
    // leave a gap.
    if (position > m_out.size()) throw std::length_error("seek past the end of the file");
    m_position = static_cast<std::size_t>(position);
  }

 private:
  std::string& m_out;
  const std::uint64_t m_room;
  std::size_t m_position = 0;
};

// One row across every channel: 1920 pixels with 4 channels take 30720 bytes. Widened before
// multiplying, so the product is not computed in 32 bits.
std::uint64_t rowBytes(const Image& image) {
  return static_cast<std::uint64_t>(image.width) * image.channels.size() * sizeof(float);
}

}  // namespace

// For 1920x1080 with 4 channels, 4194304 / 30720 gives 136 rows, rounded down to 8 blocks of 16,
// so 128. An image of only 100 rows gets 100.
std::size_t exrBlockRows(const Image& image) {
  // Whole blocks of the compressor (16 lines for ZIP), up to about 4 MiB.
  constexpr std::uint64_t target = 4u << 20;
  // The inner max avoids dividing by zero for an image without channels; the outer one covers rows
  // that are larger than the target.
  const std::uint64_t rows = std::max<std::uint64_t>(1, target / std::max<std::uint64_t>(1, rowBytes(image)));
  const std::uint64_t blocks = std::max<std::uint64_t>(1, rows / 16);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(blocks * 16, static_cast<std::uint64_t>(image.height)));
}

// Counts the file and also the float buffer that encodeExr copies blocks into. encodeExr subtracts
// the buffer again to get the room of its stream, so the two have to change together.
std::uint64_t exrExportBytes(const Image& image) {
  // A block that does not shrink is stored as it is, so the file is at most
  // the raw floats, a header, an offset and a line number and size a block.
  std::uint64_t header = 4096;
  for (const auto& channel : image.channels) header += channel.size() + 1 + 16;
  // Rounded up, because a last partial block has its own offset and sizes: 1080 rows make 68
  // blocks, adding 1088 bytes.
  const std::uint64_t blocks = (static_cast<std::uint64_t>(image.height) + 15) / 16;
  const std::uint64_t file = header + blocks * 16 + image.bytes();
  return file + exrBlockRows(image) * rowBytes(image);
}

// Holds the image only while reading its sizes and while copying each block, so dropping it midway
// ends the export with false and a reason. Failures in OpenEXR, the stream or an allocation leave
// as exceptions instead. Unless true is returned, out may hold part of a file.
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
  // Counts floats, not rows: 128 rows of 1920 make 245760 for each channel, and channel c starts
  // at c times that.
  const std::size_t planeRows = blockRows * w;
  std::vector<float> block(planeRows * channels.size());
  BoundedStringStream stream(out, room);
  {
    // The enclosing scope matters: OpenEXR completes the offset table when the file object is
    // destroyed, which must happen while the stream exists and before success is reported.
    Imf::OutputFile file(stream, header, 0);  // on this worker only
    for (std::int32_t y0 = 0; y0 < height; y0 += static_cast<std::int32_t>(blockRows)) {
      if (cancel.load()) {
        reason = "the server is stopping";
        return false;
      }
      // The last block may be short: 1080 rows in steps of 128 end with one of 56.
      const std::size_t rows = std::min<std::size_t>(blockRows, static_cast<std::size_t>(height - y0));
      {
        image = weakImage.lock();
        if (!image) {
          reason = "the image was dropped during the export";
          return false;
        }
        // Only the copy holds the lock; the compression runs without it.
        std::lock_guard<std::mutex> lock(image->mutex);
        for (std::size_t c = 0; c < channels.size(); ++c) {
          std::memcpy(block.data() + c * planeRows,
                      image->planes[c].data() + static_cast<std::size_t>(y0) * w, rows * w * sizeof(float));
        }
      }
      // Released only after the lock guard is gone, because the mutex lives inside the image and
      // this may be its last owner.
      image.reset();
      Imf::FrameBuffer frameBuffer;
      for (std::size_t c = 0; c < channels.size(); ++c) {
        // The slice is addressed by image row, so its base sits y0 rows before the block.
        const auto base = reinterpret_cast<std::uintptr_t>(block.data() + c * planeRows) -
                          static_cast<std::uintptr_t>(y0) * w * sizeof(float);
        frameBuffer.insert(channels[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(base), sizeof(float),
                                                   sizeof(float) * w));
      }
      // Set again for each block because the base moves with y0. writePixels continues at the
      // file's next scan line, so the blocks must be handed over in ascending order.
      file.setFrameBuffer(frameBuffer);
      file.writePixels(static_cast<int>(rows));
    }
  }
  return true;
}

namespace {

// The dot must follow the selector directly, so "diffuse" does not pick "diffuse2.R". The length
// test comes first and keeps the index in range.
bool selected(const std::string& channel, const std::string& selector) {
  if (selector.empty() || channel == selector) return true;
  return channel.size() > selector.size() && channel.compare(0, selector.size(), selector) == 0 &&
         channel[selector.size()] == '.';
}

// OpenEXR reads through the descriptor the file was opened with, never by its name again.
class DescriptorStream : public Imf::IStream {
 public:
  DescriptorStream(int fd, const std::string& name) : Imf::IStream(name.c_str()), m_fd(fd) {}

  // Loops because pread may return fewer bytes than asked or be interrupted. The position advances
  // only once all n bytes have arrived; the result tells whether more of the file remains.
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
    struct stat status {};
    // If the size cannot be had, more is assumed, and a later read finds the end by itself.
    return ::fstat(m_fd, &status) != 0 || m_position < static_cast<std::uint64_t>(status.st_size);
  }
  std::uint64_t tellg() override { return m_position; }
  // Accepts any position; one beyond the end shows up as an error at the next read.
  void seekg(std::uint64_t position) override { m_position = position; }

 private:
  int m_fd;
  std::uint64_t m_position = 0;
};

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

// Leaves fd open for the caller. Exceptions derived from std::exception, std::bad_alloc among
// them, turn into null with a reason.
ImagePtr readExr(int fd, const std::string& path, const std::string& channelSelector, std::uint32_t id,
                 const std::string& name, const ExrReadLimits& limits, std::string& reason) {
  try {
    DescriptorStream stream(fd, path);
    // The header alone first: every size it declares is checked before OpenEXR
    // or this code spends memory on it.
    int magic = 0;
    int version = 0;
    // These two fields are read by hand because Header::readFrom expects the stream to stand just
    // after them.
    Imf::Xdr::read<Imf::StreamIO>(stream, magic);
    Imf::Xdr::read<Imf::StreamIO>(stream, version);
    if (magic != Imf::MAGIC || Imf::getVersion(version) != Imf::EXR_VERSION) {
      reason = "\"" + path + "\" is not an OpenEXR file";
      return nullptr;
    }
    if (version & Imf::NON_IMAGE_FLAG) {
      reason = "\"" + path + "\" holds deep data, which is not read";
      return nullptr;
    }
    Imf::Header header;
    header.readFrom(stream, version);
    if (version & Imf::MULTI_PART_FILE_FLAG) {
      Imf::Header next;
      next.readFrom(stream, version);
      // A multi-part file ends its headers with an empty one, so a second header that reads
      // nothing means there is just one part, and the read goes on.
      if (!next.readsNothing()) {
        reason = "\"" + path + "\" has more than one part, and only single-part files are read";
        return nullptr;
      }
    }
    const Imath::Box2i window = header.dataWindow();
    // Both corners belong to the window: x from -10 to 9 is 20 pixels. Widened first, since the
    // distance between two ints can exceed an int.
    const std::int64_t width = static_cast<std::int64_t>(window.max.x) - window.min.x + 1;
    const std::int64_t height = static_cast<std::int64_t>(window.max.y) - window.min.y + 1;
    // The order counts: once both sides are known to lie between 1 and INT32_MAX, the casts keep
    // their values and the product fits in 64 bits.
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > limits.maxPixels) {
      reason = "\"" + path + "\" has a data window of " + sizeText(width, height) + ", outside the limits";
      return nullptr;
    }
    std::vector<std::string> channels;
    std::size_t fileChannels = 0;
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
      ++fileChannels;
      if (selected(it.name(), channelSelector)) channels.emplace_back(it.name());
    }
    if (channels.empty()) {
      reason = "\"" + path + "\" has no channel matching \"" + channelSelector + "\"";
      return nullptr;
    }
    // All of the file's channels count: OpenEXR decodes every one of them.
    if (fileChannels > limits.maxChannels) {
      reason = "\"" + path + "\" has " + std::to_string(fileChannels) + " channels, more than the limit";
      return nullptr;
    }
    const std::uint64_t bytes = imageBytes(width, height, channels.size());
    if (bytes > limits.maxBytes) {
      reason = "\"" + path + "\" of " + sizeText(width, height) + " with " + std::to_string(channels.size()) +
               " channels needs " + std::to_string(bytes) + " bytes, more than the catalogue's limit of " +
               std::to_string(limits.maxBytes) + " bytes";
      return nullptr;
    }

    // InputFile parses the file from its first byte, so the stream has to be rewound after the
    // header check.
    stream.seekg(0);
    Imf::InputFile file(stream);
    auto image = std::make_shared<Image>(id, name, static_cast<std::int32_t>(width),
                                         static_cast<std::int32_t>(height), channels, millisecondsNow());
    Imf::FrameBuffer frameBuffer;
    for (std::size_t c = 0; c < channels.size(); ++c) {
      // The data window's corner lands on element 0, wherever the window lies;
      // Slice::Make places the base without forming an out-of-range pointer here.
      frameBuffer.insert(channels[c],
                         Imf::Slice::Make(Imf::FLOAT, image->planes[c].data(), window, sizeof(float),
                                          sizeof(float) * static_cast<std::size_t>(width)));
    }
    file.setFrameBuffer(frameBuffer);
    // Scan lines are named in data window coordinates, with the last one included.
    file.readPixels(window.min.y, window.max.y);
    return image;
  } catch (const std::exception& e) {
    reason = "cannot read \"" + path + "\": " + e.what();
    return nullptr;
  }
}

}  // namespace wzdisplay
