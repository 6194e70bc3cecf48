#include "PluginLocation.h"

#include <initializer_list>
#include <string>
#include <system_error>

#include "Parameters.h"

// WZ_INSTALLED_PLUGIN_DIR and WZ_BUILD_TREE_PLUGIN_DIR, both relative to the
// folder that holds wzrender, come from cmake/Install.cmake, where the install
// layout is decided.

namespace wzcli {
namespace {

constexpr const char* kPluginFile = "wzDisplay.so";

}  // namespace

std::filesystem::path defaultPlugin() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw ArgumentError("cannot tell where wzrender is (/proc/self/exe: " + error.message() +
                        "); give the plug-in's path with --plugin");
  }
  const std::filesystem::path folder = executable.parent_path();
  std::string tried;
  for (const char* relative : {WZ_INSTALLED_PLUGIN_DIR, WZ_BUILD_TREE_PLUGIN_DIR}) {
    const std::filesystem::path candidate = (folder / relative / kPluginFile).lexically_normal();
    if (std::filesystem::is_regular_file(candidate, error)) {
      return candidate;
    }
    tried += (tried.empty() ? "" : ", ") + candidate.string();
  }
  throw ArgumentError("plug-in not found in " + tried + " (give its path with --plugin)");
}

}  // namespace wzcli
