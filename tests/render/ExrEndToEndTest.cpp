// wzrender end to end: the plug-in loaded from its default place, the exr
// receiver writing a crop with mixed outputs, read back with OpenEXR and
// compared, channel by channel and pixel by pixel, with the scene.
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "ChildProcess.h"
#include "Scene.h"
#include "SceneChannels.h"
#include "TemporaryFolder.h"

namespace {

using testsupport::ProgramResult;
using testsupport::runProgram;
using testsupport::TemporaryFolder;

// Renders the scene through a child wzrender process, then judges the result only by the file it
// leaves and by its error output. renderArguments builds one command line that the parameterized
// pixel comparison and the exrheader check both use, so their expected windows, channels and pixel
// types hang together. The pixel comparison shades every pixel again in the test process with the
// same image settings and needs no reference image. The last test passes its own short command
// line to cover several renders into one file.
constexpr int kWidth = 48, kHeight = 32;
// Inclusive corners minx, miny, maxx, maxy: 55 + 8 + 1 = 64 pixels wide and 20 + 4 + 1 = 25 high.
// The same numbers stand as text in renderArguments and in the exrheader test, so change them
// together.
constexpr int kRegion[4] = {-8, -4, 55, 20};  // reaches past three edges of the frame
constexpr float kPixelAspect = 1.5f;
constexpr int kAaSamples = 2;

std::vector<std::string> renderArguments(const std::string& file, int threads, bool half) {
  std::vector<std::string> args = {
      "--resolution",   std::to_string(kWidth) + "x" + std::to_string(kHeight),
      "--region",       "-8,-4,55,20",
      "--pixel-aspect", "1.5",
      "--samples",      std::to_string(kAaSamples),
      "--bucket-size",  "16",
      "--threads",      std::to_string(threads),
      "--output",       "RGBA RGBA",
      "--output",       "diffuse RGB",
      "--output",       "ID INT",  // not a type the plug-in takes: skipped, with a warning
      "--output",       "Z FLOAT",
      "--output",       "N VECTOR",
      "--param",        "fileName=" + file,
      "--quiet",
  };
  if (half) {
    // Without this parameter the receiver picks its own pixel type, so the float cases also pin
    // the default.
    args.insert(args.end(), {"--param", "pixelType=half"});
  }
  // Written as a user would, untyped: the receiver declares it an int.
  args.insert(args.end(), {"--param", "threads=" + std::to_string(threads)});
  return args;
}

struct ExrCase {
  int threads;
  bool half;
};

class ExrEndToEnd : public testing::TestWithParam<ExrCase> {};

TEST_P(ExrEndToEnd, FileHoldsTheScenesValuesForEveryChannelAndPixel) {
  const ExrCase c = GetParam();
  TemporaryFolder folder;
  const std::string file = folder.file("crop.exr");
  const ProgramResult run = runProgram(WZ_WZRENDER, renderArguments(file, c.threads, c.half));
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.status, 0) << run.err;

  Imf::InputFile in(file.c_str());
  const Imf::Header& header = in.header();
  EXPECT_EQ(header.displayWindow(), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(kWidth - 1, kHeight - 1)));
  const Imath::Box2i data = header.dataWindow();
  EXPECT_EQ(data, Imath::Box2i(Imath::V2i(kRegion[0], kRegion[1]), Imath::V2i(kRegion[2], kRegion[3])));
  EXPECT_EQ(header.pixelAspectRatio(), kPixelAspect);

  std::vector<std::string> channels;
  for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
    channels.push_back(it.name());
    // The file's own type is checked here because the read below converts to float and would hide
    // a wrong one.
    EXPECT_EQ(it.channel().type, c.half ? Imf::HALF : Imf::FLOAT) << it.name();
  }
  // The order is by byte value, so capitals come first and "Z" precedes "diffuse.B". The list is
  // exact: a channel made from the skipped ID output would fail it.
  std::vector<std::string> expected{"A", "B", "G",         "N.B",       "N.G",      "N.R",
                                    "R", "Z", "diffuse.B", "diffuse.G", "diffuse.R"};
  EXPECT_EQ(channels, expected);  // OpenEXR lists them sorted

  const int width = data.max.x - data.min.x + 1, height = data.max.y - data.min.y + 1;
  std::map<std::string, std::vector<float>> planes;
  Imf::FrameBuffer frame;
  for (const std::string& name : channels) {
    std::vector<float>& plane = planes[name];
    // The fill value makes a pixel that the read leaves untouched show up as a mismatch.
    plane.assign(std::size_t(width) * height, -12345.0f);
    // Slices are addressed from the data window's origin.
    char* base = reinterpret_cast<char*>(plane.data() - data.min.x - std::ptrdiff_t(data.min.y) * width);
    // OpenEXR finds pixel (x, y) at base + x * 4 + y * 256 bytes here. For (-8, -4) that is 264
    // floats below base, and base lies 264 floats past the plane's start, which gives element 0.
    // The frame keeps bare pointers, so the planes must not be resized before readPixels.
    frame.insert(name, Imf::Slice(Imf::FLOAT, base, sizeof(float), sizeof(float) * width));
  }
  in.setFrameBuffer(frame);
  in.readPixels(data.min.y, data.max.y);

  wzrender::ImageSettings image;
  image.xres = kWidth;
  image.yres = kHeight;
  image.pixelAspect = kPixelAspect;
  // The command line takes 2, but the settings take the product, 2 * 2 = 4.
  image.samples = kAaSamples * kAaSamples;
  int mismatches = 0;
  std::size_t beyondHalf = 0;  // finite scene values that half stores as infinity
  for (int y = data.min.y; y <= data.max.y; ++y) {
    for (int x = data.min.x; x <= data.max.x; ++x) {
      const wzrender::PixelValues v = wzrender::shadePixel(image, x, y);
      for (const std::string& name : channels) {
        const float got = planes[name][std::size_t(y - data.min.y) * width + std::size_t(x - data.min.x)];
        const float want = sceneChannelValue(name, v);
        bool same;
        if (!c.half) {
          // Float channels must match exactly, since nothing is rounded on the way to the file.
          same = got == want;
        } else {
          const float rounded = float(half(want));
          // A scene value that is already infinite is not counted, as half loses nothing there.
          beyondHalf += std::isinf(rounded) && std::isfinite(want);
          // Rounding to half costs at most about 0.0005 of a normal value, so 0.001 leaves room:
          // 1000 may be off by about 1. The constant is about one step of half's smallest values
          // and covers those near zero, where the relative part vanishes.
          same = std::isinf(rounded) ? got == rounded
                                     : std::abs(got - want) <= std::abs(want) * 0.001f + 6.0e-8f;
        }
        // The count rises on every mismatch, but only the first five are printed.
        if (!same && ++mismatches <= 5) {
          ADD_FAILURE() << name << " at " << x << "," << y << ": file " << got << ", scene " << want;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // --quiet, and nothing failed: the messages are the skipped output's and
  // the half image's warning, when the scene's far depth is beyond half's range.
  const std::string skipped =
      "wzrender: WARNING [wzrender] output \"ID INT\" skipped: the driver \"output\" (wzDisplay) does not "
      "take pixels of type INT\n";
  std::string warning;
  if (beyondHalf) {
    warning = "wzrender: WARNING [exr] \"" + file + "\": " + std::to_string(beyondHalf) +
              " values were beyond the range of \"half\" (largest 65504) and are stored as infinity, in the "
              "channels \"Z\" (" +
              std::to_string(beyondHalf) + ").\n";
  }
  // Fails a half run in which nothing overflowed, so the warning's text cannot go untested.
  EXPECT_EQ(c.half, !warning.empty()) << "the scene's Z has values beyond half's range";
  // The whole error output is compared, so one extra message or another order fails.
  EXPECT_EQ(run.err, skipped + warning);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, ExrEndToEnd,
                         testing::Values(ExrCase{1, false}, ExrCase{4, false}, ExrCase{0, false},
                                         ExrCase{3, true}),
                         [](const testing::TestParamInfo<ExrCase>& info) {
                           // Gives names such as "3threadsHalf" and "allCoresFloat"; GoogleTest
                           // accepts no spaces or dashes in them.
                           return (info.param.threads ? std::to_string(info.param.threads) + "threads"
                                                      : std::string("allCores")) +
                                  (info.param.half ? "Half" : "Float");
                         });

TEST(ExrHeaderTool, ShowsWindowsPixelAspectAndLayers) {
  const std::string tool = WZ_EXRHEADER;
  ASSERT_FALSE(tool.empty()) << "exrheader (Debian package openexr) was not found when configuring";
  TemporaryFolder folder;
  const std::string file = folder.file("crop.exr");
  // Both passes write the same path, so the second also has to replace the float file with a half
  // one.
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "half" : "float");
    const ProgramResult run = runProgram(WZ_WZRENDER, renderArguments(file, 2, half));
    ASSERT_EQ(run.status, 0) << run.err;
    const ProgramResult header = runProgram(tool, {file});
    ASSERT_EQ(header.status, 0) << header.err;
    const std::string& out = header.out;
    const std::string bits = half ? "16-bit floating-point" : "32-bit floating-point";
    // The leading spaces keep "R, " from being satisfied by "diffuse.R, ".
    for (const std::string& part :
         {std::string("displayWindow (type box2i): (0 0) - (47 31)"),
          std::string("dataWindow (type box2i): (-8 -4) - (55 20)"),
          std::string("pixelAspectRatio (type float): 1.5"), "    R, " + bits, "    A, " + bits,
          "    Z, " + bits, "    diffuse.R, " + bits, "    diffuse.B, " + bits, "    N.G, " + bits}) {
      EXPECT_NE(out.find(part), std::string::npos) << "missing \"" << part << "\" in\n" << out;
    }
    EXPECT_EQ(out.find("ID"), std::string::npos) << "the INT output made a channel:\n" << out;
  }
}

TEST(ExrRenders, RepeatedRendersRewriteTheFile) {
  // exr takes no redraws: each render makes its own receiver and the last
  // one's file is the result, complete.
  TemporaryFolder folder;
  const std::string file = folder.file("again.exr");
  const ProgramResult run = runProgram(WZ_WZRENDER, {"--resolution", "20x10", "--renders", "3", "--param",
                                                     "fileName=" + file, "--threads", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("render 3/3: 100%"), std::string::npos) << run.err;
  Imf::InputFile in(file.c_str());
  // With no region given, the data window is the full 20x10 frame, whose inclusive corner is (19,
  // 9).
  EXPECT_EQ(in.header().dataWindow(), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(19, 9)));
  EXPECT_TRUE(in.isComplete());
}

}  // namespace
