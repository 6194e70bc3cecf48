/*
 * Builds the text of the receiver list from the display driver registry. Each type's settings are
 * first collected as rows of strings under a header row, then measured, then written out padded.
 */
#include "ReceiverTable.h"

#include <algorithm>
#include <array>
#include <vector>

#include "WZCoreImage/DisplayDriverRegistry.h"

namespace wzcli {

std::string receiverTable() {
  std::string text;
  for (const std::string& type : WZCoreImage::registeredDisplayDriverTypes()) {
    text += (text.empty() ? "" : "\n") + type + "\n";
    const auto parameters = WZCoreImage::displayDriverParameters(type);
    if (!parameters) {
      text += "  (declares no settings)\n";
      continue;
    }
    std::vector<std::array<std::string, 4>> rows = {{"parameter", "type", "default", "meaning"}};
    for (const auto& p : *parameters) {
      rows.push_back(
          {p.name, WZCoreImage::parameterTypeName(p.type), p.required ? "required" : p.defaultValue, p.help});
    }
    // Only the first three columns are measured and padded; the meaning ends the line. With a
    // widest cell of 9 characters, a 4-character cell gets 5 + 2 spaces.
    std::array<std::size_t, 3> widths{};
    for (const auto& row : rows) {
      for (std::size_t c = 0; c < widths.size(); ++c) {
        widths[c] = std::max(widths[c], row[c].size());
      }
    }
    for (const auto& row : rows) {
      std::string line = "  ";
      for (std::size_t c = 0; c < widths.size(); ++c) {
        line += row[c] + std::string(widths[c] - row[c].size() + 2, ' ');
      }
      text += line + row[3] + "\n";
    }
  }
  return text;
}

}  // namespace wzcli
