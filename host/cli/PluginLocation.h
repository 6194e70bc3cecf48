// Where wzrender finds the plug-in when --plugin does not name it: relative to
// its own executable, so both the build tree and an installed copy (wherever
// it was put) find theirs from any working folder.
#pragma once

#include <filesystem>

namespace wzcli {

// wzDisplay.so in the installed layout's plug-in folder or, failing that, in
// the build tree's library folder, both beside the running executable
// (/proc/self/exe). Throws ArgumentError naming both places when neither has it.
std::filesystem::path defaultPlugin();

}  // namespace wzcli
