// The wzrender command: bad input gets one clear message and a non-zero exit
// with nothing left behind, good input the frame and crop it names; help;
// progress lines when stderr is no terminal.
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "ChildProcess.h"
#include "TemporaryFolder.h"

namespace {

using testsupport::ProgramResult;
using testsupport::runProgram;
using testsupport::TemporaryFolder;

// messagePart has to appear word for word in stderr. A status of 1 stands for a mistake in the
// input, 2 for a render that was tried and failed.
struct BadInputCase {
  const char* what;
  std::vector<std::string> arguments;  // "@" in an argument becomes the temporary folder
  int status;
  const char* messagePart;
};

// Only the first "@" is replaced, and an argument without one comes back unchanged. With the
// folder /tmp/x, "@/nowhere/a.so" becomes "/tmp/x/nowhere/a.so".
std::string expand(const std::string& argument, const std::string& folder) {
  std::string out = argument;
  const std::size_t at = out.find('@');
  if (at != std::string::npos) {
    out.replace(at, 1, folder);
  }
  return out;
}

// Each case runs the real program in a fresh, empty folder, so a file that appears there can only
// come from that run. The checks after the run hold for each case alike; a case differs only in
// its arguments, status and message.
TEST(WzrenderCommand, BadInputGetsAClearMessageAndLeavesNoFile) {
  // Regions include both ends, so "5,5,4,9" is 4 - 5 + 1 = 0 pixels wide and "0,9,9,0" has a
  // negative height. "+-5" and "+-3" are listed because a parser that strips a leading plus and
  // then converts the rest would accept them.
  const BadInputCase cases[] = {
      // A mistake, however late it would be found, is bad input (1); a render that fails is 2.
      {"unknown driver type", {"--driver-type", "nosuchkind"}, 1, "(known: \"display\", \"exr\", \"memory\""},
      {"misspelt driver type", {"--driver-type", "exrr"}, 1, "did you mean \"exr\"?"},
      {"misspelt option",
       {"--resolutoin", "640x480"},
       1,
       "unknown option \"--resolutoin\"; did you mean \"--resolution\"?"},
      {"misspelt option with its value", {"--bucket-sise=8"}, 1, "did you mean \"--bucket-size\"?"},
      {"value without an option", {"--samples", "2", "640x480"}, 1, "unexpected argument \"640x480\""},
      {"samples that are no number",
       {"--samples", "abc"},
       1,
       "--samples: a number is expected, not \"abc\" (1 to 64)"},
      {"samples beyond their range", {"--samples", "65"}, 1, "--samples: 65 is outside its range, 1 to 64"},
      {"threads beyond any integer",
       {"--threads", "99999999999999999999"},
       1,
       "outside its range, 0 to 1024"},
      {"renders given as a fraction", {"--renders", "1.5"}, 1, "--renders: a number is expected"},
      {"exr threads beyond their range", {"--param", "threads=2000"}, 1, "\"threads\" must be from 0"},
      {"unknown compression", {"--param", "compression=zipp"}, 1, "compression \"zipp\""},
      {"unknown pixel type", {"--param", "pixelType=double"}, 1, "pixel type \"double\""},
      {"display port that is no port",
       {"--driver-type", "display", "--param", "displayPort=99999"},
       1,
       "\"displayPort\" is 99999, not a port number"},
      {"display queue of no bytes",
       {"--driver-type", "display", "--param", "displayQueueBytes=0"},
       1,
       "\"displayQueueBytes\" must be positive"},
      {"no display listening", {"--driver-type", "display", "--param", "displayPort=1"}, 2, "cannot connect"},
      {"unknown output type", {"--output", "RGBA FOO"}, 1, "FOO"},
      {"output without a type", {"--output", "RGBA"}, 1, "RGBA"},
      {"unknown AOV", {"--output", "beauty RGBA"}, 1, "beauty"},
      {"region with three numbers", {"--region", "1,2,3"}, 1, "--region"},
      {"region with words", {"--region", "a,b,c,d"}, 1, "--region"},
      {"region of zero width", {"--region", "5,5,4,9"}, 1, "empty"},
      {"region of negative height", {"--region", "0,9,9,0"}, 1, "empty"},
      {"region with a plus before a minus", {"--region", "+-5,0,0,0"}, 1, "--region"},
      {"resolution without height", {"--resolution", "640"}, 1, "--resolution"},
      {"resolution of zero", {"--resolution", "0x480"}, 1, "--resolution"},
      {"resolution with junk", {"--resolution", "64x48px"}, 1, "--resolution"},
      {"param without a value", {"--param", "gain"}, 1, "--param"},
      {"param float that is no number", {"--param", "float:gain=abc"}, 1, "gain"},
      {"param rgb with two numbers", {"--param", "rgb:tint=1,2"}, 1, "tint"},
      {"param of an unknown type", {"--param", "colour:tint=1"}, 1, "colour"},
      {"param int out of range", {"--param", "int:count=99999999999"}, 1, "count"},
      {"param int with a plus before a minus", {"--param", "int:count=+-3"}, 1, "count"},
      {"param bool that is no bool", {"--param", "bool:acceptsRedraws=maybe"}, 1, "acceptsRedraws"},
      {"param of the wrong type for a declared one", {"--param", "int:driverType=3"}, 1, "driverType"},
      {"missing plug-in", {"--plugin", "@/nowhere/wzDisplay.so"}, 1, "not found"},
      {"unknown option", {"--frobnicate"}, 1, "frobnicate"},
      {"display and a driver type", {"--display", "--driver-type", "exr"}, 1, "--display"},
      {"bucket order", {"--bucket-order", "zigzag"}, 1, "zigzag"},
      {"bucket size of zero", {"--bucket-size", "0"}, 1, "--bucket-size"},
      {"negative threads", {"--threads", "-2"}, 1, "--threads"},
      {"pixel aspect of zero", {"--pixel-aspect", "0"}, 1, "--pixel-aspect"},
      {"unwritable file name", {"--param", "fileName=@/missing/folder/out.exr"}, 2, "missing"},
      {"misspelt setting", {"--param", "compresion=zip"}, 1, "did you mean \"compression\"?"},
      {"setting in another case", {"--param", "FILENAME=x.exr"}, 1, "did you mean \"fileName\"?"},
      {"setting nothing reads", {"--param", "int:frobnicate=1"}, 1, "--list-receivers"},
      {"misspelt setting of another receiver",
       {"--driver-type", "memory", "--param", "hanlde=a"},
       1,
       "did you mean \"handle\"?"},
      {"bool setting given as text that is no bool",
       {"--driver-type", "memory", "--param", "acceptsRedraws=maybe"},
       1,
       "--param bool:acceptsRedraws=true"},
      {"int setting given as text that is no integer",
       {"--param", "fileName=out.exr", "--param", "threads=two"},
       1,
       "--param int:threads=N"},
      {"text setting given as a number", {"--param", "int:compression=3"}, 1, "--param compression=VALUE"},
      {"output for another driver node",
       {"--output", "RGBA RGBA box beauty"},
       1,
       "names the driver \"beauty\""},
      {"one AOV twice",
       {"--output", "diffuse RGB", "--output", "diffuse RGBA"},
       1,
       "remove one of the two --output"},
      {"one layer name for two colour outputs",
       {"--output", "diffuse RGB", "--output", "N VECTOR", "--param", "layerName=L"},
       1,
       "--param layerName=L names the channels"},
      {"pixel aspect beyond any picture", {"--pixel-aspect", "inf"}, 1, "0.000001 to 1000000"},
      {"pixel aspect too large for a float", {"--pixel-aspect", "1e300"}, 1, "--pixel-aspect"},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    // A small frame keeps a run short if the bad input is accepted after all, and --quiet leaves
    // stderr to the error message, whose lines are counted below.
    std::vector<std::string> arguments{"--resolution", "32x24", "--quiet"};
    // The exr receiver's file, unless the case chooses another receiver (which would refuse it).
    if (std::find(c.arguments.begin(), c.arguments.end(), "--driver-type") == c.arguments.end()) {
      arguments.insert(arguments.end(), {"--param", "fileName=" + folder.file("out.exr")});
    }
    // The case's own arguments come after the defaults, so where both name an option the later one
    // has to win. The unwritable file name depends on that: its fileName replaces the one set just
    // above.
    for (const std::string& a : c.arguments) {
      arguments.push_back(expand(a, folder.path()));
    }
    const ProgramResult run = runProgram(WZ_WZRENDER, arguments);
    // exited is false when the program ended in some other way than by exiting, such as by a
    // signal, and its status would then say nothing.
    ASSERT_TRUE(run.exited) << "wzrender crashed\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.messagePart), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("error"), std::string::npos) << run.err;
    // Two line ends leave room for a message and one line of advice. Usage text or a repeated
    // error would go over that.
    EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), 2) << "one clear message, not a flood:\n"
                                                                   << run.err;
    // This also covers the cases with status 2, where the render had already been attempted when
    // it failed.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{}) << "a file was left behind";
    // Catches a huge value printed digit by digit: 1e300 in fixed notation starts with a 1 and a
    // long run of zeros.
    EXPECT_EQ(run.err.find("0000000000"), std::string::npos) << "a number no one can read";
    EXPECT_EQ(run.err.find("Data"), std::string::npos) << "an internal type name";
  }
}

// Both windows include their corners, as OpenEXR stores them. Cases that leave pixelAspect out
// expect square pixels.
struct GoodInputCase {
  const char* what;
  std::vector<std::string> arguments;
  Imath::Box2i displayWindow;
  Imath::Box2i dataWindow;
  float pixelAspect = 1.0f;
};

// Takes the last pixel, not the size: a 640x480 frame is box(0, 0, 639, 479).
Imath::Box2i box(int x0, int y0, int x1, int y1) { return {Imath::V2i(x0, y0), Imath::V2i(x1, y1)}; }

TEST(WzrenderCommand, GoodInputMakesTheFrameAndCropItDescribes) {
  // The crop changes only the data window. In the case reaching outside, -3 to 40 by -2 to 25
  // gives 44 x 28 pixels around a 32 x 24 frame, and the file must keep them all.
  const GoodInputCase cases[] = {
      {"no --resolution: 640x480, as documented", {}, box(0, 0, 639, 479), box(0, 0, 639, 479)},
      {"a region one pixel wide",
       {"--resolution", "32x24", "--region", "5,2,5,9"},
       box(0, 0, 31, 23),
       box(5, 2, 5, 9)},
      {"a region one pixel high",
       {"--resolution", "32x24", "--region", "3,4,20,4"},
       box(0, 0, 31, 23),
       box(3, 4, 20, 4)},
      {"a region of one pixel",
       {"--resolution", "32x24", "--region", "31,23,31,23"},
       box(0, 0, 31, 23),
       box(31, 23, 31, 23)},
      {"a region reaching outside the frame",
       {"--resolution", "32x24", "--region", "-3,-2,40,25"},
       box(0, 0, 31, 23),
       box(-3, -2, 40, 25)},
      {"a frame of one pixel", {"--resolution", "1x1"}, box(0, 0, 0, 0), box(0, 0, 0, 0)},
      // The ends of the ranges --help gives.
      {"the least pixel aspect",
       {"--resolution", "8x6", "--pixel-aspect", "0.000001"},
       box(0, 0, 7, 5),
       box(0, 0, 7, 5),
       1e-6f},
      {"the largest pixel aspect",
       {"--resolution", "8x6", "--pixel-aspect", "1000000"},
       box(0, 0, 7, 5),
       box(0, 0, 7, 5),
       1e6f},
      {"the largest bucket",
       {"--resolution", "8x6", "--bucket-size", "4096"},
       box(0, 0, 7, 5),
       box(0, 0, 7, 5)},
      {"the most samples", {"--resolution", "8x6", "--samples", "64"}, box(0, 0, 7, 5), box(0, 0, 7, 5)},
  };
  for (const GoodInputCase& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    const std::string file = folder.file("out.exr");
    std::vector<std::string> arguments = c.arguments;
    // The file name is added here, so the first case can have an empty argument list and still be
    // a complete command.
    arguments.insert(arguments.end(), {"--quiet", "--param", "fileName=" + file});
    const ProgramResult run = runProgram(WZ_WZRENDER, arguments);
    ASSERT_TRUE(run.exited) << "wzrender crashed\n" << run.err;
    // Has to stop the test: opening a file that was never written would throw below and hide the
    // program's own message.
    ASSERT_EQ(run.status, 0) << run.err;
    Imf::InputFile in(file.c_str());
    EXPECT_EQ(in.header().displayWindow(), c.displayWindow);
    EXPECT_EQ(in.header().dataWindow(), c.dataWindow);
    // An exact comparison of floats. The value must reach the file as the nearest float to the
    // text given, even at 0.000001 and 1000000, without rounding on the way.
    EXPECT_EQ(in.header().pixelAspectRatio(), c.pixelAspect);
    // The header is written before the pixels, so the windows alone would also match a file cut
    // short. isComplete asks whether the pixel data is all there.
    EXPECT_TRUE(in.isComplete());
  }
}

TEST(WzrenderCommand, NothingRendersWithoutTheReceiversRequiredSetting) {
  TemporaryFolder folder;
  // The setting is once left out and once given as an empty text; an empty file name has to count
  // as missing. The first run has no arguments at all, so a bare command must explain what it
  // needs.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--resolution", "32x24", "--param", "fileName="}}) {
    const ProgramResult run = runProgram(WZ_WZRENDER, arguments);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("the \"exr\" receiver needs \"fileName\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--param fileName="), std::string::npos) << run.err;
    // --quiet is not given, so a render would have printed progress or a summary, and both speak
    // of buckets.
    EXPECT_EQ(run.err.find("bucket"), std::string::npos) << "something was rendered\n" << run.err;
  }
}

// What the plug-in reads or passes itself is no mistake, nor is a setting of
// a receiver that declares none; and one thread is "1 thread".
TEST(WzrenderCommand, SettingsThePluginOrTheReceiverReadsAreTaken) {
  TemporaryFolder folder;
  // layerName is accepted here because "diffuse RGB" is the only colour output beside Z. With two
  // colour outputs the same setting is an error, as the bad input cases show.
  const ProgramResult run =
      runProgram(WZ_WZRENDER, {"--resolution", "32x24", "--threads", "1", "--output", "diffuse RGB",
                               "--output", "Z FLOAT", "--param", "layerName=shading", "--param",
                               "float:pixelAspect=1", "--param", "compression=none", "--param",
                               "pixelType=half", "--param", "fileName=" + folder.file("a.exr")});
  EXPECT_EQ(run.status, 0) << run.err;
  // The line end belongs to the search: without it nothing would keep "on 1 thread" from matching
  // "on 1 threads".
  EXPECT_NE(run.err.find("on 1 thread\n"), std::string::npos) << run.err;
  EXPECT_EQ(folder.entries(), std::vector<std::string>{"a.exr"});
}

// An output the plug-in does not take is named once, with its type, however
// many renders; the others are rendered.
TEST(WzrenderCommand, AnOutputThePluginDoesNotTakeIsSkippedWithOneWarning) {
  TemporaryFolder folder;
  // Two of the four outputs are refused in each of two renders, so the renderer meets four
  // refusals. Only two warnings may come out.
  const ProgramResult run =
      runProgram(WZ_WZRENDER, {"--resolution", "32x24", "--renders", "2", "--output", "RGBA RGBA", "--output",
                               "ID INT", "--output", "Z FLOAT", "--output", "specular BOOL", "--param",
                               "fileName=" + folder.file("a.exr")});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> warnings;
  std::istringstream lines(run.err);
  // Without --quiet the progress is on stderr too, so the warnings are picked out by their marker
  // before the exact comparison, which also fixes their order.
  for (std::string line; std::getline(lines, line);) {
    if (line.find("WARNING") != std::string::npos) {
      warnings.push_back(line);
    }
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"wzrender: WARNING [wzrender] output \"ID INT\" skipped: the driver "
                                      "\"output\" (wzDisplay) does not take pixels of type INT",
                                      "wzrender: WARNING [wzrender] output \"specular BOOL\" skipped: the "
                                      "driver \"output\" (wzDisplay) does not take pixels of type BOOL"}))
      << run.err;
  // Both renders use the one file name, so a single file is left, and nothing beside it.
  EXPECT_EQ(folder.entries(), std::vector<std::string>{"a.exr"});
}

TEST(WzrenderCommand, ListReceiversShowsEverySetting) {
  const ProgramResult run = runProgram(WZ_WZRENDER, {"--list-receivers"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A backtick would show that text written for Markdown pages reached the terminal unconverted.
  EXPECT_EQ(run.out.find('`'), std::string::npos) << "plain text, not Markdown\n" << run.out;
  // Looks only for the words, in any order and place, so the layout of the list may change freely.
  // A new setting is not covered until it is added here.
  for (const char* part :
       {"exr", "fileName", "required", "compression", "dwab", "pixelType", "threads", "memory", "handle",
        "display", "displayHost", "displayPort", "imageName", "acceptsRedraws"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
}

TEST(WzrenderCommand, HelpExplainsEveryOptionWithExamples) {
  const ProgramResult run = runProgram(WZ_WZRENDER, {"--help"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  // The search is for plain substrings, so "--display" says little about a longer option that
  // begins with it. Beside the options, the help must cover the exit status, including 130 after
  // SIGINT.
  for (const char* part : {"--resolution",     "--region",       "--pixel-aspect",
                           "--bucket-size",    "--bucket-order", "--threads",
                           "--samples",        "--output",       "--driver-type",
                           "--param",          "--display",      "--renders",
                           "--plugin",         "--quiet",        "Examples",
                           "acceptsRedraws",   "Exit status",    "--abort-on-error",
                           "--list-receivers", "SIGINT",         "130"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
}

TEST(WzrenderCommand, ProgressIsALineEveryTenthWhenNotOnATerminal) {
  TemporaryFolder folder;
  // 10 x 10 buckets of 4 pixels.
  const ProgramResult run =
      runProgram(WZ_WZRENDER, {"--resolution", "40x40", "--bucket-size", "4", "--threads", "3", "--param",
                               "fileName=" + folder.file("p.exr")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Each line with the rate and the time left, as the bar on a terminal has them.
  std::string rest = run.err;
  // With 100 buckets the percentage and the number of buckets done are the same figure, so one
  // string serves for both: at 30 the line must begin "render: 30% (30/100 buckets, ".
  for (int percent = 10; percent <= 100; percent += 10) {
    const std::string done = std::to_string(percent);
    const std::regex line("render: " + done + "% \\(" + done +
                          "/100 buckets, [0-9]+\\.[0-9] buckets/s, [0-9]+:[0-9]{2} left\\)\n");
    std::smatch found;
    // The rate and the time left depend on the machine, so only their form is checked: one decimal
    // for the rate, minutes and two-digit seconds for the time.
    EXPECT_TRUE(std::regex_search(rest, found, line)) << "no " << done << " % line in order in\n" << run.err;
    // Cutting off what has matched makes the next search start after it, which is what enforces
    // the order. After a miss the text stays whole, so one missing line does not make the later
    // ones fail as well.
    if (!found.empty()) rest = found.suffix();
  }
  EXPECT_NE(run.err.find("100/100 buckets, "), std::string::npos) << run.err;
  // The pattern above accepts any time, so the zero at the end needs a check of its own.
  EXPECT_NE(run.err.find(", 0:00 left)"), std::string::npos) << "nothing is left at the end\n" << run.err;
  // A carriage return is how a bar is redrawn in place; in a log file it would run the lines
  // together.
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no bar redrawing when stderr is a file";
  EXPECT_NE(run.err.find("100 buckets in"), std::string::npos);

  const ProgramResult quiet = runProgram(
      WZ_WZRENDER, {"--resolution", "40x40", "--quiet", "--param", "fileName=" + folder.file("q.exr")});
  EXPECT_EQ(quiet.status, 0);
  // Not a single byte may appear: with --quiet a successful run leaves stderr empty, so a script
  // can treat any text there as trouble.
  EXPECT_EQ(quiet.err, "");
}

TEST(WzrenderCommand, VersionIsTheProjectsAndTheCheckoutsItWasBuiltFrom) {
  const ProgramResult run = runProgram(WZ_WZRENDER, {"--version"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(run.out.rfind("wzrender " WZ_PROJECT_VERSION, 0), 0u) << run.out;
  // Built from a git checkout, the version says which commit.
  const bool checkout = std::filesystem::exists(WZ_SOURCE_DIR "/.git");
  // Comparing the two booleans checks both directions: a checkout must show its commit, and a
  // source tree without .git must not claim one.
  EXPECT_EQ(run.out.find(" (git ") != std::string::npos, checkout) << run.out;
  EXPECT_EQ(run.out.back(), '\n');
  // Together with the check before it, this means exactly one line, ended properly, so a script
  // can read the version whole.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
}

// The help's examples, each a command that may go on over lines ending in
// "\", with a remark in parentheses after it.
std::vector<std::string> helpExamples(const std::string& help) {
  std::vector<std::string> examples;
  // The heading must stand alone on its line. The search text is 11 characters long, its two line
  // ends included, which is the 11 skipped below.
  const std::size_t start = help.find("\nExamples:\n");
  if (start == std::string::npos) return examples;
  std::istringstream lines(help.substr(start + 11));
  // The section ends at the first blank line or at the end of the text, so a blank line between
  // two examples would hide the later ones.
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    const bool continues = !examples.empty() && !examples.back().empty() && examples.back().back() == '\\';
    if (continues) {
      // Only the backslash goes. The indentation of the next line stays and keeps the words apart:
      // "--quiet\" followed by "    --threads 2" becomes "--quiet    --threads 2", which the shell
      // splits as intended.
      examples.back().pop_back();
      examples.back() += line;
    } else {
      examples.push_back(line);
    }
  }
  for (std::string& example : examples) {
    // Remarks are cut after the lines are joined, from three spaces and a parenthesis to the end.
    // A remark set off by fewer spaces would stay in the command and reach the shell.
    const std::size_t remark = example.find("   (");
    if (remark != std::string::npos) example.erase(remark);
  }
  return examples;
}

// Every example of --help runs as shown, through a shell, in a folder of its
// own; the display ones against a wzdisplay of the test's, on a free port.
TEST(WzrenderCommand, EveryHelpExampleRunsAsShown) {
  const ProgramResult help = runProgram(WZ_WZRENDER, {"--help"});
  ASSERT_EQ(help.status, 0);
  const std::vector<std::string> examples = helpExamples(help.out);
  // Without a lower bound, a renamed heading would give an empty list and the loop below would
  // pass without running anything.
  ASSERT_GE(examples.size(), 5u) << help.out;

  // Port 0 lets the system choose free ports, so tests running at the same time do not collide.
  // The number chosen is known only from the program's output.
  testsupport::ChildProcess display(WZ_WZDISPLAY, {"--port", "0", "--http-port", "0"});
  // Waiting for this text ensures that the display is up and has logged its ports before the log
  // is parsed.
  ASSERT_TRUE(display.waitForErrors("viewer on", 60)) << display.errors();
  std::smatch port;
  // The match keeps iterators into this string and port[1] is read in the loop below, so the log
  // needs a named copy that lives as long as the match.
  const std::string log = display.errors();
  ASSERT_TRUE(std::regex_search(log, port, std::regex("display protocol on 127\\.0\\.0\\.1:([0-9]+)")))
      << log;

  const std::string folderOfProgram = std::filesystem::path(WZ_WZRENDER).parent_path().string();
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    // The helper keeps the help's two-space indent, so this also confirms that the lines were
    // joined rightly: a stray continuation line would not begin with the program's name.
    ASSERT_EQ(example.rfind("  wzrender ", 0), 0u);
    TemporaryFolder folder;
    // Changing into the folder makes relative file names land there, and putting the build's
    // folder first in PATH lets the bare name "wzrender" find the program under test. The quotes
    // allow spaces in either path.
    std::string command = "cd '" + folder.path() + "' && PATH='" + folderOfProgram + "':\"$PATH\" " + example;
    // The example would go to the default port, where nothing of this test listens. The extra
    // setting at its end directs it to the display started above.
    if (example.find("--display") != std::string::npos) {
      command += " --param int:displayPort=" + port[1].str();
    }
    const ProgramResult run = runProgram("/bin/sh", {"-c", command});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    // Each file it names is written.
    std::smatch file;
    std::string rest = example;
    // One example may name several files, so the search goes on behind each match. A name ends at
    // the next space: "fileName=a.exr --quiet" yields "a.exr".
    while (std::regex_search(rest, file, std::regex("fileName=([^ ]+)"))) {
      EXPECT_TRUE(std::filesystem::is_regular_file(folder.file(file[1].str()))) << file[1];
      rest = file.suffix();
    }
  }
  // The display served the examples one after another and must still be running and shut down in
  // order, with status 0, when asked to end.
  EXPECT_EQ(display.terminate(), 0) << display.errors();
}

}  // namespace
