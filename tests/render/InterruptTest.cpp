// wzrender interrupted mid-render by SIGINT or SIGTERM: no bucket is handed
// out after the signal, the receiver is closed the normal way, no further
// render starts, the exit status tells the signal, and neither a temporary
// file nor a half image replaces an earlier file; a second signal ends it
// at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "HeldRender.h"
#include "TemporaryFolder.h"

namespace {

using testsupport::ChildProcess;
using testsupport::ProgramResult;
using testsupport::runProgram;
using testsupport::TemporaryFolder;

// 16 x 16 buckets of 8 pixels on two threads, into a receiver that holds
// every region after the first quarter until the test lets them go (see
// ThrottledReceiver.cpp): the signal comes mid-render however fast the
// machine. The receiver hands the regions to an exr receiver.
constexpr int kBuckets = 16 * 16;
constexpr int kLetThrough = kBuckets / 4;
std::vector<std::string> heldRender(const std::string& gate) {
  std::vector<std::string> arguments = {"--resolution", "128x128", "--bucket-size", "8", "--threads", "2"};
  for (auto& argument : heldrender::arguments(gate, kLetThrough)) arguments.push_back(argument);
  return arguments;
}

using heldrender::held;
using heldrender::open;
using heldrender::preloadingTheThrottledReceiver;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The buckets the stopped render finished, from its "stopped after N of M"
// line; -1 without one.
int bucketsBeforeStop(const std::string& err, const std::string& title) {
  std::smatch match;
  const std::regex line(title + ": stopped after ([0-9]+) of ([0-9]+) buckets");
  if (!std::regex_search(err, match, line) || std::stoi(match[2]) != kBuckets) {
    return -1;
  }
  return std::stoi(match[1]);
}

std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

TEST(WzrenderInterrupt, ASignalStopsTheRenderClosesTheReceiverAndTellsTheSignal) {
  const struct {
    const char* what;
    int signal;
    int status;
    const char* name;
  } cases[] = {{"Ctrl-C", SIGINT, 130, "SIGINT"}, {"terminate", SIGTERM, 143, "SIGTERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    const std::string file = folder.file("out.exr");
    // An earlier, whole image under the final name.
    const ProgramResult earlier =
        runProgram(WZ_WZRENDER, {"--resolution", "16x8", "--quiet", "--param", "fileName=" + file});
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    const std::string earlierBytes = contents(file);
    ASSERT_FALSE(earlierBytes.empty());

    TemporaryFolder gates;
    const std::string gate = gates.file("gate");
    ChildProcess program(WZ_WZRENDER,
                         with(heldRender(gate), {"--renders", "3", "--param", "fileName=" + file}),
                         preloadingTheThrottledReceiver());
    // The render is under way, held with most of it still to come.
    ASSERT_TRUE(held(gate, program)) << program.errors();
    program.signal(c.signal);
    // Let the buckets in flight go once the signal is taken.
    ASSERT_TRUE(program.waitForErrors("finishing the buckets in flight", 60)) << program.errors();
    open(gate);
    const ProgramResult run = program.finish();

    ASSERT_TRUE(run.exited) << "killed by the signal instead of stopping\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(std::string("interrupted by ") + c.name), std::string::npos) << run.err;
    const int done = bucketsBeforeStop(run.err, "render 1/3");
    EXPECT_GE(done, kLetThrough) << run.err;
    EXPECT_LT(done, kBuckets) << "the render ran to its end\n" << run.err;
    EXPECT_EQ(run.err.find("render 2/3"), std::string::npos) << "a further render started\n" << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"out.exr"}) << "a temporary file was left";
    // An image closed before all its pixels arrived does not replace the
    // earlier file (the exr receiver keeps the final name for whole images).
    EXPECT_TRUE(contents(file) == earlierBytes) << "the earlier file was replaced by the stopped render";
  }
}

// The buckets in flight at the first signal are held by the receiver, so
// they are still in flight when the second comes.
TEST(WzrenderInterrupt, ASecondSignalEndsItAtOnce) {
  TemporaryFolder folder;
  const std::string gate = folder.file("gate");
  ChildProcess program(WZ_WZRENDER, with(heldRender(gate), {"--param", "fileName=" + folder.file("out.exr")}),
                       preloadingTheThrottledReceiver());
  ASSERT_TRUE(held(gate, program)) << program.errors();
  program.signal(SIGINT);
  // Sent once the first is taken, so that both count.
  ASSERT_TRUE(program.waitForErrors("finishing the buckets in flight", 60));
  program.signal(SIGINT);
  const ProgramResult run = program.finish();
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_NE(run.err.find("interrupted again: quitting at once"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("stopped after"), std::string::npos) << "it waited for the render\n" << run.err;
}

}  // namespace
