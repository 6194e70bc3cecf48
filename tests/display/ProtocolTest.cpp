// The display protocol: the encoder's bytes against hand-written ones, the
// decoder's reading of them, and its refusal of malformed packets.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "PacketBytes.h"
#include "WZCoreImage/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using wzdisplaytest::PacketBytes;
using Bytes = std::vector<unsigned char>;

namespace {

struct EncodedCase {
  const char* name;
  std::function<void(P::Buffer&)> encode;
  Bytes expected;
  // What decoding the expected bytes must give.
  P::PacketType type;
  bool grabFocus;
  std::string packetName;
  std::string selector;
  std::vector<std::string> channels;
  std::vector<std::int32_t> rectangle;  // x, y, width, height
  std::vector<float> values;            // channel by channel, pixel by pixel
};

const float interleaved[] = {0.5f, 2.0f};
const float planar[] = {0.5f, 2.0f};
const float single[] = {1.0f, -2.0f};
const unsigned char commands[] = {1, 2, 3};

std::vector<EncodedCase> encodedCases() {
  return {
      {"OpenImage",
       [](P::Buffer& b) { P::appendOpenImage(b, true, "x.exr:R"); },
       {14, 0, 0, 0, 0, 1, 'x', '.', 'e', 'x', 'r', ':', 'R', 0},
       P::PacketType::OpenImage,
       true,
       "x.exr",
       "R",
       {},
       {},
       {}},
      {"ReloadImage",
       [](P::Buffer& b) { P::appendReloadImage(b, false, "im"); },
       {9, 0, 0, 0, 1, 0, 'i', 'm', 0},
       P::PacketType::ReloadImage,
       false,
       "im",
       "",
       {},
       {},
       {}},
      {"CloseImage",
       [](P::Buffer& b) { P::appendCloseImage(b, "ab"); },
       {8, 0, 0, 0, 2, 'a', 'b', 0},
       P::PacketType::CloseImage,
       false,
       "ab",
       "",
       {},
       {},
       {}},
      {"UpdateImage",
       [](P::Buffer& b) { P::appendUpdateImage(b, true, "im", "R", 1, 2, 2, 1, single); },
       {35, 0, 0, 0, 3, 1, 'i', 'm', 0, 'R', 0, 1,    0,    0, 0, 2, 0,   0,
        0,  2, 0, 0, 0, 1, 0,   0,   0, 0,   0, 0x80, 0x3f, 0, 0, 0, 0xc0},
       P::PacketType::UpdateImage,
       true,
       "im",
       "",
       {"R"},
       {1, 2, 2, 1},
       {1.0f, -2.0f}},
      {"CreateImage",
       [](P::Buffer& b) {
         P::appendCreateImage(b, false, "im", 3, 2, {"R", "G"});
       },
       {25, 0, 0, 0, 4, 0, 'i', 'm', 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'R', 0, 'G', 0},
       P::PacketType::CreateImage,
       false,
       "im",
       "",
       {"R", "G"},
       {0, 0, 3, 2},
       {}},
      {"UpdateImageV2",
       [](P::Buffer& b) {
         P::appendUpdateImageV2(b, false, "im", {"R", "G"}, 0, 0, 1, 1, planar);
       },
       {41, 0, 0, 0, 5, 0, 'i', 'm', 0, 2, 0, 0, 0, 'R', 0, 'G',  0, 0, 0, 0,   0,
        0,  0, 0, 0, 1, 0, 0,   0,   1, 0, 0, 0, 0, 0,   0, 0x3f, 0, 0, 0, 0x40},
       P::PacketType::UpdateImageV2,
       false,
       "im",
       "",
       {"R", "G"},
       {0, 0, 1, 1},
       {0.5f, 2.0f}},
      {"UpdateImageV3 interleaved",
       [](P::Buffer& b) {
         P::appendUpdateImageV3Interleaved(b, false, "im", {"R", "G"}, 0, 1, 1, 1, interleaved, 2);
       },
       {73, 0, 0, 0,    6, 0, 'i', 'm', 0, 2, 0, 0, 0, 'R', 0, 'G', 0, 0, 0, 0, 0, 1, 0, 0, 0,
        1,  0, 0, 0,    1, 0, 0,   0,   0, 0, 0, 0, 0, 0,   0, 0,   1, 0, 0, 0, 0, 0, 0, 0,  // offsets 0, 1
        2,  0, 0, 0,    0, 0, 0,   0,   2, 0, 0, 0, 0, 0,   0, 0,                            // strides 2, 2
        0,  0, 0, 0x3f, 0, 0, 0,   0x40},
       P::PacketType::UpdateImageV3,
       false,
       "im",
       "",
       {"R", "G"},
       {0, 1, 1, 1},
       {0.5f, 2.0f}},
      {"UpdateImageV3 general",
       [](P::Buffer& b) {
         const std::int64_t offsets[] = {1, 0};
         const std::int64_t strides[] = {0, 1};
         const float data[] = {7.0f, 0.5f};
         P::appendUpdateImageV3(b, true, "im", {"R", "G"}, 0, 0, 1, 1, offsets, strides, data, 2);
       },
       {73, 0, 0, 0, 6, 1, 'i', 'm', 0, 2, 0, 0, 0, 'R', 0, 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0,
        0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // offsets 1,
                                                               // 0
        0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,        // strides 0, 1
        0, 0, 0xe0, 0x40, 0, 0, 0, 0x3f},
       P::PacketType::UpdateImageV3,
       true,
       "im",
       "",
       {"R", "G"},
       {0, 0, 1, 1},
       {0.5f, 7.0f}},
      {"OpenImageV2",
       [](P::Buffer& b) { P::appendOpenImageV2(b, true, "a.exr", "diffuse"); },
       {20, 0, 0, 0, 7, 1, 'a', '.', 'e', 'x', 'r', 0, 'd', 'i', 'f', 'f', 'u', 's', 'e', 0},
       P::PacketType::OpenImageV2,
       true,
       "a.exr",
       "diffuse",
       {},
       {},
       {}},
      {"VectorGraphics",
       [](P::Buffer& b) { P::appendVectorGraphics(b, false, "im", commands, sizeof commands); },
       {12, 0, 0, 0, 8, 0, 'i', 'm', 0, 1, 2, 3},
       P::PacketType::VectorGraphics,
       false,
       "im",
       "",
       {},
       {},
       {}},
  };
}

}  // namespace

TEST(DisplayProtocol, EncodesEveryPacketKindByteForByteAndDecodesItBack) {
  for (const auto& c : encodedCases()) {
    SCOPED_TRACE(c.name);
    P::Buffer encoded = {0xAA};  // encoders append: what was there stays
    c.encode(encoded);
    ASSERT_EQ(encoded.front(), 0xAA);
    EXPECT_EQ(Bytes(encoded.begin() + 1, encoded.end()), c.expected);

    P::Packet packet;
    std::string reason;
    ASSERT_TRUE(P::decodePacket(c.expected.data(), c.expected.size(), P::Limits(), packet, reason)) << reason;
    EXPECT_EQ(packet.type, c.type);
    EXPECT_EQ(packet.grabFocus, c.grabFocus);
    EXPECT_EQ(packet.name, c.packetName);
    EXPECT_EQ(packet.channelSelector, c.selector);
    EXPECT_EQ(packet.channels, c.channels);
    if (!c.rectangle.empty()) {
      if (c.type != P::PacketType::CreateImage) {
        EXPECT_EQ(packet.x, c.rectangle[0]);
        EXPECT_EQ(packet.y, c.rectangle[1]);
      }
      EXPECT_EQ(packet.width, c.rectangle[2]);
      EXPECT_EQ(packet.height, c.rectangle[3]);
    }
    if (packet.isUpdate()) {
      const std::size_t pixels = static_cast<std::size_t>(packet.width) * packet.height;
      std::vector<float> values;
      for (std::size_t ch = 0; ch < packet.channels.size(); ++ch) {
        for (std::size_t p = 0; p < pixels; ++p) values.push_back(packet.value(ch, p));
      }
      EXPECT_EQ(values, c.values);
    }
  }
}

TEST(DisplayProtocol, InterleavedEncodingCopiesOnlyTheRectangleOutOfWiderRows) {
  // Rows of 3 pixels × 2 channels; the packet takes the middle pixel of both rows.
  const float rows[] = {0, 1, 10, 11, 20, 21, 100, 101, 110, 111, 120, 121};
  P::Buffer encoded;
  P::appendUpdateImageV3Interleaved(encoded, false, "im", {"A", "B"}, 5, 6, 1, 2, rows + 2, 6);
  EXPECT_EQ(encoded.size(), P::updateImageV3InterleavedSize("im", {"A", "B"}, 1, 2));
  P::Packet packet;
  std::string reason;
  ASSERT_TRUE(P::decodePacket(encoded.data(), encoded.size(), P::Limits(), packet, reason)) << reason;
  EXPECT_EQ(packet.pixelFloatCount, 4u);
  EXPECT_EQ(packet.value(0, 0), 10);
  EXPECT_EQ(packet.value(1, 0), 11);
  EXPECT_EQ(packet.value(0, 1), 110);
  EXPECT_EQ(packet.value(1, 1), 111);
}

TEST(DisplayProtocol, EncoderRefusesPacketsBeyondTheLengthField) {
  P::Buffer out;
  const std::int64_t offsets[] = {0};
  const std::int64_t strides[] = {1};
  // 2^30 floats make more than 4 GiB; the encoder must refuse before touching the data.
  EXPECT_THROW(
      P::appendUpdateImageV3(out, false, "im", {"R"}, 0, 0, 1, 1, offsets, strides, nullptr, 1ull << 30),
      std::length_error);
  EXPECT_TRUE(out.empty());
}

namespace {

struct MalformedCase {
  const char* name;
  Bytes bytes;
  const char* reasonPart;
};

Bytes truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<MalformedCase> malformedCases() {
  using B = PacketBytes;
  const B goodCreate = B(4).u8(0).str("im").i32(2).i32(2).i32(1).str("R");
  const float one = 1.0f;
  return {
      {"three bytes", {3, 0, 0}, "shorter than a packet header"},
      {"length below the header", B(2).bytes(4), "shorter than a packet header"},
      {"length says more than there is", B(2).str("a").bytes(9), "says 9 bytes"},
      {"length says less than there is", B(2).str("abc").bytes(6), "says 6 bytes"},
      {"oversized length", B(2).str("a").bytes(0xFFFFFFF0), "exceeds the limit"},
      {"unknown type", B(9).str("a").bytes(), "unknown packet type 9"},
      {"bool that is neither 0 nor 1", B(1).u8(2).str("im").bytes(), "not a bool"},
      {"unterminated name", B(2).raw("ab", 2).bytes(), "unterminated string"},
      {"empty name", B(2).str("").bytes(), "image name is empty"},
      {"name that is not UTF-8", B(2).str("\xff\xfe").bytes(), "not valid UTF-8"},
      {"bytes after CloseImage", B(2).str("im").u8(7).bytes(), "unexpected bytes"},
      {"open with an empty path", B(0).u8(0).str(":R").bytes(), "path is empty"},
      {"create cut inside the size", truncated(goodCreate.bytes(), 12), "says 23 bytes"},
      {"create cut inside the size, length agreeing", B(4).u8(0).str("im").i32(2).bytes(),
       "ends inside image size"},
      {"create with negative width", B(4).u8(0).str("im").i32(-2).i32(2).i32(1).str("R").bytes(),
       "not positive"},
      {"create with zero height", B(4).u8(0).str("im").i32(2).i32(0).i32(1).str("R").bytes(), "not positive"},
      {"create of a huge image", B(4).u8(0).str("im").i32(1 << 20).i32(1 << 20).i32(1).str("R").bytes(),
       "exceeds the limit"},
      {"create without channels", B(4).u8(0).str("im").i32(2).i32(2).i32(0).bytes(), "channel count 0"},
      {"create with a negative channel count", B(4).u8(0).str("im").i32(2).i32(2).i32(-1).bytes(),
       "channel count -1"},
      {"create with too many channels", B(4).u8(0).str("im").i32(2).i32(2).i32(5000).bytes(),
       "exceeds the limit"},
      {"channel count larger than the packet", B(4).u8(0).str("im").i32(2).i32(2).i32(100).str("R").bytes(),
       "exceeds the packet's size"},
      {"channel names run out", B(4).u8(0).str("im").i32(2).i32(2).i32(2).str("R").bytes(),
       "unterminated string"},
      {"duplicate channel names", B(4).u8(0).str("im").i32(2).i32(2).i32(2).str("R").str("R").bytes(),
       "appears twice"},
      {"empty channel name", B(4).u8(0).str("im").i32(2).i32(2).i32(1).str("").bytes(), "empty name"},
      {"update data too short",
       B(3).u8(0).str("im").str("R").i32(0).i32(0).i32(2).i32(2).f32(1).f32(2).f32(3).bytes(),
       "holds 3 floats where the rectangle needs 4"},
      {"update data not whole floats",
       B(3).u8(0).str("im").str("R").i32(0).i32(0).i32(1).i32(1).f32(1).u8(0).bytes(),
       "not a whole number of floats"},
      {"update with negative width", B(3).u8(0).str("im").str("R").i32(0).i32(0).i32(-1).i32(1).bytes(),
       "negative rectangle size"},
      {"update of a huge rectangle",
       B(3).u8(0).str("im").str("R").i32(0).i32(0).i32(1 << 16).i32(1 << 16).bytes(), "exceeds the limit"},
      {"V2 data too long",
       B(5).u8(0).str("im").i32(1).str("R").i32(0).i32(0).i32(1).i32(1).f32(1).f32(2).bytes(),
       "holds 2 floats where the rectangle needs 1"},
      {"V3 cut inside the offsets",
       B(6).u8(0).str("im").i32(1).str("R").i32(0).i32(0).i32(1).i32(1).i64(0).bytes(),
       "inside the channel offsets"},
      {"V3 offset past the data",
       B(6).u8(0).str("im").i32(1).str("R").i32(0).i32(0).i32(1).i32(1).i64(1).i64(1).raw(&one, 4).bytes(),
       "too short for channel 0"},
      {"V3 stride past the data",
       B(6).u8(0).str("im").i32(1).str("R").i32(0).i32(0).i32(2).i32(1).i64(0).i64(2).f32(1).f32(2).bytes(),
       "too short for channel 0"},
      {"V3 offset and stride that overflow",
       B(6).u8(0)
           .str("im")
           .i32(1)
           .str("R")
           .i32(0)
           .i32(0)
           .i32(4)
           .i32(1)
           .i64(0)
           .i64(std::numeric_limits<std::int64_t>::max() / 2)
           .f32(1)
           .bytes(),
       "too short for channel 0"},
      {"V3 negative stride",
       B(6).u8(0).str("im").i32(1).str("R").i32(0).i32(0).i32(1).i32(1).i64(0).i64(-1).f32(1).bytes(),
       "negative offset or stride"},
      {"V3 huge offset",
       B(6).u8(0)
           .str("im")
           .i32(1)
           .str("R")
           .i32(0)
           .i32(0)
           .i32(1)
           .i32(1)
           .i64(std::numeric_limits<std::int64_t>::max())
           .i64(1)
           .f32(1)
           .bytes(),
       "too short for channel 0"},
  };
}

}  // namespace

TEST(DisplayProtocol, RefusesMalformedPacketsWithAReason) {
  P::Limits limits;
  limits.maxPacketBytes = 1 << 20;
  for (const auto& c : malformedCases()) {
    SCOPED_TRACE(c.name);
    P::Packet packet;
    std::string reason;
    EXPECT_FALSE(P::decodePacket(c.bytes.data(), c.bytes.size(), limits, packet, reason));
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << "reason: " << reason;
  }
}

TEST(DisplayProtocol, LengthIsCheckedBeforeTheRestIsRead) {
  P::Limits limits;
  limits.maxPacketBytes = 1000;
  struct Case {
    std::uint32_t length;
    bool accepted;
  } cases[] = {{0, false}, {4, false}, {5, true}, {1000, true}, {1001, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    unsigned char bytes[4];
    std::memcpy(bytes, &c.length, 4);
    std::uint32_t length = 0;
    std::string reason;
    EXPECT_EQ(P::readPacketLength(bytes, limits, length, reason), c.accepted) << reason;
    EXPECT_EQ(length, c.length);
  }
}

TEST(DisplayProtocol, RectanglesAreCheckedAgainstTheImage) {
  struct Case {
    std::int32_t x, y, width, height;
    bool inside;
  } cases[] = {
      {0, 0, 4, 3, true},   {3, 2, 1, 1, true},
      {0, 0, 0, 0, true},   {-1, 0, 1, 1, false},
      {0, -1, 1, 1, false}, {1, 0, 4, 1, false},
      {0, 1, 1, 3, false},  {std::numeric_limits<std::int32_t>::max(), 0, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height);
    P::Packet packet;
    packet.type = P::PacketType::UpdateImageV3;
    packet.name = "im";
    packet.x = c.x;
    packet.y = c.y;
    packet.width = c.width;
    packet.height = c.height;
    std::string reason;
    EXPECT_EQ(P::rectangleInside(packet, 4, 3, reason), c.inside);
    if (!c.inside) {
      EXPECT_NE(reason.find("outside the image \"im\" of 4x3"), std::string::npos) << reason;
    }
  }
}

TEST(DisplayProtocol, Utf8Validation) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"plain", true}, {"caf\xc3\xa9", true}, {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
      {"\xc3", false}, {"\xc0\xaf", false},   {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\x80", false}, {"\xe2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(P::isValidUtf8(c.text), c.valid);
  }
}
