// The "exr" receiver, made through the factory and checked by reading its
// files back with OpenEXR.

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFloatAttribute.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ImfThreading.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "ExrTestSupport.h"

namespace {

using namespace ReceiverTest;
using namespace ExrTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using WZCoreImage::DisplayDriver;
using WZCoreImage::DisplayDriverPtr;

// ---------------------------------------------------------------------------
// Round trips through every compression, in float and in half.

struct RoundTripCase {
  // The text given to the receiver as "compression", and the first half of the test's name, as in
  // "zip_half".
  std::string compression;
  Imf::Compression expected;
  // Relative error allowed for each pixel type; zero for lossless.
  float floatTolerance;
  // Measured against values already rounded to half, so zero means nothing was lost beyond that
  // rounding. PXR24 shows the difference between the two fields: it shortens floats, hence 1e-4
  // there, but keeps halves exactly, hence 0 here.
  float halfTolerance;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RoundTripCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.compression; }

// The parameter pairs a compression with a pixel type name. GoogleTest builds a new fixture for
// each parameter, so every combination writes its "image.exr" into a folder of its own.
class ExrRoundTrip : public ::testing::TestWithParam<std::tuple<RoundTripCase, std::string>> {
 protected:
  ScratchFolder m_folder;
};

// Writes a known pattern through the receiver, then reads the file with OpenEXR and compares
// header and pixels. The checks go from header to channel list to values, so a failure shows how
// far the file was right.
TEST_P(ExrRoundTrip, ReadsBackWhatWasWritten) {
  const RoundTripCase& c = std::get<0>(GetParam());
  const std::string& pixelType = std::get<1>(GetParam());
  const std::string path = m_folder.file("image.exr");
  const std::vector<std::string> channels = {"R", "G", "B", "A", "Z"};
  {
    // The driver lives in its own block, so it is gone before the file is read: what is checked is
    // what remains on disk after both the close and the destruction.
    DisplayDriverPtr driver = makeExr(
        {{"fileName", text(path)}, {"compression", text(c.compression)}, {"pixelType", text(pixelType)}},
        channels);
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->typeName(), "exr");
    EXPECT_FALSE(driver->acceptsRedraws());
    writePattern(*driver, 16);
    driver->closeImage();
  }
  const ExrContents contents = readExr(path);
  EXPECT_EQ(contents.header.compression(), c.expected);
  const Imf::PixelType storedType = pixelType == "half" ? Imf::HALF : Imf::FLOAT;
  for (const std::string& name : channels) {
    // An ASSERT, since the next line dereferences the same lookup; findChannel returns null for a
    // name the file lacks.
    ASSERT_NE(contents.header.channels().findChannel(name), nullptr) << name;
    EXPECT_EQ(contents.header.channels().findChannel(name)->type, storedType) << name;
  }
  // The loop above proves that the five channels are there; the equal count proves that nothing
  // else was added.
  EXPECT_EQ(contents.channels.size(), channels.size());
  if (pixelType == "half") {
    // The expected values pass through asHalf first, so rounding to half is not charged to the
    // compression and the lossless kinds can be held to a tolerance of 0.
    expectPattern(contents, channels, asHalf, c.halfTolerance);
  } else {
    expectPattern(contents, channels, asFloat, c.floatTolerance);
  }
}

// Every compression OpenEXR 3.1 writes.
const RoundTripCase kCompressions[] = {
    {"none", Imf::NO_COMPRESSION, 0, 0},
    {"rle", Imf::RLE_COMPRESSION, 0, 0},
    {"zips", Imf::ZIPS_COMPRESSION, 0, 0},
    {"zip", Imf::ZIP_COMPRESSION, 0, 0},
    {"piz", Imf::PIZ_COMPRESSION, 0, 0},
    {"pxr24", Imf::PXR24_COMPRESSION, 1e-4f, 0},
    // The B44 kinds and DWA compress half channels lossily and keep float ones
    // (B44) or quantize them (DWA).
    {"b44", Imf::B44_COMPRESSION, 0, 0.1f},
    {"b44a", Imf::B44A_COMPRESSION, 0, 0.1f},
    {"dwaa", Imf::DWAA_COMPRESSION, 0.05f, 0.05f},
    {"dwab", Imf::DWAB_COMPRESSION, 0.05f, 0.05f},
};

// Combine crosses the 10 compressions with the 2 pixel types into 20 tests.
INSTANTIATE_TEST_SUITE_P(Compressions, ExrRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kCompressions),
                                            ::testing::Values("float", "half")),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and they must be unique; joining both parameters gives
                           // "b44a_float", for example. A new compression whose name held a dash
                           // would have to be translated here.
                           return std::get<0>(info.param).compression + "_" + std::get<1>(info.param);
                         });

// Gives nothing but the file name, so each value checked below is a default of the receiver.
// Changing a default means changing this test too.
TEST(ExrReceiver, DefaultsToZipAndFloat) {
  ScratchFolder folder;
  const std::string path = folder.file("defaults.exr");
  DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
  writePattern(*driver, 32);
  driver->closeImage();
  const ExrContents contents = readExr(path);
  EXPECT_EQ(contents.header.compression(), Imf::ZIP_COMPRESSION);
  EXPECT_EQ(contents.header.channels().findChannel("R")->type, Imf::FLOAT);
  EXPECT_FLOAT_EQ(contents.header.pixelAspectRatio(), 1.0f);
  // findTypedAttribute returns null both for a missing attribute and for one of another type, so
  // the ASSERT covers both before the value is read.
  const auto* software = contents.header.findTypedAttribute<Imf::StringAttribute>("software");
  ASSERT_NE(software, nullptr);
  EXPECT_EQ(software->value(), std::string("wzDisplay ") + WZ_VERSION);
  // Chromaticities are written on request only: without the parameter the header must not carry
  // the attribute, rather than carry a default one.
  EXPECT_FALSE(Imf::hasChromaticities(contents.header));
  expectPattern(contents, kRGBA, asFloat);
}

// ---------------------------------------------------------------------------
// What a compositor reads besides the pixels: a type a layer, attributes,
// chromaticities.

TEST(ExrReceiverHeader, MixedPixelTypesAttributesAndChromaticitiesReadBack) {
  // Sets several header parameters at once and mixes float with half channels in one image. The
  // header is checked first, then the pixels of every channel, then the attributes and the
  // chromaticities.
  ScratchFolder folder;
  const std::string path = folder.file("mixed.exr");
  // Float channels between half ones, so each lands in its own place of
  // either buffer; odd buckets over a window off the origin.
  const std::vector<std::string> channels = {"R",   "G",   "B",         "A",         "Z",         "P.R",
                                             "P.G", "P.B", "diffuse.R", "diffuse.G", "diffuse.B", "P"};
  // Both bounds belong to the box, so it is 44 by 29 pixels; neither is a multiple of 7, which
  // leaves narrower buckets at the edges.
  const Imath::Box2i window(Imath::V2i(-3, 2), Imath::V2i(40, 30));
  // The parameter texts also exercise the parsers. Spaces around the entries of "layerPixelTypes"
  // are ignored. In "attributes" a semicolon ends an entry, a backslash keeps the next semicolon
  // or backslash as text, the "string:" prefix may be left out, and a value may be empty. C++
  // escaping doubles the backslashes once more: the receiver sees two of them after "C:".
  DisplayDriverPtr driver = makeExr({{"fileName", text(path)},
                                     {"pixelType", text("half")},
                                     {"layerPixelTypes", text(" Z=float, P=float,A=float ")},
                                     {"attributes", text("shot=sq010\\;a;float:focalLength=35.5;"
                                                         "string:path=C:\\\\renders;empty=")},
                                     {"chromaticities", text("acescg")}},
                                    channels, window, window);
  writePattern(*driver, 7, /*scrambled=*/true);
  driver->closeImage();
  const ExrContents contents = readExr(path);

  // What "Z=float, P=float, A=float" must reach. The one entry "P" covers the layer's channels
  // P.R, P.G and P.B as well as the plain channel P; the six channels not listed here stay half,
  // as "pixelType" says.
  const std::set<std::string> floats = {"A", "Z", "P.R", "P.G", "P.B", "P"};
  std::vector<std::string> halfChannels, floatChannels;
  for (const std::string& name : channels) {
    ASSERT_NE(contents.header.channels().findChannel(name), nullptr) << name;
    // The same rule is applied again in the pixel loop below; both must use this set, or the type
    // check and the value check would disagree.
    const bool isFloat = floats.count(name) > 0;
    EXPECT_EQ(contents.header.channels().findChannel(name)->type, isFloat ? Imf::FLOAT : Imf::HALF) << name;
    (isFloat ? floatChannels : halfChannels).push_back(name);
  }
  // expectPattern numbers channels by position, so each group is checked
  // against its own indices.
  for (std::size_t c = 0; c < channels.size(); ++c) {
    SCOPED_TRACE(channels[c]);
    const bool isFloat = floats.count(channels[c]) > 0;
    // Counted anew for each channel, so one broken channel cannot use up the messages of the next.
    std::size_t mismatches = 0;
    for (int y = window.min.y; y <= window.max.y; ++y) {
      for (int x = window.min.x; x <= window.max.x; ++x) {
        // The pattern depends on the channel's position in the full list, so c has to index
        // channels and not a list of the half or float ones alone. Half channels are compared
        // after the same rounding the file went through.
        const float want = isFloat ? pattern(x, y, c) : asHalf(pattern(x, y, c));
        // The comparison is exact, as the default compression is lossless. The counter moves only
        // on a mismatch, because && skips it otherwise, and the first three per channel are
        // printed; one is enough to fail the test.
        if (contents.at(channels[c], x, y) != want && mismatches++ < 3) {
          ADD_FAILURE() << "(" << x << ", " << y << "): " << contents.at(channels[c], x, y) << " instead of "
                        << want;
        }
      }
    }
  }

  // Returns a marker text instead of dereferencing null, so a missing attribute fails with a
  // readable message. It also keeps "empty", which must exist with no text, apart from an
  // attribute that was dropped.
  const auto stringAttribute = [&](const char* name) {
    const auto* attribute = contents.header.findTypedAttribute<Imf::StringAttribute>(name);
    return attribute ? attribute->value() : std::string("(missing)");
  };
  EXPECT_EQ(stringAttribute("software"), std::string("wzDisplay ") + WZ_VERSION);
  // The escaped semicolon became part of the value: had it split the entry, "shot" would hold less
  // and "a" would have been an entry without "=".
  EXPECT_EQ(stringAttribute("shot"), "sq010;a");
  // In memory this is C, a colon, one backslash and "renders": the doubled backslash of the
  // parameter text came back as a single one.
  EXPECT_EQ(stringAttribute("path"), "C:\\renders");
  EXPECT_EQ(stringAttribute("empty"), "");
  const auto* focalLength = contents.header.findTypedAttribute<Imf::FloatAttribute>("focalLength");
  ASSERT_NE(focalLength, nullptr);
  // Exact equality is fair here, as 35.5 has an exact binary value and goes through no arithmetic
  // in the test.
  EXPECT_EQ(focalLength->value(), 35.5f);
  // Imf::chromaticities may be called only when the attribute exists, so this has to stop the test
  // before the next line.
  ASSERT_TRUE(Imf::hasChromaticities(contents.header));
  const Imf::Chromaticities& c = Imf::chromaticities(contents.header);
  EXPECT_EQ(c.red, Imath::V2f(0.713f, 0.293f));
  EXPECT_EQ(c.green, Imath::V2f(0.165f, 0.830f));
  EXPECT_EQ(c.blue, Imath::V2f(0.128f, 0.044f));
  EXPECT_EQ(c.white, Imath::V2f(0.32168f, 0.33767f));
}

// Checks named and numeric chromaticities, and in the same run that a user's "software" attribute
// takes the place of the one the receiver writes by default.
TEST(ExrReceiverHeader, ChromaticitiesByNameOrNumbersAndSoftwareReplaced) {
  struct Case {
    const char* chromaticities;
    Imf::Chromaticities expected;
  };
  // Eight numbers are read as x and y of red, green, blue and white in turn. The last row gives
  // red (0.68, 0.32), green (0.265, 0.69), blue (0.15, 0.06) and white (0.3127, 0.329), whatever
  // the spaces at its ends and after its first comma.
  const Case cases[] = {
      {"rec709", Imf::Chromaticities()},  // OpenEXR's default is BT.709
      {"aces",
       Imf::Chromaticities({0.7347f, 0.2653f}, {0.0f, 1.0f}, {0.0001f, -0.077f}, {0.32168f, 0.33767f})},
      {" 0.68, 0.32,0.265,0.69,0.15,0.06,0.3127,0.329 ",
       Imf::Chromaticities({0.68f, 0.32f}, {0.265f, 0.69f}, {0.15f, 0.06f}, {0.3127f, 0.329f})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chromaticities);
    ScratchFolder folder;
    const std::string path = folder.file("c.exr");
    // The attribute is deliberately a float where the default "software" is a string, so replacing
    // it has to change its type as well as its value.
    DisplayDriverPtr driver = makeExr({{"fileName", text(path)},
                                       {"chromaticities", text(c.chromaticities)},
                                       {"attributes", text("float:software=2")}});
    writePattern(*driver, 64);
    driver->closeImage();
    const ExrContents contents = readExr(path);
    ASSERT_TRUE(Imf::hasChromaticities(contents.header));
    const Imf::Chromaticities& got = Imf::chromaticities(contents.header);
    EXPECT_EQ(got.red, c.expected.red);
    EXPECT_EQ(got.green, c.expected.green);
    EXPECT_EQ(got.blue, c.expected.blue);
    EXPECT_EQ(got.white, c.expected.white);
    // A header holds one attribute per name, so finding a float here also shows that the string is
    // gone.
    const auto* software = contents.header.findTypedAttribute<Imf::FloatAttribute>("software");
    ASSERT_NE(software, nullptr) << "the user's attribute replaces the receiver's own";
    EXPECT_EQ(software->value(), 2.0f);
  }
}

// Buckets arrive in scrambled order while the file stores lines in order, so the receiver has to
// place pixels by their coordinates and not by arrival.
TEST(ExrReceiver, TakesBucketsInAnyOrder) {
  ScratchFolder folder;
  const std::string path = folder.file("scrambled.exr");
  // Odd sizes, so edge buckets are partial in both directions.
  const Imath::Box2i window(Imath::V2i(-3, 5), Imath::V2i(61, 43));
  DisplayDriverPtr driver = makeExr({{"fileName", text(path)}}, kRGBA, window, window);
  writePattern(*driver, 7, /*scrambled=*/true);
  driver->closeImage();
  expectPattern(readExr(path), kRGBA, asFloat);
}

// ---------------------------------------------------------------------------
// Windows and pixel aspect ratio.

struct WindowCase {
  // Becomes the test's name, so it may hold letters, digits and underscores only.
  const char* name;
  // The frame as a viewer shows it; no pixels are sent for it as such.
  Imath::Box2i display;
  // The pixels sent and stored. It may be smaller than the display window, larger, or entirely
  // outside it.
  Imath::Box2i data;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class ExrWindows : public ::testing::TestWithParam<WindowCase> {};

// The pattern is a function of absolute coordinates, so an image stored with the right windows but
// shifted pixels still fails. Scrambled buckets of 8 keep arrival order from hiding such a shift.
TEST_P(ExrWindows, WritesBothWindowsAndPlacesPixelsByCoordinates) {
  ScratchFolder folder;
  const std::string path = folder.file("windows.exr");
  DisplayDriverPtr driver = makeExr({{"fileName", text(path)}}, kRGBA, GetParam().display, GetParam().data);
  writePattern(*driver, 8, /*scrambled=*/true);
  driver->closeImage();
  const ExrContents contents = readExr(path);
  // The two windows are checked separately: in the case "Same" a receiver that swapped them would
  // pass, in the others it would not, save where both are equal.
  EXPECT_EQ(contents.header.displayWindow(), GetParam().display);
  EXPECT_EQ(contents.header.dataWindow(), GetParam().data);
  expectPattern(contents, kRGBA, asFloat);
}

// The boxes include both corners. "Overscan" therefore adds 8 pixels left and right and 6 above
// and below a 32 by 24 frame, "DataOutside" shares no pixel with its frame, and "SinglePixel",
// with min equal to max, holds one pixel and is not an empty window.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExrWindows,
    ::testing::Values(
        WindowCase{"Same", Imath::Box2i({0, 0}, {39, 29}), Imath::Box2i({0, 0}, {39, 29})},
        WindowCase{"DataInside", Imath::Box2i({0, 0}, {63, 47}), Imath::Box2i({10, 12}, {30, 40})},
        WindowCase{"Overscan", Imath::Box2i({0, 0}, {31, 23}), Imath::Box2i({-8, -6}, {39, 29})},
        WindowCase{"NegativeOrigin", Imath::Box2i({-20, -10}, {19, 9}), Imath::Box2i({-20, -10}, {19, 9})},
        WindowCase{"DataOutside", Imath::Box2i({0, 0}, {15, 15}), Imath::Box2i({40, -30}, {55, -20})},
        WindowCase{"SinglePixel", Imath::Box2i({0, 0}, {9, 9}), Imath::Box2i({4, 7}, {4, 7})}),
    [](const auto& info) { return std::string(info.param.name); });

// One accepted type of the "pixelAspect" parameter, with the ratio the header must then hold.
struct AspectCase {
  const char* name;
  // Typed on purpose: the receiver has to take a float, a double or an integer, though the header
  // stores a float in each case.
  WZCore::DataPtr value;
  float expected;
};

// Each case writes a whole image, as the ratio can be checked only in the finished file.
TEST(ExrReceiver, WritesPixelAspectRatio) {
  const AspectCase cases[] = {
      {"float", new WZCore::FloatData(2.0f), 2.0f},
      {"double", new WZCore::DoubleData(0.5), 0.5f},
      {"int", new WZCore::IntData(3), 3.0f},
  };
  for (const AspectCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const std::string path = folder.file("aspect.exr");
    DisplayDriverPtr driver = makeExr({{"fileName", text(path)}, {"pixelAspect", c.value}});
    writePattern(*driver, 64);
    driver->closeImage();
    EXPECT_FLOAT_EQ(readExr(path).header.pixelAspectRatio(), c.expected);
  }
}

// OpenEXR has no layer objects: a layer is the part of a channel name before its last dot. The
// test shows that the receiver keeps such names intact and that the values follow them.
TEST(ExrReceiver, LayerNamesBecomeOpenExrLayers) {
  ScratchFolder folder;
  const std::string path = folder.file("layers.exr");
  // In an order that is not alphabetical, while OpenEXR keeps channels sorted by name. Data
  // matched to channels by sorted position would therefore end up under the wrong names.
  const std::vector<std::string> channels = {"R",         "G", "B",   "A",   "diffuse.R", "diffuse.G",
                                             "diffuse.B", "Z", "N.X", "N.Y", "N.Z"};
  DisplayDriverPtr driver = makeExr({{"fileName", text(path)}}, channels);
  writePattern(*driver, 16);
  driver->closeImage();
  const ExrContents contents = readExr(path);

  std::set<std::string> layers;
  // Channels without a dot, here R, G, B, A and Z, contribute no layer, which leaves two.
  contents.header.channels().layers(layers);
  EXPECT_EQ(layers, (std::set<std::string>{"N", "diffuse"}));
  std::vector<std::string> diffuse;
  Imf::ChannelList::ConstIterator first, last;
  // Sets first and last to a half-open range inside the channel list of contents, so contents must
  // outlive both iterators.
  contents.header.channels().channelsInLayer("diffuse", first, last);
  for (auto it = first; it != last; ++it) {
    diffuse.push_back(it.name());
  }
  // B, G, R is the sorted order of the file and not the order in which the channels were given.
  EXPECT_THAT(diffuse, ElementsAre("diffuse.B", "diffuse.G", "diffuse.R"));
  // Interleaved input lands in the right channel.
  expectPattern(contents, channels, asFloat);
}

// ---------------------------------------------------------------------------
// OpenEXR's threads.

TEST(ExrReceiverThreads, WriteTheFileOneThreadWrites) {
  // Writes the same image with one thread, with three and with the thread count left to the
  // receiver, and requires files that are equal byte for byte, not merely equal pixels.
  ScratchFolder folder;
  // Many chunks for every compression, and a window off the origin.
  const Imath::Box2i window(Imath::V2i(-5, 3), Imath::V2i(250, 180));
  const std::vector<std::string> channels = {"R", "G", "B", "A", "Z"};
  // Declared as std::string although the list holds character pointers: the conversion makes the
  // comparison with "dwab" and the + in the file name below work on text.
  for (const std::string compression : {"zip", "piz", "dwab", "none"}) {
    SCOPED_TRACE(compression);
    std::string oneThread;
    ExrContents oneThreadContents;
    // 1 must come first: that run fills oneThread and oneThreadContents, which the later runs are
    // compared with. 0 asks for as many threads as the machine has, as the check of the pool below
    // shows.
    for (int threads : {1, 3, 0}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      // A separate file per run, such as "zip-3.exr", so the comparison never reads a file left by
      // another thread count.
      const std::string path = folder.file(compression + "-" + std::to_string(threads) + ".exr");
      DisplayDriverPtr driver = makeExr({{"fileName", text(path)},
                                         {"compression", text(compression)},
                                         {"threads", new WZCore::IntData(threads)}},
                                        channels, window, window);
      writePattern(*driver, 32, /*scrambled=*/true);
      driver->closeImage();
      // The pool OpenEXR compresses on has the threads asked for.
      EXPECT_GE(Imf::globalThreadCount(), threads ? threads : int(std::thread::hardware_concurrency()));
      const ExrContents contents = readExr(path);
      if (threads == 1) {
        oneThread = fileBytes(path);
        oneThreadContents = contents;
        // DWAB is lossy, so its pixels are not held to the exact pattern; what counts for it is
        // that the other thread counts give the same result.
        if (compression != "dwab") {
          expectPattern(contents, channels, asFloat);
        }
        continue;
      }
      // Compared before the bytes, so a failure tells whether the decoded pixels changed or just
      // their encoding in the file.
      EXPECT_EQ(contents.channels, oneThreadContents.channels);
      // Written as a truth test because EXPECT_EQ would print both binary files in full when they
      // differ.
      EXPECT_TRUE(fileBytes(path) == oneThread) << "the file differs from the one written on one thread";
    }
  }
}

// Half images round every float as Imath's half does: spread bit patterns
// of every magnitude and sign, and the edges of half's range.
TEST(ExrReceiver, HalfImagesRoundAsImathDoes) {
  ScratchFolder folder;
  const std::string path = folder.file("half.exr");
  // 128 by 128 pixels, one for each of the 16384 values; the index arithmetic below relies on this
  // width.
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(127, 127));
  std::vector<float> values;
  for (uint32_t i = 0; i < 128u * 128u; ++i) {
    // The product wraps modulo 2^32, which is well defined for unsigned integers. As the
    // multiplier is odd, different i give different bit patterns. For i = 16 the bits are
    // 0xE3779B10, a negative number of about -4.6e21, far beyond half.
    uint32_t bits = i * 2654435761u;
    float value;
    // Copies the bits rather than converting the number; a cast of the pointer would break the
    // aliasing rules.
    std::memcpy(&value, &bits, sizeof(value));
    values.push_back(value);
  }
  // Half's largest value is 65504, and 65520 is halfway to the next step: just below it rounds
  // down, while the tie goes to infinity. 2^-14 is the smallest normal half and 2^-24 the smallest
  // subnormal; 2^-25 is a tie that goes to zero, and the next float above it rounds up. 1 + 1/2048
  // ties down to 1, and 1 + 3/2048 ties up to 1 + 2/1024, both towards the even neighbour.
  const float edges[] = {65504.0f,
                         65519.99f,
                         65520.0f,
                         -65520.0f,
                         6.1035156e-05f,
                         5.9604645e-08f,
                         2.9802322e-08f,
                         2.9802326e-08f,
                         1.0f + 1.0f / 2048.0f,
                         1.0f + 3.0f / 2048.0f,
                         -0.0f};
  std::copy(std::begin(edges), std::end(edges), values.begin());
  // A single channel, so a box's data is a plain run of values, and no compression, so a
  // difference can come from the rounding alone.
  DisplayDriverPtr driver =
      makeExr({{"fileName", text(path)}, {"pixelType", text("half")}, {"compression", text("none")}}, {"Y"},
              window, window);
  // Boxes of odd widths, so that rows end on every offset of the converter's
  // groups of values.
  for (int y = 0; y <= window.max.y; ++y) {
    // The loop header has no step, as x advances by the width of the box just written; the width
    // is at least 1, so each line ends.
    for (int x = 0; x <= window.max.x;) {
      const int width = std::min(1 + (x + y) % 13, window.max.x - x + 1);
      const Imath::Box2i box(Imath::V2i(x, y), Imath::V2i(x + width - 1, y));
      // Points straight into values, since the box is one line high and has one channel; the last
      // argument is the number of floats, here equal to the width.
      driver->writeRegion(box, values.data() + y * 128 + x, std::size_t(width));
      x += width;
    }
  }
  driver->closeImage();
  const ExrContents contents = readExr(path);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Imath's own conversion to half and back is the reference, so the test needs no rounding
    // rules of its own.
    const float want = float(half(values[i]));
    const float got = contents.at("Y", int(i % 128), int(i / 128));
    // NaN is not equal to itself, so two NaNs are accepted explicitly; their payload bits are not
    // compared. The first five mismatches are printed and the total is reported after the loop.
    if (!(got == want || (std::isnan(got) && std::isnan(want))) && mismatches++ < 5) {
      ADD_FAILURE() << "value " << values[i] << ": " << got << " instead of " << want;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// ---------------------------------------------------------------------------
// Warnings: the file is written all the same.

TEST(ExrReceiverWarnings, HalfValuesBeyondItsRangeAreReportedOnceAnImage) {
  // 40 by 30 pixels, from which the counts in the expected messages follow.
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(39, 29));
  const std::vector<std::string> channels = {"R", "G", "B", "Z"};
  // R: the largest value that rounds to half's largest, then the smallest
  // that does not, and infinity and NaN as given (neither is out of range).
  const auto value = [](int x, int y, std::size_t c) {
    switch (c) {
      case 0:
        return y == 1   ? 65519.0f
               : y == 4 ? 65520.0f
               : y == 2 ? std::numeric_limits<float>::infinity()
               : y == 3 ? std::numeric_limits<float>::quiet_NaN()
                        : pattern(x, y, c);
      case 1:
        // A negative value, so the range check has to look at the magnitude, and the stored
        // infinity has to keep its sign.
        return y == 0 ? -70000.0f : pattern(x, y, c);
      case 3:
        return x < 10 ? 1e9f : pattern(x, y, c);
      default:
        return pattern(x, y, c);
    }
  };
  // "half, Z float": half colour with a float depth, which keeps its values.
  for (const std::string pixelType : {"half", "float", "half, Z float"}) {
    SCOPED_TRACE(pixelType);
    ScratchFolder folder;
    const std::string path = folder.file("depth.exr");
    // Made before the driver, so messages from its creation are captured too. A new one for each
    // pass keeps the passes apart.
    CapturedMessages messages;
    const bool mixed = pixelType == "half, Z float";
    DisplayDriverPtr driver = makeExr({{"fileName", text(path)},
                                       {"pixelType", text(mixed ? "half" : pixelType)},
                                       {"layerPixelTypes", text(mixed ? "Z=float" : "")}},
                                      channels, window, window);
    // Filled by hand because writePattern would not send the planted values. The data is
    // interleaved: lines from the top, pixels from the left, and for each pixel its four channels
    // in order.
    for (const Imath::Box2i& box : buckets(window, 8)) {
      std::vector<float> data;
      for (int y = box.min.y; y <= box.max.y; ++y) {
        for (int x = box.min.x; x <= box.max.x; ++x) {
          for (std::size_t c = 0; c < channels.size(); ++c) {
            data.push_back(value(x, y, c));
          }
        }
      }
      driver->writeRegion(box, data.data(), data.size());
    }
    EXPECT_THAT(messages.lines(), ElementsAre()) << "reported when the image is written, not before";
    driver->closeImage();
    const ExrContents contents = readExr(path);
    // A float file can hold the planted values, so there is nothing to warn about and 1e9 comes
    // back unchanged.
    if (pixelType == "float") {
      EXPECT_THAT(messages.lines(), ElementsAre());
      EXPECT_EQ(contents.at("Z", 0, 5), 1e9f);
      continue;
    }
    // The 300 large depths do not count here, as Z is stored as float: 40 in R and 40 in G make
    // the 80 of the message.
    if (mixed) {
      EXPECT_THAT(
          messages.lines(),
          ElementsAre("WARNING exr: \"" + path +
                      "\": 80 values were beyond the range of \"half\" (largest 65504) and are stored "
                      "as infinity, in the channels \"R\" (40), \"G\" (40)."));
      // x = 9 is the last column with the large depth and x = 10 the first with the pattern.
      // Neither is rounded to half.
      EXPECT_EQ(contents.at("Z", 9, 5), 1e9f);
      EXPECT_EQ(contents.at("Z", 10, 5), pattern(10, 5, 3));
      EXPECT_EQ(contents.at("G", 3, 0), -std::numeric_limits<float>::infinity());
      // 65519 lies below the halfway point 65520, so it is stored as 65504 and is not counted as
      // out of range.
      EXPECT_EQ(contents.at("R", 3, 1), 65504.0f);
      EXPECT_EQ(contents.at("B", 3, 1), asHalf(pattern(3, 1, 2)));
      continue;
    }
    EXPECT_THAT(messages.lines(),
                ElementsAre("WARNING exr: \"" + path +
                            "\": 380 values were beyond the range of \"half\" (largest 65504) and are stored "
                            "as infinity, in the channels \"R\" (40), \"G\" (40), \"Z\" (300)."));
    // The same pixel that kept 1e9 with a float Z: here the depth turns into infinity, which is
    // what the warning is for.
    EXPECT_EQ(contents.at("Z", 9, 5), std::numeric_limits<float>::infinity());
    EXPECT_EQ(contents.at("Z", 10, 5), asHalf(pattern(10, 5, 3)));
    EXPECT_EQ(contents.at("G", 3, 0), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(contents.at("R", 3, 1), 65504.0f);
    // NaN passes through half as NaN; isnan is needed as an equality check would fail even on the
    // right value.
    EXPECT_TRUE(std::isnan(contents.at("R", 3, 3)));
  }
}

// A file name and whether making a receiver for it should warn.
struct ExtensionCase {
  const char* name;
  bool warned;
};

TEST(ExrReceiverWarnings, ANameNotEndingInExrIsWrittenWithAWarning) {
  // The ending is compared without regard to case and has to be the whole last extension:
  // "image.exr.bak" and "image.exrx" contain ".exr" but do not end in it.
  const ExtensionCase cases[] = {
      {"plain.exr", false},  {"UPPER.EXR", false},    {"mixed.ExR", false}, {"image.tif", true},
      {"noextension", true}, {"image.exr.bak", true}, {"image.exrx", true},
  };
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const std::string path = folder.file(c.name);
    CapturedMessages messages;
    DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
    std::vector<std::string> expected;
    if (c.warned) {
      expected.push_back("WARNING exr: \"" + path +
                         "\" does not end in \".exr\"; it is written as an OpenEXR file all the same.");
    }
    // Compared before the first pixel is sent and again after the close, so the warning has to
    // come at creation and must not be repeated when the file is written.
    EXPECT_EQ(messages.lines(), expected) << "warned when the receiver is made";
    writePattern(*driver, 16);
    driver->closeImage();
    EXPECT_EQ(messages.lines(), expected);
    // The name changes nothing about the content: even "image.tif" has to read back as OpenEXR.
    expectPattern(readExr(path), kRGBA, asFloat);
  }
}

// An unknown name in "layerPixelTypes" is a warning, while a malformed entry is an error, as the
// creation error cases below show. The valid entry between the two unknown ones must still take
// effect.
TEST(ExrReceiverWarnings, ALayerPixelTypeThatNamesNothingIsWarnedAbout) {
  ScratchFolder folder;
  const std::string path = folder.file("typo.exr");
  CapturedMessages messages;
  DisplayDriverPtr driver =
      makeExr({{"fileName", text(path)}, {"layerPixelTypes", text("z=half,R=half,diffuse=half")}});
  // Read before any pixel is written, so both warnings belong to the creation. They follow the
  // order of the entries, and "R", a channel and not a layer, is accepted without one.
  EXPECT_THAT(
      messages.lines(),
      ElementsAre("WARNING exr: \"" + path +
                      "\": \"layerPixelTypes\" names \"z\", which is neither a layer nor a channel of "
                      "this image; its pixel type is used for nothing.",
                  "WARNING exr: \"" + path +
                      "\": \"layerPixelTypes\" names \"diffuse\", which is neither a layer nor a "
                      "channel of this image; its pixel type is used for nothing."));
  writePattern(*driver, 16);
  driver->closeImage();
  const ExrContents contents = readExr(path);
  EXPECT_EQ(contents.header.channels().findChannel("R")->type, Imf::HALF);
  // G has no entry, so it keeps the default float; a single entry must not change the type of the
  // other channels.
  EXPECT_EQ(contents.header.channels().findChannel("G")->type, Imf::FLOAT);
}

// ---------------------------------------------------------------------------
// The file appears whole under its name, or not at all.

TEST(ExrReceiverFile, AppearsOnlyWhenClosed) {
  // Follows the folder through the life of a receiver: no file under the final name while pixels
  // arrive, just that file after the close, and no change when the receiver is destroyed.
  ScratchFolder folder;
  const std::string path = folder.file("late.exr");
  DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
  writePattern(*driver, 16);
  EXPECT_FALSE(std::filesystem::exists(path));
  driver->closeImage();
  // The list must match exactly, so a temporary file left next to the image would fail the test as
  // well.
  EXPECT_THAT(folder.entries(), ElementsAre("late.exr"));
  driver.reset();
  EXPECT_THAT(folder.entries(), ElementsAre("late.exr"));
}

TEST(ExrReceiverFile, UnclosedReceiverLeavesNoFileAndNoTemporary) {
  ScratchFolder folder;
  const std::string path = folder.file("unfinished.exr");
  // Both passes share the folder, which works because each must leave it empty.
  for (bool anyPixels : {false, true}) {
    SCOPED_TRACE(anyPixels ? "after some pixels" : "before any pixel");
    DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
    if (anyPixels) {
      writePattern(*driver, 16);
    }
    // Destroys the receiver without closeImage, as happens when a render is aborted. This has to
    // come before the check, since cleaning up is the destructor's task.
    driver.reset();
    EXPECT_TRUE(folder.entries().empty());
  }
}

// An aborted render must not cost the user the last good image, so the old file has to stay
// untouched until closeImage.
TEST(ExrReceiverFile, UnclosedReceiverKeepsThePreviousFile) {
  ScratchFolder folder;
  const std::string path = folder.file("previous.exr");
  { std::ofstream(path) << "an earlier render"; }
  DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
  writePattern(*driver, 16);
  driver.reset();
  // Opened after the receiver is gone, so the text read is what the user would find.
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "an earlier render");
  EXPECT_THAT(folder.entries(), ElementsAre("previous.exr"));
}

TEST(ExrReceiverFile, ClosedReceiverReplacesThePreviousFile) {
  ScratchFolder folder;
  const std::string path = folder.file("previous.exr");
  { std::ofstream(path) << "an earlier render"; }
  DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
  writePattern(*driver, 16);
  // The counterpart of the test above: once closed, the new image takes the name, and the exact
  // folder listing shows that no second file stays behind.
  driver->closeImage();
  expectPattern(readExr(path), kRGBA, asFloat);
  EXPECT_THAT(folder.entries(), ElementsAre("previous.exr"));
}

TEST(ExrReceiverFile, FailedCloseReportsAndLeavesNoTemporary) {
  ScratchFolder folder;
  const std::string path = folder.file("blocked.exr");
  DisplayDriverPtr driver = makeExr({{"fileName", text(path)}});
  writePattern(*driver, 16);
  // Something takes the name meanwhile that a file cannot be renamed onto.
  std::filesystem::create_directory(path);
  // Makes the folder non-empty, so it can be neither replaced by a file nor removed as an empty
  // folder.
  std::ofstream(path + "/keep") << "x";
  try {
    driver->closeImage();
    ADD_FAILURE() << "closeImage succeeded";
  } catch (const WZCore::Exception& e) {
    // The message has to name the path, as the failure comes at the end of a render, when the user
    // must learn which image is missing.
    EXPECT_THAT(e.what(), HasSubstr(path));
  }
  // closeImage failed, so the temporary file may remain until here; after the destructor, nothing
  // but the blocking folder may be left.
  driver.reset();
  EXPECT_THAT(folder.entries(), ElementsAre("blocked.exr"));
  EXPECT_TRUE(std::filesystem::exists(path + "/keep"));
}

TEST(ExrReceiverFile, RefusesUseAfterClose) {
  ScratchFolder folder;
  DisplayDriverPtr driver = makeExr({{"fileName", text(folder.file("once.exr"))}});
  writePattern(*driver, 16);
  driver->closeImage();
  const Imath::Box2i box({0, 0}, {1, 1});
  // 2 by 2 pixels of four channels, 16 floats: a region that would be valid before the close, so
  // the exception can come only from the state of the receiver.
  const std::vector<float> data = patternRegion(box, kRGBA.size());
  EXPECT_THROW(driver->writeRegion(box, data.data(), data.size()), WZCore::Exception);
  EXPECT_THROW(driver->closeImage(), WZCore::Exception);
  // The refused calls must not have damaged the finished file.
  expectPattern(readExr(folder.file("once.exr")), kRGBA, asFloat);
}

// ---------------------------------------------------------------------------
// Creation errors: each names what to fix, and leaves nothing behind.

struct CreationErrorCase {
  // Also the test's name, so it may hold letters, digits and underscores only.
  const char* name;
  // Builds the parameters inside the scratch folder.
  std::function<Parameters(const ScratchFolder&)> parameters;
  std::vector<std::string> channels;
  // Every part must occur in the message, in any order. Fragments leave the rest of the wording
  // free to change.
  std::vector<std::string> messageParts;
};

void PrintTo(const CreationErrorCase& c, std::ostream* out) { *out << c.name; }

class ExrCreationErrors : public ::testing::TestWithParam<CreationErrorCase> {};

// Prepares a plain file and an empty folder for the cases that need them, tries to make the
// receiver, then checks both the message and that the disk is as before.
TEST_P(ExrCreationErrors, ThrowsAClearMessage) {
  ScratchFolder folder;
  { std::ofstream(folder.file("plain.txt")) << "not a folder"; }
  std::filesystem::create_directory(folder.path() / "sub");
  // Taken after the set-up, so the comparison at the end shows what the receiver added.
  const std::vector<std::string> before = folder.entries();
  try {
    makeExr(GetParam().parameters(folder), GetParam().channels);
    // Reached only if nothing was thrown. An exception of another type is not caught here and
    // fails the test through GoogleTest.
    ADD_FAILURE() << "creation succeeded";
  } catch (const WZCore::Exception& e) {
    for (const std::string& part : GetParam().messageParts) {
      EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
  EXPECT_EQ(folder.entries(), before);
  // Looked at separately, because a file left inside "sub" need not show in the comparison of the
  // listings.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "sub"));
}

// Adds a valid file name, so the fault in extra is the only one and the message must be about it.
// The vector is taken by value, so the caller's list stays as it was.
Parameters withFile(const ScratchFolder& folder, Parameters extra) {
  extra.emplace_back("fileName", text(folder.file("out.exr")));
  return extra;
}

// Most cases use kRGBA, as their fault lies in the parameters; the last three pass a faulty
// channel list with otherwise valid parameters.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExrCreationErrors,
    ::testing::Values(
        CreationErrorCase{
            "MissingFileName", [](const ScratchFolder&) { return Parameters{}; }, kRGBA, {"\"fileName\""}},
        CreationErrorCase{"EmptyFileName",
                          [](const ScratchFolder&) {
                            // An empty name is refused like a missing one, with the parameter
                            // named in the message.
                            return Parameters{{"fileName", text("")}};
                          },
                          kRGBA,
                          {"\"fileName\""}},
        CreationErrorCase{"FileNameNotText",
                          [](const ScratchFolder&) {
                            return Parameters{{"fileName", new WZCore::IntData(3)}};
                          },
                          kRGBA,
                          {"\"fileName\"", "must be text, not an integer"}},
        CreationErrorCase{"MissingFolder",
                          [](const ScratchFolder& f) {
                            // The receiver must not create missing folders; the check that the
                            // listing is unchanged would notice one.
                            return Parameters{{"fileName", text(f.file("missing/out.exr"))}};
                          },
                          kRGBA,
                          {"missing", "does not exist"}},
        CreationErrorCase{"FolderIsAFile",
                          [](const ScratchFolder& f) {
                            // "plain.txt" is made by the test body as a regular file, so the
                            // parent exists but cannot hold files.
                            return Parameters{{"fileName", text(f.file("plain.txt/out.exr"))}};
                          },
                          kRGBA,
                          {"plain.txt", "not a folder"}},
        CreationErrorCase{"FileNameIsAFolder",
                          [](const ScratchFolder& f) {
                            return Parameters{{"fileName", text(f.file("sub"))}};
                          },
                          kRGBA,
                          {"sub", "names a folder"}},
        CreationErrorCase{"UnknownCompression",
                          [](const ScratchFolder& f) {
                            // The message must list all ten accepted names, so a compression added
                            // to the receiver belongs in this list too.
                            return withFile(f, {{"compression", text("zip2")}});
                          },
                          kRGBA,
                          {"\"zip2\"", "\"none\"", "\"rle\"", "\"zips\"", "\"zip\"", "\"piz\"", "\"pxr24\"",
                           "\"b44\"", "\"b44a\"", "\"dwaa\"", "\"dwab\""}},
        CreationErrorCase{"CompressionNotText",
                          [](const ScratchFolder& f) {
                            return withFile(f, {{"compression", new WZCore::IntData(1)}});
                          },
                          kRGBA,
                          {"\"compression\""}},
        CreationErrorCase{"UnknownPixelType",
                          [](const ScratchFolder& f) {
                            return withFile(f, {{"pixelType", text("double")}});
                          },
                          kRGBA,
                          {"\"double\"", "\"float\"", "\"half\""}},
        CreationErrorCase{"LayerPixelTypesEmptyEntry",
                          [](const ScratchFolder& f) {
                            // Two commas in a row are an error and are not skipped. The last part
                            // is the corrected example the message shows.
                            return withFile(f, {{"layerPixelTypes", text("Z=float,,P=float")}});
                          },
                          kRGBA,
                          {"\"layerPixelTypes\"", "empty entry", "\"Z=float,P=float\""}},
        CreationErrorCase{"LayerPixelTypesWithoutEquals",
                          [](const ScratchFolder& f) {
                            return withFile(f, {{"layerPixelTypes", text("Z:float")}});
                          },
                          kRGBA,
                          {"\"layerPixelTypes\"", "\"Z:float\"", "no \"=\""}},
        CreationErrorCase{"LayerPixelTypesWithoutName",
                          [](const ScratchFolder& f) {
                            // Nothing but a space stands before "=", and the space is trimmed, so
                            // the name is empty.
                            return withFile(f, {{"layerPixelTypes", text(" =half")}});
                          },
                          kRGBA,
                          {"\"layerPixelTypes\"", "names no layer"}},
        CreationErrorCase{"LayerPixelTypesUnknownType",
                          [](const ScratchFolder& f) {
                            return withFile(f, {{"layerPixelTypes", text("Z=double")}});
                          },
                          kRGBA,
                          {"\"layerPixelTypes\"", "\"double\"", "\"float\"", "\"half\""}},
        CreationErrorCase{"LayerPixelTypesNameTwice",
                          [](const ScratchFolder& f) {
                            // The second entry contradicts the first; neither the first nor the
                            // last one wins, the receiver refuses.
                            return withFile(f, {{"layerPixelTypes", text("Z=float,Z=half")}});
                          },
                          kRGBA,
                          {"\"layerPixelTypes\"", "\"Z\" twice"}},
        CreationErrorCase{"LayerPixelTypesNotText",
                          [](const ScratchFolder& f) {
                            return withFile(f, {{"layerPixelTypes", new WZCore::IntData(1)}});
                          },
                          kRGBA,
                          {"\"layerPixelTypes\"", "must be text"}},
        CreationErrorCase{"AttributeWithoutEquals",
                          [](const ScratchFolder& f) {
                            // The first entry is valid, so the message has to quote the one at
                            // fault, "artist".
                            return withFile(f, {{"attributes", text("shot=a;artist")}});
                          },
                          kRGBA,
                          {"\"attributes\"", "\"artist\"", "no \"=\""}},
        CreationErrorCase{"AttributeEmptyEntry",
                          [](const ScratchFolder& f) {
                            // A trailing semicolon opens one more entry, which is empty. That
                            // differs from "empty=" in the header test, where a name with an empty
                            // value is accepted.
                            return withFile(f, {{"attributes", text("shot=a;")}});
                          },
                          kRGBA,
                          {"\"attributes\"", "empty entry"}},
        CreationErrorCase{"AttributeOfAnotherType",
                          [](const ScratchFolder& f) {
                            return withFile(f, {{"attributes", text("int:frame=12")}});
                          },
                          kRGBA,
                          {"\"attributes\"", "\"int\"", "\"float\""}},
        CreationErrorCase{"AttributeFloatNoNumber",
                          [](const ScratchFolder& f) {
                            // The whole value has to be a number: reading the leading 35 and
                            // dropping "mm" would hide the mistake.
                            return withFile(f, {{"attributes", text("float:focalLength=35mm")}});
                          },
                          kRGBA,
                          {"\"attributes\"", "\"focalLength\"", "\"35mm\"", "no finite number"}},
        CreationErrorCase{"AttributeFloatBeyondFloat",
                          [](const ScratchFolder& f) {
                            // 1e39 is a valid double but exceeds the largest float, about 3.4e38,
                            // and would turn into infinity.
                            return withFile(f, {{"attributes", text("float:big=1e39")}});
                          },
                          kRGBA,
                          {"\"attributes\"", "\"1e39\""}},
        CreationErrorCase{"AttributeWithoutName",
                          [](const ScratchFolder& f) {
                            return withFile(f, {{"attributes", text("float:=1")}});
                          },
                          kRGBA,
                          {"\"attributes\"", "no name"}},
        CreationErrorCase{"AttributeTheReceiverWrites",
                          [](const ScratchFolder& f) {
                            // Overwriting an attribute that describes how the file is stored would
                            // make the file unreadable or wrong. "software" is merely informative
                            // and may be replaced, as tested above.
                            return withFile(f, {{"attributes", text("compression=none")}});
                          },
                          kRGBA,
                          {"\"attributes\"", "\"compression\"", "writes itself"}},
        CreationErrorCase{"AttributeChromaticities",
                          [](const ScratchFolder& f) {
                            return withFile(f, {{"attributes", text("chromaticities=rec709")}});
                          },
                          kRGBA,
                          {"\"attributes\"", "set it with \"chromaticities\""}},
        CreationErrorCase{"AttributeTwice",
                          [](const ScratchFolder& f) {
                            // The types differ but the name is the same, and a header holds one
                            // attribute per name.
                            return withFile(f, {{"attributes", text("shot=a;float:shot=1")}});
                          },
                          kRGBA,
                          {"\"attributes\"", "\"shot\" twice"}},
        CreationErrorCase{"AttributeLoneBackslash",
                          [](const ScratchFolder& f) {
                            // After C++ escaping the text holds one backslash before "r". A
                            // backslash must be followed by a semicolon or another backslash, so a
                            // Windows path needs its backslashes doubled.
                            return withFile(f, {{"attributes", text("path=C:\\renders")}});
                          },
                          kRGBA,
                          {"\"attributes\"", "\"\\\""}},
        CreationErrorCase{"ChromaticitiesUnknownName",
                          [](const ScratchFolder& f) {
                            // The message has to offer both ways out: the known names and the
                            // order of the eight numbers.
                            return withFile(f, {{"chromaticities", text("p3")}});
                          },
                          kRGBA,
                          {"\"chromaticities\"", "\"p3\"", "\"rec709\"", "\"acescg\"", "\"aces\"",
                           "rx,ry,gx,gy,bx,by,wx,wy"}},
        CreationErrorCase{
            "ChromaticitiesSevenNumbers",
            [](const ScratchFolder& f) {
              // The y of the white point is missing; the count has to be right, with no default
              // filled in.
              return withFile(f, {{"chromaticities", text("0.64,0.33,0.3,0.6,0.15,0.06,0.3127")}});
            },
            kRGBA,
            {"\"chromaticities\"", "eight numbers"}},
        CreationErrorCase{
            "ChromaticitiesNotANumber",
            [](const ScratchFolder& f) {
              // Eight entries, but the last is no number; the message is the same as for a wrong
              // count.
              return withFile(f, {{"chromaticities", text("0.64,0.33,0.3,0.6,0.15,0.06,0.3127,x")}});
            },
            kRGBA,
            {"\"chromaticities\"", "eight numbers"}},
        CreationErrorCase{"NegativeThreads",
                          [](const ScratchFolder& f) {
                            // 0 is a valid request, as the thread test shows, so the first refused
                            // value below is -1. The next case tests the other end, where 1024 is
                            // the limit and 1025 the first value beyond it.
                            return withFile(f, {{"threads", new WZCore::IntData(-1)}});
                          },
                          kRGBA,
                          {"\"threads\"", "-1"}},
        CreationErrorCase{
            "TooManyThreads",
            [](const ScratchFolder& f) { return withFile(f, {{"threads", new WZCore::IntData(1025)}}); },
            kRGBA,
            {"\"threads\"", "1024", "1025"}},
        CreationErrorCase{"ThreadsNotAnInt",
                          [](const ScratchFolder& f) { return withFile(f, {{"threads", text("4")}}); },
                          kRGBA,
                          {"\"threads\"", "must be an integer, not text"}},
        CreationErrorCase{"NonPositivePixelAspect",
                          [](const ScratchFolder&
                                 f) { return withFile(f, {{"pixelAspect", new WZCore::FloatData(0.0f)}}); },
                          kRGBA,
                          {"\"pixelAspect\""}},
        CreationErrorCase{"PixelAspectBeyondOpenExr",
                          [](const ScratchFolder&
                                 f) { return withFile(f, {{"pixelAspect", new WZCore::FloatData(1e9f)}}); },
                          kRGBA,
                          {"OpenEXR cannot store", "aspect ratio"}},
        CreationErrorCase{"DuplicateChannel",
                          [](const ScratchFolder& f) { return withFile(f, {}); },
                          {"R", "G", "B", "A", "diffuse.R", "R"},
                          {"\"R\"", "layerName"}},
        CreationErrorCase{"EmptyChannelName",
                          [](const ScratchFolder& f) { return withFile(f, {}); },
                          {"R", ""},
                          {"empty name"}},
        CreationErrorCase{"NoChannels",
                          [](const ScratchFolder& f) { return withFile(f, {}); },
                          {},
                          {"no channels"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExrCreationError, UnwritableFolder) {
  // The superuser may write into the folder whatever its permissions, so the error could not occur
  // and the test would fail for no reason.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind the superuser";
  }
  ScratchFolder folder;
  std::filesystem::create_directory(folder.path() / "locked");
  // Without write permission the folder can still be entered and listed, but no file can be
  // created in it. It stays empty, so removing it later needs write permission on its parent only.
  std::filesystem::permissions(folder.path() / "locked",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  try {
    makeExr({{"fileName", text(folder.file("locked/out.exr"))}});
    ADD_FAILURE() << "creation succeeded";
  } catch (const WZCore::Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("locked"));
    // Told apart from a missing folder, as the user has to fix the permissions and not the path.
    EXPECT_THAT(e.what(), HasSubstr("not writable"));
  }
}

TEST(ExrCreationError, EmptyDataWindow) {
  ScratchFolder folder;
  const Imath::Box2i empty;  // min > max
  // The display window is valid, so the exception can come only from the empty data window.
  EXPECT_THROW(makeExr({{"fileName", text(folder.file("out.exr"))}}, kRGBA, kWindow, empty),
               WZCore::Exception);
  // The refusal has to come before a file is created, or the file has to be removed again.
  EXPECT_TRUE(folder.entries().empty());
}

}  // namespace
