// Buckets on their way to the receiver: one output passed through, several
// interleaved, empty and refused buckets, failing writes, and outputs that do
// not match the channels the receiver was opened with. The pixels are exactly
// sized heap buffers, so a read past an output's data is caught under
// AddressSanitizer.
#include <climits>
#include <cstdint>
#include <string>

#include "PluginHarness.h"

namespace plugintest {
namespace {

// The pixels of one bucket for a list of outputs, and an iterator over them.
struct Bucket {
  // The iterator is given its pointers in a second loop, once the vector has stopped growing and
  // can no longer move its elements. It points into pixels, so a Bucket must outlive the
  // writeBucket call that reads it.
  Bucket(const std::vector<Output>& outputs, std::size_t pixelCount) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      pixels.emplace_back(static_cast<int>(i), outputs[i].type, pixelCount);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      iterator.add(outputs[i].name, outputs[i].type, pixels[i].data());
    }
  }
  std::vector<Pixels> pixels;
  wzhost::OutputIterator iterator;
};

// Both corners are inclusive: x = 5 with width 3 ends at 7. A width or height of 0 puts max one
// below min on that axis.
Imath::Box2i region(int32_t x, int32_t y, int32_t width, int32_t height) {
  // In 64 bits: a bucket ending on the last representable column is legal.
  return Imath::Box2i(Imath::V2i(x, y), Imath::V2i(static_cast<int32_t>(int64_t{x} + width - 1),
                                                   static_cast<int32_t>(int64_t{y} + height - 1)));
}

// Looks for the decimal digits, with the minus sign of a negative value, anywhere in the text, so
// the wording and order of a message stay free.
bool mentions(const std::string& text, long long value) {
  return text.find(std::to_string(value)) != std::string::npos;
}

const std::vector<Output> kBeauty = {{"RGBA", AI_TYPE_RGBA}};

class Delivery : public DriverFixture {
 protected:
  // Keeps only the writes, in a fresh vector, so events from opening and closing do not disturb
  // counts and indices.
  std::vector<Event> writes() const { return script->events(Event::WriteRegion); }
};

// ------------------------------------------------------------------ no receiver

struct NoReceiverCase {
  const char* name;
  // Brings the driver into a state without a receiver. It takes a Delivery because NoReceiver is
  // declared only below; the lambdas cast down to it, which is valid as long as the fixture passed
  // in is a NoReceiver, as in the test that calls this.
  std::function<void(Delivery&, ReceiverScript&)> arrange;
};

class NoReceiver : public Delivery, public ::testing::WithParamInterface<NoReceiverCase> {
 public:
  // Public forwarders, so that the lambdas in the case table, which are not members, can open and
  // close through the fixture.
  void openBeauty() { open(kBeauty); }
  void closeNow() { close(); }
};

TEST_P(NoReceiver, LeavesTheIteratorAlone) {
  GetParam().arrange(*this, *script);
  // Drops what the arrangement itself logged, so that any event seen afterwards comes from the
  // write. The bucket is well formed, which leaves the absent receiver as the only reason to
  // ignore it.
  script->clearLog();
  Bucket bucket(kBeauty, 16);
  writeBucket(bucket.iterator, 0, 0, 4, 4);
  EXPECT_EQ(bucket.iterator.getNextCalls(), 0u);
  EXPECT_TRUE(script->events().empty());
  EXPECT_TRUE(messages().empty());
}

const NoReceiverCase kNoReceiverCases[] = {
    {"NeverOpened", [](Delivery&, ReceiverScript&) {}},
    {"Closed",
     [](Delivery& d, ReceiverScript&) {
       static_cast<NoReceiver&>(d).openBeauty();
       static_cast<NoReceiver&>(d).closeNow();
     }},
    {"EmptyHandle",
     [](Delivery& d, ReceiverScript& s) {
       // Has to be set before opening, since that is when the receiver is created.
       s.createEmpty = true;
       static_cast<NoReceiver&>(d).openBeauty();
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, NoReceiver, ::testing::ValuesIn(kNoReceiverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ one output

class SingleOutput : public Delivery, public ::testing::WithParamInterface<int32_t> {};

// With one output whose type matches the one at open, the receiver must see the renderer's own
// buffer, so the address is compared as well as the values. A single getNext call is expected
// here, whereas the interleaving path reads on until the iterator ends.
TEST_P(SingleOutput, HandsTheRenderersPointerThrough) {
  const std::vector<Output> outputs = {{"beauty", GetParam()}};
  open(outputs);
  Bucket bucket(outputs, 64);
  writeBucket(bucket.iterator, 32, 48, 8, 8);

  const std::vector<Event> w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].data, bucket.pixels[0].data()) << "the pixels were copied";
  EXPECT_EQ(w[0].count, 64u * componentsOf(GetParam()));
  EXPECT_EQ(w[0].region, Imath::Box2i(Imath::V2i(32, 48), Imath::V2i(39, 55)));
  EXPECT_EQ(w[0].values, std::vector<float>(bucket.pixels[0].data(), bucket.pixels[0].data() + w[0].count));
  EXPECT_EQ(bucket.iterator.getNextCalls(), 1u);
  EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Types, SingleOutput,
                         ::testing::Values(AI_TYPE_RGBA, AI_TYPE_RGB, AI_TYPE_FLOAT, AI_TYPE_VECTOR),
                         [](const auto& info) { return wzhost::typeName(static_cast<uint8_t>(info.param)); });

// ------------------------------------------------------------------ several outputs

// offsets: the first channel of each output the bucket yields, -1 for an
// output that gets none. Components past the last channel are dropped.
struct InterleaveCase {
  // The offsets run parallel to atBucket, not atOpen, and need one entry per output there, because
  // expectedInterleave indexes them unchecked. The channel count is the one that opening with
  // atOpen must produce.
  const char* name;
  std::vector<Output> atOpen;
  std::vector<Output> atBucket;
  std::size_t channels;
  std::vector<int> offsets;
};

std::vector<float> expectedInterleave(const InterleaveCase& c, std::size_t pixelCount) {
  // Starting from zeros covers the channels no output reaches: with no outputs at the bucket,
  // every value is expected to be 0.
  std::vector<float> expected(pixelCount * c.channels, 0.0f);
  for (std::size_t o = 0; o < c.atBucket.size(); ++o) {
    if (c.offsets[o] < 0) {
      continue;
    }
    for (std::size_t p = 0; p < pixelCount; ++p) {
      for (int k = 0; k < componentsOf(c.atBucket[o].type); ++k) {
        const std::size_t channel = c.offsets[o] + k;
        // Without this bound a component past the end would land in the next pixel. With 5
        // channels and an RGBA output at offset 4, its first component fills channel 4 and the
        // other three are dropped.
        if (channel < c.channels) {
          expected[p * c.channels + channel] = pixelValue(static_cast<int>(o), p, k);
        }
      }
    }
  }
  return expected;
}

class Interleave : public Delivery, public ::testing::WithParamInterface<InterleaveCase> {};

TEST_P(Interleave, PlacesEveryOutputInItsChannels) {
  const InterleaveCase& c = GetParam();
  open(c.atOpen);
  ASSERT_EQ(script->creations().size(), 1u);
  // Confirms the table's channel count against the receiver before it is used to size and index
  // the expected values.
  ASSERT_EQ(script->creations()[0].channelNames.size(), c.channels);

  // Wider than high, off the origin: rows and columns cannot be confused.
  const int32_t x = 5, y = 7, width = 3, height = 2;
  Bucket bucket(c.atBucket, width * height);
  writeBucket(bucket.iterator, x, y, width, height);

  const std::vector<Event> w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].region, region(x, y, width, height));
  EXPECT_EQ(w[0].count, static_cast<std::size_t>(width * height) * c.channels);
  EXPECT_EQ(w[0].values, expectedInterleave(c, width * height));
  for (const Pixels& p : bucket.pixels) {
    EXPECT_NE(w[0].data, p.data()) << "several outputs were not interleaved into a buffer";
  }
  // One call per output plus the one that finds the end. The outputs are read to the end even when
  // the channels are already full: three outputs of which only the first fits still take four
  // calls.
  EXPECT_EQ(bucket.iterator.getNextCalls(), c.atBucket.size() + 1);
  EXPECT_TRUE(messages().empty());
}

const std::vector<Output> kMixed = {
    {"RGBA", AI_TYPE_RGBA}, {"diffuse", AI_TYPE_RGB}, {"Z", AI_TYPE_FLOAT}, {"N", AI_TYPE_VECTOR}};

// Many outputs of every kind, unsupported ones among them: the driver copies
// runs of adjacent outputs together and takes its outputs in batches, so long
// and mixed lists cross both boundaries.
InterleaveCase manyOutputs(const char* name, int count) {
  const int32_t kinds[] = {AI_TYPE_RGBA,   AI_TYPE_RGB, AI_TYPE_FLOAT,
                           AI_TYPE_VECTOR, AI_TYPE_INT, AI_TYPE_FLOAT};
  // Each offset is the channel count reached so far, recorded before the output's own components
  // are added. One round of the six kinds adds 4 + 3 + 1 + 3 + 0 + 1 = 12 channels, so nine
  // outputs give 20 channels, with offsets 0, 4, 7, 8, -1, 11, 12, 16 and 19.
  InterleaveCase c{name, {}, {}, 0, {}};
  for (int i = 0; i < count; ++i) {
    const int32_t type = kinds[i % 6];
    c.atOpen.push_back({"out" + std::to_string(i), type});
    const int components = componentsOf(type);
    c.offsets.push_back(components ? static_cast<int>(c.channels) : -1);
    c.channels += components;
  }
  c.atBucket = c.atOpen;
  return c;
}

// Built during static initialisation, which runs from top to bottom within a file, so kMixed has
// to stay defined above this table.
const InterleaveCase kInterleaveCases[] = {
    {"ColourThenFloat",
     {{"diffuse", AI_TYPE_RGB}, {"Z", AI_TYPE_FLOAT}},
     {{"diffuse", AI_TYPE_RGB}, {"Z", AI_TYPE_FLOAT}},
     4,
     {0, 3}},
    {"UnsupportedSkipped",
     {{"RGBA", AI_TYPE_RGBA}, {"uv", AI_TYPE_VECTOR2}, {"Z", AI_TYPE_FLOAT}},
     {{"RGBA", AI_TYPE_RGBA}, {"uv", AI_TYPE_VECTOR2}, {"Z", AI_TYPE_FLOAT}},
     5,
     {0, -1, 4}},
    {"UnsupportedFirst",
     {{"uv", AI_TYPE_VECTOR2}, {"Z", AI_TYPE_FLOAT}},
     {{"uv", AI_TYPE_VECTOR2}, {"Z", AI_TYPE_FLOAT}},
     1,
     {-1, 0}},
    {"SupportedBesideUnsupported",
     {{"RGBA", AI_TYPE_RGBA}, {"id", AI_TYPE_INT}},
     {{"RGBA", AI_TYPE_RGBA}, {"id", AI_TYPE_INT}},
     4,
     {0, -1}},
    {"FourKinds", kMixed, kMixed, 11, {0, 4, 7, 8}},
    {"FewerOutputsAtTheBucket",
     {{"diffuse", AI_TYPE_RGB}, {"Z", AI_TYPE_FLOAT}},
     {{"diffuse", AI_TYPE_RGB}},
     4,
     {0}},
    {"NoOutputsAtTheBucket", {{"diffuse", AI_TYPE_RGB}, {"Z", AI_TYPE_FLOAT}}, {}, 4, {}},
    // More components than channels: only what fits is filled.
    {"OutputsOverrunTheChannels",
     {{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}},
     {{"RGBA", AI_TYPE_RGBA}, {"P", AI_TYPE_RGBA}},
     5,
     {0, 4}},
    {"OutputsPastTheLastChannel",
     {{"diffuse", AI_TYPE_RGB}, {"Z", AI_TYPE_FLOAT}},
     {{"RGBA", AI_TYPE_RGBA}, {"P", AI_TYPE_RGBA}, {"N", AI_TYPE_VECTOR}},
     4,
     {0, 4, 8}},
    {"MoreOutputsThanAtOpen",
     {{"Z", AI_TYPE_FLOAT}, {"A", AI_TYPE_FLOAT}},
     {{"Z", AI_TYPE_FLOAT}, {"A", AI_TYPE_FLOAT}, {"B", AI_TYPE_FLOAT}, {"C", AI_TYPE_FLOAT}},
     2,
     {0, 1, 2, 3}},
    manyOutputs("NineOutputs", 9),
    manyOutputs("SeventyOutputs", 70),
};

INSTANTIATE_TEST_SUITE_P(Cases, Interleave, ::testing::ValuesIn(kInterleaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ one output that no longer fits

struct MismatchCase {
  const char* name;
  int32_t atOpen;
  int32_t atBucket;
};

class SingleOutputMismatch : public Delivery, public ::testing::WithParamInterface<MismatchCase> {};

// The type at open fixes how many values the receiver expects, whatever the bucket brings. A float
// where RGBA was opened supplies 12 values for 12 pixels, yet 48 must arrive: the float in channel
// 0 of each pixel and 0 in the other three.
TEST_P(SingleOutputMismatch, CopiesWhatFitsIntoAFullSizedBuffer) {
  const MismatchCase& c = GetParam();
  open({{"beauty", c.atOpen}});
  const std::size_t channels = componentsOf(c.atOpen);
  const int components = componentsOf(c.atBucket);
  const int32_t width = 4, height = 3;
  Bucket bucket({{"beauty", c.atBucket}}, width * height);
  writeBucket(bucket.iterator, 0, 0, width, height);

  const std::vector<Event> w = writes();
  ASSERT_EQ(w.size(), 1u);
  // The address must differ even when the renderer's data is longer than needed: RGBA pixels lie
  // four floats apart, so they cannot be read as a run of single floats.
  EXPECT_NE(w[0].data, bucket.pixels[0].data()) << "the receiver was handed data too short for it";
  ASSERT_EQ(w[0].count, static_cast<std::size_t>(width * height) * channels);
  for (std::size_t p = 0; p < static_cast<std::size_t>(width * height); ++p) {
    for (std::size_t k = 0; k < channels; ++k) {
      // An unsupported type has no components to copy, so every channel of its bucket is expected
      // to be 0.
      const float expected = static_cast<int>(k) < components ? pixelValue(0, p, static_cast<int>(k)) : 0.0f;
      ASSERT_EQ(w[0].values[p * channels + k], expected) << "pixel " << p << " channel " << k;
    }
  }
  EXPECT_TRUE(messages().empty());
}

const MismatchCase kMismatchCases[] = {
    {"FloatWhereRGBAWasOpened", AI_TYPE_RGBA, AI_TYPE_FLOAT},
    {"RGBWhereRGBAWasOpened", AI_TYPE_RGBA, AI_TYPE_RGB},
    {"RGBAWhereFloatWasOpened", AI_TYPE_FLOAT, AI_TYPE_RGBA},
    {"RGBAWhereVectorWasOpened", AI_TYPE_VECTOR, AI_TYPE_RGBA},
    {"UnsupportedWhereRGBWasOpened", AI_TYPE_RGB, AI_TYPE_VECTOR2},
};

INSTANTIATE_TEST_SUITE_P(Cases, SingleOutputMismatch, ::testing::ValuesIn(kMismatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ empty and zero-channel buckets

TEST_F(Delivery, NoChannelsStillWritesOncePerBucket) {
  // No output, one and two, none of them supported: each list leads to a receiver without
  // channels, though the number of outputs differs.
  const std::vector<std::vector<Output>> setups = {
      {}, {{"uv", AI_TYPE_VECTOR2}}, {{"uv", AI_TYPE_VECTOR2}, {"mask", AI_TYPE_BYTE}}};
  for (const std::vector<Output>& outputs : setups) {
    SCOPED_TRACE(outputs.size());
    // Starts the log afresh for each setup, so one creation and two writes are expected every time
    // round. The close at the end of the loop completes the cycle before the next open.
    script->clearLog();
    open(outputs);
    ASSERT_EQ(script->creations().size(), 1u);
    ASSERT_TRUE(script->creations()[0].channelNames.empty());
    for (int i = 0; i < 2; ++i) {
      Bucket bucket(outputs, 16);
      writeBucket(bucket.iterator, 16 * i, 0, 4, 4);
    }
    const std::vector<Event> w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].count, 0u);
    EXPECT_EQ(w[1].count, 0u);
    EXPECT_EQ(w[1].region, region(16, 0, 4, 4));
    close();
  }
  EXPECT_TRUE(messages().empty());
}

struct EmptyBucketCase {
  const char* name;
  std::vector<Output> outputs;
  int32_t width;
  int32_t height;
};

class EmptyBucket : public Delivery, public ::testing::WithParamInterface<EmptyBucketCase> {};

// An empty bucket is still delivered, as a write with no values, rather than skipped or reported.
// Its region keeps the corner and has max below min on each axis of size 0: at (10, 20) with width
// 0 and height 8, max is (9, 27).
TEST_P(EmptyBucket, IsWrittenWithNoValues) {
  const EmptyBucketCase& c = GetParam();
  open(c.outputs);
  Bucket bucket(c.outputs, 0);
  writeBucket(bucket.iterator, 10, 20, c.width, c.height);
  const std::vector<Event> w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].count, 0u);
  EXPECT_EQ(w[0].region.min, Imath::V2i(10, 20));
  EXPECT_EQ(w[0].region.max, Imath::V2i(9 + c.width, 19 + c.height)) << "max must lie one below min";
  EXPECT_TRUE(messages().empty());
}

// Two outputs, five channels: the list that sends the tests below through interleaving, where
// kBeauty takes the single-output path. The case tables copy both during static initialisation, so
// the lists must stay defined above them.
const std::vector<Output> kTwo = {{"RGBA", AI_TYPE_RGBA}, {"Z", AI_TYPE_FLOAT}};

const EmptyBucketCase kEmptyBucketCases[] = {
    {"SingleNoWidth", kBeauty, 0, 8}, {"SingleNoHeight", kBeauty, 8, 0}, {"SingleNothing", kBeauty, 0, 0},
    {"SeveralNoWidth", kTwo, 0, 8},   {"SeveralNoHeight", kTwo, 8, 0},   {"SeveralNothing", kTwo, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, EmptyBucket, ::testing::ValuesIn(kEmptyBucketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ failing writes

class FailingWrite : public Delivery, public ::testing::WithParamInterface<std::tuple<Fault, bool>> {};

// The flag in the parameter picks several outputs or one, so each fault is tried on both paths.
// The failure must end as exactly one message carrying the exception's text, and must not leave
// the driver.
TEST_P(FailingWrite, IsReportedAndTheNextBucketReachesTheSameReceiver) {
  const std::vector<Output> outputs = std::get<1>(GetParam()) ? kTwo : kBeauty;
  open(outputs);
  // Set only after opening, so that creating the receiver succeeds and the write is the first
  // thing to fail.
  script->writeFault = std::get<0>(GetParam());
  script->failureText = "disk full";
  Bucket first(outputs, 16);
  writeBucket(first.iterator, 0, 0, 4, 4);

  const std::vector<Message> reported = messages();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].level, WZCore::MessageHandler::Error);
  EXPECT_EQ(reported[0].context, "wzOutputDriver:driverWriteBucket");
  EXPECT_EQ(reported[0].text, "disk full");

  script->writeFault = Fault::None;
  Bucket second(outputs, 16);
  writeBucket(second.iterator, 4, 0, 4, 4);
  const std::vector<Event> w = writes();
  // The failed attempt is logged too, hence two writes. Both name receiver 1 and nothing was
  // closed, so the driver kept its receiver instead of replacing it.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].receiver, 1);
  EXPECT_EQ(w[1].receiver, 1);
  EXPECT_EQ(w[1].region, region(4, 0, 4, 4));
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_TRUE(script->events(Event::CloseImage).empty());
}

// Three faults by two output lists make six tests. The suffix keeps their names apart, as
// GoogleTest needs a unique name for each parameter.
INSTANTIATE_TEST_SUITE_P(Kinds, FailingWrite,
                         ::testing::Combine(::testing::Values(Fault::RuntimeError, Fault::LibraryError,
                                                              Fault::LogicError),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(faultName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "_Several" : "_Single");
                         });

class NonStdWrite : public Delivery, public ::testing::WithParamInterface<std::tuple<Fault, bool>> {};

// Exceptions not derived from std::exception are not turned into messages: they pass through to
// the caller unchanged. The receiver has to survive that as well, which the second bucket shows.
TEST_P(NonStdWrite, LeavesDriverWriteBucket) {
  const std::vector<Output> outputs = std::get<1>(GetParam()) ? kTwo : kBeauty;
  open(outputs);
  script->writeFault = std::get<0>(GetParam());
  Bucket bucket(outputs, 16);
  // EXPECT_THROW needs its exception type at compile time, so each fault gets its own branch.
  if (std::get<0>(GetParam()) == Fault::Int) {
    EXPECT_THROW(writeBucket(bucket.iterator, 0, 0, 4, 4), int);
  } else {
    EXPECT_THROW(writeBucket(bucket.iterator, 0, 0, 4, 4), NotAStdException);
  }
  EXPECT_TRUE(messages().empty());

  script->writeFault = Fault::None;
  Bucket next(outputs, 16);
  writeBucket(next.iterator, 4, 0, 4, 4);
  EXPECT_EQ(writes().size(), 2u) << "the receiver was lost";
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonStdWrite,
                         ::testing::Combine(::testing::Values(Fault::Int, Fault::Struct), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(faultName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "_Several" : "_Single");
                         });

// ------------------------------------------------------------------ the steps that do nothing

TEST_F(Delivery, PrepareAndProcessTouchNothing) {
  // Both steps are called with an open receiver and real pixels, so doing nothing is not merely
  // the result of having nothing to work on. The write that follows shows that they left the
  // iterator and the receiver usable.
  open(kTwo);
  script->clearLog();
  Bucket bucket(kTwo, 16);
  driver->prepareBucket(node, 0, 0, 4, 4, 0);
  driver->processBucket(node, bucket.iterator.get(), nullptr, 0, 0, 4, 4, 0);
  EXPECT_EQ(bucket.iterator.getNextCalls(), 0u);
  EXPECT_TRUE(script->events().empty());
  EXPECT_TRUE(messages().empty());
  writeBucket(bucket.iterator, 0, 0, 4, 4);
  EXPECT_EQ(writes().size(), 1u);
}

// ------------------------------------------------------------------ no pixel data from the renderer

struct MissingDataCase {
  const char* name;
  bool yieldsEntry;  // false: the iterator yields nothing; true: one entry with no data
};

class MissingData : public Delivery, public ::testing::WithParamInterface<MissingDataCase> {};

// An iterator without entries and an entry with a null pointer must end the same way: no write and
// one message that gives the bucket's position. A null pointer with a count of 8 * 4 * 4 = 128
// values would make the receiver read through it.
TEST_P(MissingData, IsRefusedWithAMessage) {
  open(kBeauty);
  wzhost::OutputIterator iterator;
  if (GetParam().yieldsEntry) {
    iterator.add("RGBA", AI_TYPE_RGBA, nullptr);
  }
  writeBucket(iterator, 640, 320, 8, 4);
  EXPECT_TRUE(writes().empty()) << "the receiver got a pointer the renderer never gave";
  const std::vector<Message> reported = messages();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].level, WZCore::MessageHandler::Error);
  EXPECT_EQ(reported[0].context, "wzOutputDriver:driverWriteBucket");
  EXPECT_NE(reported[0].text.find("no pixel data"), std::string::npos) << reported[0].text;
  EXPECT_TRUE(mentions(reported[0].text, 640) && mentions(reported[0].text, 320)) << reported[0].text;

  // The receiver stays; the next proper bucket is delivered.
  Bucket bucket(kBeauty, 32);
  writeBucket(bucket.iterator, 648, 320, 8, 4);
  EXPECT_EQ(writes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingData,
                         ::testing::Values(MissingDataCase{"EmptyIterator", false},
                                           MissingDataCase{"NullData", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ buckets beyond 32-bit arithmetic

struct OversizedCase {
  const char* name;
  std::vector<Output> outputs;
  int32_t x, y, width, height;
};

class OversizedBucket : public Delivery, public ::testing::WithParamInterface<OversizedCase> {};

// The refusal has to come before any pixel is read, since the buffers hold a single pixel however
// large the bucket claims to be.
TEST_P(OversizedBucket, IsRefusedWithAMessageNamingIt) {
  const OversizedCase& c = GetParam();
  // A driver that wrongly delivers must not take the test down with a copy
  // of billions of floats.
  script->copyValues = false;
  open(c.outputs);
  Bucket bucket(c.outputs, 1);
  writeBucket(bucket.iterator, c.x, c.y, c.width, c.height);

  EXPECT_TRUE(writes().empty());
  const std::vector<Message> reported = messages();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].level, WZCore::MessageHandler::Error);
  EXPECT_EQ(reported[0].context, "wzOutputDriver:driverWriteBucket");
  // The message must carry position and size, so that the refused bucket can be identified from
  // the log alone.
  for (long long value : {static_cast<long long>(c.x), static_cast<long long>(c.y),
                          static_cast<long long>(c.width), static_cast<long long>(c.height)}) {
    EXPECT_TRUE(mentions(reported[0].text, value)) << value << " missing from: " << reported[0].text;
  }
}

// Each case breaks a different step of 32-bit arithmetic. 32768 * 16384 pixels still fit, but four
// values each make 2^31, one more than INT_MAX. 65536 * 65536 is 2^32, which would wrap to 0 and
// pass for an empty bucket. Two negative sides multiply to 16, so the sides need checking on their
// own. INT_MAX - 2 with width 8 would end at INT_MAX + 5.
const OversizedCase kOversizedCases[] = {
    {"ValuesOverflowSingle", kBeauty, 1234, 5678, 32768, 16384},  // 2^31 values, 2^29 pixels
    {"ValuesOverflowSeveral", kTwo, 1234, 5678, 32768, 16384},
    {"PixelsOverflow", kBeauty, 1234, 5678, 65536, 65536},
    {"NegativeWidth", kBeauty, 1234, 5678, -8, 8},
    {"NegativeHeight", kTwo, 1234, 5678, 8, -1},
    {"BothNegative", kBeauty, 1234, 5678, -4, -4},  // a positive product all the same
    {"MaxXOverflows", kBeauty, INT_MAX - 2, 5678, 8, 1},
    {"MaxYOverflows", kTwo, 1234, INT_MAX, 1, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, OversizedBucket, ::testing::ValuesIn(kOversizedCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EdgeCase {
  const char* name;
  int32_t x, y, width, height;
};

class BucketAtTheEdge : public Delivery, public ::testing::WithParamInterface<EdgeCase> {};

// The counterpart to the refused buckets: coordinates at the limits of int32_t are accepted as
// long as the last pixel itself is representable, so a check on x + width instead of x + width - 1
// would refuse too much.
TEST_P(BucketAtTheEdge, IsDelivered) {
  const EdgeCase& c = GetParam();
  open(kTwo);
  Bucket bucket(kTwo, static_cast<std::size_t>(c.width) * c.height);
  writeBucket(bucket.iterator, c.x, c.y, c.width, c.height);
  const std::vector<Event> w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].region, region(c.x, c.y, c.width, c.height));
  // Five is the channel count of kTwo, four for RGBA and one for Z.
  EXPECT_EQ(w[0].count, static_cast<std::size_t>(c.width) * c.height * 5);
  EXPECT_TRUE(messages().empty());
}

// INT_MAX - 7 with width 8 ends exactly on INT_MAX, although the sum x + width already lies beyond
// it. The bucket at INT_MIN covers the other end, where x - 1 would overflow.
const EdgeCase kEdgeCases[] = {
    {"LastPixel", INT_MAX, INT_MAX, 1, 1},
    {"FirstPixels", INT_MIN, INT_MIN, 2, 2},
    {"EndsOnTheLastColumn", INT_MAX - 7, 0, 8, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, BucketAtTheEdge, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plugintest
