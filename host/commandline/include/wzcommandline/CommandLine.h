// What wzrender and wzdisplay share on their command lines, so that both say
// a mistake the same way: the numbers their options take (with the range in
// the message), the message for an option nobody knows (with the one it most
// likely meant), and --version.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace wzcommandline {

// A whole number from least to most. Text that is no whole number is refused
// as "a number is expected, not "abc" (1 to 64)", a number outside as
// "99999 is outside its range, 0 to 65535" (also one too large for any type).
CLI::Validator wholeNumberIn(std::int64_t least, std::uint64_t most);
// A number (with a fraction or an exponent) from least to most; NaN and the
// infinities are outside every range.
CLI::Validator numberIn(double least, double most);

// " (1 to 64)", for an option's help text.
std::string rangeText(std::int64_t least, std::uint64_t most);

// Adds --version, which prints "PROGRAM VERSION" on standard output (the
// project's version, and the checkout's `git describe` when built from one)
// and ends the parse with CLI::Success.
void addVersionFlag(CLI::App& app, const std::string& program);

// The message for a mistake the parser found, in the programs' words: an
// option nobody knows is named first (in the order given) with the known
// option it most likely meant; others keep the parser's text.
std::string parseErrorMessage(const CLI::App& app, const CLI::ParseError& error, int argc,
                              const char* const* argv);

}  // namespace wzcommandline
