// The known name a mistyped one most likely meant, for "did you mean" in the
// programs' messages.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wzcommandline {

// The known name closest to name (edit distance, case-insensitive, a swap of
// two neighbours counting one), when it is close enough to be a slip.
std::optional<std::string> closestName(const std::string& name, const std::vector<std::string>& known);

}  // namespace wzcommandline
