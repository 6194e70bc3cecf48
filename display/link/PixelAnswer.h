// The answer to a page's question about one pixel:
// {"type":"pixel","image":ID,"x":X,"y":Y,"request":N}: every channel's exact value there; with
// "reference":ID, the reference's too, as "referenceValues" (null outside it).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Catalogue.h"

namespace wzdisplay {

std::string pixelAnswer(const nlohmann::json& message, const Catalogue& catalogue);

}  // namespace wzdisplay
