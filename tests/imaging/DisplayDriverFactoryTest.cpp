/*
 * Checks the registry that maps type names to creators of display drivers, and
 * DisplayDriver::create, which looks a name up and calls its creator. The registry is shared by
 * the whole process, so every test runs in a fixture that records the registered names, removes
 * what the test added and checks that the same names remain. The tests cover replacement, removal,
 * the exact error texts, errors thrown by creators, use from several threads and the parameters
 * declared with a type.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "WZCoreImage/DisplayDriverRegistry.h"

using namespace WZCoreImage;
using WZCore::CompoundData;
using WZCore::ConstCompoundDataPtr;

namespace {

// A receiver that keeps what it was made with.
class RecordingDriver : public DisplayDriver {
 public:
  // Hands the windows and channels to the base and keeps the parameters pointer itself, so a test
  // can check that the same object arrived and not a copy.
  RecordingDriver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                  const std::vector<std::string>& channelNames, const ConstCompoundDataPtr& parameters)
      : DisplayDriver(displayWindow, dataWindow, channelNames), m_parameters(parameters) {}

  std::string typeName() const override { return "factoryTestRecording"; }
  void writeRegion(const Imath::Box2i&, const float*, std::size_t) override {}
  void closeImage() override {}
  bool acceptsRedraws() const override { return false; }

  const ConstCompoundDataPtr& parameters() const { return m_parameters; }

 private:
  ConstCompoundDataPtr m_parameters;
};

// Uses the base's type name, to check its text.
class PlainDriver : public DisplayDriver {
 public:
  using DisplayDriver::DisplayDriver;
  void writeRegion(const Imath::Box2i&, const float*, std::size_t) override {}
  void closeImage() override {}
  bool acceptsRedraws() const override { return true; }
};

// Leaves the registry as it found it: other test programs' receivers may be
// registered in the same library.
class Factory : public testing::Test {
 protected:
  void SetUp() override { m_before = registeredDisplayDriverTypes(); }
  // Removes first and compares afterwards; the other order would report the test's own types. A
  // name listed twice is removed twice, which does no harm because removing an absent name is
  // allowed.
  void TearDown() override {
    for (const std::string& type : m_added) {
      deregisterDisplayDriverType(type);
    }
    EXPECT_EQ(registeredDisplayDriverTypes(), m_before);
  }
  void add(const std::string& type, DisplayDriverCreator creator) {
    // Registers before noting the name, so a registration that throws leaves nothing in the list
    // to remove.
    registerDisplayDriverType(type, std::move(creator));
    m_added.push_back(type);
  }
  std::vector<std::string> m_before;
  std::vector<std::string> m_added;
};

const Imath::Box2i kDisplay(Imath::V2i(0, 0), Imath::V2i(639, 479));
// Starts at x = -10, outside the display window, and differs from it in every corner value, so
// swapped or clipped windows would be noticed.
const Imath::Box2i kData(Imath::V2i(-10, 20), Imath::V2i(100, 200));

TEST_F(Factory, MakesARegisteredTypeWithWhatItIsGiven) {
  // Constructing the description is what registers the type; no other call here does. As a static
  // it is constructed once in the process, while TearDown removes the name, so a repeat of this
  // test in the same process would not register it again.
  static DisplayDriverTypeDescription<RecordingDriver> description("factoryTestRecording");
  // Noted by hand because the registration did not go through add().
  m_added.push_back("factoryTestRecording");

  WZCore::CompoundDataPtr parameters = new CompoundData;
  parameters->writable()["fileName"] = new WZCore::StringData("out.exr");
  const std::vector<std::string> channels = {"R", "G", "B", "A", "diffuse.R", "Z"};

  DisplayDriverPtr driver =
      DisplayDriver::create("factoryTestRecording", kDisplay, kData, channels, parameters);
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->typeName(), "factoryTestRecording");
  EXPECT_EQ(driver->displayWindow(), kDisplay);
  EXPECT_EQ(driver->dataWindow(), kData);
  EXPECT_EQ(driver->channelNames(), channels);
  auto* recording = dynamic_cast<RecordingDriver*>(driver.get());
  ASSERT_NE(recording, nullptr);
  // Compares pointers: the creator must receive the caller's parameters object, not an equal copy.
  EXPECT_EQ(recording->parameters().get(), parameters.get());
  // The returned pointer is the sole owner, so neither the registry nor create may keep a
  // reference.
  EXPECT_EQ(driver->refCount(), 1u);
}

TEST_F(Factory, ReregisteringReplacesTheCreator) {
  std::atomic<int> firstCalls{0}, secondCalls{0};
  // Each creator refers to a counter local to this test. It stays registered until TearDown, after
  // the counters are gone, so it may be removed there but not called.
  auto creatorCounting = [](std::atomic<int>& calls) {
    return [&calls](const Imath::Box2i& d, const Imath::Box2i& w, const std::vector<std::string>& c,
                    const ConstCompoundDataPtr&) -> DisplayDriverPtr {
      ++calls;
      return new PlainDriver(d, w, c);
    };
  };
  add("factoryTestReplace", creatorCounting(firstCalls));
  add("factoryTestReplace", creatorCounting(secondCalls));
  DisplayDriverPtr driver = DisplayDriver::create("factoryTestReplace", kDisplay, kDisplay, {"Y"}, nullptr);
  // Zero calls to the first creator show that the second registration replaced it and was not
  // added beside it.
  EXPECT_EQ(firstCalls.load(), 0);
  EXPECT_EQ(secondCalls.load(), 1);
  EXPECT_EQ(driver->typeName(), "DisplayDriver");
  EXPECT_TRUE(driver->acceptsRedraws());
}

TEST_F(Factory, RegisteredTypesAreSortedAndDeregistrationRemoves) {
  const auto plain = [](const Imath::Box2i& d, const Imath::Box2i& w, const std::vector<std::string>& c,
                        const ConstCompoundDataPtr&) -> DisplayDriverPtr { return new PlainDriver(d, w, c); };
  // Registered in reverse order, so a list kept in order of registration would fail the sorting
  // check.
  add("factoryTest-z", plain);
  add("factoryTest-a", plain);
  std::vector<std::string> types = registeredDisplayDriverTypes();
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  EXPECT_NE(std::find(types.begin(), types.end(), "factoryTest-a"), types.end());
  deregisterDisplayDriverType("factoryTest-a");
  types = registeredDisplayDriverTypes();
  EXPECT_EQ(std::find(types.begin(), types.end(), "factoryTest-a"), types.end());
  EXPECT_THROW(DisplayDriver::create("factoryTest-a", kDisplay, kDisplay, {}, nullptr), WZCore::Exception);
  // Removing what is not there is harmless.
  deregisterDisplayDriverType("factoryTest-never");
}

TEST_F(Factory, UnknownTypeNamesItAndTheKnownOnes) {
  // The expected messages list every known type, so the registry has to be emptied first; names
  // from elsewhere would otherwise turn up in the texts.
  std::vector<std::string> known = registeredDisplayDriverTypes();
  for (const std::string& type : known) {
    deregisterDisplayDriverType(type);
  }
  try {
    DisplayDriver::create("foo", kDisplay, kDisplay, {}, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const WZCore::Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown display driver type \"foo\" (no types are registered).");
  }

  const auto plain = [](const Imath::Box2i& d, const Imath::Box2i& w, const std::vector<std::string>& c,
                        const ConstCompoundDataPtr&) -> DisplayDriverPtr { return new PlainDriver(d, w, c); };
  // Registered with "memory" first, while the message is expected to list "exr" first, so the
  // known types must come out sorted.
  registerDisplayDriverType("memory", plain);
  registerDisplayDriverType("exr", plain);
  try {
    DisplayDriver::create("foo", kDisplay, kDisplay, {}, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const WZCore::Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown display driver type \"foo\" (known types: \"exr\", \"memory\").");
  }
  registerDisplayDriverType("only", plain);
  deregisterDisplayDriverType("exr");
  deregisterDisplayDriverType("memory");
  try {
    // An empty name gets no special treatment: it is reported as unknown, in empty quotes. With
    // one type left, the list has no comma.
    DisplayDriver::create("", kDisplay, kDisplay, {}, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const WZCore::Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown display driver type \"\" (known types: \"only\").");
  }
  deregisterDisplayDriverType("only");

  // Put back whatever the library had registered; the fixture checks it.
  // Their creators are gone, so make each of them fail loudly if used here.
  for (const std::string& type : known) {
    // Brings back the names alone, which is all that TearDown compares. These go past add() on
    // purpose, since add() would have TearDown remove them again.
    registerDisplayDriverType(type,
                              [](const Imath::Box2i&, const Imath::Box2i&, const std::vector<std::string>&,
                                 const ConstCompoundDataPtr&) -> DisplayDriverPtr {
                                throw WZCore::Exception("restored placeholder");
                              });
  }
}

TEST_F(Factory, EmptyCreatorIsRefused) {
  EXPECT_THROW(registerDisplayDriverType("factoryTestEmpty", DisplayDriverCreator()), WZCore::Exception);
  // The refusal must come before anything is stored; a name left behind without a creator would be
  // listed but could make nothing.
  const auto types = registeredDisplayDriverTypes();
  EXPECT_EQ(std::find(types.begin(), types.end(), "factoryTestEmpty"), types.end());
}

TEST_F(Factory, CreatorErrorsReachTheCaller) {
  add("factoryTestFailing",
      [](const Imath::Box2i&, const Imath::Box2i&, const std::vector<std::string>&,
         const ConstCompoundDataPtr&) -> DisplayDriverPtr {
        // A standard exception rather than the library's own type, so the test shows that create
        // neither swallows it nor rewrites its text.
        throw std::runtime_error("cannot open destination");
      });
  try {
    DisplayDriver::create("factoryTestFailing", kDisplay, kDisplay, {}, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot open destination");
  }
}

TEST_F(Factory, ConcurrentCreationAndRegistration) {
  const auto plain = [](const Imath::Box2i& d, const Imath::Box2i& w, const std::vector<std::string>& c,
                        const ConstCompoundDataPtr&) -> DisplayDriverPtr { return new PlainDriver(d, w, c); };
  // Registered before the threads start and left alone while they run, so every lookup of it must
  // succeed however the other name comes and goes.
  add("factoryTestShared", plain);
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (DisplayDriver::create("factoryTestShared", kDisplay, kData, {"R"}, nullptr)) {
          ++made;
        }
      }
    });
  }
  // Adds and removes another name while the four threads look up theirs, so the registry changes
  // during the lookups. Each round ends with a removal, so this name need not be noted for
  // TearDown.
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      registerDisplayDriverType("factoryTestChurn", plain);
      deregisterDisplayDriverType("factoryTestChurn");
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Four threads times 500 calls; a smaller number means that some create returned null.
  EXPECT_EQ(made.load(), 2000);
}

}  // namespace

namespace {

TEST_F(Factory, DeclaredSettingsAreKeptWithTheTypeAndGoWithIt) {
  const DisplayDriverCreator plain =
      [](const Imath::Box2i& display, const Imath::Box2i& data, const std::vector<std::string>& channels,
         const ConstCompoundDataPtr&) { return DisplayDriverPtr(new PlainDriver(display, data, channels)); };
  const std::vector<ReceiverParameter> declared = {
      {"fileName", ReceiverParameter::Type::Text, "", "the file", true},
      {"level", ReceiverParameter::Type::Int, "3", "how hard"},
  };
  // add() registers the type without declarations and notes it for TearDown; the next line
  // registers it again with them, so declarations must also take effect on a replacement.
  add("factoryTest-declared", plain);
  registerDisplayDriverType("factoryTest-declared", plain, declared);
  add("factoryTest-silent", plain);

  const auto found = displayDriverParameters("factoryTest-declared");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, "fileName");
  EXPECT_TRUE((*found)[0].required);
  EXPECT_EQ((*found)[1].name, "level");
  EXPECT_EQ((*found)[1].type, ReceiverParameter::Type::Int);
  EXPECT_EQ((*found)[1].defaultValue, "3");
  // The second declaration leaves out its last field, so this checks that a setting is optional
  // unless marked required.
  EXPECT_FALSE((*found)[1].required);
  EXPECT_TRUE(isRegisteredDisplayDriverType("factoryTest-silent"));
  // A registered type without declarations and an unknown type both give an empty result here;
  // only isRegisteredDisplayDriverType tells them apart.
  EXPECT_FALSE(displayDriverParameters("factoryTest-silent")) << "declared nothing";
  EXPECT_FALSE(displayDriverParameters("factoryTest-never"));
  EXPECT_FALSE(isRegisteredDisplayDriverType("factoryTest-never"));

  // Registered again without declarations, the old ones do not linger.
  registerDisplayDriverType("factoryTest-declared", plain);
  EXPECT_FALSE(displayDriverParameters("factoryTest-declared"));
}

}  // namespace
