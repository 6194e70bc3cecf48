/*
 * Turns the text settings of the "exr" receiver into OpenEXR values and puts the header ones into
 * an Imf::Header. Text that does not parse ends in a SettingError that quotes the offending
 * setting, entry or name. The driver's readSettings runs the parsers first; its constructor then
 * calls channelTypes again with the real channel names, and makeHeader hands the parsed attributes
 * and chromaticities to addToHeader. addToHeader checks nothing itself and relies on
 * parseAttributes having refused reserved and repeated names. The functions share no state but
 * constant tables.
 */
#include "ExrHeaderSettings.h"

#include <ImfFloatAttribute.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>

#include <boost/format.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "ImagingLibrary.h"
#include "WZCoreImage/DisplayDriverRegistry.h"
#include "WZVersion/Version.h"

namespace WZCoreImage {
namespace ExrHeaderSettings {
namespace {

using boost::format;
using boost::str;

// Strips spaces and tabs only; a line break counts as text and stays.
std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  // The last position cannot be npos here, since a character to keep was found. For "  ab " first
  // is 2 and the last is 3, so the length is 2.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Keeps empty parts and returns at least one: "a,,b" gives "a", "" and "b", and a trailing
// separator adds an empty part. The callers depend on this to notice stray separators.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// A finite number and nothing else, or nullopt.
std::optional<float> numberFrom(const std::string& text) {
  const std::string value = trimmed(text);
  if (value.empty()) {
    return std::nullopt;
  }
  // strtod sets errno on failure but never clears it, so a stale ERANGE would refuse a good
  // number.
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  // Comparing the end refuses trailing text such as "35mm". Finiteness is tested after narrowing,
  // since 1e39 fits a double but is infinite as a float; the test also stops "inf" and "nan",
  // which strtod accepts.
  if (end != value.c_str() + value.size() || errno == ERANGE || !std::isfinite(float(number))) {
    return std::nullopt;
  }
  return float(number);
}

// What the header holds of its own, which an attribute of the same name would
// overwrite or contradict.
const std::set<std::string>& reservedNames() {
  // "software" is left out on purpose: an attribute of that name may replace the default that
  // addToHeader would write.
  static const std::set<std::string> names = {"channels",
                                              "compression",
                                              "dataWindow",
                                              "displayWindow",
                                              "lineOrder",
                                              "pixelAspectRatio",
                                              "screenWindowCenter",
                                              "screenWindowWidth",
                                              "tiles",
                                              "type",
                                              "name",
                                              "version",
                                              "chunkCount",
                                              "view",
                                              "chromaticities"};
  return names;
}

// The argument continues the sentence begun here. Callers go on to use what they have just
// checked, such as the position of "=", so this must never return.
[[noreturn]] void refuseAttributes(const std::string& why) {
  throw SettingError("The \"exr\" receiver's \"attributes\" " + why +
                     "; write entries such as \"shot=sq010;float:focalLength=35\", separated by \";\".");
}

// The entries of an attributes text, split at unescaped ";", with "\;" and
// "\\" read as ";" and "\".
std::vector<std::string> attributeEntries(const std::string& text) {
  std::vector<std::string> entries(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 < text.size() && (text[i + 1] == ';' || text[i + 1] == '\\')) {
        // Stepping i past the escaped character keeps the loop from seeing it as a separator or a
        // new escape: "a=1\;2;b=3" gives "a=1;2" and "b=3".
        entries.back() += text[++i];
        continue;
      }
      // A backslash at the very end of the text gets here too. The position reported counts from
      // 0.
      refuseAttributes(str(format("has a \"\\\" at %d that is followed by neither \";\" nor \"\\\"") % i));
    }
    if (c == ';') {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  return entries;
}

struct NamedPrimaries {
  const char* name;
  Imf::Chromaticities value;
};

const std::vector<NamedPrimaries>& namedPrimaries() {
  static const std::vector<NamedPrimaries> table = {
      // ITU-R BT.709 (and sRGB): OpenEXR's own default.
      {"rec709", Imf::Chromaticities({0.64f, 0.33f}, {0.30f, 0.60f}, {0.15f, 0.06f}, {0.3127f, 0.3290f})},
      // ACES AP1 primaries, the ACES white.
      {"acescg",
       Imf::Chromaticities({0.713f, 0.293f}, {0.165f, 0.830f}, {0.128f, 0.044f}, {0.32168f, 0.33767f})},
      // ACES AP0 primaries (ACES2065-1), the ACES white.
      {"aces",
       Imf::Chromaticities({0.7347f, 0.2653f}, {0.0f, 1.0f}, {0.0001f, -0.0770f}, {0.32168f, 0.33767f})},
  };
  return table;
}

}  // namespace

// The match is exact, including case. The second argument only tells the message which setting to
// blame.
Imf::PixelType pixelTypeFor(const std::string& name, const std::string& setting) {
  if (name == "float") {
    return Imf::FLOAT;
  }
  if (name == "half") {
    return Imf::HALF;
  }
  throw SettingError(str(format("The \"exr\" receiver's \"%s\" names the pixel type \"%s\", which it "
                                "does not know; use \"float\" or \"half\".") %
                         setting % name));
}

// The result's types run parallel to channelNames, one for each channel. With no channels the call
// still checks the syntax of every entry, which is how readSettings uses it.
ChannelTypes channelTypes(const std::vector<std::string>& channelNames, Imf::PixelType defaultType,
                          const std::string& layerPixelTypes) {
  std::map<std::string, Imf::PixelType> byName;
  // The map sorts its names; this keeps them as written, so unmatched ones are reported in the
  // user's order.
  std::vector<std::string> order;
  // Without this test a blank setting would split into one empty part and be refused as an empty
  // entry.
  if (!trimmed(layerPixelTypes).empty()) {
    const char* form = "; write NAME=TYPE entries separated by commas, such as \"Z=float,P=float\".";
    for (const std::string& raw : split(layerPixelTypes, ',')) {
      const std::string entry = trimmed(raw);
      const std::size_t equals = entry.find('=');
      if (entry.empty()) {
        throw SettingError(
            str(format("The \"exr\" receiver's \"layerPixelTypes\" \"%s\" has an empty entry%s") %
                layerPixelTypes % form));
      }
      if (equals == std::string::npos) {
        throw SettingError(str(
            format("The \"exr\" receiver's \"layerPixelTypes\" entry \"%s\" has no \"=\"%s") % entry % form));
      }
      const std::string name = trimmed(entry.substr(0, equals));
      if (name.empty()) {
        throw SettingError(
            str(format("The \"exr\" receiver's \"layerPixelTypes\" entry \"%s\" names no layer%s") % entry %
                form));
      }
      const Imf::PixelType type = pixelTypeFor(trimmed(entry.substr(equals + 1)), "layerPixelTypes");
      // emplace leaves an existing entry alone, so a repeated name is refused even when both types
      // agree.
      if (!byName.emplace(name, type).second) {
        throw SettingError(
            str(format("The \"exr\" receiver's \"layerPixelTypes\" names \"%s\" twice.") % name));
      }
      order.push_back(name);
    }
  }
  ChannelTypes result;
  std::set<std::string> used;
  for (const std::string& channel : channelNames) {
    // The layer is everything before the last dot: "a.b.R" belongs to "a.b", not to "a".
    const std::size_t dot = channel.rfind('.');
    // The full channel name is tried before the layer, so the narrower entry wins whatever the
    // order: with "diffuse=half,diffuse.R=float", diffuse.R is float and diffuse.G is half.
    auto it = byName.find(channel);
    if (it == byName.end() && dot != std::string::npos) {
      it = byName.find(channel.substr(0, dot));
    }
    if (it == byName.end()) {
      result.types.push_back(defaultType);
      continue;
    }
    result.types.push_back(it->second);
    // Records the entry's name, which may be the layer's, because that is what the loop below
    // looks up.
    used.insert(it->first);
  }
  for (const std::string& name : order) {
    if (!used.count(name)) {
      result.unmatched.push_back(name);
    }
  }
  return result;
}

std::vector<Attribute> parseAttributes(const std::string& attributes) {
  std::vector<Attribute> result;
  if (trimmed(attributes).empty()) {
    return result;
  }
  std::set<std::string> seen;
  for (const std::string& entry : attributeEntries(attributes)) {
    // Only the first "=" divides an entry, so a value may contain more: "a=b=c" gives the name "a"
    // and the text "b=c".
    const std::size_t equals = entry.find('=');
    if (trimmed(entry).empty()) {
      refuseAttributes("has an empty entry");
    }
    if (equals == std::string::npos) {
      refuseAttributes("entry \"" + entry + "\" has no \"=\"");
    }
    std::string name = trimmed(entry.substr(0, equals));
    Attribute attribute;
    // Only the part before "=" is searched, so colons in a value are harmless. The first colon
    // ends the type, so a name that itself holds a colon needs a prefix: "string:a:b=1" names
    // "a:b".
    const std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
      const std::string type = trimmed(name.substr(0, colon));
      if (type != "float" && type != "string") {
        refuseAttributes("entry \"" + entry + "\" has the type \"" + type +
                         "\"; the types are \"string\" (the default) and \"float\"");
      }
      attribute.isFloat = type == "float";
      name = trimmed(name.substr(colon + 1));
    }
    if (name.empty()) {
      refuseAttributes("entry \"" + entry + "\" has no name");
    }
    if (reservedNames().count(name)) {
      refuseAttributes("names \"" + name + "\", which the receiver writes itself" +
                       (name == "chromaticities" ? " (set it with \"chromaticities\")" : ""));
    }
    // Compared after the type prefix is gone, so "float:a=1;a=2" counts as a repeat.
    if (!seen.insert(name).second) {
      refuseAttributes("names \"" + name + "\" twice");
    }
    attribute.name = name;
    // The text is kept untrimmed, so spaces around a string value reach the file; numberFrom trims
    // for itself.
    attribute.text = entry.substr(equals + 1);
    if (attribute.isFloat) {
      const std::optional<float> number = numberFrom(attribute.text);
      if (!number) {
        refuseAttributes("gives the float \"" + name + "\" the value \"" + attribute.text +
                         "\", which is no finite number");
      }
      attribute.number = *number;
    }
    result.push_back(std::move(attribute));
  }
  return result;
}

// An empty result means that no chromaticities are written, which differs from asking for
// "rec709".
std::optional<Imf::Chromaticities> chromaticitiesFor(const std::string& value) {
  const std::string text = trimmed(value);
  if (text.empty()) {
    return std::nullopt;
  }
  std::string names;
  for (const NamedPrimaries& named : namedPrimaries()) {
    if (text == named.name) {
      return named.value;
    }
    names += str(format("%s\"%s\"") % (names.empty() ? "" : ", ") % named.name);
  }
  const std::vector<std::string> parts = split(text, ',');
  std::vector<float> numbers;
  for (const std::string& part : parts) {
    if (const std::optional<float> number = numberFrom(part)) {
      numbers.push_back(*number);
    }
  }
  // Both counts matter. Eight numbers and a trailing comma make nine parts but eight numbers; one
  // bad value among eight makes eight parts but seven numbers.
  if (parts.size() != 8 || numbers.size() != 8) {
    throw SettingError(str(format("The \"exr\" receiver's \"chromaticities\" \"%s\" is neither one of %s "
                                  "nor eight numbers \"rx,ry,gx,gy,bx,by,wx,wy\".") %
                           text % names));
  }
  return Imf::Chromaticities({numbers[0], numbers[1]}, {numbers[2], numbers[3]}, {numbers[4], numbers[5]},
                             {numbers[6], numbers[7]});
}

std::string softwareName() { return std::string("wzDisplay ") + WZVersion::projectVersion(); }

void addToHeader(Imf::Header& header, const std::vector<Attribute>& attributes,
                 const std::optional<Imf::Chromaticities>& chromaticities) {
  // Never inserted and then erased: OpenEXR 3.1's Header::erase does not
  // free the attribute it drops.
  bool softwareGiven = false;
  for (const Attribute& attribute : attributes) {
    // The name alone decides, so a "software" attribute given as a float also keeps the default
    // out.
    softwareGiven = softwareGiven || attribute.name == "software";
    if (attribute.isFloat) {
      header.insert(attribute.name, Imf::FloatAttribute(attribute.number));
    } else {
      header.insert(attribute.name, Imf::StringAttribute(attribute.text));
    }
  }
  if (!softwareGiven) {
    header.insert("software", Imf::StringAttribute(softwareName()));
  }
  if (chromaticities) {
    Imf::addChromaticities(header, *chromaticities);
  }
}

}  // namespace ExrHeaderSettings
}  // namespace WZCoreImage
