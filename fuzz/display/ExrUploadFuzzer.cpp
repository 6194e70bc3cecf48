// Feeds arbitrary bytes to the reader of uploaded EXR files, as the server
// reads a body dropped on the viewer, within small limits. A file read must
// keep every limit and name each channel once; one refused must say why. An
// image read is then put in a small catalogue, whose count of bytes must
// stay within its limit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "Catalogue.h"
#include "Uploads.h"

namespace {

constexpr std::uint64_t maxPixels = 1u << 12;
constexpr std::uint32_t maxChannels = 64;
constexpr std::uint64_t maxBytes = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wzdisplay::ExrReadLimits limits;
  limits.maxPixels = maxPixels;
  limits.maxChannels = maxChannels;
  limits.maxBytes = maxBytes;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string reason;
  const wzdisplay::ImagePtr image = wzdisplay::readUpload(bytes, "fuzz.exr", 1, limits, reason);
  if (!image) {
    if (reason.empty()) __builtin_trap();  // a refusal says why
    return 0;
  }
  if (image->width < 1 || image->height < 1) __builtin_trap();
  if (static_cast<std::uint64_t>(image->width) * static_cast<std::uint64_t>(image->height) > maxPixels)
    __builtin_trap();
  if (image->channels.empty() || image->channels.size() > maxChannels) __builtin_trap();
  const std::size_t planeCount =
      image->read([](const wzdisplay::ImagePixels& pixels) { return pixels.planes.size(); });
  if (planeCount != image->channels.size() || image->bytes() > maxBytes) __builtin_trap();
  const std::set<std::string> names(image->channels.begin(), image->channels.end());
  if (names.size() != image->channels.size() || names.count(std::string())) __builtin_trap();
  if (!(std::isfinite(image->pixelAspect) && image->pixelAspect >= 1.0f / 64 && image->pixelAspect <= 64))
    __builtin_trap();
  if (image->source != "upload") __builtin_trap();
  // Every value is there to be read (whatever the file left in it).
  volatile float sum = 0;
  image->read([&](const wzdisplay::ImagePixels& pixels) {
    for (const auto& plane : pixels.planes) {
      if (plane.size() != image->pixelCount()) __builtin_trap();
      for (std::size_t i = 0; i < plane.size(); ++i) sum = sum + plane[i];
    }
  });
  wzdisplay::Catalogue catalogue(maxBytes + (1u << 20), 4);
  if (!catalogue.insert(image, reason)) {
    if (reason.empty()) __builtin_trap();
    return 0;
  }
  if (catalogue.totalBytes() != image->cost() || catalogue.totalBytes() > catalogue.maxBytes())
    __builtin_trap();
  return 0;
}
