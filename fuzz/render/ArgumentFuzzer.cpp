// Feeds arbitrary text to wzrender's parsers of --resolution, --region and
// --param and to the host's output-line parser; the first byte picks the
// parser. Each either refuses with its own error type, quoting the input, or
// returns a value that obeys its contract. Where the grammar is plain enough
// (integers, booleans, simple decimals), an independent reading of the text
// decides whether it must be accepted and with which value.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parameters.h"
#include "wzhost/Host.h"

namespace {

// Prints bytes outside printable ASCII, and the backslash itself, as two-digit hex, so a tab shows
// as \x09 and a backslash as \x5c. Ends in abort, so no caller carries on after a failed check and
// no catch block can swallow one.
[[noreturn]] void finding(const std::string& what, const std::string& input) {
  std::fprintf(stderr, "finding: %s\ninput: \"", what.c_str());
  // Read as unsigned so that a byte such as 0xc3 prints as c3; a negative char would be widened
  // with its sign and print as ffffffc3.
  for (unsigned char c : input) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fprintf(stderr, "\"\n");
  std::abort();
}

void check(bool ok, const char* what, const std::string& input) {
  if (!ok) finding(what, input);
}

// The blanks boost's classic-locale trim and is_space know.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result is a view into the caller's text, so that text must outlive it. Text made only of
// blanks gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Gives views into `text` and at least one part, even for empty text. Without `compress`, "1,,2"
// gives "1", "" and "2"; with it, a run of separators counts as one and gives "1" and "2". A
// separator at the very start or end still yields an empty part there.
std::vector<std::string_view> split(std::string_view text, std::string_view separators, bool compress) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The index runs one past the last character so that the end of the text closes the final part;
  // the size test comes first and keeps text[i] from being read there.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      parts.push_back(text.substr(start, i - start));
      if (compress) {
        while (i + 1 < text.size() && separators.find(text[i + 1]) != std::string_view::npos) ++i;
      }
      start = i + 1;
    }
  }
  return parts;
}

// An integer is one optional sign and at least one decimal digit; the value
// when it fits in 64 bits with room to spare.
std::optional<int64_t> readInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone sign ends here, and a second sign, as in "+-5", fails the digit test below.
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The clamp also keeps the next multiplication by ten from overflowing. The digits are still
    // checked to the end, so twenty nines read as 2^40, an integer that fails the range tests,
    // while the same digits followed by a letter are no integer at all.
    if (value > (int64_t(1) << 40)) value = int64_t(1) << 40;  // far out of every range checked here
  }
  return negative ? -value : value;
}

// The decimal forms a float may take: optional sign, digits with an optional
// fraction (or a fraction alone), optional exponent.
bool isDecimal(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass and "." does not.
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponentStart = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // An exponent needs a digit of its own: "1e" and "1e+" are refused.
    if (i == exponentStart) return false;
  }
  // Anything left over refuses the text, as in "1.5f"; words such as "inf" and "nan" already
  // failed for want of digits.
  return i == text.size();
}

// A short decimal with no exponent, which every float parser must take.
bool isShortDecimal(std::string_view text) {
  // With at most 12 characters and no exponent, the value stays below 10^12 and a nonzero one is
  // no smaller than 10^-11, so it can neither overflow a float nor vanish to zero.
  if (!isDecimal(text) || text.size() > 12) return false;
  for (char c : text) {
    if (c == 'e' || c == 'E') return false;
  }
  return true;
}

// Changes ASCII letters only and ignores the locale; other bytes pass through untouched.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A refusal names the input between double quotes, so the user sees what was refused.
template <typename Error>
void checkRefusal(const Error& error, const std::string& input) {
  const std::string message = error.what();
  check(!message.empty(), "empty error message", input);
  // The input must appear byte for byte, with no trimming, escaping or change of case.
  check(message.find("\"" + input + "\"") != std::string::npos, "error message does not quote the input",
        input);
}

// Works out the expected answer first, then holds both outcomes of the parser against it. Blanks
// are not trimmed, only a lowercase x separates, and "1xx2" splits into three parts, so each of "
// 1x2", "1X2" and "1xx2" must be refused.
void resolution(const std::string& input) {
  std::optional<wzcli::Resolution> expected;
  const std::vector<std::string_view> parts = split(input, "x", false);
  if (parts.size() == 2) {
    const auto w = readInteger(parts[0]);
    const auto h = readInteger(parts[1]);
    // The range is tested on the 64-bit values, before the casts that would cut them down to 32
    // bits.
    if (w && h && *w >= 1 && *h >= 1 && *w <= INT32_MAX && *h <= INT32_MAX) {
      expected = wzcli::Resolution{static_cast<int32_t>(*w), static_cast<int32_t>(*h)};
    }
  }
  try {
    const wzcli::Resolution r = wzcli::parseResolution(input);
    check(r.width >= 1 && r.height >= 1, "resolution below 1", input);
    // Must come before the comparison below, which reads `expected` and may do so only when it
    // holds a value.
    check(expected.has_value(), "resolution accepted against its grammar", input);
    check(r.width == expected->width && r.height == expected->height, "resolution read wrongly", input);
  } catch (const wzcli::ArgumentError& e) {
    check(!expected.has_value(), "valid resolution refused", input);
    checkRefusal(e, input);
  }
}

// The four numbers are the two minima followed by the two maxima. Unlike in a resolution, blanks
// around each number are allowed: " 0, 0 ,639,479" is valid.
void region(const std::string& input) {
  std::optional<std::array<int32_t, 4>> expected;
  const std::vector<std::string_view> parts = split(input, ",", false);
  if (parts.size() == 4) {
    std::array<int32_t, 4> values{};
    bool ok = true;
    for (std::size_t i = 0; i < 4 && ok; ++i) {
      const auto v = readInteger(trim(parts[i]));
      ok = v && *v >= INT32_MIN && *v <= INT32_MAX;
      if (ok) values[i] = static_cast<int32_t>(*v);
    }
    // A maximum may equal its minimum, so "0,0,0,0" is a valid region, while "5,0,4,9" is not
    // because 4 is below 5.
    if (ok && values[2] >= values[0] && values[3] >= values[1]) expected = values;
  }
  try {
    const std::array<int32_t, 4> r = wzcli::parseRegion(input);
    check(r[2] >= r[0] && r[3] >= r[1], "region with max below min", input);
    check(expected.has_value(), "region accepted against its grammar", input);
    check(r == *expected, "region read wrongly", input);
  } catch (const wzcli::ArgumentError& e) {
    check(!expected.has_value(), "valid region refused", input);
    checkRefusal(e, input);
  }
}

// Zero stands for every type that is not made of floats, known or not; callers use it both as that
// test and as the number of floats to expect.
std::size_t componentCount(const std::string& type) {
  if (type == "float") return 1;
  if (type == "vector2") return 2;
  if (type == "rgb" || type == "vector") return 3;
  if (type == "rgba") return 4;
  return 0;
}

std::string typeOf(const wzcli::Parameter& p) { return wzcli::parameterTypeName(p.type); }

bool sameParameter(const wzcli::Parameter& a, const wzcli::Parameter& b) {
  if (a.type != b.type || a.name != b.name || a.integer != b.integer || a.boolean != b.boolean ||
      a.floats.size() != b.floats.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.floats.size(); ++i) {
    // The sign is compared separately because -0.0 and 0.0 compare equal.
    if (std::signbit(a.floats[i]) != std::signbit(b.floats[i]) || a.floats[i] != b.floats[i]) return false;
  }
  // The raw text matters only for strings. For other types the spelling may change on the way
  // through `canonical`: "1.50" comes back as "1.5".
  return typeOf(a) != "string" || a.text == b.text;
}

// The text a user would write for the parsed value.
std::string canonical(const wzcli::Parameter& p) {
  std::string value;
  const std::string type = typeOf(p);
  if (type == "string") {
    value = p.text;
  } else if (type == "int" || type == "uint") {
    value = std::to_string(p.integer);
  } else if (type == "bool") {
    value = p.boolean ? "true" : "false";
  } else {
    for (float f : p.floats) {
      char buffer[32];
      // Nine significant digits are enough for any float to read back as the same value.
      std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(f));
      value += (value.empty() ? "" : ",") + std::string(buffer);
    }
  }
  return type + ":" + p.name + "=" + value;
}

// Settles the grammar's verdict in `mustAccept`, runs the parser, checks the parsed fields against
// the text, and finally parses the value's canonical spelling again.
void parameter(const std::string& input) {
  // What an independent reading says: nullopt where it cannot decide.
  std::optional<bool> mustAccept;
  // The first equals sign splits, so "a=b=c" names a and gives it the value "b=c".
  const std::size_t equals = input.find('=');
  std::string type = "string";
  std::string name;
  std::string value;
  if (equals == std::string::npos) {
    mustAccept = false;
  } else {
    name = input.substr(0, equals);
    value = input.substr(equals + 1);
    // Looked for only before the equals sign, so a colon in the value does not start a type. Only
    // the first one counts: "int:a:b=1" has the name "a:b".
    const std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
      type = lower(name.substr(0, colon));
      name = name.substr(colon + 1);
    }
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
      mustAccept = false;
    } else if (type == "string") {
      mustAccept = true;
    } else if (type == "int" || type == "uint") {
      const auto v = readInteger(value);
      // The value is not trimmed, so "int:a= 5" must be refused. "uint:a=-0" is accepted, since it
      // reads as 0.
      mustAccept = v && (type == "int" ? *v >= INT32_MIN && *v <= INT32_MAX : *v >= 0 && *v <= UINT32_MAX);
    } else if (type == "bool") {
      const std::string v = lower(value);
      mustAccept = v == "true" || v == "false" || v == "1" || v == "0" || v == "yes" || v == "no" ||
                   v == "on" || v == "off";
    } else if (componentCount(type) == 0) {
      mustAccept = false;
    } else {
      // Blanks and commas mix freely as one separator, so "1 , 2 3" has three parts. A leading or
      // trailing comma leaves an empty part, which is no decimal and refuses the value.
      const std::vector<std::string_view> parts = split(trim(value), ", \t", true);
      bool decimal = true;
      bool simple = true;
      for (std::string_view part : parts) {
        decimal = decimal && isDecimal(part);
        simple = simple && isShortDecimal(part);
      }
      if (!decimal || parts.size() != componentCount(type)) {
        mustAccept = false;
      } else if (simple) {
        // Longer or exponent forms leave the verdict open: "float:a=1e50" is a decimal, but too
        // large for a float.
        mustAccept = true;
      }
    }
  }

  wzcli::Parameter p;
  try {
    p = wzcli::parseParameter(input);
  } catch (const wzcli::ArgumentError& e) {
    // Comparing the optional itself lets an open verdict pass both here and in the check after the
    // try block; only a definite contrary verdict is a finding.
    check(mustAccept != true, "valid parameter refused", input);
    checkRefusal(e, input);
    return;
  }
  check(mustAccept != false, "parameter accepted against its grammar", input);
  check(typeOf(p) == type && p.name == name && p.text == value, "parameter split wrongly", input);
  check(!p.name.empty() && p.name.find_first_of(" \t") == std::string::npos, "parameter name empty or blank",
        input);
  const bool known =
      type == "string" || type == "int" || type == "uint" || type == "bool" || componentCount(type) > 0;
  check(known, "parameter of an unknown type", input);
  check(p.floats.size() == componentCount(type), "parameter has the wrong number of floats", input);
  // This matters where the verdict was left open: an oversized number may be refused but must not
  // come back as infinity.
  for (float f : p.floats) check(std::isfinite(f), "parameter float not finite", input);
  if (type == "int") check(p.integer >= INT32_MIN && p.integer <= INT32_MAX, "int out of range", input);
  if (type == "uint") check(p.integer >= 0 && p.integer <= UINT32_MAX, "uint out of range", input);
  // The dereference holds because an integer type whose value `readInteger` could not read had the
  // verdict false and stopped at the acceptance check.
  if (type == "int" || type == "uint") check(*readInteger(value) == p.integer, "integer read wrongly", input);
  if (type == "bool") {
    const std::string v = lower(value);
    check(p.boolean == (v == "true" || v == "1" || v == "yes" || v == "on"), "boolean read wrongly", input);
  }
  if (componentCount(type) > 0) {
    const std::vector<std::string_view> parts = split(trim(value), ", \t", true);
    for (std::size_t i = 0; i < parts.size() && i < p.floats.size(); ++i) {
      if (isShortDecimal(parts[i])) {
        // strtof rounds correctly too; it takes no leading plus.
        std::string text(parts[i]);
        if (text[0] == '+') text.erase(0, 1);
        check(std::strtof(text.c_str(), nullptr) == p.floats[i], "float read wrongly", input);
      }
    }
  }

  // The type is always written out, so a colon inside the name cannot be taken for the end of a
  // type. "INT:a=+07" becomes "int:a=7" and must give the same parameter.
  const std::string again = canonical(p);
  try {
    check(sameParameter(wzcli::parseParameter(again), p), "canonical text parses differently", again);
  } catch (const wzcli::ArgumentError&) {
    finding("canonical text refused", again);
  }
}

// The order must match `codes` in `output`, which pairs the two lists by index.
constexpr const char* kOutputTypes[] = {"BYTE", "INT",  "UINT",   "BOOL",   "FLOAT",
                                        "RGB",  "RGBA", "VECTOR", "VECTOR2"};

void output(const std::string& input) {
  const std::vector<std::string_view> raw = split(trim(input), " \t\n\v\f\r", true);
  std::vector<std::string> words;
  for (std::string_view w : raw) {
    // After the trim, an empty part arises only from a line that is blank throughout; dropping it
    // leaves no words, so the line must be refused.
    if (!w.empty()) words.emplace_back(w);
  }
  bool known = false;
  if (words.size() >= 2) {
    for (const char* t : kOutputTypes) known = known || upper(words[1]) == t;
  }
  // A line is a name and a type, then optionally a filter and a driver, in that order; a fifth
  // word refuses it.
  const bool mustAccept = words.size() >= 2 && words.size() <= 4 && known;

  wzhost::OutputSpec spec;
  try {
    spec = wzhost::parseOutput(input);
  } catch (const wzhost::HostError& e) {
    check(!mustAccept, "valid output refused", input);
    checkRefusal(e, input);
    return;
  }
  check(mustAccept, "output accepted against its grammar", input);
  check(spec.name == words[0], "output name read wrongly", input);
  // An omitted word must come back as an empty string, here and for the driver.
  check(spec.filter == (words.size() > 2 ? words[2] : ""), "output filter read wrongly", input);
  check(spec.driver == (words.size() > 3 ? words[3] : ""), "output driver read wrongly", input);
  const std::vector<int32_t> codes = {AI_TYPE_BYTE,    AI_TYPE_INT,    AI_TYPE_UINT,
                                      AI_TYPE_BOOLEAN, AI_TYPE_FLOAT,  AI_TYPE_RGB,
                                      AI_TYPE_RGBA,    AI_TYPE_VECTOR, AI_TYPE_VECTOR2};
  // Stays empty when the returned code is none of the listed ones, which the check after the loop
  // reports.
  std::string typeName;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == spec.pixelType) typeName = kOutputTypes[i];
  }
  check(!typeName.empty() && typeName == upper(words[1]), "output type read wrongly", input);

  std::string again = spec.name + " " + typeName;
  if (!spec.filter.empty()) again += " " + spec.filter;
  // A driver can be present only together with a filter, so leaving out empty fields does not
  // shift a driver into the filter's place.
  if (!spec.driver.empty()) again += " " + spec.driver;
  try {
    const wzhost::OutputSpec second = wzhost::parseOutput(again);
    check(second.name == spec.name && second.pixelType == spec.pixelType && second.filter == spec.filter &&
              second.driver == spec.driver,
          "canonical output parses differently", again);
  } catch (const wzhost::HostError&) {
    finding("canonical output refused", again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The parser is chosen by the first byte, so at least one is needed; a single byte gives the
  // chosen parser empty text.
  if (size == 0) return 0;
  // Arguments and output lines arrive as C strings, so the text ends at a NUL.
  const std::string text(reinterpret_cast<const char*>(data) + 1,
                         ::strnlen(reinterpret_cast<const char*>(data) + 1, size - 1));
  try {
    switch (data[0] % 4) {
      case 0:
        resolution(text);
        break;
      case 1:
        region(text);
        break;
      case 2:
        parameter(text);
        break;
      default:
        output(text);
        break;
    }
  } catch (const std::exception& e) {
    // Each handler catches only its parser's own error type, so any other exception ends up here
    // and is reported with the text that caused it.
    finding(std::string("unexpected exception: ") + e.what(), text);
  } catch (...) {
    finding("unexpected exception of no standard kind", text);
  }
  return 0;
}
