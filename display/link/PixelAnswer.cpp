/*
 * Answers a request for one pixel with its value in each plane and the image's revision, and with
 * the reference's values there if one is named. A request that fails gets an error instead.
 */
#include "PixelAnswer.h"

#include "ViewerRequests.h"
#include "ViewerWire.h"

namespace wzdisplay {

std::string pixelAnswer(const nlohmann::json& message, const Catalogue& catalogue) {
  const PixelRequest asked = readPixelRequest(message);
  PixelAnswer answer;
  answer.request = asked.request;
  const std::int32_t x = asked.x, y = asked.y;
  const ImagePtr image = asked.valid ? catalogue.find(asked.image) : nullptr;
  if (!image || x >= image->width || y >= image->height) {
    answer.error = !asked.valid ? "pixel: \"image\", \"x\" and \"y\" must be given" : "no such pixel";
    return pixelJson(answer);
  }
  answer.image = asked.image;
  answer.x = x;
  answer.y = y;
  // Planes are stored row by row: x 3, y 2 in an image 10 wide is index 23. Widening before the
  // product keeps it from overflowing 32 bits.
  const auto at = static_cast<std::size_t>(y) * static_cast<std::size_t>(image->width) + static_cast<std::size_t>(x);
  // One read takes both, so the revision belongs to these values.
  image->read([&](const ImagePixels& pixels) {
    for (const auto& plane : pixels.planes) answer.values.push_back(plane[at]);
    answer.revision = pixels.revision;
  });
  if (asked.reference) {
    // After the image's lock is let go: never two images' locks at once.
    const ImagePtr reference = catalogue.find(*asked.reference);
    // Set even when the reference has no such pixel; only its values are then left out.
    answer.reference = asked.reference;
    if (reference && x < reference->width && y < reference->height) {
      // The reference may have another width, which gives the same pixel another index.
      const auto there =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(reference->width) + static_cast<std::size_t>(x);
      std::vector<float> referenceValues;
      reference->read([&](const ImagePixels& pixels) {
        for (const auto& plane : pixels.planes) referenceValues.push_back(plane[there]);
      });
      answer.referenceValues = std::move(referenceValues);
    }
  }
  return pixelJson(answer);
}

}  // namespace wzdisplay
