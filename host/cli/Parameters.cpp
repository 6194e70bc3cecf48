/*
 * Converts argument texts into checked values, throwing ArgumentError with the offending text
 * quoted when one does not fit. The parsers share two helpers, one that reads a number from a
 * whole text and one that splits a list, and add their own trimming and range checks. Node
 * parameters also go through a table that maps type names to types and gives the component count
 * of the float types.
 */
#include "Parameters.h"

#include <boost/algorithm/string.hpp>
#include <charconv>
#include <cmath>
#include <limits>

namespace wzcli {

namespace {

// The number must fill the text: "12px", " 5" and "" fail, "+5" gives 5. A number out of range for
// T fails as well. For floats, from_chars also takes "inf" and "nan", so callers must rule those
// out.
template <typename T>
bool parseNumber(const std::string& text, T& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;  // from_chars takes no plus sign
    if (begin != end && *begin == '-') {
      return false;  // nor may a minus follow the plus
    }
  }
  const auto result = std::from_chars(begin, end, value);
  return result.ec == std::errc() && result.ptr == end && begin != end;
}

// Neighbouring separators are not merged, so "640xx480" gives three parts, the middle one empty,
// and fails the caller's count.
std::vector<std::string> splitList(const std::string& text, const char* separators) {
  std::vector<std::string> parts;
  boost::split(parts, text, boost::is_any_of(separators), boost::token_compress_off);
  return parts;
}

}  // namespace

Resolution parseResolution(const std::string& text) {
  const std::vector<std::string> parts = splitList(text, "x");
  Resolution r{};
  if (parts.size() != 2 || !parseNumber(parts[0], r.width) || !parseNumber(parts[1], r.height)) {
    throw ArgumentError("--resolution \"" + text + "\": expected WIDTHxHEIGHT, e.g. 640x480");
  }
  if (r.width < 1 || r.height < 1) {
    throw ArgumentError("--resolution \"" + text + "\": width and height must be at least 1");
  }
  return r;
}

std::array<int32_t, 4> parseRegion(const std::string& text) {
  const std::vector<std::string> parts = splitList(text, ",");
  std::array<int32_t, 4> region{};
  bool ok = parts.size() == 4;
  // Starting from the count check, ok keeps parts[i] from being read past the end.
  for (std::size_t i = 0; ok && i < 4; ++i) {
    ok = parseNumber(boost::trim_copy(parts[i]), region[i]);
  }
  if (!ok) {
    throw ArgumentError("--region \"" + text +
                        "\": expected four integers minx,miny,maxx,maxy, e.g. 10,20,99,79");
  }
  // With inclusive corners 5,5,5,5 is one pixel, so equal corners pass.
  if (region[2] < region[0] || region[3] < region[1]) {
    throw ArgumentError(
        "--region \"" + text +
        "\": the region is empty; its corners are inclusive, so maxx must be at least minx and "
        "maxy at least miny");
  }
  return region;
}

float parsePixelAspect(const std::string& text) {
  float value = 0.0f;
  // The negated range refuses NaN, for which both comparisons are false; infinity fails the upper
  // bound.
  if (!parseNumber(boost::trim_copy(text), value) || !(value >= 1e-6f && value <= 1e6f)) {
    throw ArgumentError("--pixel-aspect \"" + text +
                        "\": expected a number from 0.000001 to 1000000, e.g. 2");
  }
  return value;
}

namespace {

struct TypeEntry {
  ParameterType type;
  const char* name;
  std::size_t components;  // of the float types; 0 for the others
};

// String must stay first: entryFor falls back to row 0.
constexpr TypeEntry kTypes[] = {
    {ParameterType::String, "string", 0},   {ParameterType::Int, "int", 0},
    {ParameterType::UInt, "uint", 0},       {ParameterType::Bool, "bool", 0},
    {ParameterType::Float, "float", 1},     {ParameterType::RGB, "rgb", 3},
    {ParameterType::RGBA, "rgba", 4},       {ParameterType::Vector, "vector", 3},
    {ParameterType::Vector2, "vector2", 2},
};

const TypeEntry& entryFor(ParameterType type) {
  for (const TypeEntry& entry : kTypes) {
    if (entry.type == type) {
      return entry;
    }
  }
  return kTypes[0];
}

}  // namespace

const char* parameterTypeName(ParameterType type) { return entryFor(type).name; }

// Splits at the first '=' and looks for the type's colon only before it, so a value may hold both
// characters: "int:threads=4" gives type int, name threads, text 4, and "fileName=a:b=c" gives the
// text a:b=c.
Parameter parseParameter(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    throw ArgumentError("--param \"" + text +
                        "\": expected [type:]name=value, e.g. fileName=out.exr or int:threads=4");
  }
  // Throws whenever it is called; the code after a call relies on that, such as the use of found
  // below.
  const auto fail = [&](const std::string& what) {
    throw ArgumentError("--param \"" + text + "\": " + what);
  };
  Parameter p;
  std::string key = text.substr(0, equals);
  p.text = text.substr(equals + 1);
  const std::size_t colon = key.find(':');
  if (colon != std::string::npos) {
    const std::string typeText = boost::to_lower_copy(key.substr(0, colon));
    const TypeEntry* found = nullptr;
    for (const TypeEntry& entry : kTypes) {
      found = typeText == entry.name ? &entry : found;
    }
    if (!found) {
      fail("unknown type \"" + typeText +
           "\" (known: string, int, uint, bool, float, rgb, rgba, vector, vector2)");
    }
    p.type = found->type;
    key = key.substr(colon + 1);
  }
  p.name = key;
  if (p.name.empty() || p.name.find_first_of(" \t") != std::string::npos) {
    fail("the parameter name is empty or has blanks");
  }

  switch (p.type) {
    // Kept exactly as typed, blanks and empty text included.
    case ParameterType::String:
      return p;
    case ParameterType::Int:
    case ParameterType::UInt: {
      const bool isUnsigned = p.type == ParameterType::UInt;
      // The 32-bit limits are tested here because both types share p.integer: uint takes
      // 4294967295 but not 4294967296 or -1.
      if (!parseNumber(p.text, p.integer) || p.integer > (isUnsigned ? 0xffffffffll : 0x7fffffffll) ||
          p.integer < (isUnsigned ? 0 : -0x80000000ll)) {
        fail(std::string("expected ") + (isUnsigned ? "an unsigned" : "a signed") + " 32-bit integer value");
      }
      return p;
    }
    case ParameterType::Bool: {
      const std::string v = boost::to_lower_copy(p.text);
      if (v == "true" || v == "1" || v == "yes" || v == "on") {
        p.boolean = true;
      } else if (v == "false" || v == "0" || v == "no" || v == "off") {
        p.boolean = false;
      } else {
        fail("expected a boolean value: true, false, 1, 0, yes, no, on or off");
      }
      return p;
    }
    default:
      break;
  }
  const std::size_t components = entryFor(p.type).components;
  std::vector<std::string> parts;
  const std::string trimmed = boost::trim_copy(p.text);
  // Runs of commas and blanks count as one separator, so "1, 0, 0" has three parts. Without the
  // trim above, a leading blank would yield an empty first part, which is no number.
  boost::split(parts, trimmed, boost::is_any_of(", \t"), boost::token_compress_on);
  for (const std::string& part : parts) {
    float value = 0.0f;
    if (!parseNumber(part, value) || !std::isfinite(value)) {
      // The emptied list marks the failure for the check below. The count alone would miss "1,abc"
      // for a float, where one value is already stored and one is expected. The loop must end at
      // once, since clear destroys the element part refers to.
      parts.clear();
      break;
    }
    p.floats.push_back(value);
  }
  if (p.floats.size() != components || parts.empty()) {
    fail("expected " + std::to_string(components) + " finite number" + (components > 1 ? "s" : "") +
         (components > 1 ? " separated by commas" : ""));
  }
  return p;
}

}  // namespace wzcli
