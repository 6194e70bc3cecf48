// The receiver types the imaging library knows, with the settings each reads,
// as wzrender --list-receivers prints them.
#pragma once

#include <string>

namespace wzcli {

// For each registered type: a heading line with its name, then a table of
// its settings (name, type, default, meaning), columns aligned.
std::string receiverTable();

}  // namespace wzcli
