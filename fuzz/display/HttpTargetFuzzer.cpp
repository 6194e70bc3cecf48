// Feeds arbitrary request targets and header values to the server's own
// request-line handling.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "HttpRouting.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const wzdisplay::Route route = wzdisplay::parseTarget(text);
  // A file name reaching the asset table never carries a separator.
  if (route.kind == wzdisplay::Route::Kind::Asset && route.asset.find('/') != std::string::npos)
    __builtin_trap();
  wzdisplay::bearerToken(text);
  wzdisplay::tokensEqual(text, "0123456789abcdef");
  const std::string safe = wzdisplay::safeFileName(text);
  if (safe.empty() || safe[0] == '.' || safe.find_first_of("/\\\"") != std::string::npos) __builtin_trap();
  return 0;
}
