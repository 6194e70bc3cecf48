// Log lines hold text that clients chose: image and channel names, paths,
// request targets. Written raw, a newline in a name forges a line of its own
// and a terminal escape rewrites what the reader sees.
#pragma once

#include <string>
#include <string_view>

namespace wzdisplay {

// The text with every control character (C0, DEL and the C1 range), every
// byte that is not part of well-formed UTF-8, and the backslash written as an
// escape: \n, \r, \t, \\ and \xNN for the others (a C1 character as the \xNN
// of both its bytes). Printable ASCII and well-formed UTF-8 pass unchanged.
std::string escapeForLog(std::string_view text);

}  // namespace wzdisplay
