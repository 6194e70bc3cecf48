// EXR files sent to the server over HTTP (the viewer's drop): their names and
// how they become images. An upload has no file on the server, so it cannot be
// read again. What uploads hold while they arrive is admission's (UploadTicket).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ExrFiles.h"

namespace wzdisplay {

// The name an upload is given (its ?name=), or why it cannot have it: not
// empty, well-formed UTF-8 without control characters, at most 1024 bytes.
std::optional<std::string> checkUploadName(const std::optional<std::string>& name, std::string& why);

// Reads an uploaded file into a new image: every part and layer, within the
// limits, checked before anything is allocated. Null, with reason, when the
// file is not an EXR or is damaged.
ImagePtr readUpload(std::string_view bytes, const std::string& name, std::uint32_t id,
                    const ExrReadLimits& limits, std::string& reason);

}  // namespace wzdisplay
