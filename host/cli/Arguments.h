// wzrender's command line: the options it takes, parsed into one record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parameters.h"

namespace wzcli {

struct Arguments {
  Resolution resolution{640, 480};
  std::optional<std::array<int32_t, 4>> region;  // none: the whole frame
  float pixelAspect = 1.0f;
  int bucketSize = 64;
  std::string bucketOrder = "spiral";
  int threads = 0;
  int samples = 3;
  std::vector<std::string> outputLines;  // never empty: "RGBA RGBA" when none is given
  std::string driverType = "exr";
  std::vector<Parameter> parameters;
  int renders = 1;
  std::string pluginPath;  // empty: the default beside the executable
  bool quiet = false;
  bool abortOnError = false;
  bool listReceivers = false;
};

// The arguments, or the exit status when the command ends here: 0 after
// --help or --version, 1 after a message for a malformed argument.
struct ParsedArguments {
  std::optional<Arguments> arguments;
  int exitStatus = 0;
};
ParsedArguments parseArguments(int argc, char** argv);

}  // namespace wzcli
