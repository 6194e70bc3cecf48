// wzrender: renders the procedural scene through an output-driver plug-in,
// loaded the way the renderer loads it, into one driver node.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <boost/format.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BucketRenderer.h"
#include "Parameters.h"
#include "PluginLocation.h"
#include "Progress.h"
#include "Scene.h"
#include "wzhost/Host.h"

namespace {

constexpr const char* kNodeType = "wzDisplay";

const char* const kDescription =
    "Renders a procedural scene (three shaded spheres on a checkered ground, one light, soft-edged by\n"
    "anti-aliasing) in buckets on a pool of threads, and hands every bucket to a wzDisplay output\n"
    "driver node loaded from the plug-in, exactly as the renderer would. The node's \"driverType\"\n"
    "chooses the receiver (exr, memory, display); --param sets the receiver's own settings.\n"
    "\n"
    "AOVs for --output \"NAME TYPE\": RGBA, diffuse, specular, albedo, Z, N, P, ID.\n"
    "Types: FLOAT, RGB, RGBA, VECTOR (the plug-in's), and BYTE, INT, UINT, BOOL, VECTOR2 (skipped by it).\n";

const char* const kExamples =
    "\nExamples:\n"
    "  wzrender --param fileName=beauty.exr\n"
    "  wzrender --resolution 960x540 --output \"RGBA RGBA\" --output \"diffuse RGB\" \\\n"
    "           --output \"Z FLOAT\" --output \"N VECTOR\" --param fileName=aovs.exr --param pixelType=half\n"
    "  wzrender --region -20,-20,199,99 --param fileName=crop.exr   (a crop reaching outside the frame)\n"
    "  wzrender --display --renders 3          (three renders drawn into one image of wzdisplay)\n"
    "  wzrender --output \"RGBA RGBA\" --output \"ID INT\" --threads 4 --bucket-order top \\\n"
    "           --param fileName=ids.exr --param compression=none\n"
    "\nExit status: 0 success, 1 bad input (arguments, plug-in, options), 2 the receiver or the\n"
    "render failed (an error-level message arrived).\n";

void setParameter(AtNode* node, const wzcli::Parameter& p) {
  const auto& f = p.floats;
  if (p.type == "string") {
    wzhost::setStr(node, p.name, p.text);
  } else if (p.type == "int") {
    wzhost::setInt(node, p.name, static_cast<int32_t>(p.integer));
  } else if (p.type == "uint") {
    wzhost::setUInt(node, p.name, static_cast<uint32_t>(p.integer));
  } else if (p.type == "bool") {
    wzhost::setBool(node, p.name, p.boolean);
  } else if (p.type == "float") {
    wzhost::setFlt(node, p.name, f[0]);
  } else if (p.type == "rgb") {
    wzhost::setRGB(node, p.name, AtRGB{f[0], f[1], f[2]});
  } else if (p.type == "rgba") {
    wzhost::setRGBA(node, p.name, AtRGBA{f[0], f[1], f[2], f[3]});
  } else if (p.type == "vector") {
    wzhost::setVec(node, p.name, AtVector{f[0], f[1], f[2]});
  } else if (p.type == "vector2") {
    wzhost::setVec2(node, p.name, AtVector2{f[0], f[1]});
  }
}

int fail(const std::string& message) {
  std::fprintf(stderr, "wzrender: error: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kDescription, "wzrender");
  app.footer(kExamples);
  app.get_formatter()->column_width(34);

  std::string resolutionText = "640x480";
  std::string regionText;
  float pixelAspect = 1.0f;
  int bucketSize = 64;
  std::string bucketOrder = "spiral";
  int threads = 0;
  int samples = 3;
  std::vector<std::string> outputLines;
  std::string driverType = "exr";
  std::vector<std::string> parameterTexts;
  bool display = false;
  int renders = 1;
  std::string pluginPath;
  bool quiet = false;

  app.add_option("--resolution", resolutionText, "Image size WIDTHxHEIGHT in pixels")
      ->capture_default_str()
      ->type_name("WxH");
  app.add_option("--region", regionText,
                 "Crop: render only minx,miny,maxx,maxy (inclusive pixel corners; may reach outside the "
                 "image, e.g. -16,-16,99,99). Default: the whole image")
      ->type_name("X0,Y0,X1,Y1");
  app.add_option("--pixel-aspect", pixelAspect, "Pixel aspect ratio, pixel width over height")
      ->capture_default_str()
      ->type_name("RATIO")
      ->check(CLI::PositiveNumber);
  app.add_option("--bucket-size", bucketSize, "Bucket edge in pixels (1 to 4096)")
      ->capture_default_str()
      ->type_name("N")
      ->check(CLI::Range(1, 4096));
  app.add_option("--bucket-order", bucketOrder, "Bucket order: spiral (from the centre out) or top (rows)")
      ->capture_default_str()
      ->type_name("ORDER")
      ->check(CLI::IsMember({"spiral", "top"}));
  app.add_option("--threads", threads, "Worker threads; 0 uses every core")
      ->capture_default_str()
      ->type_name("N")
      ->check(CLI::Range(0, 1024));
  app.add_option(
         "--samples", samples,
         "Anti-aliasing samples per pixel edge: N x N samples per pixel, on a fixed pattern (1 to 64)")
      ->capture_default_str()
      ->type_name("N")
      ->check(CLI::Range(1, 64));
  app.add_option("--output", outputLines,
                 "An output \"NAME TYPE\", optionally \"NAME TYPE FILTER DRIVER\"; repeatable, in order. "
                 "Default: \"RGBA RGBA\"")
      ->type_name("\"NAME TYPE\"");
  auto* driverTypeOption =
      app.add_option("--driver-type", driverType, "The node's \"driverType\": exr, memory, display, ...")
          ->capture_default_str()
          ->type_name("TYPE");
  app.add_flag("--display", display,
               "Shorthand for --driver-type display: stream to wzdisplay at its default address")
      ->excludes(driverTypeOption);
  app.add_option("--param", parameterTexts,
                 "A node parameter [type:]name=value; repeatable. Types: string (default), int, uint, bool, "
                 "float, rgb, rgba, vector, vector2; components separated by commas, e.g. "
                 "--param fileName=out.exr --param float:gain=2 --param rgb:tint=1,0.5,0 "
                 "--param bool:acceptsRedraws=true")
      ->type_name("[TYPE:]NAME=VALUE");
  app.add_option("--renders", renders,
                 "Render the same node this many times, as an interactive session does; a receiver that "
                 "takes redraws (display, or memory with acceptsRedraws) gets them all")
      ->capture_default_str()
      ->type_name("N")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--plugin", pluginPath,
                 "The plug-in to load. Default: wzDisplay.so in ../lib/wzDisplay/plugins beside wzrender (an "
                 "install), else in ../lib (the build tree)")
      ->type_name("PATH");
  app.add_flag(
      "--quiet,-q", quiet,
      "No progress. Otherwise: a bar redrawn in place on a terminal, a line every 10 % when standard "
      "error is not one. Messages of the plug-in and receivers appear either way");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return fail(std::string(e.what()) + " (see wzrender --help)");
  }

  if (display) {
    driverType = "display";
  }
  if (outputLines.empty()) {
    outputLines.push_back("RGBA RGBA");
  }

  wzcli::Console console(quiet                   ? wzcli::Console::Mode::Quiet
                         : isatty(STDERR_FILENO) ? wzcli::Console::Mode::Bar
                                                 : wzcli::Console::Mode::Lines);
  WZCore::MessageHandlerPtr handler(new wzcli::ConsoleMessageHandler(console));
  WZCore::MessageHandler::Scope scope(handler.get());
  auto& messages = static_cast<wzcli::ConsoleMessageHandler&>(*handler);

  AtNode* node = nullptr;
  try {
    const wzcli::Resolution resolution = wzcli::parseResolution(resolutionText);
    std::vector<wzcli::Parameter> parameters;
    for (const std::string& text : parameterTexts) {
      parameters.push_back(wzcli::parseParameter(text));
    }
    for (const std::string& line : outputLines) {
      const wzhost::OutputSpec spec = wzhost::parseOutput(line);
      if (!wzrender::findAov(spec.name)) {
        throw wzcli::ArgumentError("--output \"" + line + "\": the scene has no AOV \"" + spec.name +
                                   "\" (known: " + wzrender::knownAovNames() + ")");
      }
    }

    AtNode* options = wzhost::options();
    wzhost::setInt(options, "xres", resolution.width);
    wzhost::setInt(options, "yres", resolution.height);
    if (!regionText.empty()) {
      const std::array<int32_t, 4> region = wzcli::parseRegion(regionText);
      wzhost::setInt(options, "region_min_x", region[0]);
      wzhost::setInt(options, "region_min_y", region[1]);
      wzhost::setInt(options, "region_max_x", region[2]);
      wzhost::setInt(options, "region_max_y", region[3]);
    }
    wzhost::setFlt(options, "pixel_aspect_ratio", pixelAspect);
    wzhost::setInt(options, "bucket_size", bucketSize);
    wzhost::setStr(options, "bucket_scanning", bucketOrder);
    wzhost::setInt(options, "threads", threads);
    wzhost::setInt(options, "AA_samples", samples);
    wzhost::setOutputs(outputLines);
    wzrender::readSetup();  // every option checked before the plug-in is touched

    const std::filesystem::path plugin =
        pluginPath.empty() ? wzcli::defaultPlugin() : std::filesystem::path(pluginPath);
    if (!std::filesystem::is_regular_file(plugin)) {
      throw wzcli::ArgumentError("plug-in " + plugin.string() + " not found (give its path with --plugin)");
    }
    const std::vector<std::string> types = wzhost::loadPlugin(plugin.string());
    if (std::find(types.begin(), types.end(), kNodeType) == types.end()) {
      throw wzcli::ArgumentError("plug-in " + plugin.string() + " has no node type \"" + kNodeType + "\"");
    }
    node = wzhost::createNode(kNodeType, "output");
    wzhost::setStr(node, "driverType", driverType);
    for (const wzcli::Parameter& p : parameters) {
      setParameter(node, p);
    }
  } catch (const std::exception& e) {
    if (node) {
      wzhost::destroyNode(node);
    }
    return fail(e.what());
  }

  int status = 0;
  try {
    for (int r = 1; r <= renders; ++r) {
      const std::string title = renders > 1 ? (boost::format("render %d/%d") % r % renders).str() : "render";
      console.begin(title);
      const wzrender::RenderStats stats =
          wzrender::render([&console](int done, int total) { console.update(done, total); });
      console.end();
      if (!quiet) {
        console.line((boost::format("wzrender: %s: %d buckets in %.2f s on %d threads") % title %
                      stats.buckets % stats.seconds % stats.threads)
                         .str());
      }
    }
  } catch (const std::exception& e) {
    console.end();
    console.line(std::string("wzrender: error: the render failed: ") + e.what());
    status = 2;
  } catch (...) {
    // A plug-in or receiver may throw anything; it must not abort the command.
    console.end();
    console.line("wzrender: error: the render failed (an exception of unknown type)");
    status = 2;
  }
  try {
    wzhost::destroyNode(node);  // finish: closes a receiver kept open for redraws
  } catch (const std::exception& e) {
    console.line(std::string("wzrender: error: finishing the node failed: ") + e.what());
    status = 2;
  } catch (...) {
    console.line("wzrender: error: finishing the node failed (an exception of unknown type)");
    status = 2;
  }
  if (messages.errors() > 0 && status == 0) {
    console.line("wzrender: error: the receiver failed (see the messages above)");
    status = 2;
  }
  return status;
}
