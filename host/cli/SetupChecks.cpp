/*
 * Judges the command line against what the outputs, the plug-in and the receiver declare, and
 * throws at the first thing that cannot work. The two output checks need only the planned outputs
 * and the parameters as given. withDeclaredKinds must run before checkParameters, which would
 * otherwise refuse an untyped number meant for a float setting. Both look settings up by name, and
 * where a name is declared twice the first declaration they add wins.
 */
#include "SetupChecks.h"

#include <algorithm>
#include <map>

#include "wzcommandline/ClosestName.h"

namespace wzcli {

namespace {

std::string quotedList(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "\"" : ", \"") + name + "\"";
  }
  return text;
}

using ReceiverType = WZCoreImage::ReceiverParameter::Type;

// The --param types a reader of a setting of this kind takes.
bool accepts(ReceiverType type, ParameterType given) {
  // An int passes for a Bool or Float setting, a uint for neither.
  switch (type) {
    case ReceiverType::Text:
      return given == ParameterType::String;
    case ReceiverType::Bool:
      return given == ParameterType::Bool || given == ParameterType::Int;
    case ReceiverType::Int:
      // A text holding a number is taken by some readers (a display port).
      return given == ParameterType::Int || given == ParameterType::UInt || given == ParameterType::String;
    case ReceiverType::Float:
      return given == ParameterType::Float || given == ParameterType::Int;
  }
  // Reached only by a value outside the enumeration, which is let through.
  return true;
}

std::string howToWrite(ReceiverType type, const std::string& name) {
  switch (type) {
    case ReceiverType::Text:
      return "--param " + name + "=VALUE";
    case ReceiverType::Bool:
      return "--param bool:" + name + "=true";
    case ReceiverType::Int:
      return "--param int:" + name + "=N";
    case ReceiverType::Float:
      return "--param float:" + name + "=X";
  }
  return "--param " + name + "=VALUE";
}

// Rebuilds the option for messages: an Int named threads with the text 8 gives int:threads=8. A
// string shows no prefix, even if the user wrote one.
std::string paramText(const Parameter& p) {
  return std::string(p.type == ParameterType::String ? "" : std::string(parameterTypeName(p.type)) + ":") +
         p.name + "=" + p.text;
}

// The plug-in's own settings read from the parameter map, besides its
// declared node parameters: "layerName" renames the channels; "pixelAspect"
// it sets itself from the render (so a user's value is overwritten, but is no
// mistake).
const std::vector<WZCoreImage::ReceiverParameter>& pluginMapSettings() {
  static const std::vector<WZCoreImage::ReceiverParameter> settings = {
      {"layerName", ReceiverType::Text, "", "the layer of every colour and vector output's channels"},
      {"pixelAspect", ReceiverType::Float, "1", "the render's pixel aspect ratio"},
  };
  return settings;
}

// A declared node parameter's kind; nullopt for the kinds the host checks
// itself.
std::optional<ReceiverType> kindOf(uint8_t type) {
  // nullopt switches off the kind test in checkParameters but still makes the name known, so an
  // int node parameter passes there whatever type was given.
  switch (type) {
    case AI_TYPE_STRING:
      return ReceiverType::Text;
    case AI_TYPE_BOOLEAN:
      return ReceiverType::Bool;
    default:
      return std::nullopt;
  }
}

bool isColourOrVector(int32_t type) {
  return type == AI_TYPE_RGB || type == AI_TYPE_RGBA || type == AI_TYPE_VECTOR;
}

}  // namespace

void checkOutputsReachNode(const std::vector<std::string>& lines,
                           const std::vector<wzhost::OutputSpec>& outputs, const std::string& nodeName) {
  // Output i is taken to come from line i, so the message can quote what the user typed. An empty
  // driver means none was named, and passes.
  for (std::size_t i = 0; i < outputs.size() && i < lines.size(); ++i) {
    const std::string& driver = outputs[i].driver;
    if (!driver.empty() && driver != nodeName) {
      throw ArgumentError("--output \"" + lines[i] + "\": names the driver \"" + driver +
                          "\", but wzrender renders into one driver node, \"" + nodeName +
                          "\", so this output would reach nothing; leave the driver out or write \"" +
                          nodeName + "\"");
    }
  }
}

void checkParameters(const std::vector<Parameter>& parameters, const KnownSettings& known) {
  // Every setting by name, with the reader's kind when it is known.
  std::map<std::string, std::optional<ReceiverType>> kinds;
  std::vector<std::string> names;
  // emplace keeps the first kind for a name, so a declared node parameter outranks a plug-in map
  // setting, and that outranks the receiver's. names holds the same order without repeats, for the
  // suggestion and the list.
  const auto add = [&](const std::string& name, std::optional<ReceiverType> kind) {
    if (kinds.emplace(name, kind).second) {
      names.push_back(name);
    }
  };
  for (const wzhost::ParameterInfo& info : known.plugin) {
    add(info.name, kindOf(info.type));
  }
  for (const auto& setting : pluginMapSettings()) {
    add(setting.name, setting.type);
  }
  if (known.receiver) {
    for (const auto& setting : *known.receiver) {
      add(setting.name, setting.type);
    }
  }

  const std::string readers = known.receiver
                                  ? "neither the plug-in nor the \"" + known.receiverType + "\" receiver"
                                  : "the plug-in does not";
  for (const Parameter& p : parameters) {
    const auto found = kinds.find(p.name);
    if (found == kinds.end()) {
      if (!known.receiver) {
        continue;  // the receiver may read it; nothing tells
      }
      std::string message = "--param \"" + paramText(p) + "\": " + readers + " reads \"" + p.name + "\"";
      const auto suggestion = wzcommandline::closestName(p.name, names);
      if (suggestion) {
        message += "; did you mean \"" + *suggestion + "\"?";
      } else {
        message += " (known: " + quotedList(names) + "; see wzrender --list-receivers)";
      }
      throw ArgumentError(message);
    }
    if (found->second && !accepts(*found->second, p.type)) {
      throw ArgumentError("--param \"" + paramText(p) + "\": \"" + p.name + "\" is read as " +
                          WZCoreImage::parameterTypeName(*found->second) + ", not " +
                          parameterTypeName(p.type) + "; write " + howToWrite(*found->second, p.name));
    }
  }

  if (known.receiver) {
    for (const auto& setting : *known.receiver) {
      if (!setting.required) {
        continue;
      }
      // An empty string counts as not given, so NAME= alone does not satisfy a required setting.
      const bool given = std::any_of(parameters.begin(), parameters.end(), [&](const Parameter& p) {
        return p.name == setting.name && !(p.type == ParameterType::String && p.text.empty());
      });
      if (!given) {
        throw ArgumentError("the \"" + known.receiverType + "\" receiver needs \"" + setting.name + "\" (" +
                            setting.help + "): give it with " + howToWrite(setting.type, setting.name) +
                            ", or choose another receiver with --driver-type or --display");
      }
    }
  }
}

std::vector<Parameter> withDeclaredKinds(const std::vector<Parameter>& parameters,
                                         const KnownSettings& known) {
  // The node parameters in known.plugin are left out, so an untyped value for a boolean that only
  // they declare stays a string, and checkParameters then asks for bool:.
  std::map<std::string, ReceiverType> kinds;
  for (const auto& setting : pluginMapSettings()) {
    kinds.emplace(setting.name, setting.type);
  }
  if (known.receiver) {
    for (const auto& setting : *known.receiver) {
      kinds.emplace(setting.name, setting.type);
    }
  }
  std::vector<Parameter> typed;
  typed.reserve(parameters.size());
  for (const Parameter& p : parameters) {
    const auto found = kinds.find(p.name);
    const char* kind = nullptr;
    // Parameter does not record whether "string:" was written, so string:threads=8 is retyped just
    // like threads=8 when threads is an Int setting.
    if (p.type == ParameterType::String && found != kinds.end()) {
      switch (found->second) {
        case ReceiverType::Int:
          kind = "int";
          break;
        case ReceiverType::Float:
          kind = "float";
          break;
        case ReceiverType::Bool:
          kind = "bool";
          break;
        case ReceiverType::Text:
          break;
      }
    }
    // Typed parameters, unknown names and text settings pass through unchanged. Order and count
    // are kept, which matters where the last of a repeated name wins.
    if (!kind) {
      typed.push_back(p);
      continue;
    }
    try {
      // Goes back through the option parser, so threads=8 becomes int:threads=8 and meets the same
      // strict rules as if typed that way. The message below quotes the user's own text, not this
      // rebuilt one.
      typed.push_back(parseParameter(std::string(kind) + ":" + p.name + "=" + p.text));
    } catch (const ArgumentError&) {
      throw ArgumentError("--param \"" + paramText(p) + "\": \"" + p.name + "\" is read as " +
                          WZCoreImage::parameterTypeName(found->second) + ", and \"" + p.text +
                          "\" is none; write " + howToWrite(found->second, p.name));
    }
  }
  return typed;
}

void checkChannelNames(const std::vector<std::string>& lines, const std::vector<wzhost::OutputSpec>& outputs,
                       const std::vector<Parameter>& parameters) {
  std::string layerName;
  for (const Parameter& p : parameters) {
    if (p.name == "layerName" && p.type == ParameterType::String) {
      layerName = p.text;  // the last one given is the node's
    }
  }
  std::map<std::string, std::size_t> madeBy;  // channel name -> output index
  for (std::size_t i = 0; i < outputs.size() && i < lines.size(); ++i) {
    const wzhost::OutputSpec& output = outputs[i];
    std::string prefix;
    // With layerName fg, a colour or vector output gives fg.R and so on; without it an output N
    // gives N.R, while RGB and RGBA give the bare R.
    if (!layerName.empty()) {
      prefix = layerName + ".";
    } else if (output.name != "RGB" && output.name != "RGBA") {
      prefix = output.name + ".";
    }
    std::vector<std::string> channels;
    // A FLOAT output ignores the prefix: one named Z makes the channel Z under any layerName.
    if (output.pixelType == AI_TYPE_FLOAT) {
      channels.push_back(output.name);
    } else if (isColourOrVector(output.pixelType)) {
      for (const char* component : {"R", "G", "B", "A"}) {
        if (component[0] != 'A' || output.pixelType == AI_TYPE_RGBA) {
          channels.push_back(prefix + component);
        }
      }
    }
    for (const std::string& channel : channels) {
      // emplace leaves an existing entry alone, so at points to the output that made the channel
      // first. RGBA followed by RGB, with no layer, stops at R with first 0 and i 1.
      const auto [at, fresh] = madeBy.emplace(channel, i);
      if (fresh) {
        continue;
      }
      const std::size_t first = at->second;
      std::string fix;
      // The layer is blamed only when both outputs take its prefix. With layerName fg, RGBA and a
      // vector N both make fg.R, and leaving the layer out parts them into R and N.R; two FLOAT
      // outputs named Z clash with or without it.
      if (!layerName.empty() && isColourOrVector(outputs[first].pixelType) &&
          isColourOrVector(output.pixelType)) {
        fix = "--param layerName=" + layerName +
              " names the channels of every colour and vector output alike; leave it out, or keep one colour "
              "or "
              "vector output";
      } else {
        fix = "give each output once (remove one of the two --output options)";
      }
      throw ArgumentError("--output \"" + lines[first] + "\" and --output \"" + lines[i] +
                          "\" both make the channel \"" + channel +
                          "\", and an image cannot hold two channels of one name: " + fix);
    }
  }
}

}  // namespace wzcli
