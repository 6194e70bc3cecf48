// Text forms of wzrender's arguments, parsed strictly: anything malformed is
// an ArgumentError whose message says what was expected.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace wzcli {

class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Resolution {
  int32_t width;
  int32_t height;
};

// "WxH" with both at least 1.
Resolution parseResolution(const std::string& text);

// "minx,miny,maxx,maxy", inclusive, any signed values, max not below min.
std::array<int32_t, 4> parseRegion(const std::string& text);

// A pixel aspect ratio, "1.5" or "2e-3", from 0.000001 to 1000000 (the
// bounds OpenEXR stores; no picture wants a ratio beyond them).
float parsePixelAspect(const std::string& text);

// One --param: "[type:]name=value". Types: string (the default), int, uint,
// bool, float, rgb, rgba, vector, vector2. Components of the vector types are
// separated by commas or spaces.
enum class ParameterType { String, Int, UInt, Bool, Float, RGB, RGBA, Vector, Vector2 };

// The name a user writes: "string", "int", ..., "vector2".
const char* parameterTypeName(ParameterType type);

struct Parameter {
  ParameterType type = ParameterType::String;
  std::string name;
  std::string text;           // the value as given
  std::vector<float> floats;  // Float and the vector types: one per component
  int64_t integer = 0;        // Int and UInt
  bool boolean = false;       // Bool
};
Parameter parseParameter(const std::string& text);

}  // namespace wzcli
