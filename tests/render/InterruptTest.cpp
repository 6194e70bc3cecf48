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

#include "ChildProcess.h"
#include "TemporaryFolder.h"

namespace {

using testsupport::ChildProcess;
using testsupport::ProgramResult;
using testsupport::runProgram;
using testsupport::TemporaryFolder;

// Slow enough that the signal always comes mid-render: 96 x 96 buckets of 8
// pixels at 64 samples a pixel on two threads, several seconds in all.
constexpr int kBuckets = 96 * 96;
const std::vector<std::string> kSlowRender = {"--resolution", "768x768", "--bucket-size", "8",
                                              "--samples",    "8",       "--threads",     "2"};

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

    ChildProcess program(WZ_WZRENDER, with(kSlowRender, {"--renders", "3", "--param", "fileName=" + file}));
    // The first progress line: the render is under way, most of it still to come.
    ASSERT_TRUE(program.waitForErrors("render 1/3: 10%", 120)) << "no progress";
    program.signal(c.signal);
    const ProgramResult run = program.finish();

    ASSERT_TRUE(run.exited) << "killed by the signal instead of stopping\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(std::string("interrupted by ") + c.name), std::string::npos) << run.err;
    const int done = bucketsBeforeStop(run.err, "render 1/3");
    EXPECT_GE(done, kBuckets / 10) << run.err;
    EXPECT_LT(done, kBuckets) << "the render ran to its end\n" << run.err;
    EXPECT_EQ(run.err.find("render 2/3"), std::string::npos) << "a further render started\n" << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"out.exr"}) << "a temporary file was left";
    // An image closed before all its pixels arrived does not replace the
    // earlier file (the exr receiver keeps the final name for whole images).
    EXPECT_TRUE(contents(file) == earlierBytes) << "the earlier file was replaced by the stopped render";
  }
}

// Buckets that take most of a second each, so that the buckets in flight at the
// first signal are still being rendered when the second comes: with small
// buckets they end within milliseconds and the render could stop on its own
// before the second signal arrives.
const std::vector<std::string> kSlowBuckets = {"--resolution", "768x768", "--bucket-size", "128",
                                               "--samples",    "32",      "--threads",     "2"};

TEST(WzrenderInterrupt, ASecondSignalEndsItAtOnce) {
  TemporaryFolder folder;
  ChildProcess program(WZ_WZRENDER, with(kSlowBuckets, {"--param", "fileName=" + folder.file("out.exr")}));
  ASSERT_TRUE(program.waitForErrors("render: 10%", 120)) << "no progress";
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
