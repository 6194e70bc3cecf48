// What the "exr" receiver's settings make of a file's header: the pixel type
// of each channel, the attributes a pipeline adds, the chromaticities. Every
// refusal is a SettingError that names the setting and what it takes.
#pragma once

#include <ImfChromaticities.h>
#include <ImfHeader.h>
#include <ImfPixelType.h>

#include <optional>
#include <string>
#include <vector>

namespace WZCoreImage {
namespace ExrHeaderSettings {

// "float" or "half"; setting names the setting the value came from.
Imf::PixelType pixelTypeFor(const std::string& name, const std::string& setting);

struct ChannelTypes {
  std::vector<Imf::PixelType> types;   // one a channel, in the channels' order
  std::vector<std::string> unmatched;  // the entries of the setting no channel belongs to
};

// The pixel type of every channel: defaultType, except where layerPixelTypes
// ("Z=float,P=float") names the channel's layer (the text before its last
// dot, "P" of "P.R") or the channel itself ("Z", "A").
ChannelTypes channelTypes(const std::vector<std::string>& channelNames, Imf::PixelType defaultType,
                          const std::string& layerPixelTypes);

struct Attribute {
  std::string name;
  bool isFloat = false;
  std::string text;
  float number = 0.0f;
};

// "shot=sq010;float:focalLength=35": entries split at ";" ("\;" and "\\"
// stand for ";" and "\" in a value), each "NAME=VALUE" for a string or
// "float:NAME=VALUE" ("string:NAME=VALUE" too).
std::vector<Attribute> parseAttributes(const std::string& attributes);

// "rec709", "acescg", "aces" or eight numbers "rx,ry,gx,gy,bx,by,wx,wy";
// nullopt for "" (none written).
std::optional<Imf::Chromaticities> chromaticitiesFor(const std::string& value);

// The software attribute, then the given attributes (one named "software"
// replaces it), then the chromaticities when set.
void addToHeader(Imf::Header& header, const std::vector<Attribute>& attributes,
                 const std::optional<Imf::Chromaticities>& chromaticities);

// "wzDisplay VERSION", the software attribute's value.
std::string softwareName();

}  // namespace ExrHeaderSettings
}  // namespace WZCoreImage
