// The viewer protocol against its description: the frames' fields where viewer-protocol.json
// puts them, tile frames read back as written (and refused when they are not frames), and
// every message kind the server writes passing the description's rules, which refuse what
// does not.
#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "ColourWire.h"
#include "Compare.h"
#include "MessageRules.h"
#include "Progress.h"
#include "Snapshots.h"
#include "Statistics.h"
#include "StudioColourConfig.h"
#include "TileFrame.h"
#include "ViewerRequests.h"
#include "ViewerWire.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace {

using wzdisplay::protocol::Direction;
using wzdisplay::protocol::messageFault;

// A path that can't be opened fails the expectation first, which names the path. Parsing then
// throws on the empty stream, and that ends the calling test, so no test goes on with an empty
// description.
nlohmann::json description() {
  std::ifstream in(WZ_PROTOCOL_DESCRIPTION);
  EXPECT_TRUE(in) << WZ_PROTOCOL_DESCRIPTION;
  return nlohmann::json::parse(in);
}

// A header field read as the description says it is: its type at its offset.
double fieldAt(const std::string& frame, const nlohmann::json& field) {
  // The layout comes only from the description: offset and type are looked up here, so moving a
  // field in the JSON file without moving it in the encoder makes the comparison in expectFields
  // fail.
  const std::string type = field.at("type");
  const auto at = field.at("offset").get<std::size_t>();
  // The argument gives only a type; its value is overwritten. Both return paths must yield double,
  // since the lambda's return type is deduced from them. A double holds every u32 and i32 exactly,
  // so one return type serves all the fields without rounding.
  const auto read = [&](auto value) {
    // An offset or size past the end is reported as a failure and read as 0. Without the check,
    // memcpy would read beyond the string.
    if (at + sizeof value > frame.size()) {
      ADD_FAILURE() << "a field beyond the frame, at " << at;
      return 0.0;
    }
    // memcpy because a field may lie at an offset that is not aligned for its type. The bytes are
    // taken in the host's order, so the expected numbers match only where that is also the frame's
    // order.
    std::memcpy(&value, frame.data() + at, sizeof value);
    return static_cast<double>(value);
  };
  if (type == "u8") return read(std::uint8_t{});
  if (type == "u16") return read(std::uint16_t{});
  if (type == "u32") return read(std::uint32_t{});
  if (type == "i32") return read(std::int32_t{});
  if (type == "f64") return read(double{});
  // A type name outside the five above is a failure, not a silent 0, so a description that begins
  // to use a new type needs a line here too.
  ADD_FAILURE() << "a field of type " << type;
  return 0;
}

// Every field of the frame, by its name in the description, holds what was written: each
// value differs from the others, so that two fields swapped or moved show.
void expectFields(const std::string& frame, const nlohmann::json& layout,
                  const std::map<std::string, double>& written) {
  // Names met in the description. With each of them found in the written map, equal sizes at the
  // end mean that the two sets of names are the same. A name described twice counts once.
  std::set<std::string> described;
  for (const auto& field : layout.at("fields")) {
    const std::string name = field.at("name");
    described.insert(name);
    SCOPED_TRACE(name);
    // Fatal, because written.at(name) on the next line would throw for a missing name. ASSERT
    // leaves only this helper: the calling test carries on with its other frames.
    ASSERT_EQ(written.count(name), 1u) << "a field the encoder does not write";
    EXPECT_EQ(fieldAt(frame, field), written.at(name));
  }
  EXPECT_EQ(described.size(), written.size()) << "the encoder writes a field the description does not have";
}

// Builds a tile frame and a pixel frame with known contents and checks header sizes, payload sizes
// and each described field. The encoders' constants are compared with the description as well, so
// neither side can change alone.
TEST(ViewerProtocol, FramesAreLaidOutAsDescribed) {
  const nlohmann::json frames = description().at("frames");

  // Several values are picked to expose a field read too narrow or with the wrong sign: 3000000011
  // and 4000000013 are above 2147483647, and 70001 is above 65535. The times have fractions of .5
  // and .25, which a double holds exactly, so they can be compared with ==.
  wzdisplay::TileHeader h;
  h.kind = wzdisplay::referenceTileKind;
  h.level = 3;
  h.imageId = 3000000011u;
  h.tx = 70001;
  h.ty = 5;
  h.width = 256;
  h.height = 250;
  h.view = 4000000013u;
  h.revision = 99;
  h.serverTime = 1767225600123.5;
  h.changedAt = 1767225600007.25;
  h.part = wzdisplay::Rect{32, 64, 2, 1};
  // Six values fill the part: 2 x 1 pixels with 3 channels. No encoder is passed, so they go as
  // raw halves of two bytes each, 12 bytes after the header, and the encoding field must be 0.
  const std::string tile = wzdisplay::makeTileFrame(h, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, 3);
  EXPECT_EQ(frames.at("tile").at("headerBytes").get<std::size_t>(), wzdisplay::tileHeaderBytes);
  EXPECT_EQ(frames.at("tile").at("kinds").at("image").get<int>(), wzdisplay::imageTileKind);
  EXPECT_EQ(frames.at("tile").at("kinds").at("reference").get<int>(), wzdisplay::referenceTileKind);
  ASSERT_EQ(tile.size(), wzdisplay::tileHeaderBytes + 2 * 6);
  expectFields(tile, frames.at("tile"),
               {{"kind", 2},
                {"level", 3},
                {"channelCount", 3},
                {"imageId", 3000000011.0},
                {"tileX", 70001},
                {"tileY", 5},
                {"tileWidth", 256},
                {"tileHeight", 250},
                {"view", 4000000013.0},
                {"revision", 99},
                {"serverTime", 1767225600123.5},
                {"changedAt", 1767225600007.25},
                {"partX", 32},
                {"partY", 64},
                {"partWidth", 2},
                {"partHeight", 1},
                {"encoding", 0}});

  wzdisplay::Image image(3000000012u, "beauty", 9, 7, {"R", "G"}, 0);
  // Each pixel holds its own row-major index, positive in R and negative in G, so any value found
  // in the frame tells which pixel and channel it came from.
  image.write([&](wzdisplay::ImagePixels& held) {
    for (std::size_t i = 0; i < image.pixelCount(); ++i) {
      held.planes[0][i] = static_cast<float>(i);
      held.planes[1][i] = -static_cast<float>(i);
    }
  });
  // A rectangle inside the 9 x 7 image: 4 pixels of 2 channels as four-byte floats, 32 bytes after
  // the header.
  const std::string pixels = wzdisplay::makePixelFrame(image, wzdisplay::Rect{4, 3, 2, 2});
  EXPECT_EQ(frames.at("pixels").at("headerBytes").get<std::size_t>(), wzdisplay::pixelFrameHeaderBytes);
  ASSERT_EQ(pixels.size(), wzdisplay::pixelFrameHeaderBytes + 4 * 2 * 4);
  expectFields(
      pixels, frames.at("pixels"),
      {{"imageId", 3000000012.0}, {"x", 4}, {"y", 3}, {"width", 2}, {"height", 2}, {"channelCount", 2}});
  // The expected value is -41: row 4 times a width of 9, plus column 5, negated for G. It comes
  // last whether the channels are interleaved or follow one another, so the check does not settle
  // which order is used.
  float last = 0;
  std::memcpy(&last, pixels.data() + pixels.size() - 4, 4);
  EXPECT_EQ(last, -static_cast<float>(4 * 9 + 5));  // G at (5, 4), the rectangle's last value
  // The whole image's header, written apart from its planes, is the same frame's.
  expectFields(
      wzdisplay::pixelFrameHeader(image), frames.at("pixels"),
      {{"imageId", 3000000012.0}, {"x", 0}, {"y", 0}, {"width", 9}, {"height", 7}, {"channelCount", 2}});
}

// A raw frame is read back field by field, then damaged one way at a time. The reader must refuse
// each damaged copy by returning nothing, since the payload is only meaningful when header and
// length agree.
TEST(ViewerProtocol, TileFramesReadBackAsWrittenAndOnlyFramesAreRead) {
  wzdisplay::TileHeader h;
  h.imageId = 7;
  h.level = 1;
  h.tx = 2;
  h.ty = 3;
  h.width = 100;
  h.height = 60;
  h.view = 12;
  h.revision = 5;
  h.serverTime = 10.5;
  h.changedAt = 9.5;
  // The part ends exactly at the tile's right edge, 96 + 4 = 100, which is still allowed; the
  // refused case below goes just one pixel further. Its 4 x 2 pixels in one channel take the eight
  // values that follow.
  h.part = wzdisplay::Rect{96, 32, 4, 2};
  // Edge cases of the half format: 65504 is the largest finite half, 1e-5 is so small that it
  // becomes a subnormal one, and -0.0 must keep its sign.
  const std::vector<float> values = {0.5f, -1.0f, 2.0f, 65504.0f, 1e-5f, -0.0f, 3.0f, 4.0f};
  const std::string frame = wzdisplay::makeTileFrame(h, values, 1);

  const auto read = wzdisplay::readTileFrame(frame);
  ASSERT_TRUE(read);
  const wzdisplay::TileHeader& r = read->header;
  EXPECT_EQ(read->channelCount, 1u);
  // kind was never set on h, so the leading 1 also checks the header's default. Gathering the
  // fields as doubles lets one comparison print them all when any differs.
  EXPECT_EQ(std::vector<double>({double(r.kind), double(r.imageId), double(r.level), double(r.tx),
                                 double(r.ty), double(r.width), double(r.height), double(r.view),
                                 double(r.revision), r.serverTime, r.changedAt, double(r.part.x),
                                 double(r.part.y), double(r.part.width), double(r.part.height)}),
            std::vector<double>({1, 7, 1, 2, 3, 100, 60, 12, 5, 10.5, 9.5, 96, 32, 4, 2}));
  // Sizes must agree before the loop indexes both. The halves are compared as 16-bit patterns with
  // toHalf of the input, because a value such as 1e-5 is rounded on the way and would not equal
  // the original float.
  ASSERT_EQ(read->halves.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(read->halves[i], wzdisplay::toHalf(values[i])) << i;

  // A part with no pixels gives a frame that is all header. It is still a frame: reading it
  // succeeds with no halves, and the channel count survives although no value carries it.
  wzdisplay::TileHeader zeros = h;
  zeros.part = wzdisplay::Rect{};
  const auto empty = wzdisplay::readTileFrame(wzdisplay::makeTileFrame(zeros, {}, 3));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->halves.empty());
  EXPECT_EQ(empty->channelCount, 3u);

  // Overwrites two bytes in a copy, leaving the good frame intact for the other cases. The offsets
  // used below are 0 for the kind, 50 for the part's y, 52 for its width and 56 for the encoding;
  // they must follow any change of the header's layout.
  const auto with = [&](std::size_t at, std::uint16_t value) {
    std::string changed = frame;
    std::memcpy(changed.data() + at, &value, 2);
    return changed;
  };
  const struct {
    const char* what;
    std::string frame;
  } notFrames[] = {
      {"nothing", ""},
      {"a header cut short", frame.substr(0, wzdisplay::tileHeaderBytes - 1)},
      {"a value cut short", frame.substr(0, frame.size() - 1)},
      {"a value too many", frame + std::string(2, '\0')},
      {"kind 0", with(0, 0)},
      {"kind 3", with(0, 3)},
      {"a part beyond the tile's right", with(52, 5)},    // 96 + 5 > 100
      {"a part beyond the tile's bottom", with(50, 59)},  // 59 + 2 > 60
      {"an encoding not known", with(56, 2)},
  };
  for (const auto& c : notFrames) EXPECT_FALSE(wzdisplay::readTileFrame(c.frame)) << c.what;
}

// With an encoder, a frame's values go compressed when that makes them fewer bytes, and
// read back as the same halves; a frame whose compressed values are not its part's is
// refused.
TEST(ViewerProtocol, CompressedTileFramesReadBackAsTheSameHalves) {
  // Two channels of a full 256 x 256 tile, 131072 values in each list below. The inputs cover both
  // outcomes of the encoder's choice between deflated and raw.
  wzdisplay::TileHeader h;
  h.imageId = 3;
  h.width = 256;
  h.height = 256;
  h.view = 2;
  h.part = wzdisplay::Rect{0, 0, 256, 256};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> smooth, special, noise;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 2 * 256 * 256; ++i) {
    // A ramp that repeats every 256 values and is raised by 1 in the second half of the list. The
    // repetition is what gives deflate something to shorten.
    smooth.push_back(0.001f * static_cast<float>(i % 256) + static_cast<float>(i / 65536));
    // The first matching divisor wins: index 0 and 77 are NaN, 11 is infinity, 13 is negative
    // infinity, and an index with none of these factors is 0.5.
    special.push_back(i % 7 == 0 ? nan : i % 11 == 0 ? inf : i % 13 == 0 ? -inf : 0.5f);
    // A fixed seed gives the same noise in each run. The unsigned product wraps modulo 2^32, which
    // is well defined, and the upper 16 bits become the half.
    seed = seed * 1664525u + 1013904223u;
    // Any finite half, sign and exponent too: nothing for deflate to find.
    auto bits = static_cast<std::uint16_t>(seed >> 16);
    // An exponent of all ones means infinity or NaN. Flipping its top bit makes the half finite
    // and leaves sign and mantissa alone: 0x7c01 becomes 0x3c01.
    if ((bits & 0x7c00u) == 0x7c00u) bits ^= 0x4000u;
    const float value = wzdisplay::fromHalf(bits);
    noise.push_back(value);
  }
  wzdisplay::TileHeader partial = h;  // a tile at an image's edge, a part of it changed
  // The part spans columns 3 to 32 of 37 and rows 1 to 4 of 5, so it touches the bottom edge. It
  // holds 30 x 4 x 2 = 240 values, the number taken from smooth below.
  partial.width = 37;
  partial.height = 5;
  partial.part = wzdisplay::Rect{3, 1, 30, 4};
  const struct {
    const char* what;
    // A reference, so h and partial must outlive the table and must not be changed before the loop
    // has run.
    const wzdisplay::TileHeader& header;
    std::vector<float> values;
    wzdisplay::TileEncoding encoding;
  } cases[] = {
      {"smooth", h, smooth, wzdisplay::TileEncoding::deflated},
      {"constant", h, std::vector<float>(2 * 256 * 256, 0.25f), wzdisplay::TileEncoding::deflated},
      {"NaN and infinities", h, special, wzdisplay::TileEncoding::deflated},
      {"noise in every bit", h, noise, wzdisplay::TileEncoding::raw},
      {"a part of a partial tile", partial, std::vector<float>(smooth.begin(), smooth.begin() + 2 * 30 * 4),
       wzdisplay::TileEncoding::deflated},
  };
  // One encoder serves all the frames of the test, so state left over from one frame would show as
  // a wrong result in a later one.
  wzdisplay::TileEncoder encoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string frame = wzdisplay::makeTileFrame(c.header, c.values, 2, &encoder);
    const auto read = wzdisplay::readTileFrame(frame);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->encoding, c.encoding);
    // The upper bound is the raw size, two bytes a value. It holds for noise too, because the
    // encoder falls back to raw instead of sending a longer compressed form.
    EXPECT_LE(frame.size(), wzdisplay::tileHeaderBytes + 2 * c.values.size());
    // The expected halves are computed from the input and compared as integers. As floats, the NaN
    // entries would never compare equal, even when every bit came back.
    std::vector<std::uint16_t> halves(c.values.size());
    wzdisplay::toHalves(c.values.data(), c.values.size(), halves.data());
    EXPECT_EQ(read->halves, halves);
  }

  // The smooth frame is deflated, as the loop has shown, so the damage below reaches the reader's
  // handling of compressed values.
  const std::string frame = wzdisplay::makeTileFrame(h, smooth, 2, &encoder);
  std::string wider = frame;  // a part of more halves than the values inflate to
  // The part now starts at x = 1 and is 255 wide, so it still fits the tile: 1 + 255 = 256. The
  // header then asks for 255 x 256 x 2 = 130560 halves while the data inflates to 131072, and only
  // that mismatch can get the frame refused.
  const std::uint16_t one = 1;
  std::memcpy(wider.data() + 48, &one, 2);
  const std::uint16_t width = 255;
  std::memcpy(wider.data() + 52, &width, 2);
  // XOR with a nonzero constant changes the byte whatever it was. It lies within the compressed
  // values, so the header stays valid.
  std::string corrupt = frame;
  corrupt[wzdisplay::tileHeaderBytes + 20] =
      static_cast<char>(corrupt[wzdisplay::tileHeaderBytes + 20] ^ 0x5a);
  const struct {
    const char* what;
    std::string frame;
  } notFrames[] = {
      {"compressed values cut short", frame.substr(0, frame.size() - 1)},
      {"a byte after them", frame + std::string(1, '\0')},
      {"a part they are not", wider},
      {"corrupt values", corrupt},
  };
  for (const auto& c : notFrames) EXPECT_FALSE(wzdisplay::readTileFrame(c.frame)) << c.what;
}

// An image drawn into, in the catalogue, as the protocol side stores one.
wzdisplay::ImagePtr drawnImage(wzdisplay::Catalogue& catalogue) {
  namespace wire = WZCoreImage::DisplayProtocol;
  // The expectations in this helper are EXPECT, not ASSERT, since ASSERT can only be used in a
  // function returning void. reason collects the explanation of whichever step fails.
  std::string reason;
  const std::vector<std::string> channels = {"R", "G", "B"};
  const auto image = catalogue.create("beauty", 4, 2, channels, reason);
  EXPECT_TRUE(image) << reason;
  // Eight pixels of three channels, all 0.25. The update is encoded to bytes and decoded again
  // before it reaches the catalogue, so the image passes through the wire format.
  const std::vector<float> data(4 * 2 * 3, 0.25f);
  wire::Buffer bytes;
  wire::appendUpdateImageV3Interleaved(bytes, false, "beauty", channels, 0, 0, 4, 2, data.data(), 4 * 3);
  wire::Packet packet;
  EXPECT_TRUE(wire::decodePacket(bytes.data(), bytes.size(), {}, packet, reason)) << reason;
  EXPECT_TRUE(catalogue.update(packet, reason)) << reason;
  return image;
}

// One message and the rule it must pass. For messages to or from the page, kind equals the text's
// "type"; an HTTP body is not checked for one, so there kind alone picks the rule.
struct Written {
  Direction direction;
  const char* kind;
  std::string text;
};

// What the server writes, by the encoders it writes it with, a case or more for each kind.
std::vector<Written> everythingTheServerWrites() {
  static wzdisplay::Catalogue catalogue(1u << 26);
  const wzdisplay::ImagePtr image = drawnImage(catalogue);
  const std::vector<wzdisplay::ImageInfo> infos = catalogue.list();
  const std::vector<wzdisplay::DroppedImage> drops = {{1, 9, "old", "room for newer images"}};
  const std::uint32_t id = image->id;

  // The changed rectangle is recorded at time 100 and the clock always answers 150, so the
  // progress text does not depend on when the test runs.
  std::uint64_t sent = 0;
  image->write([](wzdisplay::ImagePixels& held) {
    held.progress.record(wzdisplay::Rect{0, 0, 2, 2}, 100.0);
  });
  const std::string progress = wzdisplay::progressJson(
      *image, sent, [] { return 150.0; }, wzdisplay::markWindowMs);

  // The figures fit the drawn image: 8 pixels, all 0.25. The default second channel and the later
  // object without a histogram make the encoder write its forms for absent figures.
  wzdisplay::Statistics statistics;
  wzdisplay::ChannelStatistics channel;
  channel.finite = 8;
  channel.min = 0.25;
  channel.max = 0.25;
  channel.mean = 0.25;
  channel.p1 = channel.p99 = 0.25;
  statistics.channels = {channel, wzdisplay::ChannelStatistics{}};  // the second has no finite values
  statistics.histogram = {0.0, 1.0, {8, 0}, {{8, 0}, {0, 0}}};
  wzdisplay::Statistics noBins;
  noBins.channels = {channel};

  // The reference is only a number; id + 1 need not exist, as the encoder is given finished
  // totals. A count of 8 matches the common area of 4 x 2, and the copy with count 0 covers a
  // comparison that had no pixel to average.
  wzdisplay::DifferenceTotals totals;
  totals.image = id;
  totals.reference = id + 1;
  totals.mode = wzdisplay::CompareMode::flip;
  totals.channels = {"R"};
  totals.common = wzdisplay::Rect{0, 0, 4, 2};
  totals.count = 8;
  totals.mean = 0.5;
  totals.rmse = 0.75;
  totals.max = 1.0;
  wzdisplay::DifferenceTotals nothingInCommon = totals;
  nothingInCommon.count = 0;

  // JSON has no number for NaN or infinity, so these values check that the text still parses and
  // passes the rules. The copies cover a reference with values, a reference without any, and an
  // answer that carries only an error.
  wzdisplay::PixelAnswer pixel;
  pixel.request = 3;
  pixel.image = id;
  pixel.x = 1;
  pixel.y = 1;
  pixel.revision = 1;
  pixel.values = {0.25f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
  wzdisplay::PixelAnswer withReference = pixel;
  withReference.reference = id + 1;
  withReference.referenceValues = std::vector<float>{1.0f};
  wzdisplay::PixelAnswer outsideReference = pixel;
  outsideReference.reference = id + 1;
  wzdisplay::PixelAnswer noPixel;
  noPixel.request = 4;
  noPixel.error = "no such pixel";

  const nlohmann::json pageTime = 12.5;
  const nlohmann::json snapshot = {{"type", "snapshot"}, {"image", id}};
  // Declared before the load so that the folder still exists while the configuration is read from
  // it.
  const testsupport::TemporaryFolder colourFolder;
  std::string why;
  const auto colour =
      wzdisplay::ColourConfig::load(testsupport::writeConfig(colourFolder, testsupport::studioConfig), why);
  // Reported without stopping: colourViewsJson accepts null, as the last entry below shows, so the
  // list can still be built.
  if (!colour) ADD_FAILURE() << why;
  // Kinds that appear more than once do so for fields that may be absent or take another form.
  // Order does not matter to the caller, which looks at each entry alone and gathers the kinds in
  // a set.
  return {
      {Direction::toPage, "catalogue", wzdisplay::catalogueJson(infos, "catalogue")},
      {Direction::toPage, "catalogue", wzdisplay::catalogueJson(infos, "catalogue", &drops)},
      {Direction::toPage, "state", wzdisplay::stateJson(infos, 1000)},
      {Direction::toPage, "progress", progress},
      {Direction::toPage, "snapshot", wzdisplay::snapshotAnswer(catalogue, snapshot)},
      {Direction::toPage, "snapshot", wzdisplay::snapshotAnswer(catalogue, {{"type", "snapshot"}})},
      {Direction::toPage, "snapshot", wzdisplay::snapshotBusyAnswer(snapshot)},
      {Direction::toPage, "statistics", wzdisplay::statisticsJson(statistics, {"R", "G"}, 2, id, 1)},
      {Direction::toPage, "statistics", wzdisplay::statisticsJson(noBins, {"R"}, 2, id, 1)},
      {Direction::toPage, "difference", wzdisplay::differenceJson(totals, 4)},
      {Direction::toPage, "difference", wzdisplay::differenceJson(nothingInCommon, 4)},
      {Direction::toPage, "pixel", wzdisplay::pixelJson(pixel)},
      {Direction::toPage, "pixel", wzdisplay::pixelJson(withReference)},
      {Direction::toPage, "pixel", wzdisplay::pixelJson(outsideReference)},
      {Direction::toPage, "pixel", wzdisplay::pixelJson(noPixel)},
      {Direction::toPage, "pong", wzdisplay::pongJson(1767225600123.25, &pageTime)},
      {Direction::toPage, "pong", wzdisplay::pongJson(1767225600123.25, nullptr)},
      {Direction::toPage, "error", wzdisplay::errorJson("view: \"image\" must be an image id")},
      {Direction::http, "image", wzdisplay::imageJson(infos.at(0))},
      {Direction::http, "imageList", wzdisplay::imageListJson(infos, 0, 0)},
      {Direction::http, "imageList", wzdisplay::imageListJson(infos, 1, id + 1)},
      {Direction::http, "colourViews", wzdisplay::colourViewsJson(colour.get())},
      {Direction::http, "colourViews", wzdisplay::colourViewsJson(nullptr)},
  };
}

// What the page sends, as it writes it (viewer.js, statistics.js, snapshots.js).
const Written everythingThePageWrites[] = {
    {Direction::toServer, "view",
     R"({"type":"view","image":3,"channels":["R","G","B"],"rect":[0,0,640,480],"level":1,"view":7})"},
    {Direction::toServer, "view",
     R"({"type":"view","image":3,"channels":["R"],"rect":[0,0,64,48],"level":0,"view":8,)"
     R"("reference":4,"referenceChannels":["R"],"mode":"difference"})"},
    {Direction::toServer, "view", R"({"type":"view","image":null,"view":9})"},
    {Direction::toServer, "statistics", R"({"type":"statistics","on":true})"},
    {Direction::toServer, "pixel", R"({"type":"pixel","image":3,"x":10,"y":20,"request":5})"},
    {Direction::toServer, "pixel", R"({"type":"pixel","image":3,"x":10,"y":20,"request":6,"reference":4})"},
    {Direction::toServer, "snapshot", R"({"type":"snapshot","image":3})"},
    {Direction::toServer, "ping", R"({"type":"ping","t":1234.5})"},
};

// Works in both directions: each sample must satisfy its rule, and each rule must have a sample.
// The second loop makes the sample lists complete, so a new rule needs an entry in one of them.
TEST(ViewerProtocol, EveryMessageKindIsWrittenAsDescribed) {
  std::vector<Written> all = everythingTheServerWrites();
  all.insert(all.end(), std::begin(everythingThePageWrites), std::end(everythingThePageWrites));
  std::set<std::pair<Direction, std::string>> seen;
  for (const Written& w : all) {
    SCOPED_TRACE(w.text);
    // With exceptions turned off, invalid JSON gives a discarded value, and the assertion then
    // fails with the text from the trace.
    const auto message = nlohmann::json::parse(w.text, nullptr, false);
    ASSERT_FALSE(message.is_discarded());
    // An empty fault means that the message is accepted; otherwise the comparison prints what the
    // rule objected to.
    EXPECT_EQ(messageFault(w.direction, message, w.kind), "");
    if (w.direction != Direction::http) {
      EXPECT_EQ(message.at("type"), w.kind);
    }
    seen.insert({w.direction, w.kind});
  }
  // A kind added to the description is written here too, or this says which.
  for (const auto& rule : wzdisplay::protocol::messageRules) {
    EXPECT_EQ(seen.count({rule.direction, std::string(rule.kind)}), 1u) << rule.kind << " is never written";
  }
}

// Each text is valid JSON and breaks one rule, so the fault found can be tied to it. The kind is
// empty for messages that name themselves by "type" and given for HTTP bodies.
TEST(ViewerProtocol, TheRulesRefuseWhatIsNotDescribed) {
  const struct {
    Direction direction;
    const char* kind;
    const char* text;
    const char* fault;
  } cases[] = {
      {Direction::toPage, "", R"([1,2])", "not a JSON object"},
      {Direction::toPage, "", R"({"now":1,"images":[]})", "no \"type\""},
      {Direction::toPage, "", R"({"type":7})", "no \"type\""},
      {Direction::toPage, "", R"({"type":"weather"})", "no message \"weather\" is described"},
      // A page-bound kind is not one the page may send, nor the other way round.
      {Direction::toServer, "", R"({"type":"state","now":1,"images":[]})", "no message \"state\""},
      {Direction::toPage, "", R"({"type":"ping","t":1})", "no message \"ping\""},
      {Direction::toPage, "", R"({"type":"state","images":[]})", "state: \"now\" is missing"},
      {Direction::toPage, "", R"({"type":"state","now":1.5,"images":[]})",
       "state: \"now\" must be an integer"},
      {Direction::toPage, "", R"({"type":"state","now":1,"images":{}})",
       "state: \"images\" must be an array"},
      {Direction::toPage, "", R"({"type":"state","now":1,"images":[],"extra":0})",
       "state: \"extra\" is not described"},
      {Direction::toPage, "",
       R"({"type":"difference","view":1,"image":1,"reference":2,"mode":"flip",)"
       R"("channels":[],"common":[1,1],"region":null,"count":0,"nonFinite":0,"mean":"x","rmse":null,"max":null})",
       "difference: \"mean\" must be a number or null"},
      {Direction::toServer, "", R"({"type":"statistics","on":1})", "statistics: \"on\" must be a boolean"},
      {Direction::toServer, "", R"({"type":"view","image":"3","view":1})",
       "view: \"image\" must be an integer or null"},
      {Direction::http, "imageList", R"({"images":[],"total":0})", "imageList: \"next\" is missing"},
      {Direction::http, "images", R"({"images":[]})", "no message \"images\" is described"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string fault = messageFault(c.direction, nlohmann::json::parse(c.text), c.kind);
    // rfind from position 0 can match only at the start, so the expected text is a prefix. Faults
    // may continue after it, as where only the beginning of the message is listed.
    EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
  }
}

// Numbers just outside a type's range matter most here. Narrowed without a check, an image id of
// 4294967296 would become 0 and an x of 2147483648 would turn negative; both requests must come
// out invalid instead.
TEST(ViewerProtocol, RequestsAreReadOnlyWhenTheirFieldsAreInRange) {
  const struct {
    const char* text;
    const char* type;
    bool valid;
    // What is expected after reading. In the invalid cases image, x and y stay 0, but a usable
    // request number is kept, as with image 0 and request 2, so an answer can still name its
    // request. A missing or negative request reads as 0.
    std::uint32_t request, image;
    std::int32_t x, y;
    std::optional<std::uint32_t> reference;
  } pixels[] = {
      {R"({"type":"pixel","image":3,"x":10,"y":20,"request":5})", "pixel", true, 5, 3, 10, 20, std::nullopt},
      {R"({"type":"pixel","image":3,"x":0,"y":0,"request":4294967295,"reference":4})", "pixel", true,
       4294967295u, 3, 0, 0, 4u},
      {R"({"type":"pixel","image":4294967295,"x":2147483647,"y":1})", "pixel", true, 0, 4294967295u,
       2147483647, 1, std::nullopt},
      // A reference that is not an image id is left out; the pixel is still answered.
      {R"({"type":"pixel","image":3,"x":1,"y":1,"reference":0})", "pixel", true, 0, 3, 1, 1, std::nullopt},
      {R"({"type":"pixel","image":3,"x":1,"y":1,"reference":"4"})", "pixel", true, 0, 3, 1, 1, std::nullopt},
      {R"({"type":"pixel","image":0,"x":1,"y":1,"request":2})", "pixel", false, 2, 0, 0, 0, std::nullopt},
      {R"({"type":"pixel","image":4294967296,"x":1,"y":1})", "pixel", false, 0, 0, 0, 0, std::nullopt},
      {R"({"type":"pixel","image":3,"x":-1,"y":1})", "pixel", false, 0, 0, 0, 0, std::nullopt},
      {R"({"type":"pixel","image":3,"x":2147483648,"y":1})", "pixel", false, 0, 0, 0, 0, std::nullopt},
      {R"({"type":"pixel","image":3,"x":1.5,"y":1})", "pixel", false, 0, 0, 0, 0, std::nullopt},
      {R"({"type":"pixel","image":3,"y":1,"request":-1})", "pixel", false, 0, 0, 0, 0, std::nullopt},
      {R"({"type":"pixel","image":18446744073709551615,"x":1,"y":1})", "pixel", false, 0, 0, 0, 0,
       std::nullopt},
      {R"([{"type":"pixel"}])", "", false, 0, 0, 0, 0, std::nullopt},
      {R"({"type":["pixel"]})", "", false, 0, 0, 0, 0, std::nullopt},
  };
  for (const auto& c : pixels) {
    SCOPED_TRACE(c.text);
    const auto message = nlohmann::json::parse(c.text);
    EXPECT_EQ(wzdisplay::messageType(message), c.type);
    // readPixelRequest is given objects only; the array case ends after its type has been found
    // empty. An object whose "type" is not a string goes on and is invalid for want of its fields.
    if (!message.is_object()) continue;
    const wzdisplay::PixelRequest r = wzdisplay::readPixelRequest(message);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.request, c.request);
    EXPECT_EQ(r.image, c.image);
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.y, c.y);
    EXPECT_EQ(r.reference, c.reference);
  }

  const struct {
    const char* text;
    std::optional<std::uint32_t> image;
  } snapshots[] = {
      {R"({"type":"snapshot","image":7})", 7u},
      {R"({"type":"snapshot","image":4294967295})", 4294967295u},
      {R"({"type":"snapshot","image":0})", std::nullopt},
      {R"({"type":"snapshot","image":4294967296})", std::nullopt},
      {R"({"type":"snapshot","image":-7})", std::nullopt},
      {R"({"type":"snapshot","image":"7"})", std::nullopt},
      {R"({"type":"snapshot"})", std::nullopt},
  };
  // Zero is not an image id, so it gives no value, just like a missing, negative, oversized or
  // quoted one.
  for (const auto& c : snapshots)
    EXPECT_EQ(wzdisplay::readSnapshotImage(nlohmann::json::parse(c.text)), c.image) << c.text;

  // A region is four integers with at least one pixel, its far corner inside the coordinates;
  // any other is refused with a reason, while "on" is still read.
  const struct {
    const char* text;
    bool on;
    std::optional<std::array<std::int32_t, 4>> region;
    // Tells a refused region from an absent one: both leave region empty, but only the refused one
    // sets an error. A null region counts as absent. For [2147483647,0,1,1] the far corner would
    // be 2147483648, one past the largest coordinate, so it is refused.
    bool refused;
  } statistics[] = {
      {R"({"type":"statistics","on":true})", true, std::nullopt, false},
      {R"({"type":"statistics","on":false})", false, std::nullopt, false},
      {R"({"type":"statistics","on":1})", false, std::nullopt, false},
      {R"({"type":"statistics","on":"true"})", false, std::nullopt, false},
      {R"({"type":"statistics"})", false, std::nullopt, false},
      {R"({"type":"statistics","on":true,"region":null})", true, std::nullopt, false},
      {R"({"type":"statistics","on":true,"region":[3,4,5,6]})", true, std::array<std::int32_t, 4>{3, 4, 5, 6},
       false},
      {R"({"type":"statistics","on":true,"region":[0,0,1,1]})", true, std::array<std::int32_t, 4>{0, 0, 1, 1},
       false},
      {R"({"type":"statistics","on":true,"region":[3,4,0,6]})", true, std::nullopt, true},
      {R"({"type":"statistics","on":true,"region":[3,4,5,0]})", true, std::nullopt, true},
      {R"({"type":"statistics","on":true,"region":[-1,4,5,6]})", true, std::nullopt, true},
      {R"({"type":"statistics","on":true,"region":[3,4,5]})", true, std::nullopt, true},
      {R"({"type":"statistics","on":true,"region":[3,4,5.5,6]})", true, std::nullopt, true},
      {R"({"type":"statistics","on":true,"region":"3,4,5,6"})", true, std::nullopt, true},
      {R"({"type":"statistics","on":true,"region":[2147483647,0,1,1]})", true, std::nullopt, true},
      {R"({"type":"statistics","on":true,"region":[0,0,4294967296,1]})", true, std::nullopt, true},
  };
  for (const auto& c : statistics) {
    const auto got = wzdisplay::readStatisticsRequest(nlohmann::json::parse(c.text));
    EXPECT_EQ(got.on, c.on) << c.text;
    EXPECT_EQ(!got.error.empty(), c.refused) << c.text;
    // Fatal, because the block below dereferences both optionals after testing only the expected
    // one.
    ASSERT_EQ(got.region.has_value(), c.region.has_value()) << c.text;
    if (c.region) {
      // Put in the order of the request's array, x, y, width, height, so that swapped members
      // would show.
      const std::array<std::int32_t, 4> region{got.region->x, got.region->y, got.region->width,
                                               got.region->height};
      EXPECT_EQ(region, *c.region) << c.text;
    }
  }
}

}  // namespace
