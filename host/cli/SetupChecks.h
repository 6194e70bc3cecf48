// The checks wzrender makes of what the user asked for before anything is
// rendered: every refusal is an ArgumentError that says what to change on
// the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Parameters.h"
#include "WZCoreImage/DisplayDriverRegistry.h"
#include "wzhost/Host.h"

namespace wzcli {

// An output line that names a driver node other than nodeName reaches
// nothing: refused.
void checkOutputsReachNode(const std::vector<std::string>& lines,
                           const std::vector<wzhost::OutputSpec>& outputs, const std::string& nodeName);

// What the node's reader of the parameter map understands: the plug-in's own
// settings (its declared node parameters and those it reads from the map)
// and the receiver's declared ones.
struct KnownSettings {
  std::vector<wzhost::ParameterInfo> plugin;
  std::string receiverType;
  // nullopt: the receiver declares nothing (or the type is unknown), so any
  // name may be its.
  std::optional<std::vector<WZCoreImage::ReceiverParameter>> receiver;
};

// Refuses a parameter that nothing reads (suggesting the closest known name),
// one given as a kind its reader does not take (saying how to write it), and
// a missing required setting of the receiver.
void checkParameters(const std::vector<Parameter>& parameters, const KnownSettings& known);
// The value of an untyped --param NAME=VALUE read as the kind its reader
// declares (an int, a float, a bool), so that "threads=8" needs no "int:".
// A value that does not read as that kind is an ArgumentError.
std::vector<Parameter> withDeclaredKinds(const std::vector<Parameter>& parameters,
                                         const KnownSettings& known);

// The channel names the plug-in makes of the outputs, as it makes them:
// "R", "G", "B", "A" for RGB and RGBA outputs named RGB or RGBA, NAME.R ...
// for other colour and vector outputs (LAYER.R ... with a "layerName"), the
// bare name for FLOAT outputs, nothing for the types it skips. Two outputs
// that give one channel name are refused, saying which option to change.
void checkChannelNames(const std::vector<std::string>& lines, const std::vector<wzhost::OutputSpec>& outputs,
                       const std::vector<Parameter>& parameters);

}  // namespace wzcli
