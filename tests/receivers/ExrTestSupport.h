// Shared by the exr receiver's tests: making one through the factory, and
// reading its files back with OpenEXR.
#pragma once

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfThreading.h>
#include <gtest/gtest.h>

#include <Imath/half.h>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CapturingHandler.h"
#include "ReceiverTestSupport.h"

namespace ExrTest {

using ReceiverTest::makeParameters;
using ReceiverTest::Parameters;
using ReceiverTest::pattern;
using WZCoreImage::DisplayDriver;
using WZCoreImage::DisplayDriverPtr;

struct ExrContents {
  Imf::Header header;
  std::map<std::string, std::vector<float>> channels;

  float at(const std::string& channel, int x, int y) const {
    const Imath::Box2i& window = header.dataWindow();
    const int width = window.max.x - window.min.x + 1;
    return channels.at(channel).at(std::size_t((y - window.min.y) * width + (x - window.min.x)));
  }
};

// While it lives, OpenEXR decodes on the calling thread. Its pool hands
// decoded lines back through atomics inside the library, which is not built
// with ThreadSanitizer, so reading on the pool shows races that are not
// there. The receiver under test still writes on the pool.
class ReadingOnThisThread {
 public:
  ReadingOnThisThread() : m_threads(Imf::globalThreadCount()) { Imf::setGlobalThreadCount(0); }
  ~ReadingOnThisThread() { Imf::setGlobalThreadCount(m_threads); }
  ReadingOnThisThread(const ReadingOnThisThread&) = delete;
  ReadingOnThisThread& operator=(const ReadingOnThisThread&) = delete;

 private:
  int m_threads;
};

inline ExrContents readExr(const std::string& path) {
  ReadingOnThisThread onThisThread;
  Imf::InputFile file(path.c_str());
  ExrContents contents{file.header(), {}};
  const Imath::Box2i window = contents.header.dataWindow();
  const std::size_t width = std::size_t(window.max.x - window.min.x + 1);
  const std::size_t height = std::size_t(window.max.y - window.min.y + 1);
  Imf::FrameBuffer frameBuffer;
  for (auto it = contents.header.channels().begin(); it != contents.header.channels().end(); ++it) {
    std::vector<float>& values = contents.channels[it.name()];
    values.assign(width * height, -1.0f);
    frameBuffer.insert(
        it.name(), Imf::Slice::Make(Imf::FLOAT, values.data(), window, sizeof(float), width * sizeof(float)));
  }
  file.setFrameBuffer(frameBuffer);
  file.readPixels(window.min.y, window.max.y);
  return contents;
}

inline const Imath::Box2i kWindow(Imath::V2i(0, 0), Imath::V2i(47, 31));
inline const std::vector<std::string> kRGBA = {"R", "G", "B", "A"};

inline DisplayDriverPtr makeExr(const Parameters& parameters,
                                const std::vector<std::string>& channels = kRGBA,
                                const Imath::Box2i& displayWindow = kWindow,
                                const Imath::Box2i& dataWindow = kWindow) {
  return DisplayDriver::create("exr", displayWindow, dataWindow, channels, makeParameters(parameters));
}

// Every pixel of every channel holds pattern, to within tolerance(value).
inline void expectPattern(const ExrContents& contents, const std::vector<std::string>& channels,
                          const std::function<float(float)>& expected, float tolerance = 0.0f) {
  const Imath::Box2i& window = contents.header.dataWindow();
  std::size_t mismatches = 0;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    ASSERT_EQ(contents.channels.count(channels[c]), 1u) << channels[c];
    for (int y = window.min.y; y <= window.max.y; ++y) {
      for (int x = window.min.x; x <= window.max.x; ++x) {
        const float want = expected(pattern(x, y, c));
        const float got = contents.at(channels[c], x, y);
        if (!(std::fabs(got - want) <= tolerance * std::max(1.0f, std::fabs(want))) && mismatches++ < 5) {
          ADD_FAILURE() << channels[c] << " at (" << x << ", " << y << "): " << got << " instead of " << want;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

inline float asFloat(float value) { return value; }
inline float asHalf(float value) { return float(half(value)); }

// A file's bytes; empty when it cannot be read.
inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The library's messages, as "LEVEL context: text" lines, while it lives.
class CapturedMessages {
 public:
  CapturedMessages()
      : m_handler(new testsupport::CapturingHandler),
        m_scope(std::make_unique<WZCore::MessageHandler::Scope>(m_handler.get())) {}
  std::vector<std::string> lines() const { return m_handler->lines(); }

 private:
  boost::intrusive_ptr<testsupport::CapturingHandler> m_handler;
  std::unique_ptr<WZCore::MessageHandler::Scope> m_scope;
};

}  // namespace ExrTest
