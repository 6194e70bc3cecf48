/*
 * Turns the command line into either a filled Arguments record or the status to exit with. CLI11
 * stores plain values straight into a local record, while the resolution, region, pixel aspect and
 * node parameters are first collected as text and converted once the parse has succeeded. Defaults
 * that depend on what was given are filled in last. A failure in either stage is reported on
 * standard error and ends in status 1.
 */
#include "Arguments.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>

#include "wzcommandline/CommandLine.h"

namespace wzcli {

namespace {

const char* const kDescription =
    "Renders a procedural scene (three shaded spheres on a checkered ground, one light, soft-edged by\n"
    "anti-aliasing) in buckets on a pool of threads, and hands every bucket to a wzDisplay output\n"
    "driver node loaded from the plug-in, exactly as the renderer would. The node's \"driverType\"\n"
    "chooses the receiver (exr, memory, display); --param sets the receiver's own settings\n"
    "(--list-receivers shows them).\n"
    "\n"
    "AOVs for --output \"NAME TYPE\": RGBA, diffuse, specular, albedo, Z, N, P, ID.\n"
    "Types: FLOAT, RGB, RGBA, VECTOR (the plug-in's), and BYTE, INT, UINT, BOOL, VECTOR2 (skipped by it).\n";

// Each example runs as shown (a test runs them all), so each gives only
// settings its receiver reads.
const char* const kExamples =
    "\nExamples:\n"
    "  wzrender --param fileName=beauty.exr\n"
    "  wzrender --resolution 960x540 --output \"RGBA RGBA\" --output \"diffuse RGB\" \\\n"
    "           --output \"Z FLOAT\" --output \"N VECTOR\" --param fileName=aovs.exr --param pixelType=half\n"
    "  wzrender --region -20,-20,199,99 --param fileName=crop.exr   (a crop reaching outside the frame)\n"
    "  wzrender --display --renders 3          (three renders drawn into one image of wzdisplay)\n"
    "  wzrender --driver-type memory --param handle=beauty --param bool:acceptsRedraws=true --renders 2\n"
    "  wzrender --output \"RGBA RGBA\" --output \"ID INT\" --threads 4 --bucket-order top \\\n"
    "           --param fileName=ids.exr --param compression=none\n"
    "\nCtrl-C (SIGINT) or SIGTERM stops handing out buckets, finishes those in flight, closes the\n"
    "receiver and exits; a second Ctrl-C exits at once.\n"
    "\nExit status: 0 success; 1 a mistake in the command line or a setting (arguments, plug-in,\n"
    "options, receiver settings, also a value the receiver refuses), with nothing rendered; 2 a render\n"
    "failed (the receiver could not be made, or an error-level message arrived); 128 + N after signal\n"
    "N: 130 after SIGINT, 143 after SIGTERM.\n";

// Returns the status as well as printing, so a caller can report and set exitStatus in one
// statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "wzrender: error: %s\n", message.c_str());
  return 1;
}

}  // namespace

ParsedArguments parseArguments(int argc, char** argv) {
  CLI::App app(kDescription, "wzrender");
  app.footer(kExamples);
  app.get_formatter()->column_width(34);
  wzcommandline::addVersionFlag(app, "wzrender");

  // The options below keep references to these locals and write to them during app.parse, so they
  // must stay alive until the parse is over. Their initial values double as defaults:
  // capture_default_str copies the value present at that moment into the help, so a default set
  // later would not show there.
  Arguments a;
  std::string resolutionText = "640x480";
  std::string regionText;
  std::string pixelAspectText = "1";
  std::vector<std::string> parameterTexts;
  bool display = false;

  app.add_option("--resolution", resolutionText, "Image size WIDTHxHEIGHT in pixels")
      ->capture_default_str()
      ->type_name("WxH");
  app.add_option("--region", regionText,
                 "Crop: render only minx,miny,maxx,maxy (inclusive pixel corners; may reach outside the "
                 "image, e.g. -16,-16,99,99). Default: the whole image")
      ->type_name("X0,Y0,X1,Y1");
  app.add_option("--pixel-aspect", pixelAspectText,
                 "Pixel aspect ratio, pixel width over height (0.000001 to 1000000)")
      ->capture_default_str()
      ->type_name("RATIO");
  // The range check runs inside app.parse, so 0 or 4097 ends as a parse error before the
  // conversions start.
  app.add_option("--bucket-size", a.bucketSize, "Bucket edge in pixels (1 to 4096)")
      ->capture_default_str()
      ->type_name("N")
      ->check(wzcommandline::wholeNumberIn(1, 4096));
  // IsMember compares exactly, case included: "Top" is refused.
  app.add_option("--bucket-order", a.bucketOrder, "Bucket order: spiral (from the centre out) or top (rows)")
      ->capture_default_str()
      ->type_name("ORDER")
      ->check(CLI::IsMember({"spiral", "top"}));
  app.add_option("--threads", a.threads, "Worker threads; 0 uses every core (0 to 1024)")
      ->capture_default_str()
      ->type_name("N")
      ->check(wzcommandline::wholeNumberIn(0, 1024));
  app.add_option(
         "--samples", a.samples,
         "Anti-aliasing samples per pixel edge: N x N samples per pixel, on a fixed pattern (1 to 64)")
      ->capture_default_str()
      ->type_name("N")
      ->check(wzcommandline::wholeNumberIn(1, 64));
  app.add_option(
         "--output", a.outputLines,
         "An output \"NAME TYPE\", optionally \"NAME TYPE FILTER DRIVER\" (DRIVER must be \"output\", "
         "wzrender's node); repeatable, in order. Default: \"RGBA RGBA\"")
      ->type_name("\"NAME TYPE\"");
  auto* driverTypeOption =
      app.add_option("--driver-type", a.driverType, "The node's \"driverType\": exr, memory, display, ...")
          ->capture_default_str()
          ->type_name("TYPE");
  // Giving both --display and --driver-type is a parse error, so the assignment after the parse
  // cannot silently replace a type the user chose.
  app.add_flag("--display", display,
               "Shorthand for --driver-type display: stream to wzdisplay at its default address")
      ->excludes(driverTypeOption);
  app.add_option(
         "--param", parameterTexts,
         "A node parameter [type:]name=value; repeatable. Types: string (default), int, uint, bool, "
         "float, rgb, rgba, vector, vector2; components separated by commas. For the exr "
         "receiver, e.g. --param fileName=out.exr --param pixelType=half --param int:threads=4; for "
         "memory, --param bool:acceptsRedraws=true. A name neither the plug-in nor the receiver reads, "
         "or a value the receiver refuses, is refused before anything is rendered")
      ->type_name("[TYPE:]NAME=VALUE");
  app.add_option("--renders", a.renders,
                 "Render the same node this many times, as an interactive session does; a receiver that "
                 "takes redraws (display, or memory with acceptsRedraws) gets them all. A render whose "
                 "receiver cannot be made is skipped and the next one tries again (1 to 1000000)")
      ->capture_default_str()
      ->type_name("N")
      ->check(wzcommandline::wholeNumberIn(1, 1000000));
  app.add_flag("--abort-on-error", a.abortOnError,
               "Stop handing out buckets, and start no further render, at the first error-level message "
               "during a render (a failed write, a lost connection). Otherwise the render goes on");
  app.add_option("--plugin", a.pluginPath,
                 "The plug-in to load. Default: wzDisplay.so in ../lib/wzDisplay/plugins beside wzrender (an "
                 "install), else in ../lib (the build tree)")
      ->type_name("PATH");
  // Sets a flag and no more: the other arguments are still parsed and checked, so a malformed
  // --resolution beside it gives status 1.
  app.add_flag("--list-receivers", a.listReceivers,
               "List every receiver type with the settings it reads (name, type, default, meaning) and exit");
  app.add_flag(
      "--quiet,-q", a.quiet,
      "No progress. Otherwise: a bar redrawn in place on a terminal, a line every 10 % when standard "
      "error is not one. Messages of the plug-in and receivers appear either way");

  // arguments stays empty until the last step, so an early return hands back just an exit status.
  ParsedArguments parsed;
  // CLI11 reports help and version requests as exceptions too. CallForHelp and CallForAllHelp
  // derive from Success, and Success from ParseError, so the handlers must go from the most
  // derived to the base; with ParseError first, --help would end as an error with status 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    parsed.exitStatus = app.exit(e);
    return parsed;
  } catch (const CLI::CallForAllHelp& e) {
    parsed.exitStatus = app.exit(e);
    return parsed;
  } catch (const CLI::Success& e) {
    parsed.exitStatus = app.exit(e);  // --version
    return parsed;
  } catch (const CLI::ParseError& e) {
    // Goes through fail rather than app.exit, which would return CLI11's own error code instead of
    // the documented 1.
    parsed.exitStatus = fail(wzcommandline::parseErrorMessage(app, e, argc, argv) + " (see wzrender --help)");
    return parsed;
  }

  // The first text that fails throws ArgumentError and ends the conversion, so one mistake is
  // reported per run, in the order resolution, region, pixel aspect, parameters.
  try {
    a.resolution = parseResolution(resolutionText);
    // Without a text, region stays unset rather than becoming a rectangle of the full frame.
    if (!regionText.empty()) {
      a.region = parseRegion(regionText);
    }
    a.pixelAspect = parsePixelAspect(pixelAspectText);
    // Keeps the order given and does not look for repeated names: two --param for one name become
    // two entries.
    for (const std::string& text : parameterTexts) {
      a.parameters.push_back(parseParameter(text));
    }
  } catch (const ArgumentError& e) {
    parsed.exitStatus = fail(e.what());
    return parsed;
  }
  if (display) {
    a.driverType = "display";
  }
  // Filled in after the parse, because an empty list is how a missing --output is recognised.
  if (a.outputLines.empty()) {
    a.outputLines.push_back("RGBA RGBA");
  }
  parsed.arguments = std::move(a);
  return parsed;
}

}  // namespace wzcli
