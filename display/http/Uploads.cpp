/*
 * Vets the name of an upload and turns its bytes into an image marked as uploaded. Both functions
 * report failure through an empty result and a reason text.
 */
#include "Uploads.h"

#include "WZDisplayLink/DisplayProtocol.h"

namespace wzdisplay {

std::optional<std::string> checkUploadName(const std::optional<std::string>& name, std::string& why) {
  if (!name || name->empty()) {
    why = "an upload needs a name: POST /api/images?name=NAME";
    return std::nullopt;
  }
  if (name->size() > 1024) {
    why = "an upload's name is at most 1024 bytes";
    return std::nullopt;
  }
  if (!WZCoreImage::DisplayProtocol::isValidUtf8(*name)) {
    why = "an upload's name must be UTF-8";
    return std::nullopt;
  }
  for (const char c : *name) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would count as below
    // 0x20; unsigned, 0xC3 is 195 and passes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      why = "an upload's name holds no control characters";
      return std::nullopt;
    }
  }
  return name;
}

ImagePtr readUpload(std::string_view bytes, const std::string& name, std::uint32_t id,
                    const ExrReadLimits& limits, std::string& reason) {
  ExrReadLimits every = limits;
  every.everyPart = true;
  ImagePtr image = readExrBytes(bytes, name, "", id, name, every, reason);
  if (image) image->source = "upload";
  return image;
}

}  // namespace wzdisplay
