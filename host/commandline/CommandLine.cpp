/*
 * Builds the checks for numeric option values, the version flag and the wording of parse errors on
 * top of CLI11. Both validators follow that library's convention: an empty string accepts the
 * value, any other string is the message shown. They copy their bounds into the lambda, so they
 * outlive the call that made them. parseErrorMessage works on the app as the failed parse left it,
 * since it reads the leftover arguments from there.
 */
#include "wzcommandline/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <sstream>

#include "WZVersion/Version.h"
#include "wzcommandline/ClosestName.h"

namespace wzcommandline {

namespace {

// Default stream formatting keeps six significant digits, so a bound of 0.5 reads "0.5" and 1e9
// reads "1e+09".
std::string numberText(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string range(const std::string& least, const std::string& most) { return least + " to " + most; }

// Returns true when the entire text is a whole number, even one too big for T; tooLarge then tells
// the caller that value was not set. So "12abc" is no number, while a 30-digit string is a number
// out of range.
template <typename T>
bool parseWhole(const std::string& text, T& value, bool& tooLarge) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // std::from_chars does not take a leading plus, so it is skipped by hand.
  if (begin != end && *begin == '+') {
    ++begin;
  }
  if (begin == end || !(std::isdigit(static_cast<unsigned char>(*begin)) || *begin == '-')) {
    return false;
  }
  const auto result = std::from_chars(begin, end, value);
  tooLarge = result.ec == std::errc::result_out_of_range;
  // On overflow from_chars still moves ptr past all the digits, so the end test works for both
  // outcomes.
  return (result.ec == std::errc() || tooLarge) && result.ptr == end;
}

}  // namespace

std::string rangeText(std::int64_t least, std::uint64_t most) {
  return " (" + range(std::to_string(least), std::to_string(most)) + ")";
}

CLI::Validator wholeNumberIn(std::int64_t least, std::uint64_t most) {
  const std::string bounds = range(std::to_string(least), std::to_string(most));
  return CLI::Validator(
      [least, most, bounds](std::string& text) {
        const std::string outside = text + " is outside its range, " + bounds;
        bool tooLarge = false;
        // Negative text is read as signed and the rest as unsigned, because no single type holds
        // both the lowest least and the highest most.
        if (!text.empty() && text[0] == '-') {
          std::int64_t value = 0;
          if (!parseWhole(text, value, tooLarge)) {
            return "a number is expected, not \"" + text + "\" (" + bounds + ")";
          }
          // A negative too large for int64_t lies below any least, and no negative can exceed the
          // unsigned most.
          return tooLarge || value < least ? outside : std::string();
        }
        std::uint64_t value = 0;
        if (!parseWhole(text, value, tooLarge)) {
          return "a number is expected, not \"" + text + "\" (" + bounds + ")";
        }
        // The sign test must come first: a least of -1 cast to unsigned would become
        // 18446744073709551615 and refuse every value.
        const bool below = least > 0 && value < static_cast<std::uint64_t>(least);
        return tooLarge || below || value > most ? outside : std::string();
      },
      // No description: the option's help states its range.
      "", "whole number in range");
}

CLI::Validator numberIn(double least, double most) {
  const std::string bounds = range(numberText(least), numberText(most));
  return CLI::Validator(
      [least, most, bounds](std::string& text) {
        double value = 0.0;
        const char* begin = text.data();
        const char* end = begin + text.size();
        if (begin != end && *begin == '+') {
          ++begin;
        }
        const auto result = std::from_chars(begin, end, value);
        // Empty text and a lone "+" have nothing to parse. An overflow such as 1e999 is let
        // through here, to be reported as out of range instead.
        if (begin == end || result.ptr != end ||
            (result.ec != std::errc() && result.ec != std::errc::result_out_of_range)) {
          return "a number is expected, not \"" + text + "\" (" + bounds + ")";
        }
        // NaN fails both comparisons, so only good values pass.
        if (result.ec != std::errc() || !(value >= least && value <= most)) {
          return text + " is outside its range, " + bounds;
        }
        return std::string();
      },
      "", "number in range");
}

void addVersionFlag(CLI::App& app, const std::string& program) {
  app.add_flag_callback(
      "--version",
      [program] {
        std::cout << program << " " << WZVersion::versionText() << std::endl;
        // Throwing is how a CLI11 callback ends the parse early; Success carries exit code 0.
        throw CLI::Success();
      },
      "Print the version (and the git checkout it was built from) and exit");
}

std::string parseErrorMessage(const CLI::App& app, const CLI::ParseError& error, int argc,
                              const char* const* argv) {
  if (!dynamic_cast<const CLI::ExtrasError*>(&error)) {
    return error.what();
  }
  const std::vector<std::string> extras = app.remaining();
  std::vector<std::string> known;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      // CLI11 stores names without dashes; they are put back because the mistyped argument is
      // compared with its own.
      known.push_back("--" + name);
    }
    for (const std::string& name : option->get_snames()) {
      known.push_back("-" + name);
    }
  }
  // The parser lists the extras in no useful order; the first as given is
  // the one to name.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (std::find(extras.begin(), extras.end(), argument) == extras.end()) {
      continue;
    }
    // A plain word or a lone "-" cannot be a misspelt option, so no suggestion is looked for.
    if (argument.size() < 2 || argument[0] != '-') {
      return "unexpected argument \"" + argument + "\" (every value follows its option)";
    }
    // Cuts off an attached value: "--treads=4" is looked up as "--treads", one edit away from a
    // known "--threads". Without "=", find gives npos and the whole argument is kept.
    const std::string name = argument.substr(0, argument.find('='));
    std::string message = "unknown option \"" + name + "\"";
    if (const auto suggestion = closestName(name, known)) {
      message += "; did you mean \"" + *suggestion + "\"?";
    }
    return message;
  }
  return error.what();
}

}  // namespace wzcommandline
