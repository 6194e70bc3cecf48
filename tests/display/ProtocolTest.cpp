// The display protocol: the encoder's bytes against hand-written ones, the
// decoder's reading of them, and its refusal of malformed packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "PacketBytes.h"
#include "WZDisplayLink/DisplayProtocol.h"

namespace P = WZCoreImage::DisplayProtocol;
using wzdisplaytest::PacketBytes;
using Bytes = std::vector<unsigned char>;

namespace {

// What decoding a packet must give.
struct Decoded {
  P::PacketType type;
  bool grabFocus;
  std::string packetName;
  std::string selector;
  std::vector<std::string> channels;
  std::vector<std::int32_t> rectangle;  // x, y, width, height
  std::vector<float> values;            // channel by channel, pixel by pixel
};

// One packet kind in both directions: `encode` must append exactly the `expected` bytes, and
// decoding those same bytes must give `decoded`.
struct EncodedCase {
  const char* name;
  std::function<void(P::Buffer&)> encode;
  Bytes expected;
  Decoded decoded;  // of the expected bytes
};

// The lambdas below capture nothing, so their pixel data has to live at namespace scope. For the
// single pixel with two channels that these arrays describe, interleaved and planar order hold the
// same floats.
const float interleaved[] = {0.5f, 2.0f};
const float planar[] = {0.5f, 2.0f};
const float single[] = {1.0f, -2.0f};
const unsigned char commands[] = {1, 2, 3};

// A packet starts with a four-byte little-endian length that counts itself, then one type byte,
// then the fields, with each string ended by a zero byte. For OpenImage that is 4 + 1 + 1 for the
// focus flag + 8 for "x.exr:R" and its zero, which makes the leading 14. The path and selector
// travel as one string there and are split at the colon only when decoded, while OpenImageV2 sends
// them as two strings.
std::vector<EncodedCase> encodedCases() {
  return {
      {"OpenImage",
       [](P::Buffer& b) { P::appendOpenImage(b, true, "x.exr:R"); },
       {14, 0, 0, 0, 0, 1, 'x', '.', 'e', 'x', 'r', ':', 'R', 0},
       {P::PacketType::OpenImage, true, "x.exr", "R", {}, {}, {}}},
      {"ReloadImage",
       [](P::Buffer& b) { P::appendReloadImage(b, false, "im"); },
       {9, 0, 0, 0, 1, 0, 'i', 'm', 0},
       {P::PacketType::ReloadImage, false, "im", "", {}, {}, {}}},
      {"CloseImage",
       [](P::Buffer& b) { P::appendCloseImage(b, "ab"); },
       {8, 0, 0, 0, 2, 'a', 'b', 0},
       {P::PacketType::CloseImage, false, "ab", "", {}, {}, {}}},
      {"UpdateImage",
       [](P::Buffer& b) { P::appendUpdateImage(b, true, "im", "R", 1, 2, 2, 1, single); },
       {35, 0, 0, 0, 3, 1, 'i', 'm', 0, 'R', 0, 1,    0,    0, 0, 2, 0,   0,
        0,  2, 0, 0, 0, 1, 0,   0,   0, 0,   0, 0x80, 0x3f, 0, 0, 0, 0xc0},
       {P::PacketType::UpdateImage, true, "im", "", {"R"}, {1, 2, 2, 1}, {1.0f, -2.0f}}},
      {"CreateImage",
       [](P::Buffer& b) {
         // The size comes before the channel count and the names: 4 + 1 + 1 + 3 for "im" + 12 for
         // three integers + 4 for two names gives 25 bytes.
         P::appendCreateImage(b, false, "im", 3, 2, {"R", "G"});
       },
       {25, 0, 0, 0, 4, 0, 'i', 'm', 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'R', 0, 'G', 0},
       {P::PacketType::CreateImage, false, "im", "", {"R", "G"}, {0, 0, 3, 2}, {}}},
      {"UpdateImageV2",
       [](P::Buffer& b) {
         // V2 sends the channel count and names ahead of the rectangle and its floats channel by
         // channel, without offsets or strides: 4 + 1 + 1 + 3 + 4 + 4 + 16 + 8 is 41.
         P::appendUpdateImageV2(b, false, "im", {"R", "G"}, 0, 0, 1, 1, planar);
       },
       {41, 0, 0, 0, 5, 0, 'i', 'm', 0, 2, 0, 0, 0, 'R', 0, 'G',  0, 0, 0, 0,   0,
        0,  0, 0, 0, 1, 0, 0,   0,   1, 0, 0, 0, 0, 0,   0, 0x3f, 0, 0, 0, 0x40},
       {P::PacketType::UpdateImageV2, false, "im", "", {"R", "G"}, {0, 0, 1, 1}, {0.5f, 2.0f}}},
      {"UpdateImageV3 interleaved",
       [](P::Buffer& b) {
         // V3 adds a 64-bit offset and a 64-bit stride for each channel, so two channels make it
         // 32 bytes longer than the V2 packet above, 73 instead of 41. The last argument is the
         // distance between source rows, counted in floats.
         P::appendUpdateImageV3Interleaved(b, false, "im", {"R", "G"}, 0, 1, 1, 1, interleaved, 2);
       },
       {73, 0, 0, 0,    6, 0, 'i', 'm', 0, 2, 0, 0, 0, 'R', 0, 'G', 0, 0, 0, 0, 0, 1, 0, 0, 0,
        1,  0, 0, 0,    1, 0, 0,   0,   0, 0, 0, 0, 0, 0,   0, 0,   1, 0, 0, 0, 0, 0, 0, 0,  // offsets 0, 1
        2,  0, 0, 0,    0, 0, 0,   0,   2, 0, 0, 0, 0, 0,   0, 0,                            // strides 2, 2
        0,  0, 0, 0x3f, 0, 0, 0,   0x40},
       {P::PacketType::UpdateImageV3, false, "im", "", {"R", "G"}, {0, 1, 1, 1}, {0.5f, 2.0f}}},
      {"UpdateImageV3 interleaved, written in place",
       [](P::Buffer& b) {
         // Into room after what is there; past the packet's end stays untouched.
         const std::size_t at = b.size();
         // The extra byte is a guard holding 0xee. A writer that runs past the size announced by
         // updateImageV3InterleavedSize would overwrite it.
         b.resize(at + P::updateImageV3InterleavedSize("im", {"R", "G"}, 1, 1) + 1, 0xee);
         P::writeUpdateImageV3Interleaved(b.data() + at, false, "im", {"R", "G"}, 0, 1, 1, 1, interleaved, 2);
         ASSERT_EQ(b.back(), 0xee);
         // The guard is not part of the packet, so it has to go before the caller compares the
         // buffer with the expected bytes.
         b.pop_back();
       },
       {73, 0, 0, 0,    6, 0, 'i', 'm', 0, 2, 0, 0, 0, 'R', 0, 'G', 0, 0, 0, 0, 0, 1, 0, 0, 0,
        1,  0, 0, 0,    1, 0, 0,   0,   0, 0, 0, 0, 0, 0,   0, 0,   1, 0, 0, 0, 0, 0, 0, 0,  // offsets 0, 1
        2,  0, 0, 0,    0, 0, 0,   0,   2, 0, 0, 0, 0, 0,   0, 0,                            // strides 2, 2
        0,  0, 0, 0x3f, 0, 0, 0,   0x40},
       {P::PacketType::UpdateImageV3, false, "im", "", {"R", "G"}, {0, 1, 1, 1}, {0.5f, 2.0f}}},
      {"UpdateImageV3 general",
       [](P::Buffer& b) {
         // The layout is deliberately not interleaved. R starts at float 1 and G at float 0, so
         // the decoder must read R as 0.5 and G as 7.0, the reverse of the order in `data`.
         const std::int64_t offsets[] = {1, 0};
         const std::int64_t strides[] = {0, 1};
         const float data[] = {7.0f, 0.5f};
         // Here the last argument is the number of floats in `data`, not a row distance as in the
         // interleaved calls.
         P::appendUpdateImageV3(b, true, "im", {"R", "G"}, 0, 0, 1, 1, offsets, strides, data, 2);
       },
       {73, 0, 0, 0, 6, 1, 'i', 'm', 0, 2, 0, 0, 0, 'R', 0, 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0,
        0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // offsets 1,
                                                               // 0
        0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,        // strides 0, 1
        0, 0, 0xe0, 0x40, 0, 0, 0, 0x3f},
       {P::PacketType::UpdateImageV3, true, "im", "", {"R", "G"}, {0, 0, 1, 1}, {0.5f, 7.0f}}},
      {"OpenImageV2",
       [](P::Buffer& b) { P::appendOpenImageV2(b, true, "a.exr", "diffuse"); },
       {20, 0, 0, 0, 7, 1, 'a', '.', 'e', 'x', 'r', 0, 'd', 'i', 'f', 'f', 'u', 's', 'e', 0},
       {P::PacketType::OpenImageV2, true, "a.exr", "diffuse", {}, {}, {}}},
      {"VectorGraphics",
       [](P::Buffer& b) { P::appendVectorGraphics(b, false, "im", commands, sizeof commands); },
       {12, 0, 0, 0, 8, 0, 'i', 'm', 0, 1, 2, 3},
       {P::PacketType::VectorGraphics, false, "im", "", {}, {}, {}}},
  };
}

// Decodes under the default limits and compares field by field. A failed ASSERT leaves only this
// helper, so the loops that call it go on to their next case.
void expectDecodesTo(const Bytes& bytes, const Decoded& want) {
  P::Packet packet;
  std::string reason;
  ASSERT_TRUE(P::decodePacket(bytes.data(), bytes.size(), P::Limits(), packet, reason)) << reason;
  EXPECT_EQ(packet.type, want.type);
  EXPECT_EQ(packet.grabFocus, want.grabFocus);
  EXPECT_EQ(packet.name, want.packetName);
  EXPECT_EQ(packet.channelSelector, want.selector);
  EXPECT_EQ(packet.channels, want.channels);
  // An empty rectangle in the expectation stands for a packet kind that carries none, so its size
  // fields are not looked at.
  if (!want.rectangle.empty()) {
    // CreateImage sends a width and a height but no position, so the zeros its cases give for x
    // and y are placeholders that are not compared.
    if (want.type != P::PacketType::CreateImage) {
      EXPECT_EQ(packet.x, want.rectangle[0]);
      EXPECT_EQ(packet.y, want.rectangle[1]);
    }
    EXPECT_EQ(packet.width, want.rectangle[2]);
    EXPECT_EQ(packet.height, want.rectangle[3]);
  }
  if (packet.isUpdate()) {
    // The cast comes first so that the product is formed in std::size_t and not in 32 bits.
    const std::size_t pixels = static_cast<std::size_t>(packet.width) * packet.height;
    std::vector<float> values;
    for (std::size_t ch = 0; ch < packet.channels.size(); ++ch) {
      // Reading through value(channel, pixel) hides how a packet lays out its floats, so one
      // channel-by-channel list serves as the expectation for all three update kinds.
      for (std::size_t p = 0; p < pixels; ++p) values.push_back(packet.value(ch, p));
    }
    EXPECT_EQ(values, want.values);
    // The count covers what the rectangle needs, not what the packet happened to bring. The V2
    // case with a float too many sends two floats for one pixel and must still report one.
    EXPECT_EQ(packet.pixelFloatCount, want.values.size());
  }
}

}  // namespace

// Encoder and decoder are each held against the hand-written bytes instead of against each other,
// so a mistake made the same way in both cannot cancel out.
TEST(DisplayProtocol, EncodesEveryPacketKindByteForByteAndDecodesItBack) {
  for (const auto& c : encodedCases()) {
    SCOPED_TRACE(c.name);
    P::Buffer encoded = {0xAA};  // encoders append: what was there stays
    c.encode(encoded);
    ASSERT_EQ(encoded.front(), 0xAA);
    // Skips the marker byte that was in the buffer before the encoder ran.
    EXPECT_EQ(Bytes(encoded.begin() + 1, encoded.end()), c.expected);
    // Decodes the hand-written bytes, not the encoder's, so the decoder is judged even when the
    // encoder's output differs.
    expectDecodesTo(c.expected, c.decoded);
  }
}

TEST(DisplayProtocol, InterleavedEncodingCopiesOnlyTheRectangleOutOfWiderRows) {
  // Rows of 3 pixels × 2 channels; the packet takes the middle pixel of both rows.
  const float rows[] = {0, 1, 10, 11, 20, 21, 100, 101, 110, 111, 120, 121};
  P::Buffer encoded;
  // The source pointer skips the first pixel's two floats, and a row distance of 6 floats (3
  // pixels of 2 channels) leads from 10 to 110. The target position 5,6 has no influence on which
  // floats are read.
  P::appendUpdateImageV3Interleaved(encoded, false, "im", {"A", "B"}, 5, 6, 1, 2, rows + 2, 6);
  EXPECT_EQ(encoded.size(), P::updateImageV3InterleavedSize("im", {"A", "B"}, 1, 2));
  P::Packet packet;
  std::string reason;
  ASSERT_TRUE(P::decodePacket(encoded.data(), encoded.size(), P::Limits(), packet, reason)) << reason;
  // One pixel in each of two rows, with two channels, is 4 floats. The neighbouring pixels of the
  // wider rows must not be sent.
  EXPECT_EQ(packet.pixelFloatCount, 4u);
  EXPECT_EQ(packet.value(0, 0), 10);
  EXPECT_EQ(packet.value(1, 0), 11);
  EXPECT_EQ(packet.value(0, 1), 110);
  EXPECT_EQ(packet.value(1, 1), 111);
  // Written in place, the same bytes.
  P::Buffer written(encoded.size());
  // The buffer has exactly the size of the appended packet, and the comparison covers all of it,
  // so both encoders must agree on the header as well as on the floats.
  P::writeUpdateImageV3Interleaved(written.data(), false, "im", {"A", "B"}, 5, 6, 1, 2, rows + 2, 6);
  EXPECT_EQ(written, encoded);
}

// The length field has 32 bits and can say at most 4294967295. The floats alone take 2^30 × 4 =
// 4294967296 bytes here, one more than that. The null data pointer would show up as a crash if the
// encoder read before checking.
TEST(DisplayProtocol, EncoderRefusesPacketsBeyondTheLengthField) {
  P::Buffer out;
  const std::int64_t offsets[] = {0};
  const std::int64_t strides[] = {1};
  // 2^30 floats make more than 4 GiB; the encoder must refuse before touching the data.
  EXPECT_THROW(
      P::appendUpdateImageV3(out, false, "im", {"R"}, 0, 0, 1, 1, offsets, strides, nullptr, 1ull << 30),
      std::length_error);
  // A refusal must not leave half a packet behind, because a caller may already have other packets
  // in the same buffer.
  EXPECT_TRUE(out.empty());
}

namespace {

// `reasonPart` is a fragment that must occur in the decoder's message, so wording around it may
// change without breaking the test.
struct MalformedCase {
  const char* name;
  Bytes bytes;
  const char* reasonPart;
};

// Cuts the bytes but leaves the length field as it was, so the packet announces more than it
// holds. The argument is taken by value and the caller's packet stays whole.
Bytes truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Each case breaks one rule in a packet that is otherwise plausible up to that point. Passing a
// number to bytes() declares that number as the length in place of the real size: type 2 with "a"
// is 7 bytes long, and bytes(9) claims two more. The prefixes are shared, so a case extends its
// own copy, made with B(create) and the like.
std::vector<MalformedCase> malformedCases() {
  using B = PacketBytes;
  // The fields before the size of a CreateImage of "im", before the rectangle's size of an
  // UpdateImage of its channel R at 0,0, and the same for an UpdateImageV3.
  const B create = B(4).u8(0).str("im");
  // The 2 × 2 rectangle added to this prefix needs four floats for its one channel and gets three.
  // The negative and huge sizes come without floats, so they have to be refused by the size
  // itself.
  const B update = B(3).u8(0).str("im").str("R").i32(0).i32(0);
  // A channel's last value sits at offset + (pixels - 1) × stride, which must lie within the
  // floats sent. With 2 pixels, offset 0 and stride 2 that is index 2 of a two-float packet, one
  // too far. With 4 pixels and a stride of half the 64-bit maximum the product no longer fits 64
  // bits, and a check that let it wrap could accept the packet.
  const B v3 = B(6).u8(0).str("im").i32(1).str("R").i32(0).i32(0);
  // This packet is 23 bytes long: 9 up to the name, 12 for the size and channel count, 2 for "R".
  // Cut to 12 bytes it ends inside the width, yet the length mismatch must be reported first.
  const B goodCreate = B(create).i32(2).i32(2).i32(1).str("R");
  const float one = 1.0f;
  return {
      {"three bytes", {3, 0, 0}, "shorter than a packet header"},
      {"length below the header", B(2).bytes(4), "shorter than a packet header"},
      {"length says more than there is", B(2).str("a").bytes(9), "says 9 bytes"},
      {"length says less than there is", B(2).str("abc").bytes(6), "says 6 bytes"},
      {"oversized length", B(2).str("a").bytes(0xFFFFFFF0), "exceeds the limit"},
      {"unknown type", B(9).str("a").bytes(), "unknown packet type 9"},
      {"unterminated name", B(2).raw("ab", 2).bytes(), "unterminated string"},
      {"empty name", B(2).str("").bytes(), "image name is empty"},
      {"name that is not UTF-8", B(2).str("\xff\xfe").bytes(), "not valid UTF-8"},
      {"open with an empty path", B(0).u8(0).str(":R").bytes(), "path is empty"},
      {"create cut inside the size", truncated(goodCreate.bytes(), 12), "says 23 bytes"},
      {"create cut inside the size, length agreeing", B(create).i32(2).bytes(), "ends inside image size"},
      {"create with negative width", B(create).i32(-2).i32(2).i32(1).str("R").bytes(), "not positive"},
      {"create with zero height", B(create).i32(2).i32(0).i32(1).str("R").bytes(), "not positive"},
      {"create of a huge image", B(create).i32(1 << 20).i32(1 << 20).i32(1).str("R").bytes(),
       "exceeds the limit"},
      {"create without channels", B(create).i32(2).i32(2).i32(0).bytes(), "channel count 0"},
      {"create with a negative channel count", B(create).i32(2).i32(2).i32(-1).bytes(), "channel count -1"},
      {"create with too many channels", B(create).i32(2).i32(2).i32(5000).bytes(), "exceeds the limit"},
      {"channel count larger than the packet", B(create).i32(2).i32(2).i32(100).str("R").bytes(),
       "exceeds the packet's size"},
      {"channel names run out", B(create).i32(2).i32(2).i32(2).str("R").bytes(), "unterminated string"},
      {"duplicate channel names", B(create).i32(2).i32(2).i32(2).str("R").str("R").bytes(), "appears twice"},
      {"empty channel name", B(create).i32(2).i32(2).i32(1).str("").bytes(), "empty name"},
      {"update data too short", B(update).i32(2).i32(2).f32(1).f32(2).f32(3).bytes(),
       "holds 3 floats where the rectangle needs 4"},
      {"update with negative width", B(update).i32(-1).i32(1).bytes(), "negative rectangle size"},
      {"update of a huge rectangle", B(update).i32(1 << 16).i32(1 << 16).bytes(), "exceeds the limit"},
      {"V3 cut inside the offsets", B(v3).i32(1).i32(1).i64(0).bytes(), "inside the channel offsets"},
      {"V3 offset past the data", B(v3).i32(1).i32(1).i64(1).i64(1).raw(&one, 4).bytes(),
       "too short for channel 0"},
      {"V3 stride past the data", B(v3).i32(2).i32(1).i64(0).i64(2).f32(1).f32(2).bytes(),
       "too short for channel 0"},
      {"V3 offset and stride that overflow",
       B(v3).i32(4).i32(1).i64(0).i64(std::numeric_limits<std::int64_t>::max() / 2).f32(1).bytes(),
       "too short for channel 0"},
      {"V3 negative stride", B(v3).i32(1).i32(1).i64(0).i64(-1).f32(1).bytes(), "negative offset or stride"},
      {"V3 huge offset",
       B(v3).i32(1).i32(1).i64(std::numeric_limits<std::int64_t>::max()).i64(1).f32(1).bytes(),
       "too short for channel 0"},
  };
}

}  // namespace

// A refusal alone would not prove much, since a packet could be turned down for some other fault.
// The message is therefore checked for the cause each case was built to trigger.
TEST(DisplayProtocol, RefusesMalformedPacketsWithAReason) {
  P::Limits limits;
  // One MiB is far above the real size of these packets, so the limit is not what stops them, but
  // it is far below the length of 0xFFFFFFF0 that one case declares.
  limits.maxPacketBytes = 1 << 20;
  for (const auto& c : malformedCases()) {
    SCOPED_TRACE(c.name);
    P::Packet packet;
    std::string reason;
    EXPECT_FALSE(P::decodePacket(c.bytes.data(), c.bytes.size(), limits, packet, reason));
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << "reason: " << reason;
  }
}

// Read as other readers of the protocol read them: any nonzero bool byte is
// true, bytes after the last field are ignored, and a drive letter's colon
// does not start a channel selector.
TEST(DisplayProtocol, ReadsTolerantlyWhereTheLengthKeepsTheStreamInStep) {
  using B = PacketBytes;
  using T = P::PacketType;
  // The colon cases show where a path is split. "C:/x.exr" and "d:\x.exr" stay whole because a
  // slash or backslash follows the single letter, while "a:R" becomes path "a" and selector "R".
  // In "C:/x.exr:diffuse" only the second colon separates.
  struct Case {
    const char* name;
    Bytes bytes;
    Decoded decoded;
  } cases[] = {
      {"bool byte 2 is true", B(1).u8(2).str("im").bytes(), {T::ReloadImage, true, "im", "", {}, {}, {}}},
      {"bool byte 255 is true",
       B(7).u8(255).str("a.exr").str("R").bytes(),
       {T::OpenImageV2, true, "a.exr", "R", {}, {}, {}}},
      {"bytes after CloseImage",
       B(2).str("im").u8(7).u8(8).bytes(),
       {T::CloseImage, false, "im", "", {}, {}, {}}},
      {"bytes after CreateImage",
       B(4).u8(0).str("im").i32(2).i32(2).i32(1).str("R").u8(1).bytes(),
       {T::CreateImage, false, "im", "", {"R"}, {0, 0, 2, 2}, {}}},
      {"bytes after OpenImageV2",
       B(7).u8(1).str("a.exr").str("").str("more").bytes(),
       {T::OpenImageV2, true, "a.exr", "", {}, {}, {}}},
      {"UpdateImage with a stray byte after its floats",
       B(3).u8(0).str("im").str("R").i32(0).i32(0).i32(1).i32(1).f32(1.5f).u8(0).bytes(),
       {T::UpdateImage, false, "im", "", {"R"}, {0, 0, 1, 1}, {1.5f}}},
      {"V2 with a float too many",
       B(5).u8(0).str("im").i32(1).str("R").i32(0).i32(0).i32(1).i32(1).f32(1).f32(2).bytes(),
       {T::UpdateImageV2, false, "im", "", {"R"}, {0, 0, 1, 1}, {1.0f}}},
      {"drive letter and slash",
       B(0).u8(0).str("C:/x.exr").bytes(),
       {T::OpenImage, false, "C:/x.exr", "", {}, {}, {}}},
      {"drive letter and backslash",
       B(0).u8(0).str("d:\\x.exr").bytes(),
       {T::OpenImage, false, "d:\\x.exr", "", {}, {}, {}}},
      {"drive letter and a selector",
       B(0).u8(0).str("C:/x.exr:diffuse").bytes(),
       {T::OpenImage, false, "C:/x.exr", "diffuse", {}, {}, {}}},
      {"one-letter path and a selector",
       B(0).u8(0).str("a:R").bytes(),
       {T::OpenImage, false, "a", "R", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same helper as for well-formed packets, so surplus bytes must not only be accepted but
    // must also leave names, rectangle and float count unaffected.
    expectDecodesTo(c.bytes, c.decoded);
  }
}

// Three bounds are kept apart by using three different numbers. Open, reload, close and create
// packets fall under the small bound, vector graphics have one of their own, and updates may use
// the full packet limit. Each bound is inclusive: 1000 passes and 1001 does not.
TEST(DisplayProtocol, HeaderChecksLengthTypeAndTheTypesOwnBound) {
  P::Limits limits;
  limits.maxPacketBytes = 100000;
  limits.maxSmallPacketBytes = 1000;
  limits.maxVectorGraphicsBytes = 5000;
  // Only the five header bytes are judged here. A CloseImage of length 5 passes although it leaves
  // no room for a name, which is left for decodePacket to refuse.
  struct Case {
    std::uint32_t length;
    std::uint8_t type;
    const char* refusal;  // null: accepted
  } cases[] = {
      {4, 2, "shorter than a packet header"},
      {5, 2, nullptr},
      {1000, 4, nullptr},
      {1001, 4, "CreateImage of 1001 bytes exceeds"},
      {1001, 0, "OpenImage of 1001"},
      {1001, 2, "CloseImage of 1001"},
      {1001, 1, "ReloadImage of 1001"},
      {1001, 7, "OpenImageV2 of 1001"},
      {5000, 8, nullptr},
      {5001, 8, "VectorGraphics of 5001"},
      {100000, 6, nullptr},
      {100000, 3, nullptr},
      {100001, 5, "exceeds the limit"},
      {10, 9, "unknown packet type 9"},
      {10, 255, "unknown packet type 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes of type " << int(c.type));
    unsigned char header[5];
    // Copied in the host's byte order, which on a little-endian machine is the order the
    // hand-written packets show.
    std::memcpy(header, &c.length, 4);
    header[4] = c.type;
    std::uint32_t length = 0;
    P::PacketType type{};
    std::string reason;
    EXPECT_EQ(P::readPacketHeader(header, limits, length, type, reason), c.refusal == nullptr) << reason;
    // Accepted headers have no message to compare, and the null in `refusal` must not reach
    // find().
    if (c.refusal) {
      EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
    }
  }
}

// The four length bytes can be judged before the type is known. The smallest acceptable value is
// 5, the length field plus the type byte, and the largest is the limit itself.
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
    // The length is handed back for refused values too, so that a caller can still name it.
    EXPECT_EQ(length, c.length);
  }
}

// In an image of 4 × 3, columns 0 to 3 and rows 0 to 2 exist. A rectangle at x 1 with width 4
// would end at 5 and is outside, and an empty one at the origin counts as inside. For the largest
// 32-bit x, adding the width would overflow 32 bits, so the sum must not be formed in that type.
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
    // Built by hand instead of decoded, so the check sees just the fields that are set here, and
    // no pixel data is needed.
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

// The refused texts cover the ways UTF-8 can go wrong: a sequence cut short, the overlong form C0
// AF of a slash, the surrogate U+D800, a value past U+10FFFF and a continuation byte with nothing
// before it.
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

namespace {

// Feeds bytes to a stream in reads of at most `split()` bytes, as a socket
// would deliver them; the packets it cut, copied out, or the framing fault.
struct Fed {
  std::vector<Bytes> packets;
  std::string fault;
  // Largest room the stream offered for a read, which can exceed the bytes actually copied into
  // it.
  std::size_t largestRead = 0;
};

// Follows the order the stream expects: ask for space, fill part of it, announce the count with
// received(), then take() the finished packets. It stops at the first fault and keeps the packets
// cut up to then.
Fed feed(P::PacketStream& stream, const Bytes& bytes, const std::function<std::size_t()>& split) {
  Fed fed;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const P::PacketStream::Space space = stream.space();
    // Without room n would be 0 and the loop would never advance.
    if (space.size == 0) {
      fed.fault = "no space";
      break;
    }
    // Bounded by the room offered, by what is left to deliver and by the chosen split. A split of
    // 0 is raised to 1 so that each turn makes progress.
    const std::size_t n = std::min({space.size, bytes.size() - at, std::max<std::size_t>(split(), 1)});
    fed.largestRead = std::max(fed.largestRead, space.size);
    std::memcpy(space.data, bytes.data() + at, n);
    at += n;
    if (!stream.received(n, fed.fault)) break;
    // The bytes are copied at once, so the result does not depend on how long the stream keeps its
    // own memory.
    for (const auto& whole : stream.take()) fed.packets.emplace_back(whole.bytes, whole.bytes + whole.size);
  }
  return fed;
}

// One row of `floats` pixels with a single channel. The values count upwards from `first`, so
// bytes that were lost, repeated or moved make the packet compare unequal.
Bytes updateOf(std::size_t floats, float first) {
  std::vector<float> data(floats);
  for (std::size_t i = 0; i < floats; ++i) data[i] = first + static_cast<float>(i);
  P::Buffer b;
  P::appendUpdateImageV2(b, false, "im", {"R"}, 0, 0, static_cast<std::int32_t>(floats), 1, data.data());
  return b;
}

}  // namespace

TEST(DisplayPacketStream, CutsTheSamePacketsHoweverTheBytesArrive) {
  // Small packets, one larger than a chunk, packets that straddle chunk ends.
  std::vector<Bytes> packets;
  {
    P::Buffer b;
    P::appendCreateImage(b, true, "im", 4096, 1024, {"R"});
    packets.push_back(b);
  }
  // From 1000 up to 118000 floats, about 4 to 472 kB, so the packet ends fall at many different
  // places within the chunks.
  for (int i = 0; i < 40; ++i)
    packets.push_back(updateOf(static_cast<std::size_t>(1000 + 3000 * i), float(i)));
  packets.push_back(updateOf((3u << 20) / 4, 7.0f));  // 3 MiB: a block of its own
  // Tiny packets right after the large one check that the stream returns to ordinary cutting, with
  // many packets finishing in one read.
  for (int i = 0; i < 20; ++i) {
    P::Buffer b;
    P::appendCloseImage(b, "im" + std::to_string(i));
    packets.push_back(b);
  }
  packets.push_back(updateOf((2u << 20) / 4, 9.0f));
  packets.push_back(updateOf(10, 1.0f));
  Bytes stream;
  // Joined into one run of bytes, so the length fields alone tell where a packet ends.
  for (const auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());

  // The fixed seed repeats the same splits on each run, which makes a failure reproducible.
  std::mt19937 random(11);
  struct Case {
    const char* name;
    std::function<std::size_t()> split;
  } cases[] = {
      {"as much as there is room for", [] { return std::size_t(-1); }},
      {"one byte at a time for headers, then anything",
       [&] { return std::size_t(random() % 2 ? 1 : 100000); }},
      {"random sizes up to 64 KiB", [&] { return std::size_t(1 + random() % 65536); }},
      {"random sizes up to 7 bytes", [&] { return std::size_t(1 + random() % 7); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream for each way of splitting, so no leftover of one case can reach the next.
    P::PacketStream packetStream(P::Limits{});
    const Fed fed = feed(packetStream, stream, c.split);
    EXPECT_EQ(fed.fault, "");
    ASSERT_EQ(fed.packets.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i)
      EXPECT_TRUE(fed.packets[i] == packets[i]) << "packet " << i;
    // The bytes end on a packet boundary, so nothing may be left waiting as an unfinished packet.
    EXPECT_EQ(packetStream.partialBytes(), 0u);
  }
}

TEST(DisplayPacketStream, ADeclaredLengthReservesNothingBeforeItsBytesArrive) {
  P::PacketStream stream(P::Limits{});
  // The header of a 200 MB update and a few bytes of it.
  Bytes start = PacketBytes(6).u8(0).str("im").bytes(200000000);
  P::PacketStream::Space space = stream.space();
  ASSERT_GE(space.size, start.size());
  std::memcpy(space.data, start.data(), start.size());
  std::string reason;
  ASSERT_TRUE(stream.received(start.size(), reason)) << reason;
  // The two figures must be kept apart: the length the header declares and the bytes that have
  // arrived so far.
  EXPECT_EQ(stream.partialLength(), 200000000u);
  EXPECT_EQ(stream.partialBytes(), start.size());
  // The next read may fill what one chunk holds, not the packet's 200 MB.
  space = stream.space();
  EXPECT_GT(space.size, 0u);
  EXPECT_LE(space.size, P::PacketStream::chunkBytes);
  // A caller out of budget gets room for no more than it may read.
  EXPECT_EQ(stream.space(100).size, 100u);
  // A budget of zero gives no room at all, which a reading loop has to treat as a reason to stop,
  // as feed() does.
  EXPECT_EQ(stream.space(0).size, 0u);
}

// Each input consists of the five header bytes alone. Delivered one at a time, they must produce
// the fault with nothing further to read, before a body would be waited for.
TEST(DisplayPacketStream, BrokenFramingIsAFaultAtTheFifthByte) {
  P::Limits limits;
  limits.maxPacketBytes = 1 << 20;
  limits.maxSmallPacketBytes = 1000;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"length below the header", PacketBytes(2).bytes(3), "shorter than a packet header"},
      {"unknown type", PacketBytes(12).bytes(5000), "unknown packet type 12"},
      {"update beyond the limit", PacketBytes(3).bytes((1 << 20) + 1), "exceeds the limit"},
      {"CreateImage beyond its type's bound", PacketBytes(4).bytes(2000), "CreateImage of 2000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P::PacketStream stream(limits);
    const Fed fed = feed(stream, c.bytes, [] { return std::size_t(1); });
    EXPECT_NE(fed.fault.find(c.reason), std::string::npos) << fed.fault;
    // A stream with broken framing has no reliable next boundary, so no packet may come out of it.
    EXPECT_TRUE(fed.packets.empty());
  }
}
