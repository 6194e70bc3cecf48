#include "ExrFiles.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStdIO.h>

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

}  // namespace

ImagePtr readExr(const std::string& path, const std::string& channelSelector, std::uint32_t id,
                 const std::string& name, std::uint64_t maxPixels, std::uint32_t maxChannels,
                 std::string& reason) {
  try {
    Imf::InputFile file(path.c_str());
    const Imath::Box2i window = file.header().dataWindow();
    const long long width = static_cast<long long>(window.max.x) - window.min.x + 1;
    const long long height = static_cast<long long>(window.max.y) - window.min.y + 1;
    if (width < 1 || height < 1 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > maxPixels) {
      reason = "\"" + path + "\" has a data window of " + std::to_string(width) + "x" +
               std::to_string(height) + ", outside the limits";
      return nullptr;
    }
    std::vector<std::string> channels;
    for (auto it = file.header().channels().begin(); it != file.header().channels().end(); ++it) {
      if (selected(it.name(), channelSelector)) channels.emplace_back(it.name());
    }
    if (channels.empty()) {
      reason = "\"" + path + "\" has no channel matching \"" + channelSelector + "\"";
      return nullptr;
    }
    if (channels.size() > maxChannels) {
      reason = "\"" + path + "\" has " + std::to_string(channels.size()) + " channels, more than the limit";
      return nullptr;
    }
    auto image = std::make_shared<Image>(id, name, static_cast<std::int32_t>(width),
                                         static_cast<std::int32_t>(height), channels, millisecondsNow());
    Imf::FrameBuffer frameBuffer;
    for (std::size_t c = 0; c < channels.size(); ++c) {
      // The slice's base is placed so that the data window's corner lands on element 0.
      char* base =
          reinterpret_cast<char*>(image->planes[c].data()) -
          (static_cast<std::ptrdiff_t>(window.min.x) + static_cast<std::ptrdiff_t>(window.min.y) * width) *
              static_cast<std::ptrdiff_t>(sizeof(float));
      frameBuffer.insert(channels[c], Imf::Slice(Imf::FLOAT, base, sizeof(float),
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
