// The "exr" receiver: gathers one image in memory and writes it as an OpenEXR
// file when the image is closed with every pixel arrived. The file appears
// under its final name only once it is whole: it is written to a temporary
// file beside it and renamed over it (see FileReplacement).

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>

#include <Imath/half.h>

#include <algorithm>
#include <boost/format.hpp>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "DescriptorOStream.h"
#include "ExrHeaderSettings.h"
#include "FileReplacement.h"
#include "HalfConversion.h"
#include "PixelCoverage.h"
#include "ReceiverSupport.h"
#include "WZCore/ZeroedBuffer.h"
#include "WZCoreImage/DisplayDriverRegistry.h"

namespace WZCoreImage {
namespace {

// One name for the registration, typeName() and the source of every message, so these cannot drift
// apart.
constexpr const char* kType = "exr";

using boost::format;
using boost::str;

const std::vector<std::pair<std::string, Imf::Compression>>& compressions() {
  static const std::vector<std::pair<std::string, Imf::Compression>> table = {
      {"none", Imf::NO_COMPRESSION},   {"rle", Imf::RLE_COMPRESSION},   {"zips", Imf::ZIPS_COMPRESSION},
      {"zip", Imf::ZIP_COMPRESSION},   {"piz", Imf::PIZ_COMPRESSION},   {"pxr24", Imf::PXR24_COMPRESSION},
      {"b44", Imf::B44_COMPRESSION},   {"b44a", Imf::B44A_COMPRESSION}, {"dwaa", Imf::DWAA_COMPRESSION},
      {"dwab", Imf::DWAB_COMPRESSION},
  };
  return table;
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += boost::str(boost::format(i ? ", \"%s\"" : "\"%s\"") % names[i]);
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
  throw SettingError(str(format("The \"exr\" receiver does not know the compression \"%s\"; use one of %s.") %
                         name % quotedList(known)));
}

// OpenEXR compresses on its one process-wide pool, however many threads a
// file asks for; the pool only ever grows here, so receivers writing at the
// same time with different counts never take threads from each other.
void ensureThreadPool(int threads) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  // The test and the change happen under one lock. Otherwise receivers asking for 8 and 16 threads
  // could both see 4, and the 8, set last, would shrink the pool.
  if (Imf::globalThreadCount() < threads) {
    Imf::setGlobalThreadCount(threads);
  }
}

// As many as wzrender renders with at most: a pool of threads is made for
// the largest count any receiver asks for, and kept.
constexpr int kMaxThreads = 1024;

int threadsFor(const WZCore::CompoundData* parameters) {
  const int threads = ReceiverSupport::intParameter(parameters, "threads", kType).value_or(0);
  if (threads < 0 || threads > kMaxThreads) {
    throw SettingError(
        str(format("The \"exr\" receiver's \"threads\" must be from 0 (every core) to %d, not %d.") %
            kMaxThreads % threads));
  }
  return threads ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
}

bool hasExrExtension(const std::string& fileName) {
  std::string extension = std::filesystem::path(fileName).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return extension == ".exr";
}

// The receiver's settings, read and checked; SettingError for a refused one.
struct ExrSettings {
  std::string fileName;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  Imf::PixelType pixelType = Imf::FLOAT;
  std::string layerPixelTypes;  // made into each channel's type once the channels are known
  std::vector<ExrHeaderSettings::Attribute> attributes;
  std::optional<Imf::Chromaticities> chromaticities;
  float pixelAspect = 1.0f;
  int threads = 1;
};

ExrSettings readSettings(const WZCore::CompoundData* p) {
  ExrSettings settings;
  settings.fileName = ReceiverSupport::stringParameter(p, "fileName", kType).value_or(std::string());
  if (settings.fileName.empty()) {
    throw SettingError(
        "The \"exr\" receiver needs the parameter \"fileName\": the path of the OpenEXR file to write.");
  }
  settings.compression =
      compressionFor(ReceiverSupport::stringParameter(p, "compression", kType).value_or("zip"));
  settings.pixelType = ExrHeaderSettings::pixelTypeFor(
      ReceiverSupport::stringParameter(p, "pixelType", kType).value_or("float"), "pixelType");
  settings.layerPixelTypes = ReceiverSupport::stringParameter(p, "layerPixelTypes", kType).value_or("");
  // Its entries are checked here already, whatever channels come.
  ExrHeaderSettings::channelTypes({}, settings.pixelType, settings.layerPixelTypes);
  settings.attributes = ExrHeaderSettings::parseAttributes(
      ReceiverSupport::stringParameter(p, "attributes", kType).value_or(""));
  settings.chromaticities = ExrHeaderSettings::chromaticitiesFor(
      ReceiverSupport::stringParameter(p, "chromaticities", kType).value_or(""));
  const double aspect = ReceiverSupport::numberParameter(p, "pixelAspect", kType).value_or(1.0);
  if (!(aspect > 0.0) || !std::isfinite(float(aspect))) {
    throw SettingError(
        str(format("The \"exr\" receiver's \"pixelAspect\" must be a positive number, not %g.") % aspect));
  }
  settings.pixelAspect = float(aspect);
  settings.threads = threadsFor(p);
  return settings;
}

class ExrDisplayDriver : public DisplayDriver {
 public:
  ExrDisplayDriver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                   const std::vector<std::string>& channelNames,
                   const WZCore::ConstCompoundDataPtr& parameters)
      : DisplayDriver(displayWindow, dataWindow, channelNames) {
    const ExrSettings settings = readSettings(parameters.get());
    m_fileName = settings.fileName;
    m_compression = settings.compression;
    ExrHeaderSettings::ChannelTypes types =
        ExrHeaderSettings::channelTypes(channelNames, settings.pixelType, settings.layerPixelTypes);
    m_channelTypes = std::move(types.types);
    const std::vector<ExrHeaderSettings::Attribute>& attributes = settings.attributes;
    const std::optional<Imf::Chromaticities>& chromaticities = settings.chromaticities;
    m_pixelAspect = settings.pixelAspect;
    m_threads = settings.threads;

    checkChannels();
    if (displayWindow.isEmpty()) {
      throw WZCore::Exception(str(format("Cannot write \"%s\": the display window %s is empty.") %
                                  m_fileName % ReceiverSupport::boxText(displayWindow)));
    }
    const std::size_t floats = ReceiverSupport::imageFloatCount(dataWindow, channelNames.size(), kType);
    makeHeader(attributes, chromaticities);
    placeChannels();

    try {
      m_coverage = PixelCoverage(dataWindow);
      m_outOfRange.assign(channelNames.size(), 0);
    } catch (const std::bad_alloc&) {
      throw WZCore::Exception(
          str(format("Cannot write \"%s\": not enough memory for an image of %d pixels.") % m_fileName %
              (floats / channelNames.size())));
    }
    m_file = std::make_unique<FileReplacement>(m_fileName);
    try {
      // Never read before it is written: a file is only made once every
      // pixel has arrived.
      const std::size_t pixels = floats / channelNames.size();
      m_floatPixels = WZCore::ZeroedBuffer(pixels * m_floatChannels * sizeof(float));
      m_halfPixels = WZCore::ZeroedBuffer(pixels * m_halfChannels * sizeof(half));
    } catch (const std::bad_alloc&) {
      throw WZCore::Exception(str(
          format("Cannot write \"%s\": not enough memory for an image of %d values.") % m_fileName % floats));
    }
    if (!hasExrExtension(m_fileName)) {
      WZCore::msg(
          WZCore::MessageHandler::Warning, kType,
          str(format("\"%s\" does not end in \".exr\"; it is written as an OpenEXR file all the same.") %
              m_fileName));
    }
    for (const std::string& name : types.unmatched) {
      WZCore::msg(
          WZCore::MessageHandler::Warning, kType,
          str(format("\"%s\": \"layerPixelTypes\" names \"%s\", which is neither a layer nor a channel "
                     "of this image; its pixel type is used for nothing.") %
              m_fileName % name));
    }
  }

  std::string typeName() const override { return kType; }

  void writeRegion(const Imath::Box2i& box, const float* data, std::size_t count) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Open) {
      throw WZCore::Exception(str(format("The \"exr\" receiver for \"%s\" %s and takes no more pixels.") %
                                  m_fileName % closedText()));
    }
    if (!ReceiverSupport::checkRegion(dataWindow(), channelNames().size(), box, data, count, kType)) {
      return;
    }
    if (m_halfChannels == 0) {
      ReceiverSupport::copyRegion(m_floatPixels.as<float>(), dataWindow(), channelNames().size(), box, data);
    } else if (m_floatChannels == 0) {
      copyHalfRegion(box, data);
    } else {
      copyMixedRegion(box, data);
    }
    m_coverage.add(box);
  }

  // An incomplete image is not an error to the caller: it ends with a warning and a normal return.
  // A second close, or a failure to write, throws.
  void closeImage() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Open) {
      throw WZCore::Exception(str(format("The \"exr\" receiver for \"%s\" %s.") % m_fileName % closedText()));
    }
    if (!m_coverage.complete()) {
      // An interrupted render: what arrived is no image, and an earlier file
      // under the name is worth more than a partly black one.
      end(State::Abandoned);
      // end() has released the pixels and the temporary file but leaves the coverage alone, so its
      // counts still serve the message.
      WZCore::msg(WZCore::MessageHandler::Warning, kType,
                  str(format("The image was incomplete: %d of its %d pixels arrived, so \"%s\" was not "
                             "written.") %
                      m_coverage.covered() % m_coverage.total() % m_fileName));
      return;
    }
    // The data must be wholly written before commit(), which closes the descriptor and renames the
    // file. If either step throws, end() drops what is left of the temporary file, and the caller
    // still gets the original exception.
    try {
      writeFile();
      m_file->commit();
    } catch (...) {
      end(State::Failed);
      throw;
    }
    // commit() has given up the temporary name by now, so releasing m_file here does not touch the
    // finished file.
    end(State::Written);
    reportOutOfRange();
  }

  // The image is written once and its pixels are released at close, so there is nothing left for a
  // second render to draw into.
  bool acceptsRedraws() const override { return false; }

 private:
  enum class State { Open, Written, Abandoned, Failed };

  // Each answer completes a sentence that begins with the receiver and its file name. The default
  // stands for Failed, since the callers ask only once the state is no longer Open.
  std::string closedText() const {
    switch (m_state) {
      case State::Written:
        return "has already written its file";
      case State::Abandoned:
        return "was closed with an incomplete image";
      default:
        return "failed to write its file";
    }
  }

  void end(State state) {
    m_state = state;
    m_file.reset();
    m_floatPixels = WZCore::ZeroedBuffer();
    m_halfPixels = WZCore::ZeroedBuffer();
  }

  void checkChannels() const {
    std::set<std::string> seen;
    for (const std::string& name : channelNames()) {
      if (name.empty()) {
        throw WZCore::Exception(
            str(format("Cannot write \"%s\": a channel has an empty name, which OpenEXR cannot store.") %
                m_fileName));
      }
      // insert() answers false in second when the name is already there. Without this check the
      // header's channel list, which is keyed by name, would keep one entry for both channels.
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
  void makeHeader(const std::vector<ExrHeaderSettings::Attribute>& attributes,
                  const std::optional<Imf::Chromaticities>& chromaticities) {
    m_header = Imf::Header(displayWindow(), dataWindow(), m_pixelAspect, Imath::V2f(0.0f, 0.0f), 1.0f,
                           Imf::INCREASING_Y, m_compression);
    for (std::size_t c = 0; c < channelNames().size(); ++c) {
      m_header.channels().insert(channelNames()[c], Imf::Channel(m_channelTypes[c]));
    }
    try {
      ExrHeaderSettings::addToHeader(m_header, attributes, chromaticities);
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
    half* target = m_halfPixels.as<half>() + std::size_t(box.min.y - window.min.y) * imageRow +
                   std::size_t(box.min.x - window.min.x) * channels;
    for (int64_t y = box.min.y; y <= box.max.y; ++y) {
      convertToHalf(data, target, boxRow, channels, m_outOfRange.data());
      target += imageRow;
      data += boxRow;
    }
  }

  // Where each channel lives: float channels interleaved in one buffer, half
  // ones in another, each in the channels' order.
  void placeChannels() {
    for (std::size_t c = 0; c < m_channelTypes.size(); ++c) {
      if (m_channelTypes[c] == Imf::HALF) {
        m_halfPlaces.push_back({c, m_halfChannels++});
      } else {
        m_floatPlaces.push_back({c, m_floatChannels++});
      }
    }
  }

  // A region into both buffers: each row converted to half whole (the fast
  // conversion, on the float channels' values too, which costs less than
  // picking out the others), then every value moved to its place.
  void copyMixedRegion(const Imath::Box2i& box, const float* data) {
    const Imath::Box2i& window = dataWindow();
    const std::size_t channels = channelNames().size();
    const std::size_t width = std::size_t(int64_t(window.max.x) - window.min.x + 1);
    const std::size_t boxWidth = std::size_t(int64_t(box.max.x) - box.min.x + 1);
    const std::size_t rowValues = boxWidth * channels;
    m_rowHalves.resize(rowValues);
    m_rowOutOfRange.assign(channels, 0);
    for (int64_t y = box.min.y; y <= box.max.y; ++y) {
      convertToHalf(data, m_rowHalves.data(), rowValues, channels, m_rowOutOfRange.data());
      const std::size_t first = std::size_t(y - window.min.y) * width + std::size_t(box.min.x - window.min.x);
      float* floats = m_floatPixels.as<float>() + first * m_floatChannels;
      half* halves = m_halfPixels.as<half>() + first * m_halfChannels;
      const half* converted = m_rowHalves.data();
      for (std::size_t p = 0; p < boxWidth; ++p) {
        for (const Place& place : m_floatPlaces) {
          floats[place.slot] = data[place.channel];
        }
        for (const Place& place : m_halfPlaces) {
          halves[place.slot] = converted[place.channel];
        }
        data += channels;
        converted += channels;
        floats += m_floatChannels;
        halves += m_halfChannels;
      }
    }
    for (const Place& place : m_halfPlaces) {
      m_outOfRange[place.channel] += m_rowOutOfRange[place.channel];
    }
  }

  std::size_t slotOf(std::size_t channel) const {
    for (const std::vector<Place>* places : {&m_floatPlaces, &m_halfPlaces}) {
      for (const Place& place : *places) {
        if (place.channel == channel) {
          return place.slot;
        }
      }
    }
    return 0;  // every channel has a place
  }

  // Says nothing when every value fitted. Counts of 0, 2 and 1 for R, G and B report 3 values, in
  // the channels "G" (2), "B" (1).
  void reportOutOfRange() const {
    uint64_t total = 0;
    std::string channels;
    for (std::size_t c = 0; c < m_outOfRange.size(); ++c) {
      if (m_outOfRange[c]) {
        total += m_outOfRange[c];
        channels += str(format("%s\"%s\" (%d)") % (channels.empty() ? "" : ", ") % channelNames()[c] %
                        m_outOfRange[c]);
      }
    }
    if (total) {
      WZCore::msg(WZCore::MessageHandler::Warning, kType,
                  str(format("\"%s\": %d values were beyond the range of \"half\" (largest 65504) and are "
                             "stored as infinity, in the channels %s.") %
                      m_fileName % total % channels));
    }
  }

  // Writes the whole image into the temporary file, straight from the one
  // pixel buffer, on OpenEXR's threads.
  void writeFile() {
    try {
      const Imath::Box2i& window = dataWindow();
      const std::size_t width = std::size_t(int64_t(window.max.x) - window.min.x + 1);
      Imf::FrameBuffer frameBuffer;
      for (std::size_t c = 0; c < channelNames().size(); ++c) {
        const bool isHalf = m_channelTypes[c] == Imf::HALF;
        const std::size_t size = isHalf ? sizeof(half) : sizeof(float);
        const std::size_t xStride = (isHalf ? m_halfChannels : m_floatChannels) * size;
        const char* base = (isHalf ? m_halfPixels.as<const char>() : m_floatPixels.as<const char>());
        frameBuffer.insert(channelNames()[c], Imf::Slice::Make(m_channelTypes[c], base + slotOf(c) * size,
                                                               window, xStride, xStride * width));
      }
      ensureThreadPool(m_threads);
      DescriptorOStream stream(m_file->descriptor(), m_file->temporaryName());
      {
        Imf::OutputFile file(stream, m_header, m_threads);
        file.setFrameBuffer(frameBuffer);
        file.writePixels(int(int64_t(window.max.y) - window.min.y + 1));
      }
      stream.finish();
    } catch (const std::exception& e) {
      throw WZCore::Exception(str(format("Cannot write \"%s\": %s") % m_fileName % e.what()));
    }
  }

  std::string m_fileName;
  Imf::Compression m_compression = Imf::ZIP_COMPRESSION;
  // Each channel's pixel type, and its place among the channels of that type.
  struct Place {
    std::size_t channel;  // in channelNames()
    std::size_t slot;     // in its buffer's pixel
  };
  std::vector<Imf::PixelType> m_channelTypes;
  std::vector<Place> m_floatPlaces;
  std::vector<Place> m_halfPlaces;
  std::size_t m_floatChannels = 0;
  std::size_t m_halfChannels = 0;
  Imf::Header m_header;
  float m_pixelAspect = 1.0f;
  int m_threads = 1;

  std::mutex m_mutex;
  State m_state = State::Open;
  std::unique_ptr<FileReplacement> m_file;
  // The data window, row by row, channels interleaved, kept in the file's
  // pixel types: OpenEXR writes only from a frame buffer of a channel's own
  // type, so half channels are kept as half from the start rather than
  // converted into a second buffer at the end. Float channels in one buffer,
  // half ones in the other.
  WZCore::ZeroedBuffer m_floatPixels;
  WZCore::ZeroedBuffer m_halfPixels;
  PixelCoverage m_coverage;
  // A half image's finite values that became infinity, by channel.
  std::vector<uint64_t> m_outOfRange;
  // A mixed image's row of a region as half, and its values beyond half's
  // range, reused from region to region (under m_mutex).
  std::vector<half> m_rowHalves;
  std::vector<uint64_t> m_rowOutOfRange;
};

using Type = ReceiverParameter::Type;
DisplayDriverTypeDescription<ExrDisplayDriver> g_description(
    kType,
    {{{"fileName", Type::Text, "", "the file to write; should end in \".exr\"", true},
      {"compression", Type::Text, "zip",
       "one of \"none\", \"rle\", \"zips\", \"zip\", \"piz\", \"pxr24\", \"b44\", \"b44a\", \"dwaa\", "
       "\"dwab\""},
      {"pixelType", Type::Text, "float", "\"float\" (32 bits) or \"half\" (16 bits)"},
      {"layerPixelTypes", Type::Text, "",
       "pixel types of some layers or channels, \"NAME=TYPE\" entries separated by commas: "
       "\"Z=float,P=float\"; the rest take \"pixelType\""},
      {"attributes", Type::Text, "",
       "header attributes, \"NAME=TEXT\" or \"float:NAME=NUMBER\" entries separated by \";\": "
       "\"shot=sq010;float:focalLength=35\""},
      {"chromaticities", Type::Text, "",
       "the primaries and white point: \"rec709\", \"acescg\", \"aces\" or eight numbers "
       "\"rx,ry,gx,gy,bx,by,wx,wy\"; none written when empty"},
      {"threads", Type::Int, "0",
       "how many of OpenEXR's threads compress the file, up to 1024; 0 is every core "
       "(std::thread::hardware_concurrency())"},
      {"pixelAspect", Type::Float, "1", "the file's pixel aspect ratio; must be positive"}}},
    [](const WZCore::CompoundData* parameters) { readSettings(parameters); });

}  // namespace
}  // namespace WZCoreImage
