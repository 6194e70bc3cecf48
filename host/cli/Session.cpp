#include "Session.h"

#include <algorithm>
#include <filesystem>

#include "PluginLocation.h"
#include "RenderOptions.h"
#include "SetupChecks.h"
#include "WZCoreImage/DisplayDriverRegistry.h"
#include "wzcommandline/ClosestName.h"

namespace wzcli {

namespace {

constexpr const char* kNodeType = "wzDisplay";

void setOptions(const Arguments& a) {
  wzrender::RenderOptions options;
  options.width = a.resolution.width;
  options.height = a.resolution.height;
  if (a.region) options.region.assign(a.region->begin(), a.region->end());
  options.pixelAspect = a.pixelAspect;
  options.bucketSize = a.bucketSize;
  options.bucketOrder = a.bucketOrder;
  options.threads = a.threads;
  options.samples = a.samples;
  options.outputs = a.outputLines;
  wzrender::writeOptions(options);
}

// Chooses the host's setter by the parameter's type. The components are indexed without a size
// check, so floats must hold as many values as the type has: 1 for Float, up to 4 for RGBA.
void setParameter(AtNode* node, const Parameter& p) {
  const auto& f = p.floats;
  switch (p.type) {
    case ParameterType::String:
      wzhost::setStr(node, p.name, p.text);
      break;
    case ParameterType::Int:
      wzhost::setInt(node, p.name, static_cast<int32_t>(p.integer));
      break;
    case ParameterType::UInt:
      wzhost::setUInt(node, p.name, static_cast<uint32_t>(p.integer));
      break;
    case ParameterType::Bool:
      wzhost::setBool(node, p.name, p.boolean);
      break;
    case ParameterType::Float:
      wzhost::setFlt(node, p.name, f[0]);
      break;
    case ParameterType::RGB:
      wzhost::setRGB(node, p.name, AtRGB{f[0], f[1], f[2]});
      break;
    case ParameterType::RGBA:
      wzhost::setRGBA(node, p.name, AtRGBA{f[0], f[1], f[2], f[3]});
      break;
    case ParameterType::Vector:
      wzhost::setVec(node, p.name, AtVector{f[0], f[1], f[2]});
      break;
    case ParameterType::Vector2:
      wzhost::setVec2(node, p.name, AtVector2{f[0], f[1]});
      break;
  }
}

// A type no receiver registered (after the plug-in loaded, which may add
// its own) would fail when the node opens: refused here as bad input.
void checkDriverType(const std::string& type) {
  if (WZCoreImage::isRegisteredDisplayDriverType(type)) {
    return;
  }
  const std::vector<std::string> known = WZCoreImage::registeredDisplayDriverTypes();
  std::string message = "--driver-type \"" + type + "\": there is no receiver of that type";
  if (const auto suggestion = wzcommandline::closestName(type, known)) {
    message += "; did you mean \"" + *suggestion + "\"?";
  } else {
    std::string list;
    for (const std::string& name : known) {
      list += (list.empty() ? "\"" : ", \"") + name + "\"";
    }
    message += " (known: " + list + "; see wzrender --list-receivers)";
  }
  throw ArgumentError(message);
}

// The receiver's own check of its settings, given the map the plug-in will
// hand it (the node's parameters and the render's pixel aspect), so that a
// value it refuses (a compression it does not know, a thread count beyond
// its range, a port that is none) is bad input before anything is rendered,
// not a failed render.
void checkReceiverSettings(AtNode* node, const Arguments& arguments) {
  WZCore::CompoundDataPtr settings(new WZCore::CompoundData());
  WZCoreArnold::ParameterAlgo::getParameters(node, settings->writable());
  settings->writable()[WZCore::InternedString("pixelAspect")] = new WZCore::FloatData(arguments.pixelAspect);
  try {
    WZCoreImage::checkDisplayDriverSettings(arguments.driverType, settings.get());
  } catch (const WZCoreImage::SettingError& e) {
    throw ArgumentError(e.what());
  }
}

}  // namespace

Session setUp(const Arguments& arguments) {
  Session session;
  setOptions(arguments);
  // Every option and output checked before the plug-in is touched.
  session.plan = wzrender::planRender();
  checkOutputsReachNode(arguments.outputLines, session.plan.outputs, kNodeName);
  checkChannelNames(arguments.outputLines, session.plan.outputs, arguments.parameters);

  const std::filesystem::path plugin =
      arguments.pluginPath.empty() ? defaultPlugin() : std::filesystem::path(arguments.pluginPath);
  if (!std::filesystem::is_regular_file(plugin)) {
    throw ArgumentError("plug-in " + plugin.string() + " not found (give its path with --plugin)");
  }
  const std::vector<std::string> types = wzhost::loadPlugin(plugin.string());
  if (std::find(types.begin(), types.end(), kNodeType) == types.end()) {
    throw ArgumentError("plug-in " + plugin.string() + " has no node type \"" + kNodeType + "\"");
  }

  checkDriverType(arguments.driverType);
  KnownSettings known;
  known.plugin = wzhost::entryParameters(wzhost::findNodeEntry(kNodeType));
  known.receiverType = arguments.driverType;
  known.receiver = WZCoreImage::displayDriverParameters(arguments.driverType);
  const std::vector<Parameter> parameters = withDeclaredKinds(arguments.parameters, known);
  checkParameters(parameters, known);

  session.node = wzhost::createNode(kNodeType, kNodeName);
  try {
    wzhost::setStr(session.node, "driverType", arguments.driverType);
    for (const Parameter& p : parameters) {
      setParameter(session.node, p);
    }
    checkReceiverSettings(session.node, arguments);
  } catch (...) {
    wzhost::destroyNode(session.node);
    throw;
  }
  return session;
}

}  // namespace wzcli
