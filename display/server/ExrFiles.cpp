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

#include <exception>

namespace wzdisplay {

std::string encodeExr(const Image& image) {
  Imf::Header header(image.width, image.height);
  header.compression() = Imf::ZIP_COMPRESSION;
  for (const auto& channel : image.channels) header.channels().insert(channel, Imf::Channel(Imf::FLOAT));
  Imf::StdOSStream stream;
  {
    std::lock_guard<std::mutex> lock(image.mutex);
    Imf::FrameBuffer frameBuffer;
    for (std::size_t c = 0; c < image.channels.size(); ++c) {
      frameBuffer.insert(
          image.channels[c],
          Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(const_cast<float*>(image.planes[c].data())),
                     sizeof(float), sizeof(float) * static_cast<std::size_t>(image.width)));
    }
    Imf::OutputFile file(stream, header);
    file.setFrameBuffer(frameBuffer);
    file.writePixels(image.height);
  }
  return stream.str();
}

namespace {

bool selected(const std::string& channel, const std::string& selector) {
  if (selector.empty() || channel == selector) return true;
  return channel.size() > selector.size() && channel.compare(0, selector.size(), selector) == 0 &&
         channel[selector.size()] == '.';
}

// OpenEXR reads through the descriptor the file was opened with, never by its name again.
class DescriptorStream : public Imf::IStream {
 public:
  DescriptorStream(int fd, const std::string& name) : Imf::IStream(name.c_str()), m_fd(fd) {}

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
    return ::fstat(m_fd, &status) != 0 || m_position < static_cast<std::uint64_t>(status.st_size);
  }
  std::uint64_t tellg() override { return m_position; }
  void seekg(std::uint64_t position) override { m_position = position; }

 private:
  int m_fd;
  std::uint64_t m_position = 0;
};

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

ImagePtr readExr(int fd, const std::string& path, const std::string& channelSelector, std::uint32_t id,
                 const std::string& name, const ExrReadLimits& limits, std::string& reason) {
  try {
    DescriptorStream stream(fd, path);
    // The header alone first: every size it declares is checked before OpenEXR
    // or this code spends memory on it.
    int magic = 0;
    int version = 0;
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
      if (!next.readsNothing()) {
        reason = "\"" + path + "\" has more than one part, and only single-part files are read";
        return nullptr;
      }
    }
    const Imath::Box2i window = header.dataWindow();
    const std::int64_t width = static_cast<std::int64_t>(window.max.x) - window.min.x + 1;
    const std::int64_t height = static_cast<std::int64_t>(window.max.y) - window.min.y + 1;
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
    file.readPixels(window.min.y, window.max.y);
    return image;
  } catch (const std::exception& e) {
    reason = "cannot read \"" + path + "\": " + e.what();
    return nullptr;
  }
}

}  // namespace wzdisplay
