// The "exr" receiver: gathers one image in memory and writes it as an OpenEXR
// file when the image is complete. The file appears under its final name only
// once it is whole: it is written to a temporary file in the same folder and
// renamed over the final name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>

#include <Imath/half.h>

#include <atomic>
#include <boost/format.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "ReceiverSupport.h"
#include "WZCoreImage/DisplayDriverRegistry.h"

namespace WZCoreImage {
namespace {

constexpr const char* kType = "exr";

using boost::format;
using boost::str;

const std::vector<std::pair<std::string, Imf::Compression>>& compressions() {
  static const std::vector<std::pair<std::string, Imf::Compression>> table = {
      {"none", Imf::NO_COMPRESSION},   {"rle", Imf::RLE_COMPRESSION},   {"zip", Imf::ZIP_COMPRESSION},
      {"zips", Imf::ZIPS_COMPRESSION}, {"piz", Imf::PIZ_COMPRESSION},   {"pxr24", Imf::PXR24_COMPRESSION},
      {"b44", Imf::B44_COMPRESSION},   {"dwaa", Imf::DWAA_COMPRESSION},
  };
  return table;
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i ? ", \"" : "\"") + names[i] + "\"";
  }
  return text;
}

Imf::Compression compressionFor(const std::string& name) {
  std::vector<std::string> known;
  for (const auto& entry : compressions()) {
    if (entry.first == name) {
      return entry.second;
    }
    known.push_back(entry.first);
  }
  throw WZCore::Exception(
      str(format("The \"exr\" receiver does not know the compression \"%s\"; use one of %s.") % name %
          quotedList(known)));
}

Imf::PixelType pixelTypeFor(const std::string& name) {
  if (name == "float") {
    return Imf::FLOAT;
  }
  if (name == "half") {
    return Imf::HALF;
  }
  throw WZCore::Exception(str(
      format("The \"exr\" receiver does not know the pixel type \"%s\"; use \"float\" or \"half\".") % name));
}

std::string errnoText(int error) { return std::strerror(error); }

// Makes a new, empty file next to the final one, under a name no other
// receiver uses. Creating it is also how an unwritable folder is caught
// before any rendering is spent on the image.
std::string createTemporaryFile(const std::string& fileName) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path finalPath(fileName);
  const std::filesystem::path folder = finalPath.parent_path();
  const std::string folderText = folder.empty() ? std::string(".") : folder.string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string leaf = str(format(".%s.%d-%d.tmp") % finalPath.filename().string() % getpid() %
                                 serial.fetch_add(1, std::memory_order_relaxed));
    const std::string path = (folder / leaf).string();
    // 0666 and the process's umask, as for any file a program writes: the
    // rename keeps these permissions on the final file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    const int error = errno;
    if (error == EEXIST) {
      continue;
    }
    struct stat info;
    const bool folderExists = ::stat(folderText.c_str(), &info) == 0;
    if (!folderExists) {
      throw WZCore::Exception(
          str(format("Cannot write \"%s\": the folder \"%s\" does not exist.") % fileName % folderText));
    }
    if (!S_ISDIR(info.st_mode)) {
      throw WZCore::Exception(
          str(format("Cannot write \"%s\": \"%s\" is not a folder.") % fileName % folderText));
    }
    if (error == EACCES || error == EPERM || error == EROFS) {
      throw WZCore::Exception(str(format("Cannot write \"%s\": the folder \"%s\" is not writable (%s).") %
                                  fileName % folderText % errnoText(error)));
    }
    throw WZCore::Exception(
        str(format("Cannot write \"%s\": cannot create a file in the folder \"%s\" (%s).") % fileName %
            folderText % errnoText(error)));
  }
  throw WZCore::Exception(str(format("Cannot write \"%s\": no free temporary name in its folder \"%s\".") %
                              fileName % folderText));
}

class ExrDisplayDriver : public DisplayDriver {
 public:
  ExrDisplayDriver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                   const std::vector<std::string>& channelNames,
                   const WZCore::ConstCompoundDataPtr& parameters)
      : DisplayDriver(displayWindow, dataWindow, channelNames) {
    const WZCore::CompoundData* p = parameters.get();
    m_fileName = ReceiverSupport::stringParameter(p, "fileName", kType).value_or(std::string());
    if (m_fileName.empty()) {
      throw WZCore::Exception(
          "The \"exr\" receiver needs the parameter \"fileName\": the path of the OpenEXR file to write.");
    }
    m_compression = compressionFor(ReceiverSupport::stringParameter(p, "compression", kType).value_or("zip"));
    m_pixelType = pixelTypeFor(ReceiverSupport::stringParameter(p, "pixelType", kType).value_or("float"));
    const double aspect = ReceiverSupport::numberParameter(p, "pixelAspect", kType).value_or(1.0);
    if (!(aspect > 0.0) || !std::isfinite(float(aspect))) {
      throw WZCore::Exception(
          str(format("The \"exr\" receiver's \"pixelAspect\" must be a positive number, not %g.") % aspect));
    }
    m_pixelAspect = float(aspect);

    checkChannels();
    if (displayWindow.isEmpty()) {
      throw WZCore::Exception(str(format("Cannot write \"%s\": the display window %s is empty.") %
                                  m_fileName % ReceiverSupport::boxText(displayWindow)));
    }
    const std::size_t floats = ReceiverSupport::imageFloatCount(dataWindow, channelNames.size(), kType);
    makeHeader();

    struct stat info;
    if (std::filesystem::path(m_fileName).filename().empty() ||
        (::stat(m_fileName.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
      throw WZCore::Exception(
          str(format("Cannot write \"%s\": it names a folder; \"fileName\" must name a file.") % m_fileName));
    }

    m_temporaryName = createTemporaryFile(m_fileName);
    try {
      m_pixels =
          ReceiverSupport::ZeroedBuffer(floats * (m_pixelType == Imf::HALF ? sizeof(half) : sizeof(float)));
    } catch (const std::bad_alloc&) {
      ::unlink(m_temporaryName.c_str());
      throw WZCore::Exception(str(
          format("Cannot write \"%s\": not enough memory for an image of %d values.") % m_fileName % floats));
    }
  }

  ~ExrDisplayDriver() override {
    // Unfinished: the final name is left as it was.
    if (!m_temporaryName.empty()) {
      ::unlink(m_temporaryName.c_str());
    }
  }

  std::string typeName() const override { return kType; }

  void writeRegion(const Imath::Box2i& box, const float* data, std::size_t count) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
      throw WZCore::Exception(str(
          format("The \"exr\" receiver for \"%s\" has already written its file and takes no more pixels.") %
          m_fileName));
    }
    if (!ReceiverSupport::checkRegion(dataWindow(), channelNames().size(), box, data, count, kType)) {
      return;
    }
    if (m_pixelType == Imf::HALF) {
      copyHalfRegion(box, data);
    } else {
      ReceiverSupport::copyRegion(m_pixels.as<float>(), dataWindow(), channelNames().size(), box, data);
    }
  }

  void closeImage() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
      throw WZCore::Exception(
          str(format("The \"exr\" receiver for \"%s\" has already written its file.") % m_fileName));
    }
    writeFile();
    if (std::rename(m_temporaryName.c_str(), m_fileName.c_str()) != 0) {
      const int error = errno;
      throw WZCore::Exception(
          str(format("Cannot write \"%s\": renaming the finished file \"%s\" onto it failed (%s).") %
              m_fileName % m_temporaryName % errnoText(error)));
    }
    m_temporaryName.clear();
    m_closed = true;
    m_pixels = ReceiverSupport::ZeroedBuffer();
  }

  bool acceptsRedraws() const override { return false; }

 private:
  void checkChannels() const {
    std::set<std::string> seen;
    for (const std::string& name : channelNames()) {
      if (name.empty()) {
        throw WZCore::Exception(
            str(format("Cannot write \"%s\": a channel has an empty name, which OpenEXR cannot store.") %
                m_fileName));
      }
      if (!seen.insert(name).second) {
        throw WZCore::Exception(str(
            format("Cannot write \"%s\": the channel \"%s\" appears twice, and an OpenEXR file cannot hold "
                   "two channels of one name. Give the outputs distinct names, for instance by removing "
                   "\"layerName\" from the outputs that share one.") %
            m_fileName % name));
      }
    }
    if (seen.empty()) {
      throw WZCore::Exception(str(format("Cannot write \"%s\": the image has no channels.") % m_fileName));
    }
  }

  // Made up front, so that whatever OpenEXR would refuse to store is
  // reported before rendering starts rather than when the file is written.
  void makeHeader() {
    m_header = Imf::Header(displayWindow(), dataWindow(), m_pixelAspect, Imath::V2f(0.0f, 0.0f), 1.0f,
                           Imf::INCREASING_Y, m_compression);
    for (const std::string& name : channelNames()) {
      m_header.channels().insert(name, Imf::Channel(m_pixelType));
    }
    try {
      m_header.sanityCheck();
    } catch (const std::exception& e) {
      throw WZCore::Exception(
          str(format("Cannot write \"%s\": OpenEXR cannot store this image: %s") % m_fileName % e.what()));
    }
  }

  void copyHalfRegion(const Imath::Box2i& box, const float* data) {
    const Imath::Box2i& window = dataWindow();
    const std::size_t channels = channelNames().size();
    const std::size_t imageRow = std::size_t(int64_t(window.max.x) - window.min.x + 1) * channels;
    const std::size_t boxRow = std::size_t(int64_t(box.max.x) - box.min.x + 1) * channels;
    half* target = m_pixels.as<half>() + std::size_t(box.min.y - window.min.y) * imageRow +
                   std::size_t(box.min.x - window.min.x) * channels;
    for (int64_t y = box.min.y; y <= box.max.y; ++y) {
      for (std::size_t i = 0; i < boxRow; ++i) {
        target[i] = half(data[i]);
      }
      target += imageRow;
      data += boxRow;
    }
  }

  // Writes the whole image to the temporary file, straight from the one
  // pixel buffer.
  void writeFile() {
    try {
      const Imath::Box2i& window = dataWindow();
      const std::size_t channels = channelNames().size();
      const bool isHalf = m_pixelType == Imf::HALF;
      const std::size_t xStride = channels * (isHalf ? sizeof(half) : sizeof(float));
      const char* base = m_pixels.as<const char>();
      const std::size_t yStride = std::size_t(int64_t(window.max.x) - window.min.x + 1) * xStride;
      Imf::FrameBuffer frameBuffer;
      for (std::size_t c = 0; c < channels; ++c) {
        frameBuffer.insert(channelNames()[c], Imf::Slice::Make(m_pixelType, base + c * (xStride / channels),
                                                               window, xStride, yStride));
      }
      Imf::OutputFile file(m_temporaryName.c_str(), m_header);
      file.setFrameBuffer(frameBuffer);
      file.writePixels(int(int64_t(window.max.y) - window.min.y + 1));
    } catch (const std::exception& e) {
      // Truncated so no reader mistakes a partial file for an image; the name
      // stays reserved for a second attempt and is removed with the receiver.
      if (::truncate(m_temporaryName.c_str(), 0) != 0) {
        // Nothing more to do: the destructor removes it either way.
      }
      throw WZCore::Exception(str(format("Cannot write \"%s\": %s") % m_fileName % e.what()));
    }
  }

  std::string m_fileName;
  std::string m_temporaryName;
  Imf::Compression m_compression = Imf::ZIP_COMPRESSION;
  Imf::PixelType m_pixelType = Imf::FLOAT;
  Imf::Header m_header;
  float m_pixelAspect = 1.0f;

  std::mutex m_mutex;
  // The data window, row by row, channels interleaved, kept in the file's
  // pixel type: OpenEXR writes only from a frame buffer of the file's own
  // type, so a half image is kept as half from the start rather than
  // converted into a second buffer at the end.
  ReceiverSupport::ZeroedBuffer m_pixels;
  bool m_closed = false;
};

using Type = ReceiverParameter::Type;
DisplayDriverTypeDescription<ExrDisplayDriver> g_description(
    kType, {{{"fileName", Type::Text, "", "the file to write; should end in \".exr\"", true},
             {"compression", Type::Text, "zip",
              "one of \"none\", \"rle\", \"zips\", \"zip\", \"piz\", \"pxr24\", \"b44\", \"b44a\", \"dwaa\", "
              "\"dwab\""},
             {"pixelType", Type::Text, "float", "\"float\" (32 bits) or \"half\" (16 bits)"},
             {"threads", Type::Int, "0",
              "how many of OpenEXR's threads compress the file; 0 is every core "
              "(`std::thread::hardware_concurrency()`)"},
             {"pixelAspect", Type::Float, "1", "the file's pixel aspect ratio; must be positive"}}});

}  // namespace
}  // namespace WZCoreImage
