// A node's receiver over its life: made at open, kept or closed at the end of
// a render, closed when the node goes, and released even when closing fails.
#include <functional>

#include "PluginHarness.h"

namespace plugintest {
namespace {

using Kinds = std::vector<Event::Kind>;

// Only the kinds are kept, in log order and with repeats, so one literal list catches a missing,
// extra or swapped event. Receiver ids are dropped here; tests that care about them check them
// separately.
Kinds kindsOf(const std::vector<Event>& events) {
  Kinds kinds;
  for (const Event& e : events) {
    kinds.push_back(e.kind);
  }
  return kinds;
}

// One RGBA output, enough for tests where the channel list doesn't matter. Tests that need the
// list to change between opens use "diffuse" and "specular" instead.
const std::vector<Output> kBeauty = {{"RGBA", AI_TYPE_RGBA}};

class Lifecycle : public DriverFixture {
 protected:
  // One 2x2 bucket of the beauty output; true when it reached receiver `id`.
  bool bucketReaches(int id) {
    // The log may already hold writes, so the answer rests on growth: exactly one new write, and
    // that one from receiver `id`. A bucket that reaches no receiver leaves the count at `before`
    // and gives false.
    const std::size_t before = script->events(Event::WriteRegion).size();
    // Four pixels for the 2x2 bucket, sixteen floats in RGBA.
    Pixels pixels(0, AI_TYPE_RGBA, 4);
    wzhost::OutputIterator iterator({{"RGBA", AI_TYPE_RGBA, pixels.data()}});
    writeBucket(iterator, 0, 0, 2, 2);
    const std::vector<Event> writes = script->events(Event::WriteRegion);
    return writes.size() == before + 1 && writes.back().receiver == id;
  }
};

TEST_F(Lifecycle, InitializeThenFinishWithoutRenderTouchesNothing) {
  // A second node beside the fixture's own, so the two records can be compared while both are
  // alive.
  AtNode* other = wzhost::createNode("wzDisplay", "untouched");
  EXPECT_TRUE(wzhost::driverInitializeCalled(other));
  EXPECT_TRUE(wzhost::driverInitializeFlag(other));
  EXPECT_NE(wzhost::localData(other), nullptr);
  EXPECT_NE(wzhost::localData(other), wzhost::localData(node)) << "each node has its own record";
  wzhost::destroyNode(other);
  EXPECT_TRUE(script->events().empty());
  EXPECT_TRUE(messages().empty());
}

TEST_F(Lifecycle, UpdateChangesNothing) {
  open(kBeauty);
  void* record = wzhost::localData(node);
  wzhost::updateNode(node);
  EXPECT_EQ(wzhost::localData(node), record);
  EXPECT_TRUE(bucketReaches(1));
  // A second Created here would mean that the update made the driver replace its receiver.
  EXPECT_EQ(kindsOf(script->actions()), (Kinds{Event::Created, Event::WriteRegion}));
}

TEST_F(Lifecycle, CloseWithoutReceiverDoesNothing) {
  // No open has run, so both calls meet a node that never had a receiver.
  close();
  close();
  EXPECT_TRUE(script->events().empty());
  EXPECT_TRUE(messages().empty());

  // And after a close that did close the receiver.
  open(kBeauty);
  close();
  // Drops the events of the first close, which did release the receiver, so that the log shows
  // only what the repeated one does.
  script->clearLog();
  close();
  EXPECT_TRUE(script->events().empty());
  EXPECT_TRUE(messages().empty());
}

TEST_F(Lifecycle, CloseKeepsAReceiverThatAcceptsRedraws) {
  script->acceptsRedraws = true;
  open(kBeauty);
  close();
  // The close asks the receiver and stops at its yes: no CloseImage and no Destroyed follow.
  EXPECT_EQ(kindsOf(script->events()), (Kinds{Event::Created, Event::AcceptsRedraws}));
  EXPECT_TRUE(bucketReaches(1)) << "the same receiver is still held";
  EXPECT_TRUE(messages().empty());
}

TEST_F(Lifecycle, CloseReleasesAReceiverThatRefusesRedraws) {
  open(kBeauty);
  close();
  // The order matters: the question comes first, then the image is closed, and only then is the
  // receiver destroyed.
  EXPECT_EQ(kindsOf(script->events()),
            (Kinds{Event::Created, Event::AcceptsRedraws, Event::CloseImage, Event::Destroyed}));
  EXPECT_FALSE(bucketReaches(1));

  // Nothing is left to reuse: the next open creates without closing.
  script->clearLog();
  open(kBeauty);
  EXPECT_EQ(kindsOf(script->actions()), (Kinds{Event::Created}));
  // Receivers are numbered by creation and clearing the log doesn't restart the count, so the
  // second one is 2.
  EXPECT_EQ(script->actions()[0].receiver, 2);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Lifecycle, FinishClosesALeftOpenReceiverOnce) {
  script->acceptsRedraws = true;
  open(kBeauty);
  // The receiver accepts redraws, so this close leaves it open and destroying the node has
  // something to close.
  close();
  script->clearLog();
  wzhost::destroyNode(node);
  EXPECT_EQ(kindsOf(script->actions()), (Kinds{Event::CloseImage, Event::Destroyed}));
  EXPECT_TRUE(messages().empty());
}

TEST_F(Lifecycle, ReceiverHeldElsewhereSurvivesClose) {
  // The script now holds its own reference to each receiver, so the driver's release is not the
  // last one.
  script->keepReceivers = true;
  open(kBeauty);
  close();
  // Destroyed is absent because of the kept reference. The AcceptsRedraws question asked by the
  // close is missing too, since actions() leaves it out while events() shows it.
  EXPECT_EQ(kindsOf(script->actions()), (Kinds{Event::Created, Event::CloseImage}));
  EXPECT_FALSE(bucketReaches(1)) << "the driver let go of it";
  script->releaseKept();
  EXPECT_EQ(kindsOf(script->actions()), (Kinds{Event::Created, Event::CloseImage, Event::Destroyed}));
}

// Every way a close can run; each must report a failing closeImage under the
// close context and drop the receiver all the same.
struct CloseTrigger {
  // Goes into both the failure text and the name of the generated test, so it must be unique and a
  // valid part of an identifier.
  const char* name;
  // False for driverClose, because a receiver that accepts redraws would be kept and its
  // closeImage never reached.
  bool acceptsRedraws;
  // Gets the node and the method table because the fixture's own open and close are protected and
  // out of reach for these lambdas.
  std::function<void(DriverFixture&, AtNode*, const AtDriverNodeMethods&)> run;
};

class FailingClose : public Lifecycle,
                     public ::testing::WithParamInterface<std::tuple<CloseTrigger, Fault>> {};

TEST_P(FailingClose, IsReportedOnceAndTheReceiverIsReleased) {
  const CloseTrigger& trigger = std::get<0>(GetParam());
  script->acceptsRedraws = trigger.acceptsRedraws;
  script->failureText = std::string("close failed during ") + trigger.name;
  open({{"diffuse", AI_TYPE_RGB}});
  // Armed only after the open, so the fault meets the receiver that this open created.
  script->closeFault = std::get<1>(GetParam());
  trigger.run(*this, node, *driver);

  const std::vector<Message> reported = messages();
  // Fatal, because the checks below index the first message.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].level, WZCore::MessageHandler::Error);
  // The same context is expected for all three triggers, also when the close runs inside an open
  // or a node's destruction.
  EXPECT_EQ(reported[0].context, "wzOutputDriver:driverClose");
  EXPECT_EQ(reported[0].text, script->failureText);

  const std::vector<Event> closes = script->events(Event::CloseImage);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].receiver, 1);
  const std::vector<Event> destroyed = script->events(Event::Destroyed);
  ASSERT_FALSE(destroyed.empty());
  // Only the first destruction is checked: it has to be the receiver whose close failed, not the
  // replacement that the driverOpen trigger brings in.
  EXPECT_EQ(destroyed[0].receiver, 1) << "the failed receiver was not released";
}

const CloseTrigger kCloseTriggers[] = {
    {"driverClose", false,
     [](DriverFixture&, AtNode* n, const AtDriverNodeMethods& d) { d.close(n, nullptr); }},
    {"driverOpen", true,
     [](DriverFixture&, AtNode* n, const AtDriverNodeMethods& d) {
       // Another channel list: the left-open receiver is replaced.
       wzhost::OutputIterator outputs;
       outputs.add("specular", AI_TYPE_RGB, nullptr);
       // Windows and bucket size equal the defaults of DriverFixture::open, so the channel list is
       // the only difference from the first open.
       d.open(n, outputs.get(), box(0, 0, 63, 63), box(0, 0, 63, 63), 16);
     }},
    {"driverFinish", true,
     [](DriverFixture&, AtNode* n, const AtDriverNodeMethods&) { wzhost::destroyNode(n); }},
};

// Three triggers times three faults give nine tests, each named trigger, underscore, fault.
INSTANTIATE_TEST_SUITE_P(Triggers, FailingClose,
                         ::testing::Combine(::testing::ValuesIn(kCloseTriggers),
                                            ::testing::Values(Fault::RuntimeError, Fault::LibraryError,
                                                              Fault::LogicError)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  faultName(std::get<1>(info.param));
                         });

TEST_F(Lifecycle, FailingCloseInsideOpenStillCreates) {
  script->acceptsRedraws = true;
  open({{"diffuse", AI_TYPE_RGB}});
  script->closeFault = Fault::RuntimeError;
  open({{"specular", AI_TYPE_RGB}});
  EXPECT_EQ(kindsOf(script->actions()),
            (Kinds{Event::Created, Event::CloseImage, Event::Destroyed, Event::Created}));
  script->closeFault = Fault::None;
  // Id 2 shows that the replacement is in use, not the receiver whose close failed.
  EXPECT_TRUE(bucketReaches(2));
}

// Faults thrown as an int or as a struct outside std::exception. Unlike those in FailingClose,
// they pass through the driver to the caller and no message is reported.
class NonStdClose : public Lifecycle, public ::testing::WithParamInterface<Fault> {};

TEST_P(NonStdClose, LeavesDriverCloseAndKeepsTheReceiver) {
  open(kBeauty);
  script->closeFault = GetParam();
  // EXPECT_THROW needs the exception type at compile time, so the parameter has to pick between
  // two statements.
  if (GetParam() == Fault::Int) {
    EXPECT_THROW(close(), int);
  } else {
    EXPECT_THROW(close(), NotAStdException);
  }
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(script->events(Event::Destroyed).empty());
  // Disarmed before the write, which then shows that the receiver survived its failed close and is
  // still held as number 1.
  script->closeFault = Fault::None;
  EXPECT_TRUE(bucketReaches(1));
}

TEST_P(NonStdClose, LeavesDriverOpen) {
  script->acceptsRedraws = true;
  open(kBeauty);
  script->closeFault = GetParam();
  if (GetParam() == Fault::Int) {
    EXPECT_THROW(open({{"specular", AI_TYPE_RGB}}), int);
  } else {
    EXPECT_THROW(open({{"specular", AI_TYPE_RGB}}), NotAStdException);
  }
  EXPECT_TRUE(messages().empty());
  // The one creation is that of the first open; the exception left the second open before it could
  // make a replacement.
  EXPECT_EQ(script->creations().size(), 1u) << "nothing is created after the escaped failure";
}

TEST_P(NonStdClose, LeavesDriverFinishButReleasesEverything) {
  script->acceptsRedraws = true;
  open(kBeauty);
  script->closeFault = GetParam();
  if (GetParam() == Fault::Int) {
    EXPECT_THROW(wzhost::destroyNode(node), int);
  } else {
    EXPECT_THROW(wzhost::destroyNode(node), NotAStdException);
  }
  EXPECT_TRUE(messages().empty());
  // The record and its receiver go with the node; a leak of either shows
  // under LeakSanitizer.
  EXPECT_EQ(kindsOf(script->actions()), (Kinds{Event::Created, Event::CloseImage, Event::Destroyed}));
  // The node itself is gone too, although destroyNode ended with an exception.
  EXPECT_TRUE(wzhost::allNodes().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonStdClose, ::testing::Values(Fault::Int, Fault::Struct),
                         [](const auto& info) { return std::string(faultName(info.param)); });

}  // namespace
}  // namespace plugintest
